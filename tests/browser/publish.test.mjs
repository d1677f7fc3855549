// Publish page: node band, polling, the rule table and the rule dialog.

import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { test, before, after } from 'node:test';
import {
  consoleSuite, eventually, text, ruleRows, feedbackOf, echoServer, closedPort, freePort,
  roundTrip, NODE_ADDRESS, TARGET_HOST, GREEN, RED,
} from './lib/harness.mjs';

const consoleTest = consoleSuite({ test, before, after });

function rule(overrides = {}) {
  return {
    name: 'Home Assistant',
    listen_port: 8123,
    target_host: TARGET_HOST,
    target_port: 8123,
    enabled: false,
    ...overrides,
  };
}

async function counters(page) {
  return {
    running: await text(page, '#running-count'),
    connections: await text(page, '#connection-count'),
    traffic: await text(page, '#traffic-count'),
  };
}

consoleTest('shows empty states and zero counters before the node has an address', {}, async ({ svc, open }) => {
  const page = await open();
  assert.equal(await page.title(), 'Yggdrasil 服务发布');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');

  await eventually(async () => {
    assert.equal(await text(page, '#network-status-text'), '正在启动 Yggdrasil');
  });
  assert.equal(await text(page, '#node-address'), '等待 Yggdrasil 建网');
  assert.equal(await text(page, '#peer-delay'), '');
  assert.equal(await page.$eval('#network-state', (el) => el.classList.contains('ready')), false);
  assert.deepEqual(await counters(page), { running: '0', connections: '0', traffic: '0 B' });
  assert.equal(await page.locator('#rule-list tr').count(), 0);
  assert.equal(await page.isVisible('#empty-state'), true);
  assert.equal(await text(page, '#empty-state strong'), '还没有发布规则');
  assert.equal(await page.isVisible('#publish-page'), true);
  assert.equal(await page.isVisible('#settings-page'), false);

  // A rule stored before the address is known: its entry waits for it.
  assert.equal((await svc.api('POST', '/api/rules', rule())).status, 201);
  await eventually(async () => {
    const rows = await ruleRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].entry, '[等待地址]:8123');
    assert.equal(rows[0].target, `${TARGET_HOST}:8123`);
    assert.equal(rows[0].state, '已停止');
  }, { timeout: 8000 });
  assert.equal(await page.isVisible('#empty-state'), false);

  // The node comes up: the address shows, the dot turns green.
  svc.setAddress(NODE_ADDRESS);
  await eventually(async () => {
    assert.equal(await text(page, '#network-status-text'), '节点已就绪');
    assert.equal(await text(page, '#node-address'), NODE_ADDRESS);
    assert.equal(await page.$eval('#network-state', (el) => el.classList.contains('ready')), true);
    assert.equal((await ruleRows(page))[0].entry, `[${NODE_ADDRESS}]:8123`);
  }, { timeout: 8000 });

  // The node's own status text replaces both built-in ones.
  svc.setStatus('已连接 2 个 Peer');
  await eventually(async () => {
    assert.equal(await text(page, '#network-status-text'), '已连接 2 个 Peer');
  }, { timeout: 8000 });
});

consoleTest('shows the average latency of the configured peers', {}, async ({ svc, open }) => {
  const peer = await echoServer('127.0.0.1');
  try {
    svc.setConfig({ Peers: [`tcp://127.0.0.1:${peer.port}`] });
    const page = await open();
    await eventually(async () => {
      assert.match(await text(page, '#peer-delay'), /^Peer 平均 \d+(\.\d+)? ms$/);
    }, { timeout: 8000 });
    // No peer answers any more: count 0 empties the text.
    svc.setConfig({ Peers: [`tcp://127.0.0.1:${await closedPort('127.0.0.1')}`] });
    await eventually(async () => {
      assert.equal(await text(page, '#peer-delay'), '');
    }, { timeout: 8000 });
  } finally {
    await peer.close();
  }
});

