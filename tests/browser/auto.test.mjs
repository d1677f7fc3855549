// Settings page: the automatic peer selection panel against the service's
// own selection, with a public directory on loopback.

import assert from 'node:assert/strict';
import { test, before, after } from 'node:test';
import {
  consoleSuite, eventually, peerRows, feedbackOf, echoServer, closedPort, GREEN, RED,
} from './lib/harness.mjs';

const consoleTest = consoleSuite({ test, before, after });

async function openSettings(open) {
  const page = await open();
  await page.click('.nav-tab[data-page="settings"]');
  await eventually(async () => assert.equal(await page.inputValue('#auto-interval'), '360'));
  return page;
}

async function waitFeedback(page, text, ok) {
  await eventually(async () => {
    assert.deepEqual(await feedbackOf(page, '#auto-feedback'), { text, ok, color: ok ? GREEN : RED });
  }, { timeout: 15000 });
}

async function stored(svc) {
  const answer = await svc.api('GET', '/api/peers/auto-settings');
  assert.equal(answer.status, 200, answer.text);
  return answer.json;
}

const chips = (page) => page.$$eval('#auto-country-list .country-chip', (list) => list.map((chip) => [
  chip.textContent.trim(), chip.querySelector('input').checked,
]));

// Three countries on the directory page: Germany with a reachable peer and
// one that refuses, France with a reachable peer, Japan with only a peer
// that refuses. Every address is on loopback.
async function directory(svc) {
  const germany = await echoServer('127.0.0.1');
  const france = await echoServer('127.0.0.1');
  const peers = {
    germanyUp: `tcp://127.0.0.1:${germany.port}`,
    germanyDown: `tcp://127.0.0.1:${await closedPort('127.0.0.1')}`,
    franceUp: `tcp://127.0.0.1:${france.port}`,
    japanDown: `tcp://127.0.0.1:${await closedPort('127.0.0.1')}`,
  };
  svc.directory.setPage({
    Germany: [{ address: peers.germanyDown, reliability: 99 }, { address: peers.germanyUp, reliability: 90 }],
    France: [{ address: peers.franceUp }],
    Japan: [{ address: peers.japanDown }],
  });
  peers.close = async () => {
    await germany.close();
    await france.close();
  };
  return peers;
}

consoleTest('enables the timer for chosen countries after the server accepts the values', {
  service: { config: { Peers: ['tcp://127.0.0.1:9'], IfName: 'auto' } },
  timeout: 60000,
}, async ({ svc, open }) => {
  const peers = await directory(svc);
  try {
    const page = await openSettings(open);
    assert.equal(await page.isChecked('#auto-enabled'), false);
    assert.equal(await page.inputValue('#auto-limit'), '2');
    assert.equal(await page.inputValue('#auto-timeout'), '1500');
    assert.equal(await page.textContent('#auto-last-run'), '从未运行');
    assert.equal(await page.isVisible('#auto-outcome-row'), false);

    // The country list comes from the directory, in page order.
    assert.deepEqual(await chips(page), []);
    await page.click('#auto-load-countries');
    await eventually(async () => assert.deepEqual(await chips(page), [['Germany', false], ['France', false], ['Japan', false]]));
    assert.equal(await page.textContent('#auto-country-note'), '已读取 3 个国家');
    await page.locator('.country-chip', { hasText: 'Germany' }).locator('input').check();
    await page.locator('.country-chip', { hasText: 'France' }).locator('input').check();
    await page.check('#auto-enabled');
    await page.fill('#auto-limit', '9');

    // The server's rules decide; its message shows and nothing is stored.
    for (const [field, value, message] of [
      ['#auto-interval', '5', 'interval_minutes must be at least 10'],
      ['#auto-timeout', '100', 'timeout_ms must be between 250 and 5000'],
    ]) {
      const before = await page.inputValue(field);
      await page.fill(field, value);
      await page.click('#auto-form button[type="submit"]');
      await waitFeedback(page, message, false);
      assert.equal((await stored(svc)).enabled, false);
      await page.fill(field, before);
    }

    await page.fill('#auto-interval', '30');
    await page.click('#auto-form button[type="submit"]');
    await waitFeedback(page, '已保存，自动选择已开启', true);
    const saved = await stored(svc);
    assert.deepEqual(
      [saved.enabled, saved.countries, saved.limit, saved.interval_minutes, saved.timeout_ms],
      [true, ['Germany', 'France'], 4, 30, 1500],
    );
    // The form shows what the server stored (the limit capped at 4).
    assert.equal(await page.inputValue('#auto-limit'), '4');

    // Enabling runs at once; the panel picks the outcome up by itself.
    await eventually(async () => {
      assert.equal(await page.textContent('#auto-last-outcome'), '成功 · 已测 3 个，2 个可达');
    }, { timeout: 20000 });
    const selected = await page.$$eval('#auto-last-selected .selected-peer', (l) => l.map((e) => e.textContent.split(' · ')[0]));
    assert.deepEqual(selected.sort(), [peers.germanyUp, peers.franceUp].sort());
    assert.equal(await page.isVisible('#auto-error-row'), false);
    assert.deepEqual(svc.readConfig().Peers.sort(), selected.sort());

    // Switching the timer off again keeps the last run.
    await page.uncheck('#auto-enabled');
    await page.click('#auto-form button[type="submit"]');
    await waitFeedback(page, '已保存，自动选择已关闭', true);
    const off = await stored(svc);
    assert.equal(off.enabled, false);
    assert.deepEqual(off.last_selected.sort(), selected.sort());
  } finally {
    await peers.close();
  }
});

