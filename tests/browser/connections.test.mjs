// Who may connect to a rule and what its connections did: the allow list in
// the rule dialog, the refused count and the rate line in the table, and the
// connections panel with its open and ended connections.

import assert from 'node:assert/strict';
import { test, before, after } from 'node:test';
import {
  consoleSuite, eventually, text, ruleRows, connectionRows, feedbackOf, echoServer, closedPort, freePort,
  roundTrip, heldConnection, turnedAway, NODE_ADDRESS, TARGET_HOST, RED,
} from './lib/harness.mjs';

const consoleTest = consoleSuite({ test, before, after });
const KEY = '48a539f8ef9621a312720b82e08b6c4cca441405e84f5896d95e1a3d02dbc215';

async function createRule(svc, rule) {
  const answer = await svc.api('POST', '/api/rules', {
    name: 'echo', target_host: TARGET_HOST, enabled: true, ...rule,
  });
  assert.equal(answer.status, 201, answer.text);
  return answer.json;
}

function connectionRequests(page) {
  const seen = [];
  page.on('request', (req) => {
    if (/\/api\/rules\/[^/]+\/connections$/.test(new URL(req.url()).pathname)) seen.push(Date.now());
  });
  return seen;
}

consoleTest('keeps a rule\'s allow list through saving and editing, and shows a refused entry\'s message', {}, async ({ svc, open }) => {
  const page = await open();
  await page.click('#new-rule');
  // The list is a labelled field with its hint as its description.
  const field = page.getByLabel('允许连接的来源', { exact: true });
  assert.equal(await field.evaluate((el) => el.id), 'rule-allow');
  assert.equal(await field.inputValue(), '');
  assert.match(await field.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby')).textContent),
    /^每行一个/);
  assert.equal(await field.evaluate((el) => el.labels[0].textContent), '允许连接的来源');

  await page.fill('#rule-name', 'guarded');
  await page.fill('#listen-port', '18443');
  await page.fill('#target-host', TARGET_HOST);
  await page.fill('#target-port', '443');
  await page.uncheck('#rule-enabled');
  // Blank lines and the spaces around an entry are only layout.
  await page.fill('#rule-allow', `200::1\n\n   300:abcd::/64  \n${KEY}\n\n`);
  const posted = page.waitForRequest((req) => req.url().endsWith('/api/rules') && req.method() === 'POST');
  await page.click('#rule-form button[type="submit"]');
  assert.deepEqual(JSON.parse((await posted).postData()).allow, ['200::1', '300:abcd::/64', KEY]);
  await eventually(async () => {
    assert.equal(await page.isVisible('#rule-dialog'), false);
    assert.equal((await ruleRows(page)).length, 1);
  });
  const [stored] = (await svc.api('GET', '/api/rules')).json;
  assert.deepEqual(stored.allow, ['200::1', '300:abcd::/64', KEY]);

  // Editing shows the list as stored, one entry a line.
  await page.click('#rule-list [data-action="edit"]');
  assert.equal(await page.inputValue('#rule-allow'), `200::1\n300:abcd::/64\n${KEY}`);

  // Entries the server refuses: its message in the dialog, nothing saved.
  const refusals = [
    ['10.0.0.1', 'allow entry "10.0.0.1" is not an IPv6 address, prefix or node key'],
    ['200::/129', 'allow entry "200::/129" has a prefix length above 128'],
    [Array.from({ length: 257 }, (_, i) => `200::${i.toString(16)}`).join('\n'), 'allow may hold at most 256 entries'],
  ];
  for (const [entries, message] of refusals) {
    await page.fill('#rule-allow', `200::1\n${entries}`);
    await page.click('#rule-form button[type="submit"]');
    await eventually(async () => {
      assert.deepEqual(await feedbackOf(page, '#form-feedback'), { text: message, ok: false, color: RED });
    });
    assert.equal(await page.isVisible('#rule-dialog'), true);
  }
  assert.deepEqual((await svc.api('GET', '/api/rules')).json[0].allow, ['200::1', '300:abcd::/64', KEY]);

  // An emptied list leaves the member out: everyone may connect again.
  await page.fill('#rule-allow', '\n  \n');
  const put = page.waitForRequest((req) => req.method() === 'PUT');
  await page.click('#rule-form button[type="submit"]');
  assert.equal('allow' in JSON.parse((await put).postData()), false);
  await eventually(async () => assert.equal(await page.isVisible('#rule-dialog'), false));
  assert.equal('allow' in (await svc.api('GET', '/api/rules')).json[0], false);
  await page.click('#rule-list [data-action="edit"]');
  assert.equal(await page.inputValue('#rule-allow'), '');
  // A new rule starts with an empty list whatever was edited before.
  await page.fill('#rule-allow', '200::1');
  await page.click('#rule-dialog .close-button');
  await page.click('#new-rule');
  assert.equal(await page.inputValue('#rule-allow'), '');
});

