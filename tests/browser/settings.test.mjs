// Settings page: relay peer candidates, the public directory pull, the
// measurement queue and saving the node's peers.

import assert from 'node:assert/strict';
import { test, before, after } from 'node:test';
import {
  consoleSuite, eventually, peerRows, feedbackOf, echoServer, closedPort, GREEN, RED,
} from './lib/harness.mjs';

const consoleTest = consoleSuite({ test, before, after });

async function openSettings(open) {
  const page = await open();
  await page.click('.nav-tab[data-page="settings"]');
  return page;
}

async function waitFeedback(page, expected) {
  await eventually(async () => {
    assert.deepEqual(await feedbackOf(page, '#peer-feedback'), {
      text: expected.text, ok: expected.ok, color: expected.ok ? GREEN : RED,
    });
  }, { timeout: 8000 });
}

async function serverCandidates(svc) {
  const answer = await svc.api('GET', '/api/peer-candidates');
  assert.equal(answer.status, 200, answer.text);
  return answer.json;
}

// Messages replace each other within one task, so the page keeps its own
// log of every text the feedback line showed and whether it was green.
async function recordFeedback(page) {
  await page.evaluate(() => {
    const line = document.querySelector('#peer-feedback');
    const log = [];
    window.__feedbackLog = log;
    let current = line.className;
    new MutationObserver((records) => {
      // Class records carry the old value only; the new one is the next
      // record's old value, or the live value for the last.
      const classRecords = records.filter((r) => r.type === 'attributes');
      for (const record of records) {
        if (record.type === 'childList') {
          if (record.addedNodes.length) {
            log.push({ text: [...record.addedNodes].map((n) => n.textContent).join(''), ok: current.split(' ').includes('ok') });
          }
        } else {
          const next = classRecords[classRecords.indexOf(record) + 1];
          current = next ? next.oldValue : line.className;
          if (log.length) log[log.length - 1].ok = current.split(' ').includes('ok');
        }
      }
    }).observe(line, { childList: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
  });
}

const A = 'tcp://127.0.0.1:7001';
const B = 'tls://127.0.0.1:7002';
const C = 'tcp://127.0.0.1:7003';

consoleTest('loads the configured peers as ticked candidates', {
  service: { config: { Peers: [A, B], IfName: 'auto' } },
}, async ({ svc, open }) => {
  assert.equal((await svc.api('PUT', '/api/peer-candidates', [
    { address: C, source: 'publicpeers', country: 'Germany', status: 'online', reliability: 87, enabled: true },
    { address: A, source: 'publicpeers', country: 'France', enabled: false },
  ])).status, 200);
  const page = await openSettings(open);
  await waitFeedback(page, { text: '已读取当前中继配置', ok: true });
  assert.deepEqual(await peerRows(page), [
    { enabled: false, source: 'publicpeers', country: 'Germany', address: C, state: 'online · 87%', latency: '未测速' },
    { enabled: true, source: '配置', country: 'France', address: A, state: '', latency: '未测速' },
    { enabled: true, source: '配置', country: '', address: B, state: '', latency: '未测速' },
  ]);
  assert.equal(await page.isVisible('#peer-empty-state'), false);

  // Ticks are stored with the candidate list at once.
  await page.locator('#peer-candidate-body tr').nth(0).locator('input').check();
  await eventually(async () => {
    assert.equal((await serverCandidates(svc)).find((c) => c.address === C).enabled, true);
  });

  // Reading again resets the ticks to the node's peers.
  await page.click('#reload-peers');
  await eventually(async () => assert.equal((await peerRows(page))[0].enabled, false));
  await waitFeedback(page, { text: '已读取当前中继配置', ok: true });

  // Deleting a row needs no confirmation.
  await page.locator('#peer-candidate-body tr').nth(0).getByRole('button', { name: '删除' }).click();
  await waitFeedback(page, { text: '已删除候选节点', ok: true });
  assert.deepEqual((await peerRows(page)).map((r) => r.address), [A, B]);
  assert.deepEqual((await serverCandidates(svc)).map((c) => c.address), [A, B]);
});

consoleTest('says when the node configuration does not exist yet', {}, async ({ open }) => {
  const page = await openSettings(open);
  await waitFeedback(page, { text: '配置生成后可编辑中继', ok: true });
  assert.equal(await page.locator('#peer-candidate-body tr').count(), 0);
  assert.equal(await page.isVisible('#peer-empty-state'), true);

  // Measuring an empty list only asks for candidates.
  let measured = 0;
  page.on('request', (req) => {
    if (req.url().endsWith('/api/peers/measure')) measured += 1;
  });
  await page.click('#measure-peers');
  await waitFeedback(page, { text: '请先添加或拉取 Peer', ok: false });
  assert.equal(measured, 0);
});

consoleTest('adds custom peers through the dialog', {
  service: { config: { Peers: [A] } },
}, async ({ svc, open }) => {
  const page = await openSettings(open);
  await waitFeedback(page, { text: '已读取当前中继配置', ok: true });

  await page.click('#open-peer-dialog');
  assert.equal(await page.isVisible('#peer-dialog'), true);
  assert.equal(await page.inputValue('#peer-input'), '');
  assert.equal(await page.getAttribute('#peer-input', 'spellcheck'), 'false');
  assert.match(await page.getAttribute('#peer-input', 'placeholder'), /^tls:\/\/\S+:12345$/);

  // Surrounding blanks are trimmed; Enter submits the dialog's form only.
  let peerSaves = 0;
  page.on('request', (req) => {
    if (req.url().endsWith('/api/peers') && req.method() === 'PUT') peerSaves += 1;
  });
  await page.fill('#peer-input', `  ${B}  `);
  await page.press('#peer-input', 'Enter');
  await waitFeedback(page, { text: '已添加到中继列表，保存后生效', ok: true });
  assert.equal(await page.isVisible('#peer-dialog'), false);
  assert.equal(peerSaves, 0);
  assert.deepEqual((await peerRows(page)).map((r) => [r.address, r.source, r.enabled]), [
    [A, '配置', true],
    [B, '自定义', true],
  ]);
  await eventually(async () => {
    assert.deepEqual((await serverCandidates(svc)).map((c) => [c.address, c.source, c.enabled]), [
      [A, '配置', true],
      [B, '自定义', true],
    ]);
  });

  // White space inside the address is refused, the dialog stays open.
  await page.click('#open-peer-dialog');
  assert.equal(await page.inputValue('#peer-input'), '');
  await page.fill('#peer-input', 'tcp://127.0.0.1: 7009');
  await page.click('#peer-add-form button[type="submit"]');
  await waitFeedback(page, { text: 'Peer 地址不能包含空格或换行', ok: false });
  assert.deepEqual(await feedbackOf(page, '#peer-add-feedback'), { text: '请输入有效 Peer 地址', ok: false, color: RED });
  assert.equal(await page.isVisible('#peer-dialog'), true);
  assert.equal((await peerRows(page)).length, 2);

  // Cancel closes; reopening clears the dialog's message.
  await page.click('#cancel-peer-add');
  assert.equal(await page.isVisible('#peer-dialog'), false);
  await page.click('#open-peer-dialog');
  assert.equal(await page.textContent('#peer-add-feedback'), '');
  await page.click('#close-peer-dialog');
  assert.equal(await page.isVisible('#peer-dialog'), false);

  // An address already listed is ticked and becomes custom, not duplicated.
  await page.locator('#peer-candidate-body tr').nth(0).locator('input').uncheck();
  await page.click('#open-peer-dialog');
  await page.fill('#peer-input', A);
  await page.press('#peer-input', 'Enter');
  await waitFeedback(page, { text: '已添加到中继列表，保存后生效', ok: true });
  assert.deepEqual((await peerRows(page)).map((r) => [r.address, r.source, r.enabled]), [
    [A, '自定义', true],
    [B, '自定义', true],
  ]);
});

consoleTest('pulls the public directory into the candidate list', {
  service: { config: { Peers: [A] } },
}, async ({ svc, open }) => {
  svc.directory.setPage({
    Germany: [
      { address: A, status: 'online', reliability: 98 },
      { address: B, status: 'online', reliability: 100 },
      { address: 'tcp://127.0.0.1:7999', good: false },
    ],
    ' Hong Kong ': [{ address: `${C}?key=ab&amp;cd`, status: 'slow', reliability: 61 }],
  });
  const page = await openSettings(open);
  await waitFeedback(page, { text: '已读取当前中继配置', ok: true });
  assert.deepEqual((await peerRows(page)).map((r) => [r.address, r.source, r.enabled]), [[A, '配置', true]]);

  const sent = page.waitForRequest((req) => req.url().includes('/api/public-peers'));
  await page.click('#load-public-peers');
  assert.equal(new URL((await sent).url()).search, '');
  await waitFeedback(page, { text: '已拉取 3 个在线节点，已加入候选列表', ok: true });
  assert.deepEqual(await peerRows(page), [
    { enabled: false, source: 'publicpeers', country: 'Germany', address: A, state: 'online · 98%', latency: '未测速' },
    { enabled: false, source: 'publicpeers', country: 'Germany', address: B, state: 'online · 100%', latency: '未测速' },
    { enabled: false, source: 'publicpeers', country: 'Hong Kong', address: `${C}?key=ab&cd`, state: 'slow · 61%', latency: '未测速' },
  ]);
  await eventually(async () => assert.equal((await serverCandidates(svc)).length, 3));

  // Nothing ticked: the server refuses and the node keeps its peers.
  await page.click('#peer-form button[type="submit"]');
  await waitFeedback(page, { text: 'at least one peer is required', ok: false });
  assert.deepEqual(svc.readConfig().Peers, [A]);
  assert.deepEqual(svc.controlCalls(), []);

  // A directory that fails shows the server's message.
  svc.directory.setStatus(503);
  await page.click('#load-public-peers');
  await waitFeedback(page, { text: 'public peers returned 503 Service Unavailable', ok: false });
});

consoleTest('saves the ticked peers with and without a working hot reload', {
  service: { config: { Peers: [A], IfName: 'auto' } },
}, async ({ svc, open }) => {
  const page = await openSettings(open);
  await waitFeedback(page, { text: '已读取当前中继配置', ok: true });
  await page.click('#open-peer-dialog');
  await page.fill('#peer-input', B);
  await page.press('#peer-input', 'Enter');
  await waitFeedback(page, { text: '已添加到中继列表，保存后生效', ok: true });

  const sent = page.waitForRequest((req) => req.url().endsWith('/api/peers') && req.method() === 'PUT');
  await page.click('#peer-form button[type="submit"]');
  assert.deepEqual(JSON.parse((await sent).postData()), { peers: [A, B] });
  await waitFeedback(page, { text: '已保存并热加载到当前节点', ok: true });
  assert.deepEqual(svc.readConfig(), { IfName: 'auto', Peers: [A, B] });
  assert.deepEqual(svc.controlCalls(), [`-endpoint=${svc.adminEndpoint} addPeer uri=${B}`]);
  assert.deepEqual((await peerRows(page)).map((r) => [r.address, r.source, r.enabled]), [
    [A, '配置', true],
    [B, '配置', true],
  ]);

  // The control tool now fails: the file still takes the new list.
  svc.failControlTool('peer refused by test');
  await page.locator('#peer-candidate-body tr').nth(0).locator('input').uncheck();
  await page.click('#open-peer-dialog');
  await page.fill('#peer-input', C);
  await page.press('#peer-input', 'Enter');
  await waitFeedback(page, { text: '已添加到中继列表，保存后生效', ok: true });
  await page.click('#peer-form button[type="submit"]');
  await eventually(async () => {
    const result = await feedbackOf(page, '#peer-feedback');
    assert.equal(result.ok, false);
    assert.equal(result.color, RED);
    assert.ok(result.text.startsWith(`已保存，热加载失败：remove ${A}: `), result.text);
    assert.match(result.text, new RegExp(`peer refused by test; add ${C.replace(/[.?]/g, '\\$&')}: .*peer refused by test$`));
  }, { timeout: 8000 });
  assert.deepEqual(svc.readConfig().Peers, [B, C]);
  assert.deepEqual(svc.controlCalls().slice(1), [
    `-endpoint=${svc.adminEndpoint} removePeer uri=${A}`,
    `-endpoint=${svc.adminEndpoint} addPeer uri=${C}`,
  ]);
  assert.deepEqual((await peerRows(page)).map((r) => [r.address, r.enabled]), [[A, false], [B, true], [C, true]]);
});

consoleTest('measures candidates one by one and re-sorts after each answer', {}, async ({ svc, open }) => {
  const fast = await echoServer('127.0.0.1');
  const also = await echoServer('127.0.0.1');
  try {
    const refused = `tcp://127.0.0.1:${await closedPort('127.0.0.1')}`;
    const reachable1 = `tcp://127.0.0.1:${fast.port}`;
    const reachable2 = `tls://127.0.0.1:${also.port}`;
    const unmeasurable = 'quic://127.0.0.1:7004';
    const snapshot = [unmeasurable, reachable1, refused, reachable2];
    assert.equal((await svc.api('PUT', '/api/peer-candidates', snapshot.map((address) => ({ address, source: 'publicpeers' })))).status, 200);

    const page = await openSettings(open);
    await waitFeedback(page, { text: '配置生成后可编辑中继', ok: true });
    assert.deepEqual((await peerRows(page)).map((r) => r.address), snapshot);

    // Hold every measurement until the test has looked at the page.
    const held = [];
    await page.route('**/api/peers/measure', (route) => held.push(route));
    const nextHeld = async () => eventually(() => {
      assert.ok(held.length > 0, 'no measurement request arrived');
      return held.shift();
    });
    await recordFeedback(page);

    const total = snapshot.length;
    await page.click('#measure-peers');
    let route = await nextHeld();
    const measured = [];
    for (const [index, address] of snapshot.entries()) {
      const done = index + 1;
      assert.deepEqual(JSON.parse(route.request().postData()), { peers: [address], timeout_ms: 1500 });
      await waitFeedback(page, { text: `正在测速第 ${done}/${total} 个：${address}`, ok: false });
      if (index === 0) {
        // A second click while the queue runs does nothing.
        await page.click('#measure-peers');
      }
      await route.continue();
      measured.push(address);
      if (done < total) {
        // The next request is held, so the table now shows this answer.
        route = await nextHeld();
      } else {
        await waitFeedback(page, { text: '测速完成，2/4 个节点可达，已按延迟排序', ok: true });
      }

      const rows = await peerRows(page);
      const isMeasured = (r) => measured.includes(r.address);
      const reachable = rows.filter((r) => isMeasured(r) && / ms$/.test(r.latency));
      const unreachable = rows.filter((r) => isMeasured(r) && !/ ms$/.test(r.latency));
      const pending = rows.filter((r) => !isMeasured(r));
      assert.deepEqual(rows, [...reachable, ...unreachable, ...pending], `order after ${done}`);
      const latencies = reachable.map((r) => Number.parseFloat(r.latency));
      assert.deepEqual(latencies, [...latencies].sort((x, y) => x - y), `latency order after ${done}`);
      assert.deepEqual(unreachable.map((r) => r.address), snapshot.filter((a) => measured.includes(a) && (a === refused || a === unmeasurable)));
      assert.deepEqual(pending.map((r) => r.address), snapshot.filter((a) => !measured.includes(a)));
      assert.ok(pending.every((r) => r.latency === '未测速'));
    }
    assert.equal(held.length, 0);

    const expected = [{ text: `正在排队测速 ${total} 个节点...`, ok: false }];
    for (const [index, address] of snapshot.entries()) {
      expected.push({ text: `正在测速第 ${index + 1}/${total} 个：${address}`, ok: false });
      expected.push({ text: `已完成 ${index + 1}/${total} 个，已测节点按延迟排序`, ok: true });
    }
    expected.push({ text: '测速完成，2/4 个节点可达，已按延迟排序', ok: true });
    assert.deepEqual(await page.evaluate(() => window.__feedbackLog), expected);

    const rows = await peerRows(page);
    assert.equal(rows.find((r) => r.address === unmeasurable).latency, 'protocol is not TCP measurable');
    assert.ok(rows.find((r) => r.address === refused).latency.length > 0);
    const saved = await serverCandidates(svc);
    assert.deepEqual(saved.map((c) => c.address), rows.map((r) => r.address));
    assert.ok(saved.every((c) => c.measured === true));
    assert.deepEqual(saved.filter((c) => c.latency_error).map((c) => c.address).sort(), [refused, unmeasurable].sort());
  } finally {
    await fast.close();
    await also.close();
  }
});

consoleTest('shows candidate texts holding markup as text', {}, async ({ svc, open }) => {
  const address = 'tcp://127.0.0.1:7005?<b>x</b>';
  assert.equal((await svc.api('PUT', '/api/peer-candidates', [{
    address, source: '<i>src</i>', country: '<img src=x onerror="window.__pwned=1">', status: '<u>up</u>', latency: '<s>1 ms</s>',
  }])).status, 200);
  const page = await openSettings(open);
  await eventually(async () => {
    assert.deepEqual(await peerRows(page), [{
      enabled: false, source: '<i>src</i>', country: '<img src=x onerror="window.__pwned=1">', address, state: '<u>up</u>', latency: '<s>1 ms</s>',
    }]);
  });
  assert.equal(await page.locator('#peer-candidate-body :is(b, i, img, u, s)').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
