// The console in Simplified Chinese (the default) and in English: one text
// table for both, a switch in the header that the browser remembers, and no
// text left over from the other language.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { test, before, after } from 'node:test';
import {
  consoleSuite, eventually, ruleRows, peerRows, echoServer, freePort, HERE, NODE_ADDRESS, TARGET_HOST,
} from './lib/harness.mjs';

const consoleTest = consoleSuite({ test, before, after });
const WEB = path.resolve(HERE, '../../web');
const TEXTS = vm.runInNewContext(`${fs.readFileSync(path.join(WEB, 'i18n.js'), 'utf8')}\nCONSOLE_TEXTS`);
const HAN = /\p{Script=Han}/u;

// Texts that are the same in every language: names, and captions that are
// English by design.
const NEUTRAL = new Set([
  'language.name', 'brand.caption', 'ruleDialog.caption', 'peerDialog.caption', 'source.publicpeers',
  'protocol.tcp', 'protocol.udp',
]);

const placeholders = (value) => {
  const texts = typeof value === 'string' ? [value] : Object.values(value);
  return [...new Set(texts.flatMap((text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1])))].sort();
};

test('both languages have the same texts, each filled in', () => {
  assert.deepEqual(Object.keys(TEXTS).sort(), ['en', 'zh-CN']);
  const zh = TEXTS['zh-CN'];
  const en = TEXTS.en;
  assert.deepEqual(Object.keys(en).sort(), Object.keys(zh).sort(), 'the same keys in both languages');
  for (const [key, value] of Object.entries(zh)) {
    for (const [lang, text] of [['zh-CN', value], ['en', en[key]]]) {
      if (typeof text === 'object') {
        assert.ok(typeof text.other === 'string' && text.other.trim(), `${lang} ${key}: plural forms need "other"`);
      } else {
        assert.ok(typeof text === 'string' && text.trim(), `${lang} ${key} is empty`);
      }
    }
    assert.deepEqual(placeholders(en[key]), placeholders(value), `${key}: the same values filled in`);
    if (NEUTRAL.has(key)) continue;
    assert.notDeepEqual(en[key], value, `${key} is not translated`);
    assert.doesNotMatch(JSON.stringify(en[key]), HAN, `${key}: Chinese in the English text`);
  }
});

test('the document and the script name texts only by key', () => {
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const script = fs.readFileSync(path.join(WEB, 'app.js'), 'utf8');
  assert.doesNotMatch(html, HAN, 'no Chinese in the markup');
  assert.doesNotMatch(script, HAN, 'no Chinese in the script');
  // What is left between tags is glyphs and the counters' zeros, no words.
  const words = [...html.replace(/<script[\s\S]*?<\/script>/g, '').matchAll(/>([^<]*)</g)]
    .map((m) => m[1].trim()).filter((t) => /\p{L}{2,}/u.test(t));
  assert.deepEqual(words, [], 'text written into the markup');

  const keys = new Set(Object.keys(TEXTS['zh-CN']));
  const used = new Set();
  for (const m of html.matchAll(/data-i18n(?:-[a-z-]+)?="([^"]+)"/g)) used.add(m[1]);
  for (const m of script.matchAll(/'([a-z][A-Za-z]*\.[A-Za-z]+)'/g)) used.add(m[1]);
  const unknown = [...used].filter((key) => !keys.has(key));
  assert.deepEqual(unknown, [], 'keys used but not in the table');
  const unused = [...keys].filter((key) => !used.has(key));
  assert.deepEqual(unused, [], 'keys in the table that nothing uses');
});

// Every text a person can read: text in rendered elements, the labels and
// hints of controls, the card labels of the phone layout, the title. The
// language menu is left out: it names each language in that language.
function visibleTexts(page) {
  return page.evaluate(() => {
    const out = [document.title];
    const shown = (el) => el.checkVisibility({ checkVisibilityCSS: true }) && !el.closest('#language-select');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      if (text && shown(node.parentElement)) out.push(text);
    }
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label], [data-label]')) {
      if (!shown(el)) continue;
      for (const name of ['placeholder', 'title', 'aria-label', 'data-label']) {
        if (el.getAttribute(name)) out.push(el.getAttribute(name));
      }
    }
    return out;
  });
}