consoleTest('creates a rule through the dialog and shows it running with its traffic', {
  service: { address: NODE_ADDRESS },
}, async ({ svc, open }) => {
  const target = await echoServer();
  try {
    const listenPort = await freePort(NODE_ADDRESS);
    const page = await open();
    await eventually(async () => assert.equal(await text(page, '#network-status-text'), '节点已就绪'));

    await page.click('#new-rule');
    assert.equal(await page.isVisible('#rule-dialog'), true);
    assert.equal(await text(page, '#dialog-title'), '新建发布规则');
    for (const id of ['#rule-id', '#rule-name', '#listen-port', '#target-port', '#target-host']) {
      assert.equal(await page.inputValue(id), '', id);
    }
    assert.equal(await page.isChecked('#rule-enabled'), true);

    const sent = page.waitForRequest((req) => req.url().endsWith('/api/rules') && req.method() === 'POST');
    await page.fill('#rule-name', 'Echo');
    await page.fill('#listen-port', String(listenPort));
    await page.fill('#target-port', String(target.port));
    await page.fill('#target-host', TARGET_HOST);
    await page.click('#rule-form button[type="submit"]');
    assert.deepEqual(JSON.parse((await sent).postData()), {
      name: 'Echo', listen_port: listenPort, target_host: TARGET_HOST, target_port: target.port, enabled: true,
    });

    await eventually(async () => {
      assert.equal(await page.isVisible('#rule-dialog'), false);
      const rows = await ruleRows(page);
      assert.equal(rows.length, 1);
      assert.equal(rows[0].name, 'Echo');
      assert.equal(rows[0].entry, `[${NODE_ADDRESS}]:${listenPort}`);
      assert.equal(rows[0].target, `${TARGET_HOST}:${target.port}`);
      assert.equal(rows[0].state, '运行中');
      assert.equal(rows[0].running, true);
      assert.equal(rows[0].toggle, '停止');
      assert.equal(rows[0].toggleGlyph, '■');
    });
    assert.equal((await counters(page)).running, '1');
    assert.equal(await page.isVisible('#empty-state'), false);

    // 1536 bytes each way through the forwarder: 3 KB on the row and in the band.
    assert.equal(await roundTrip(NODE_ADDRESS, listenPort, 1536), 1536);
    await eventually(async () => {
      assert.deepEqual(await counters(page), { running: '1', connections: '1', traffic: '3.0 KB' });
      assert.equal((await ruleRows(page))[0].traffic, '3.0 KB');
    }, { timeout: 8000 });
  } finally {
    await target.close();
  }
});

consoleTest('keeps the dialog open with the server message when saving fails', {}, async ({ open }) => {
  const page = await open();
  await page.click('#new-rule');

  // The browser's own validation blocks an empty name: nothing is sent.
  let posted = 0;
  page.on('request', (req) => {
    if (req.url().endsWith('/api/rules') && req.method() === 'POST') posted += 1;
  });
  await page.click('#rule-form button[type="submit"]');
  assert.equal(await page.$eval('#rule-name', (el) => el.validity.valueMissing), true);

  // Enabled without a node address: the server refuses to start it.
  await page.fill('#rule-name', 'Early');
  await page.fill('#listen-port', '18123');
  await page.fill('#target-port', '80');
  await page.fill('#target-host', TARGET_HOST);
  await page.click('#rule-form button[type="submit"]');
  await eventually(async () => {
    assert.deepEqual(await feedbackOf(page, '#form-feedback'), {
      text: 'Yggdrasil address is not ready', ok: false, color: RED,
    });
  });
  assert.equal(posted, 1);
  assert.equal(await page.isVisible('#rule-dialog'), true);
  assert.equal(await page.inputValue('#rule-name'), 'Early');

  // The close button leaves without saving; the refused rule is still listed.
  await page.click('#rule-dialog .close-button');
  assert.equal(await page.isVisible('#rule-dialog'), false);
  await eventually(async () => {
    const rows = await ruleRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].state, '已停止');
  }, { timeout: 8000 });

  // Reopening for a new rule starts from a clean dialog.
  await page.click('#new-rule');
  assert.equal(await page.inputValue('#rule-name'), '');
  assert.equal(await text(page, '#form-feedback'), '');
});

consoleTest('tests a target and shows success or the server error', {}, async ({ open }) => {
  const target = await echoServer();
  try {
    const refused = await closedPort();
    const page = await open();
    await page.click('#new-rule');
    await page.fill('#rule-name', 'Probe');
    await page.fill('#listen-port', '9000');
    await page.fill('#target-host', TARGET_HOST);
    await page.fill('#target-port', String(target.port));
    await page.click('#test-target');
    await eventually(async () => {
      const result = await feedbackOf(page, '#form-feedback');
      assert.match(result.text, /^连接成功，耗时 \d+(\.\d+)? ms$/);
      assert.equal(result.ok, true);
      assert.equal(result.color, GREEN);
    });

    const failures = [
      {
        what: 'closed port',
        fill: { '#target-port': String(refused) },
        check: (message) => assert.ok(message.length > 0 && !message.startsWith('连接成功'), message),
      },
      {
        what: 'empty ports are sent as 0',
        fill: { '#listen-port': '', '#target-port': '' },
        check: (message) => assert.equal(message, 'listen_port must be between 1 and 65535'),
        body: { name: 'Probe', listen_port: 0, target_host: TARGET_HOST, target_port: 0, enabled: true },
      },
      {
        what: 'loopback target',
        fill: { '#listen-port': '9000', '#target-port': '80', '#target-host': 'LocalHost' },
        check: (message) => assert.equal(message, 'loopback targets are blocked to protect the management API'),
      },
    ];
    for (const failure of failures) {
      for (const [selector, value] of Object.entries(failure.fill)) await page.fill(selector, value);
      const sent = page.waitForRequest((req) => req.url().endsWith('/api/test-target'));
      await page.click('#test-target');
      if (failure.body) assert.deepEqual(JSON.parse((await sent).postData()), failure.body);
      await eventually(async () => {
        const result = await feedbackOf(page, '#form-feedback');
        assert.equal(result.ok, false, failure.what);
        assert.equal(result.color, RED, failure.what);
        failure.check(result.text);
      });
    }
    // The test never saves: nothing was stored.
    assert.equal(await page.locator('#rule-list tr').count(), 0);
  } finally {
    await target.close();
  }
});

