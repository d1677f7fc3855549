// Layout at a desktop width and a phone width, with a lived-in state, and
// the screenshots of every page and dialog in both languages that go with it
// (artifacts/).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, before, after } from 'node:test';
import {
  consoleSuite, eventually, ruleRows, peerRows, connectionRows, echoServer, closedPort, freePort, roundTrip,
  heldConnection, turnedAway, ARTIFACTS, NODE_ADDRESS, TARGET_HOST,
} from './lib/harness.mjs';

const consoleTest = consoleSuite({ test, before, after });
const SHOWN_ADDRESS = '200:6c3b:9f12:ab4e:71d2:c9a:55e1:3f08';
const LONG_IPV6 = 'fd7a:115c:a1e0:ab12:4843:cd96:6258:b240';

// Rules that really run on the loopback address, with traffic, a failed
// dial, an allow list that refused two sources and a connection left open;
// then the address file changes to a typical mesh address, which the
// running forwarders ignore, so the page shows what an operator would see.
// Answers the ports and the open connection, which the caller closes.
async function livedInState(svc, target, peer) {
  const ports = [await freePort(NODE_ADDRESS), await freePort(NODE_ADDRESS), await freePort(NODE_ADDRESS)];
  const refused = await closedPort();
  const rules = [
    { name: 'Home Assistant', listen_port: ports[0], target_host: TARGET_HOST, target_port: target.port, enabled: true },
    { name: 'NAS 管理界面', listen_port: ports[1], target_host: TARGET_HOST, target_port: refused, enabled: true },
    { name: 'Jellyfin', listen_port: 8096, target_host: '192.168.1.20', target_port: 8096, enabled: false },
    { name: 'SSH 跳板', listen_port: ports[2], target_host: TARGET_HOST, target_port: target.port, enabled: true, allow: [NODE_ADDRESS, '300:abcd::/64'] },
    {
      name: 'Family-photo-library-and-document-archive-primary-replica', listen_port: 65001, target_host: LONG_IPV6, target_port: 65535, enabled: false,
      allow: ['200:1234::/64', '201:dd6b:181c:41a7:7973:b637:d1f4:7dd2', '48a539f8ef9621a312720b82e08b6c4cca441405e84f5896d95e1a3d02dbc215'],
    },
    { name: '家庭照片库与文档归档服务（主副本，位于车库机柜第二层）', listen_port: 65002, target_host: 'photos-archive.internal.home.arpa', target_port: 8443, enabled: false },
  ];
  for (const rule of rules) {
    const answer = await svc.api('POST', '/api/rules', rule);
    assert.equal(answer.status, 201, answer.text);
  }
  await roundTrip(NODE_ADDRESS, ports[0], 640 * 1024);
  await roundTrip(NODE_ADDRESS, ports[3 - 1], 12 * 1024);
  await roundTrip(NODE_ADDRESS, ports[0], 3000);
  await roundTrip(NODE_ADDRESS, ports[1], 10).catch(() => {});
  await turnedAway(ports[1]);
  await turnedAway(ports[2], '::1');
  await turnedAway(ports[2], '::1');
  const held = await heldConnection(ports[2], 2500);

  svc.setConfig({ Peers: [`tcp://127.0.0.1:${peer.port}`], IfName: 'auto' });
  // Display data only: nothing in this test measures or dials these.
  const answer = await svc.api('PUT', '/api/peer-candidates', [
    { address: 'tls://198.51.100.24:443', source: 'publicpeers', country: 'Germany', status: 'online', reliability: 99, latency: '23 ms', latency_ms: 23.4, measured: true },
    { address: 'tcp://203.0.113.9:2000', source: 'publicpeers', country: 'Singapore', status: 'online', reliability: 97, latency: '81 ms', latency_ms: 80.7, measured: true },
    { address: 'tls://[2001:db8::7]:9001?key=0000009611ae5391dc0aceea9f3fa6a0dc1279f4306059339e84bfb8b74d2f9b', source: 'publicpeers', country: 'Japan', status: 'online', reliability: 95, latency: 'dial tcp [2001:db8::7]:9001: i/o timeout', latency_error: 'dial tcp [2001:db8::7]:9001: i/o timeout', measured: true },
    { address: 'quic://192.0.2.15:443', source: '自定义', latency: 'protocol is not TCP measurable', latency_error: 'protocol is not TCP measurable', measured: true },
    { address: 'tls://198.51.100.77:8443', source: 'publicpeers', country: 'Hong Kong', status: 'online', reliability: 88 },
    { address: `tcp://[${LONG_IPV6}]:65535`, source: 'publicpeers', country: 'United Kingdom of Great Britain and Northern Ireland', status: 'online', reliability: 100, latency: '142 ms', latency_ms: 142.2, measured: true },
  ]);
  assert.equal(answer.status, 200, answer.text);
  // A last selection run to show; nothing is started by it.
  const auto = await svc.api('PUT', '/api/peers/auto-settings', {
    enabled: false,
    countries: ['Germany', 'United Kingdom of Great Britain and Northern Ireland'],
    limit: 3,
    interval_minutes: 720,
    last_run_at: '2026-12-14T23:05:41.123456789Z',
    last_error: `hot reload failed: dial unix /run/yggdrasil.sock: connect: no such file or directory`,
    last_selected: [`tcp://[${LONG_IPV6}]:65535`, 'tls://198.51.100.24:443'],
    last_measured: [
      { country: 'United Kingdom of Great Britain and Northern Ireland', address: `tcp://[${LONG_IPV6}]:65535`, status: 'online', reliability: 100, latency_ms: 12.4 },
      { country: 'Germany', address: 'tls://198.51.100.24:443', status: 'online', reliability: 99, latency_ms: 23.4 },
      { country: 'Germany', address: 'tls://198.51.100.25:443', status: 'online', reliability: 90, latency_error: 'i/o timeout' },
    ],
  });
  assert.equal(auto.status, 200, auto.text);
  svc.setAddress(SHOWN_ADDRESS);
  svc.setStatus('已连接 1 个 Peer');
  return { ports, held };
}