consoleTest('shows refused connections and the rate, and lists open and ended connections', {
  service: { address: NODE_ADDRESS },
  timeout: 90000,
}, async ({ svc, open }) => {
  const target = await echoServer();
  const held = [];
  try {
    const port = await freePort(NODE_ADDRESS);
    // The node address may connect; ::1 stands for any other mesh source.
    const rule = await createRule(svc, { name: 'echo <b>', listen_port: port, target_port: target.port, allow: [NODE_ADDRESS] });
    const page = await open();
    const requests = connectionRequests(page);

    // Before a second poll there is no rate; quiet polls give a rate of
    // nothing and no line above the base.
    assert.equal((await ruleRows(page))[0]?.rate ?? '当前速率 —', '当前速率 —');
    await eventually(async () => {
      const [row] = await ruleRows(page);
      assert.equal(row.running, true);
      assert.equal(row.refused, '');
      assert.equal(row.rate, '当前速率 0 B/s');
    }, { timeout: 12000 });
    assert.equal((await ruleRows(page))[0].spark, '');
    assert.equal(await page.locator('#rule-list .spark-base').count(), 1);

    await roundTrip(NODE_ADDRESS, port, 48 * 1024);
    await eventually(async () => {
      const [row] = await ruleRows(page);
      assert.match(row.rate, /^当前速率 [1-9][\d.]* (B|KB)\/s$/);
      // The line rises from the base; its highest point reaches the top.
      assert.match(row.spark, /,21\.0 /);
      assert.match(row.spark, /,2\.0( |$)/);
    }, { timeout: 8000 });

    await turnedAway(port, '::1');
    await eventually(async () => {
      assert.equal((await ruleRows(page))[0].refused, '允许列表已拒绝 1 个连接');
    }, { timeout: 8000 });
    held.push(await heldConnection(port, 1000));

    await page.click('#rule-list [data-action="connections"]');
    assert.equal(await page.isVisible('#conn-dialog'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'close-conn-dialog');
    assert.equal(await text(page, '#conn-title'), 'echo <b>');
    assert.equal(await text(page, '#conn-route'), `[${NODE_ADDRESS}]:${port} → ${TARGET_HOST}:${target.port}`);
    assert.equal(await page.isVisible('#conn-note'), false);
    await eventually(async () => {
      const { live, recent } = await connectionRows(page);
      assert.equal(live.length, 1);
      assert.equal(live[0].source, `[${NODE_ADDRESS}]:${held[0].port}`);
      assert.equal(live[0].bytesIn, '1000 B');
      assert.equal(live[0].bytesOut, '1000 B');
      assert.match(live[0].since, /\d{1,2}:\d{2}:\d{2}/);
      assert.deepEqual(recent.map((c) => [c.source.replace(/\]:\d+$/, ']'), c.end, c.error, c.bytesIn, c.bytesOut]), [
        ['[::1]', '被允许列表拒绝', null, '0 B', '0 B'],
        [`[${NODE_ADDRESS}]`, '客户端关闭', null, '48 KB', '48 KB'],
      ]);
      assert.match(recent[1].duration, /^\d+ 毫秒$|^\d+\.\d 秒$/);
      assert.equal(await text(page, '#conn-live-count'), '1');
      assert.equal(await text(page, '#conn-recent-count'), '2');
    });

    // The panel follows while it is open: the held connection ends.
    await held.pop().close();
    await eventually(async () => {
      const { live, recent } = await connectionRows(page);
      assert.equal(live.length, 0);
      assert.equal(await page.isVisible('#conn-live-empty'), true);
      assert.equal(await text(page, '#conn-live-empty'), '当前没有连接');
      assert.deepEqual(recent.map((c) => c.end), ['客户端关闭', '被允许列表拒绝', '客户端关闭']);
    }, { timeout: 8000 });

    // Escape closes it, the refreshing stops, focus goes back to its button.
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#conn-dialog'), false);
    const asked = requests.length;
    await page.waitForTimeout(4500);
    assert.equal(requests.length, asked, 'no refresh after closing');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'connections');

    // The same panel in English.
    await page.selectOption('#language-select', 'en');
    await page.click('#rule-list [data-action="connections"]');
    await eventually(async () => {
      const { recent } = await connectionRows(page);
      assert.deepEqual(recent.map((c) => c.end), ['closed by the client', 'refused by the allow list', 'closed by the client']);
      assert.match(recent[0].duration, /^\d+ ms$|^\d+\.\d s$/);
    });
    assert.equal(await text(page, '#conn-caption'), 'Connections');
    assert.equal(await text(page, '#conn-live-empty'), 'No open connections');
    assert.deepEqual(await page.$$eval('.conn-recent-table th', (ths) => ths.map((th) => th.textContent)),
      ['Source', 'Since', 'Duration', 'Client → target', 'Target → client', 'How it ended']);
    await page.click('#close-conn-dialog');
    assert.equal((await ruleRows(page))[0].refused, '1 connection refused by the allow list');
    assert.match((await ruleRows(page))[0].rate, /^Current rate \d[\d.]* (B|KB)\/s$/);
    assert.equal(await page.locator('#conn-dialog b, #rule-list b').count(), 0);
  } finally {
    for (const connection of held) await connection.close();
    await target.close();
  }
});