consoleTest('toggles, edits and deletes a rule', {
  service: { address: NODE_ADDRESS },
}, async ({ svc, open }) => {
  const port = await freePort(NODE_ADDRESS);
  const created = await svc.api('POST', '/api/rules', rule({ name: 'web', listen_port: port, enabled: true }));
  assert.equal(created.status, 201, created.text);
  const page = await open();
  await eventually(async () => assert.equal((await ruleRows(page))[0]?.state, '运行中'));

  // Stop, then start again.
  await page.click('#rule-list [data-action="toggle"]');
  await eventually(async () => {
    const [row] = await ruleRows(page);
    assert.equal(row.state, '已停止');
    assert.equal(row.toggle, '启动');
    assert.equal(row.toggleGlyph, '▶');
    assert.equal(await text(page, '#running-count'), '0');
  });
  await page.click('#rule-list [data-action="toggle"]');
  await eventually(async () => {
    assert.equal((await ruleRows(page))[0].state, '运行中');
    assert.equal(await text(page, '#running-count'), '1');
  });

  // A start that the server refuses ends in an alert with its message.
  assert.equal((await svc.api('POST', '/api/rules', rule({ name: 'clash', listen_port: port }))).status, 201);
  await eventually(async () => assert.equal((await ruleRows(page)).length, 2), { timeout: 8000 });
  await page.click('#rule-list tr:nth-child(2) [data-action="toggle"]');
  await eventually(async () => {
    assert.deepEqual(page.dialogs.at(-1), { type: 'alert', message: `port ${port} is already used by "web"` });
  });
  page.dialogs.length = 0;
  await page.click('#rule-list tr:nth-child(2) [data-action="delete"]');
  await eventually(async () => assert.equal((await ruleRows(page)).length, 1));
  page.dialogs.length = 0;

  // Edit: the dialog comes filled; the saved change replaces the row.
  await page.click('#rule-list [data-action="edit"]');
  assert.equal(await text(page, '#dialog-title'), '编辑发布规则');
  assert.equal(await page.inputValue('#rule-name'), 'web');
  assert.equal(await page.inputValue('#listen-port'), String(port));
  assert.equal(await page.inputValue('#target-host'), TARGET_HOST);
  assert.equal(await page.inputValue('#target-port'), '8123');
  assert.equal(await page.isChecked('#rule-enabled'), true);
  const id = await page.inputValue('#rule-id');
  assert.match(id, /^rule-\d+$/);
  const put = page.waitForRequest((req) => req.method() === 'PUT');
  await page.fill('#rule-name', 'web 2');
  await page.fill('#target-port', '9090');
  await page.uncheck('#rule-enabled');
  await page.click('#rule-form button[type="submit"]');
  assert.equal(new URL((await put).url()).pathname, `/api/rules/${id}`);
  await eventually(async () => {
    const rows = await ruleRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].name, 'web 2');
    assert.equal(rows[0].target, `${TARGET_HOST}:9090`);
    assert.equal(rows[0].state, '已停止');
  });

  // Delete: cancelling the confirmation sends nothing.
  let deletes = 0;
  page.on('request', (req) => {
    if (req.method() === 'DELETE') deletes += 1;
  });
  page.dialogAnswers.push(false);
  await page.click('#rule-list [data-action="delete"]');
  await eventually(async () => assert.equal(page.dialogs.length, 1));
  assert.deepEqual(page.dialogs[0], { type: 'confirm', message: '删除规则“web 2”？' });
  assert.equal(deletes, 0);
  assert.equal((await ruleRows(page)).length, 1);

  page.dialogAnswers.push(true);
  await page.click('#rule-list [data-action="delete"]');
  await eventually(async () => {
    assert.equal(deletes, 1);
    assert.equal((await ruleRows(page)).length, 0);
    assert.equal(await page.isVisible('#empty-state'), true);
  });
  assert.deepEqual((await svc.api('GET', '/api/rules')).json, []);
});