// Pages are taken whole; a modal is taken as the viewport shows it.
function shot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage });
}

// Found and measured in one script run: rule rows are drawn afresh on every
// poll, and a row found first and measured after would be a detached one
// measuring zero.
async function box(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) throw new Error(`no element ${sel}`);
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
  }, selector);
}

async function style(page, selector, property) {
  return page.$eval(selector, (el, prop) => getComputedStyle(el).getPropertyValue(prop), property);
}

// The document is exactly as wide as the viewport: nothing sticks out.
async function noSidewaysScroll(page, what = 'the page') {
  const { doc, view } = await page.evaluate(() => ({
    doc: document.documentElement.scrollWidth,
    view: document.documentElement.clientWidth,
  }));
  assert.equal(doc, view, `${what} must not scroll sideways`);
}

const RULE_ROWS = 6;
const PEER_ROWS = 7;

// Each row is a card inside the viewport, facts stacked under their column
// names, and no table wider than the screen.
async function cards(page, body, labels) {
  const facts = await page.$eval(body, (tbody, names) => {
    const table = tbody.closest('table');
    const rows = [...tbody.children].map((row) => {
      const r = row.getBoundingClientRect();
      return { left: r.left, right: r.right };
    });
    const labelOf = (cls) => getComputedStyle(tbody.querySelector(`td.cell-${cls}`), '::before').content;
    return {
      tableRight: table.getBoundingClientRect().right,
      wrapScrolls: table.parentElement.scrollWidth > table.parentElement.clientWidth,
      headHeight: table.tHead.getBoundingClientRect().height,
      rows,
      labels: Object.fromEntries(Object.keys(names).map((cls) => [cls, labelOf(cls)])),
    };
  }, labels);
  assert.equal(facts.wrapScrolls, false, `${body}: the table does not scroll sideways`);
  assert.ok(facts.tableRight <= 390, `${body}: the table fits`);
  assert.ok(facts.headHeight <= 1, `${body}: column heads give way to labels`);
  for (const row of facts.rows) assert.ok(row.left >= 0 && row.right <= 390, `${body}: a card sticks out`);
  assert.deepEqual(facts.labels, Object.fromEntries(Object.entries(labels).map(([k, v]) => [k, `"${v}"`])));
}