// Everything a visit shows: both pages, every dialog, a confirmation.
async function tour(page) {
  const texts = [];
  await page.click('.nav-tab[data-page="publish"]');
  texts.push(...await visibleTexts(page));
  await page.click('#rule-list tr:first-child [data-action="edit"]');
  await page.click('#test-target');
  await eventually(async () => assert.notEqual(await page.textContent('#form-feedback'), ''));
  texts.push(...await visibleTexts(page));
  await page.click('#rule-dialog .close-button');
  page.dialogAnswers.push(false);
  await page.click('#rule-list tr:first-child [data-action="delete"]');
  await eventually(async () => assert.equal(page.dialogs.length > 0, true));
  texts.push(page.dialogs.pop().message);
  await page.click('#new-rule');
  texts.push(...await visibleTexts(page));
  await page.click('#rule-dialog .close-button');
  // The connections panel of a running rule and of a stopped one.
  for (const row of [1, 2]) {
    await page.click(`#rule-list tr:nth-child(${row}) [data-action="connections"]`);
    await eventually(async () => assert.notEqual(await page.textContent('#conn-recent-count'), ''));
    texts.push(...await visibleTexts(page));
    await page.click('#close-conn-dialog');
  }

  await page.click('.nav-tab[data-page="settings"]');
  await page.click('#measure-peers');
  await eventually(async () => assert.equal(await page.evaluate(() => measuringPeers), false));
  texts.push(...await visibleTexts(page));
  await page.click('#open-peer-dialog');
  texts.push(...await visibleTexts(page));
  await page.click('#cancel-peer-add');
  return texts;
}

consoleTest('switches every text between Chinese and English and keeps the choice', {
  service: { address: NODE_ADDRESS, status: null },
  timeout: 90000,
}, async ({ svc, open }) => {
  const target = await echoServer();
  const peer = await echoServer('127.0.0.1');
  try {
    const port = await freePort(NODE_ADDRESS);
    for (const rule of [
      { name: 'web', listen_port: port, target_host: TARGET_HOST, target_port: target.port, enabled: true },
      { name: 'backup', listen_port: 8096, target_host: 'backup.lan', target_port: 8096, enabled: false },
    ]) {
      assert.equal((await svc.api('POST', '/api/rules', rule)).status, 201);
    }
    svc.setConfig({ Peers: [`tcp://127.0.0.1:${peer.port}`], IfName: 'auto' });
    const refused = `tcp://127.0.0.1:${await freePort()}`;
    assert.equal((await svc.api('PUT', '/api/peer-candidates', [
      { address: refused, source: 'publicpeers', country: 'Germany', status: 'online', reliability: 90 },
      { address: 'tls://127.0.0.1:7444', source: '自定义' },
    ])).status, 200);
    assert.equal((await svc.api('PUT', '/api/peers/auto-settings', {
      countries: ['Germany'],
      last_run_at: '2026-12-01T08:30:00Z',
      last_error: 'no reachable public peers found',
      last_measured: [{ country: 'Germany', address: refused, status: 'online', reliability: 90, latency_error: 'connection refused' }],
    })).status, 200);

    const page = await open();
    await eventually(async () => assert.equal((await ruleRows(page)).length, 2));
    await eventually(async () => assert.equal((await peerRows(page)).length, 3));
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN', 'Chinese by default');
    assert.equal(await page.inputValue('#language-select'), 'zh-CN');
    const chinese = await tour(page);
    assert.ok(chinese.filter((t) => HAN.test(t)).length > 60, 'the tour saw the Chinese texts');

    await page.selectOption('#language-select', 'en');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    const english = await tour(page);
    assert.deepEqual(english.filter((t) => HAN.test(t)), [], 'Chinese left on the English page');

    // Each table text the Chinese tour showed has its English text in the
    // English tour.
    const zh = TEXTS['zh-CN'];
    const seen = Object.keys(zh).filter((key) => typeof zh[key] === 'string' && !zh[key].includes('{') && chinese.includes(zh[key]));
    assert.ok(seen.length > 50, `only ${seen.length} plain texts seen`);
    const missing = seen.filter((key) => !english.includes(TEXTS.en[key]));
    assert.deepEqual(missing, [], 'texts the English tour did not show');

    // Numbers, times and latencies follow the language too.
    assert.match(await page.textContent('#auto-last-run'), /^[A-Z][a-z]{2} \d{1,2}, 2026, /);
    assert.equal(await page.evaluate(() => window.formatLatency(null)), 'not measured');
    assert.equal(await page.evaluate(() => window.formatBytes(1536)), '1.5 KB');

    // The choice survives a reload; the server's own words stay as sent.
    await page.reload();
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.inputValue('#language-select'), 'en');
    await eventually(async () => assert.equal(await page.textContent('#network-status-text'), 'Node is ready'));
    svc.setStatus('2 peers connected (站点)');
    await eventually(async () => assert.equal(await page.textContent('#network-status-text'), '2 peers connected (站点)'));
    assert.equal(await page.title(), 'Yggdrasil service publishing');

    await page.selectOption('#language-select', 'zh-CN');
    await page.reload();
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    await eventually(async () => assert.equal(await page.textContent('#dialog-title'), '新建发布规则'));
    assert.equal(await page.title(), 'Yggdrasil 服务发布');
  } finally {
    await target.close();
    await peer.close();
  }
});