consoleTest('a failed poll replaces only the status text', {
  service: { address: NODE_ADDRESS, config: { Peers: [] } },
}, async ({ svc, open }) => {
  assert.equal((await svc.api('POST', '/api/rules', rule({ name: 'kept' }))).status, 201);
  const page = await open();
  await eventually(async () => {
    assert.equal(await text(page, '#network-status-text'), '节点已就绪');
    assert.equal((await ruleRows(page)).length, 1);
  });

  // An unreadable node configuration makes the latency request fail.
  svc.setConfig('{ not json');
  await eventually(async () => {
    assert.match(await text(page, '#network-status-text'), /^状态读取失败：decode yggdrasil config: ./);
  }, { timeout: 8000 });
  const rows = await ruleRows(page);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].name, 'kept');
  assert.equal(await text(page, '#node-address'), NODE_ADDRESS);

  svc.setConfig({ Peers: [] });
  await eventually(async () => {
    assert.equal(await text(page, '#network-status-text'), '节点已就绪');
  }, { timeout: 8000 });
});

consoleTest('shows rule texts holding markup as text', {}, async ({ svc, open }) => {
  const name = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const host = '<i>host</i>&amp;';
  assert.equal((await svc.api('POST', '/api/rules', rule({ name, target_host: host }))).status, 201);
  const page = await open();
  await eventually(async () => {
    const [row] = await ruleRows(page);
    assert.equal(row.name, name);
    assert.equal(row.target, `${host}:8123`);
  });
  assert.equal(await page.locator('#rule-list img, #rule-list b, #rule-list i').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  page.dialogAnswers.push(false);
  await page.click('#rule-list [data-action="delete"]');
  await eventually(async () => assert.equal(page.dialogs.at(-1)?.message, `删除规则“${name}”？`));
});

consoleTest('formats byte counts and latencies', {}, async ({ open }) => {
  const page = await open();
  const cases = [
    ['formatBytes', 0, '0 B'],
    ['formatBytes', undefined, '0 B'],
    ['formatBytes', 1023, '1023 B'],
    ['formatBytes', 1024, '1.0 KB'],
    ['formatBytes', 1536, '1.5 KB'],
    ['formatBytes', 10 * 1024, '10 KB'],
    ['formatBytes', 10 * 1024 - 60, '9.9 KB'],
    ['formatBytes', 1024 * 1024, '1.0 MB'],
    ['formatBytes', 3 * 1024 ** 3, '3.0 GB'],
    ['formatBytes', 2048 * 1024 ** 4, '2048 TB'],
    ['formatLatency', 0.456, '0.46 ms'],
    ['formatLatency', 3.21, '3.2 ms'],
    ['formatLatency', 42.6, '43 ms'],
    ['formatLatency', 0, '0.00 ms'],
    ['formatLatency', null, '未测速'],
    ['formatLatency', undefined, '未测速'],
    ['formatLatency', '12', '未测速'],
    ['formatLatency', Number.NaN, '未测速'],
  ];
  const results = await page.evaluate((list) => list.map(([fn, value]) => window[fn](value)), cases);
  assert.deepEqual(results, cases.map((c) => c[2]));
});

consoleTest('switches between the two pages with the tabs', {}, async ({ open }) => {
  const page = await open();
  const state = () => page.evaluate(() => ({
    views: [...document.querySelectorAll('.page-view')].map((v) => [v.id, v.classList.contains('active'), getComputedStyle(v).display !== 'none']),
    tabs: [...document.querySelectorAll('.nav-tab')].map((t) => [t.dataset.page, t.classList.contains('active')]),
  }));
  assert.deepEqual(await state(), {
    views: [['publish-page', true, true], ['settings-page', false, false]],
    tabs: [['publish', true], ['settings', false]],
  });
  await page.click('.nav-tab[data-page="settings"]');
  assert.deepEqual(await state(), {
    views: [['publish-page', false, false], ['settings-page', true, true]],
    tabs: [['publish', false], ['settings', true]],
  });
  // The node band belongs to both pages.
  assert.equal(await page.isVisible('#node-address'), true);
  await page.click('.nav-tab[data-page="publish"]');
  assert.equal(await page.isVisible('#new-rule'), true);
});

// A UDP echo server that leaves empty datagrams unanswered, as many UDP
// services would: the target test can only say that nothing refused it.
async function udpEcho(host = TARGET_HOST) {
  const socket = dgram.createSocket('udp4');
  socket.on('message', (msg, from) => {
    if (msg.length > 0) socket.send(msg, from.port, from.address);
  });
  await new Promise((resolve) => socket.bind(0, host, resolve));
  return { port: socket.address().port, close: () => new Promise((resolve) => socket.close(resolve)) };
}

async function udpRoundTrip(host, port, message) {
  const socket = dgram.createSocket('udp6');
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no UDP answer')), 5000);
      socket.on('message', (msg) => {
        clearTimeout(timer);
        resolve(msg.toString());
      });
      socket.send(message, port, host);
    });
  } finally {
    socket.close();
  }
}