consoleTest('lays out both pages at 1280 and 390 pixels', {
  service: { address: NODE_ADDRESS },
  timeout: 120000,
}, async ({ svc, open }) => {
  const target = await echoServer();
  const peer = await echoServer('127.0.0.1');
  let lived = null;
  try {
    lived = await livedInState(svc, target, peer);
    const { ports } = lived;

    // ---------------------------------------------------------- 1280
    const wide = await open({ width: 1280, height: 900 });
    await eventually(async () => {
      assert.equal(await wide.textContent('#node-address'), SHOWN_ADDRESS);
      assert.equal(await wide.textContent('#network-status-text'), '已连接 1 个 Peer');
      assert.match(await wide.textContent('#peer-delay'), /^Peer 平均 /);
      const rows = await ruleRows(wide);
      assert.equal(rows.length, RULE_ROWS);
      assert.ok(rows[1].error.length > 0, 'the failed dial shows under the name');
      assert.equal(rows[0].traffic, '1.3 MB');
    }, { timeout: 10000 });
    assert.equal(await wide.textContent('#running-count'), '3');
    assert.equal((await ruleRows(wide))[3].refused, '允许列表已拒绝 2 个连接');

    // Traffic that changes from poll to poll, for the rate lines to show.
    for (const kilobytes of [96, 384, 32, 192, 256]) {
      await roundTrip(NODE_ADDRESS, ports[0], kilobytes * 1024);
      await roundTrip(NODE_ADDRESS, ports[2], kilobytes * 64);
      await wide.waitForTimeout(3100);
    }
    await eventually(async () => {
      const rows = await ruleRows(wide);
      assert.ok(rows[0].spark.split(' ').length >= 5, rows[0].spark);
      assert.match(rows[3].rate, /^当前速率 /);
    });

    assert.equal(await style(wide, 'body', 'background-color'), 'rgb(244, 246, 245)');
    assert.equal(await style(wide, 'body', 'color'), 'rgb(24, 33, 29)');
    assert.match(await style(wide, 'body', 'font-family'), /^Inter,/);
    assert.equal(await style(wide, '.node-band', 'background-color'), 'rgb(24, 43, 35)');
    assert.equal(await style(wide, '#node-address', 'font-size'), '17px');
    assert.equal(await style(wide, '#running-count', 'font-size'), '23px');
    assert.equal(await style(wide, '#new-rule', 'background-color'), 'rgb(36, 122, 80)');
    assert.equal(await style(wide, '.status-dot', 'background-color'), 'rgb(37, 133, 84)');
    assert.equal(await style(wide, '.badge.running .badge-dot', 'background-color'), 'rgb(38, 145, 93)');
    assert.equal(await style(wide, '.rule-error', 'color'), 'rgb(172, 65, 54)');
    assert.equal(await style(wide, '.rule-table', 'table-layout'), 'fixed');
    assert.equal((await box(wide, '.topbar')).height, 88);
    const band = await box(wide, '.node-band');
    const header = await box(wide, '.topbar-inner');
    assert.equal(band.width, 1180);
    assert.equal(header.x + 24, band.x, 'header and content share one column');
    const address = await box(wide, '#node-address');
    const metrics = await box(wide, '.metrics');
    assert.ok(metrics.x > address.right, 'counters sit beside the address');
    const actionsHead = await box(wide, '.rule-table th:last-child');
    const lastButton = await box(wide, '#rule-list tr:first-child [data-action="delete"]');
    assert.ok(actionsHead.right - lastButton.right < 20, 'row actions are right-aligned');
    const firstButton = await box(wide, '#rule-list tr:first-child [data-action="toggle"]');
    assert.ok(lastButton.y < firstButton.bottom && firstButton.y < lastButton.bottom, 'the four row actions share one line');
    // Measured in one go, for the same reason as box().
    const traffic = await wide.evaluate(() => {
      const cell = document.querySelector('#rule-list tr:first-child .cell-traffic');
      const rect = (el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, right: r.right, height: r.height };
      };
      return { cell: rect(cell), total: rect(cell.querySelector('.traffic-total')), spark: rect(cell.querySelector('.spark')) };
    });
    assert.ok(traffic.spark.x >= traffic.total.right && traffic.spark.right <= traffic.cell.right,
      `the rate line sits beside the total: ${JSON.stringify(traffic)}`);
    assert.equal(traffic.spark.height, 22);
    await noSidewaysScroll(wide);

    await wide.click('#rule-list tr:first-child [data-action="edit"]');
    const dialog = await box(wide, '#rule-dialog');
    assert.equal(dialog.width, 520);
    const listen = await box(wide, '#listen-port');
    const targetPort = await box(wide, '#target-port');
    assert.equal(listen.y, targetPort.y, 'port fields side by side');
    await wide.click('#rule-dialog .close-button');

    await wide.click('#rule-list tr:nth-child(4) [data-action="connections"]');
    await eventually(async () => assert.equal((await connectionRows(wide)).live.length, 1));
    assert.equal((await box(wide, '#conn-dialog')).width, 880);
    const liveSource = await box(wide, '#conn-live tr:first-child .cell-source');
    const liveOut = await box(wide, '#conn-live tr:first-child .cell-out');
    assert.equal(liveSource.y, liveOut.y, 'a connection is one table row');
    await noSidewaysScroll(wide, 'the connections panel');
    await wide.keyboard.press('Escape');

    await wide.click('.nav-tab[data-page="settings"]');
    await eventually(async () => assert.equal((await peerRows(wide)).length, PEER_ROWS));
    assert.equal(await style(wide, '.nav-tab.active', 'background-color'), 'rgb(255, 255, 255)');
    assert.equal(await style(wide, '#peer-feedback', 'color'), 'rgb(36, 122, 80)');
    const feedbackBox = await box(wide, '#peer-feedback');
    const saveButton = await box(wide, '#peer-form button[type="submit"]');
    assert.equal(Math.round(feedbackBox.y + feedbackBox.height / 2), Math.round(saveButton.y + saveButton.height / 2),
      'feedback and buttons share one row');
    assert.equal(await style(wide, '.peer-table .cell-latency', 'text-align'), 'right');
    await noSidewaysScroll(wide);

    // ---------------------------------------------------------- 390
    const narrow = await open({ width: 390, height: 844 });
    await eventually(async () => assert.equal((await ruleRows(narrow)).length, RULE_ROWS));
    await eventually(async () => assert.equal(await narrow.textContent('#node-address'), SHOWN_ADDRESS));
    const tabs = await box(narrow, '.topnav');
    const brand = await box(narrow, '.brand');
    assert.ok(tabs.y >= brand.bottom, 'the tab strip gets a row of its own');
    const language = await box(narrow, '#language-select');
    assert.ok(tabs.width > 390 - 40 - language.width - 20, 'the tab strip spans the width beside the language switch');
    assert.equal(Math.round(language.y + language.height / 2), Math.round(tabs.y + tabs.height / 2));
    const nAddress = await box(narrow, '#node-address');
    const nMetrics = await box(narrow, '.metrics');
    assert.ok(nMetrics.y >= nAddress.bottom, 'the node band stacks');
    assert.ok(nAddress.right <= 390, 'the address wraps inside the band');
    await cards(narrow, '#rule-list', { entry: 'Yggdrasil 入口', target: '目标服务' });
    await noSidewaysScroll(narrow);

    const nToggle = await box(narrow, '#rule-list tr:first-child [data-action="toggle"]');
    const nDelete = await box(narrow, '#rule-list tr:first-child [data-action="delete"]');
    assert.ok(nDelete.y < nToggle.bottom && nToggle.y < nDelete.bottom, 'the four row actions share one line on a phone too');
    assert.ok(nDelete.right <= 390 - 16);

    await narrow.click('#rule-list tr:nth-child(4) [data-action="connections"]');
    await eventually(async () => assert.ok((await connectionRows(narrow)).recent.length >= 3));
    assert.ok((await box(narrow, '#conn-dialog')).right <= 390);
    await cards(narrow, '#conn-recent', { end: '结束方式', duration: '时长' });
    await noSidewaysScroll(narrow, 'the connections panel');
    await narrow.click('#close-conn-dialog');

    await narrow.click('#new-rule');
    const nListen = await box(narrow, '#listen-port');
    const nTarget = await box(narrow, '#target-port');
    assert.ok(nTarget.y > nListen.bottom, 'port fields stack');
    assert.ok((await box(narrow, '#rule-dialog')).right <= 390);
    await narrow.click('#rule-dialog .close-button');

    await narrow.click('.nav-tab[data-page="settings"]');
    await eventually(async () => assert.equal((await peerRows(narrow)).length, PEER_ROWS));
    const heading = await box(narrow, '#settings-heading');
    const reload = await box(narrow, '#reload-peers');
    assert.ok(reload.y >= heading.bottom, 'heading and button stack');
    const head = await box(narrow, '#settings-page .section-head');
    assert.ok(Math.abs(reload.width - head.width) < 1, 'the button is stretched');
    const nFeedback = await box(narrow, '#peer-feedback');
    const nSave = await box(narrow, '#peer-form button[type="submit"]');
    assert.ok(nSave.y > nFeedback.bottom, 'the action row stacks');
    await cards(narrow, '#peer-candidate-body', { latency: '延迟', country: '国家' });
    assert.equal(await style(narrow, '.peer-table .cell-latency', 'text-align'), 'left');
    await noSidewaysScroll(narrow);

    await narrow.click('#open-peer-dialog');
    await narrow.click('#close-peer-dialog');

    // ---------------------------------------------------------- every view, both languages
    for (const page of [wide, narrow]) {
      // A page behind another gets an animation frame about once a second,
      // too seldom for a click to find a row button that is redrawn on every
      // poll holding still.
      await page.bringToFront();
      const width = page.viewportSize().width;
      for (const lang of ['zh-CN', 'en']) {
        await page.selectOption('#language-select', lang);
        const tag = `${lang === 'en' ? 'en' : 'zh'}-${width}`;
        await page.click('.nav-tab[data-page="publish"]');
        await noSidewaysScroll(page, `publish ${tag}`);
        await shot(page, `publish-${tag}`);
        await page.click('#rule-list tr:nth-child(5) [data-action="edit"]');
        await noSidewaysScroll(page, `rule dialog ${tag}`);
        await shot(page, `rule-dialog-${tag}`, { fullPage: false });
        await page.click('#rule-dialog .close-button');
        for (const [row, name, check] of [
          [4, 'connections', ({ live }) => live.length === 1],
          [2, 'connections-failed', ({ recent }) => recent.length === 2],
        ]) {
          await page.click(`#rule-list tr:nth-child(${row}) [data-action="connections"]`);
          await eventually(async () => assert.ok(check(await connectionRows(page)), name));
          await noSidewaysScroll(page, `${name} ${tag}`);
          await shot(page, `${name}-${tag}`, { fullPage: false });
          await page.click('#close-conn-dialog');
        }
        await page.click('.nav-tab[data-page="settings"]');
        await noSidewaysScroll(page, `settings ${tag}`);
        await shot(page, `settings-${tag}`);
        await page.click('#open-peer-dialog');
        await page.fill('#peer-input', 'tls://a b');
        await page.click('#peer-add-form button[type="submit"]');
        await noSidewaysScroll(page, `peer dialog ${tag}`);
        await shot(page, `peer-dialog-${tag}`, { fullPage: false });
        await page.click('#close-peer-dialog');
      }
    }
  } finally {
    await lived?.held.close();
    await target.close();
    await peer.close();
  }
});