consoleTest('runs a selection now and shows its outcome', {
  service: { config: { Peers: ['tcp://127.0.0.1:9'], IfName: 'auto' } },
  timeout: 60000,
}, async ({ svc, open }) => {
  const peers = await directory(svc);
  try {
    // A country stored earlier shows ticked before the list is loaded.
    assert.equal((await svc.api('PUT', '/api/peers/auto-settings', { countries: ['germany'] })).status, 200);
    const page = await openSettings(open);
    await eventually(async () => assert.deepEqual(await chips(page), [['germany', true]]));

    await page.click('#auto-run');
    await waitFeedback(page, '已选出 1 个 Peer 并应用到节点', true);
    assert.equal(await page.textContent('#auto-last-outcome'), '成功 · 已测 2 个，1 个可达');
    assert.match(await page.textContent('#auto-last-selected'), new RegExp(`^${peers.germanyUp} · \\d`));
    assert.notEqual(await page.textContent('#auto-last-run'), '从未运行');
    assert.deepEqual(svc.readConfig().Peers, [peers.germanyUp]);
    // The relay list follows the node's new peers.
    await eventually(async () => {
      assert.deepEqual((await peerRows(page)).filter((r) => r.enabled).map((r) => [r.address, r.source]), [[peers.germanyUp, '配置']]);
    });
    const run = await stored(svc);
    assert.equal(run.enabled, false, 'a run from the page stores the form as it is');

    // No reachable peer among the chosen: the server's error, the stored
    // failure, and the node's peers as they were.
    await page.click('#auto-load-countries');
    await eventually(async () => assert.deepEqual(await chips(page), [['Germany', true], ['France', false], ['Japan', false]]));
    await page.locator('.country-chip', { hasText: 'Germany' }).locator('input').uncheck();
    await page.locator('.country-chip', { hasText: 'Japan' }).locator('input').check();
    await page.click('#auto-run');
    await waitFeedback(page, 'no reachable public peers found', false);
    await eventually(async () => assert.equal(await page.textContent('#auto-last-outcome'), '失败 · 已测 1 个，0 个可达'));
    assert.equal(await page.textContent('#auto-last-error'), 'no reachable public peers found');
    assert.equal(await page.textContent('#auto-last-selected'), '无');
    assert.deepEqual(svc.readConfig().Peers, [peers.germanyUp]);
    // The form keeps the operator's choice for another try.
    assert.deepEqual(await chips(page), [['Germany', false], ['France', false], ['Japan', true]]);
  } finally {
    await peers.close();
  }
});