consoleTest('shows a failed dial with its error, and a stopped rule without connections', {
  service: { address: NODE_ADDRESS },
}, async ({ svc, open }) => {
  const port = await freePort(NODE_ADDRESS);
  const rule = await createRule(svc, { name: 'gone', listen_port: port, target_port: await closedPort() });
  await turnedAway(port);
  const page = await open();
  await eventually(async () => assert.equal((await ruleRows(page))[0]?.running, true));
  await page.click('#rule-list [data-action="connections"]');
  const answer = (await svc.api('GET', `/api/rules/${rule.id}/connections`)).json;
  assert.deepEqual(answer.live, []);
  assert.equal(answer.recent.length, 1);
  assert.equal(answer.recent[0].end, 'dial_failed');
  assert.match(answer.recent[0].error, /refused/);
  await eventually(async () => {
    const { live, recent } = await connectionRows(page);
    assert.deepEqual(live, []);
    assert.equal(recent.length, 1);
    assert.equal(recent[0].end, '无法连接目标');
    assert.equal(recent[0].error, answer.recent[0].error);
    assert.equal(recent[0].bytesIn, '0 B');
  });
  assert.equal(await page.$eval('#conn-recent .conn-error', (el) => getComputedStyle(el).color), 'rgb(172, 65, 54)');
  await page.click('#close-conn-dialog');

  // Stopped, the rule keeps no history: the panel says why it is empty.
  await page.click('#rule-list [data-action="toggle"]');
  await eventually(async () => assert.equal((await ruleRows(page))[0].running, false));
  await page.click('#rule-list [data-action="connections"]');
  await eventually(async () => {
    assert.equal(await page.isVisible('#conn-note'), true);
    assert.match(await text(page, '#conn-note'), /^规则未运行/);
    assert.equal(await page.isVisible('#conn-live-empty'), true);
    assert.equal(await page.isVisible('#conn-recent-empty'), true);
    assert.equal(await text(page, '#conn-recent-count'), '0');
  });

  // A rule deleted meanwhile: the server's answer shows, the panel stays.
  assert.equal((await svc.api('DELETE', `/api/rules/${rule.id}`)).status, 204);
  await eventually(async () => {
    assert.deepEqual(await feedbackOf(page, '#conn-feedback'), {
      text: '连接记录读取失败：file does not exist', ok: false, color: RED,
    });
  }, { timeout: 8000 });
  await page.click('#close-conn-dialog');
});