consoleTest('publishes a UDP rule through the dialog and shows each rule\'s protocol', {
  service: { address: NODE_ADDRESS },
}, async ({ svc, open }) => {
  const target = await udpEcho();
  try {
    const tcpPort = await freePort(NODE_ADDRESS);
    assert.equal((await svc.api('POST', '/api/rules', rule({ name: 'web', listen_port: tcpPort, enabled: true }))).status, 201);
    const page = await open();
    await eventually(async () => assert.equal((await ruleRows(page))[0]?.protocol, 'TCP'));

    await page.click('#new-rule');
    assert.equal(await page.inputValue('#rule-protocol'), 'tcp');
    await page.fill('#rule-name', 'Echo');
    await page.selectOption('#rule-protocol', 'udp');
    // The same number as the TCP rule: the protocols do not share ports.
    await page.fill('#listen-port', String(tcpPort));
    await page.fill('#target-host', TARGET_HOST);
    await page.fill('#target-port', String(target.port));
    await page.click('#test-target');
    await eventually(async () => {
      const result = await feedbackOf(page, '#form-feedback');
      assert.equal(result.text, '数据报已发出，目标未拒绝（UDP 无法进一步确认服务在监听）');
      assert.equal(result.ok, true);
    }, { timeout: 10000 });

    const sent = page.waitForRequest((req) => req.url().endsWith('/api/rules') && req.method() === 'POST');
    await page.click('#rule-form button[type="submit"]');
    assert.deepEqual(JSON.parse((await sent).postData()), {
      name: 'Echo', listen_port: tcpPort, target_host: TARGET_HOST, target_port: target.port, enabled: true,
      protocol: 'udp',
    });
    await eventually(async () => {
      const rows = await ruleRows(page);
      assert.equal(rows.length, 2);
      assert.equal(rows[1].name, 'Echo');
      assert.equal(rows[1].protocol, 'UDP');
      assert.equal(rows[1].state, '运行中');
    });
    assert.equal(await udpRoundTrip(NODE_ADDRESS, tcpPort, 'ping'), 'ping');

    // Editing keeps the protocol and the idle time the dialog does not show.
    const id = (await svc.api('GET', '/api/rules')).json[1].id;
    const idle = await svc.api('PUT', `/api/rules/${id}`, {
      name: 'Echo', listen_port: tcpPort, target_host: TARGET_HOST, target_port: target.port, enabled: true,
      protocol: 'udp', udp_idle_seconds: 30,
    });
    assert.equal(idle.status, 200, idle.text);
    // The page has it once its next poll came back.
    await eventually(async () => {
      assert.equal(await page.evaluate(() => rules.find((r) => r.name === 'Echo')?.udp_idle_seconds), 30);
    });
    await page.click('#rule-list tr:nth-child(2) [data-action="edit"]');
    assert.equal(await page.inputValue('#rule-protocol'), 'udp');
    const put = page.waitForRequest((req) => req.method() === 'PUT');
    await page.fill('#rule-name', 'Echo 2');
    await page.click('#rule-form button[type="submit"]');
    assert.deepEqual(JSON.parse((await put).postData()), {
      name: 'Echo 2', listen_port: tcpPort, target_host: TARGET_HOST, target_port: target.port, enabled: true,
      protocol: 'udp', udp_idle_seconds: 30,
    });
    await eventually(async () => assert.equal((await ruleRows(page))[1]?.name, 'Echo 2'));

    // In English the tags read the same.
    await page.selectOption('.language-select', 'en');
    await page.click('#rule-list tr:nth-child(2) [data-action="edit"]');
    await page.click('#test-target');
    await eventually(async () => {
      assert.equal((await feedbackOf(page, '#form-feedback')).text,
        'Datagram sent and not refused (UDP cannot confirm that a service listens)');
    }, { timeout: 10000 });
  } finally {
    await target.close();
  }
});