consoleTest('formats durations in both languages', {}, async ({ open }) => {
  const page = await open();
  const cases = [
    [0, '0 毫秒', '0 ms'],
    [999.4, '999 毫秒', '999 ms'],
    [1500, '1.5 秒', '1.5 s'],
    [59949, '59.9 秒', '59.9 s'],
    [61000, '1 分 1 秒', '1 min 1 s'],
    [3599999, '59 分 59 秒', '59 min 59 s'],
    [3600000, '1 小时 0 分', '1 h 0 min'],
    [90061000, '25 小时 1 分', '25 h 1 min'],
    [-5, '0 毫秒', '0 ms'],
    [undefined, '0 毫秒', '0 ms'],
  ];
  const values = cases.map((c) => c[0]);
  assert.deepEqual(await page.evaluate((list) => list.map((v) => window.formatDuration(v)), values), cases.map((c) => c[1]));
  await page.selectOption('#language-select', 'en');
  assert.deepEqual(await page.evaluate((list) => list.map((v) => window.formatDuration(v)), values), cases.map((c) => c[2]));
});

consoleTest('turns the polled byte totals into rates', {}, async ({ open }) => {
  const page = await open();
  // Each step: the totals one poll answered and when it was asked for (ms);
  // then the rates each rule has.
  const steps = [
    { at: 0, totals: { a: 1000, b: 0 }, rates: { a: [], b: [] } },
    { at: 2000, totals: { a: 5000, b: 0 }, rates: { a: [2000], b: [0] } },
    // A reload right after a save: too close to measure, left to the next.
    { at: 2200, totals: { a: 9000, b: 0 }, rates: { a: [2000], b: [0] } },
    { at: 4000, totals: { a: 9000, b: 600 }, rates: { a: [2000, 2000], b: [0, 300] } },
    // An answer to an older request arriving late changes nothing.
    { at: 3000, totals: { a: 100, b: 0 }, rates: { a: [2000, 2000], b: [0, 300] } },
    // A total that went down is a new forwarder's: all of it is new.
    { at: 5000, totals: { a: 500, b: 600 }, rates: { a: [2000, 2000, 500], b: [0, 300, 0] } },
    // A rule no longer listed loses its history; listed again, it starts over.
    { at: 6000, totals: { a: 500 }, rates: { a: [2000, 2000, 500, 0] } },
    { at: 7000, totals: { a: 500, b: 600 }, rates: { a: [2000, 2000, 500, 0, 0], b: [] } },
  ];
  const seen = await page.evaluate((list) => {
    // One synchronous run: no poll of the page's own can come in between.
    const kept = new Map(trafficHistory);
    trafficHistory.clear();
    const out = list.map(({ at, totals }) => {
      noteTraffic(Object.entries(totals).map(([id, bytes]) => ({ id, bytes_in: bytes, bytes_out: 0 })), at);
      return Object.fromEntries([...trafficHistory].map(([id, history]) => [id, [...history.rates]]));
    });
    // At most the last thirty rates are kept.
    for (let i = 1; i <= 40; i += 1) noteTraffic([{ id: 'c', bytes_in: i * 1000 }], i * 1000);
    const capped = trafficHistory.get('c').rates.length;
    trafficHistory.clear();
    for (const [id, history] of kept) trafficHistory.set(id, history);
    return { out, capped };
  }, steps);
  assert.deepEqual(seen.out, steps.map((step) => step.rates));
  assert.equal(seen.capped, 30);
});

consoleTest('keeps the focused row button through polls without moving the page', {}, async ({ svc, open }) => {
  for (let i = 0; i < 6; i += 1) {
    await createRule(svc, { name: `rule ${i}`, listen_port: 18000 + i, target_port: 80, enabled: false });
  }
  const page = await open({ width: 390, height: 600 });
  await eventually(async () => assert.equal((await ruleRows(page)).length, 6));
  await page.focus('#rule-list tr:first-child [data-action="edit"]');
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 600, 'the first row is out of view');
  // The next poll draws the rows afresh.
  await page.evaluate(() => { window.drawnBefore = document.querySelector('#rule-list tr'); });
  await eventually(async () => assert.equal(await page.evaluate(() => window.drawnBefore.isConnected), false));
  assert.equal(await page.evaluate(() => window.scrollY), scrolled);
  assert.deepEqual(await page.evaluate(() => [
    document.activeElement.closest('tr')?.querySelector('.rule-name').textContent,
    document.activeElement.dataset.action,
  ]), ['rule 0', 'edit']);
});
