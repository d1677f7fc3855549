// The console keeps to the content security policy the server sends: no
// inline script or style, no outside sources, no markup from data.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, before, after } from 'node:test';
import {
  consoleSuite, eventually, ruleRows, HERE, NODE_ADDRESS, TARGET_HOST,
} from './lib/harness.mjs';

const consoleTest = consoleSuite({ test, before, after });
const WEB = path.resolve(HERE, '../../web');
const POLICY = "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'";

test('the document holds no inline script, style or handler', () => {
  const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.deepEqual(scripts.map((m) => [m[1].trim(), m[2].trim()]), [['src="/i18n.js"', ''], ['src="/app.js"', '']]);
  assert.ok(html.lastIndexOf('<script') > html.indexOf('</main>'), 'script comes at the end of the body');
  assert.match(html, /<head>[\s\S]*<link rel="stylesheet" href="\/app.css">[\s\S]*<\/head>/);
  assert.doesNotMatch(html, /<style\b/i);
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /(src|href)\s*=\s*["']?(https?:)?\/\//i);
  assert.doesNotMatch(html, /javascript:/i);

  for (const file of ['app.js', 'i18n.js']) {
    const script = fs.readFileSync(path.join(WEB, file), 'utf8');
    assert.doesNotMatch(script, /\bstyle\s*=\s*\\?["']/, `${file}: no style attribute written as markup`);
    assert.doesNotMatch(script, /\son[a-z]+\s*=\s*\\?["']/, `${file}: no handler attribute written as markup`);
    assert.doesNotMatch(script, /\beval\s*\(|new Function\s*\(/, file);
    assert.doesNotMatch(script, /(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/i, `${file}: no outside URL`);
  }
});

consoleTest('serves the console with the security headers', {}, async ({ svc }) => {
  for (const route of ['/', '/app.js', '/app.css', '/i18n.js', '/api/status', '/healthz', '/no-such-file']) {
    const answer = await svc.api('GET', route);
    assert.equal(answer.headers.get('content-security-policy'), POLICY, route);
    assert.equal(answer.headers.get('x-content-type-options'), 'nosniff', route);
    assert.equal(answer.headers.get('x-frame-options'), 'DENY', route);
    assert.equal(answer.headers.get('referrer-policy'), 'no-referrer', route);
  }
});

consoleTest('runs both pages and both dialogs without a policy violation', {
  service: { address: NODE_ADDRESS, status: 'online', config: { Peers: ['tcp://127.0.0.1:7001'] } },
}, async ({ svc, open, browser }) => {
  // Prove first that this browser enforces the policy and that a violation
  // would be seen: an inline script in a throw-away page is refused.
  const canary = await browser.context.newPage();
  await canary.goto(`${svc.url}/`);
  await canary.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true';
    document.body.appendChild(script);
  });
  await eventually(async () => {
    assert.ok((await canary.evaluate(() => window.__cspViolations)).length > 0);
  });
  assert.equal(await canary.evaluate(() => window.__inlineRan), undefined);
  await canary.close();

  assert.equal((await svc.api('POST', '/api/rules', {
    name: 'web', listen_port: 18080, target_host: TARGET_HOST, target_port: 80, enabled: false,
  })).status, 201);
  await svc.api('PUT', '/api/peer-candidates', [{ address: 'tcp://127.0.0.1:7002', source: 'publicpeers', latency: '3 ms', latency_ms: 3, measured: true }]);

  for (const width of [1280, 390]) {
    const page = await open({ width });
    await eventually(async () => assert.equal((await ruleRows(page)).length, 1));
    await page.click('#rule-list [data-action="edit"]');
    await page.click('#test-target');
    await eventually(async () => assert.notEqual(await page.textContent('#form-feedback'), ''));
    await page.click('#rule-dialog .close-button');
    await page.click('#copy-address');
    await page.click('.nav-tab[data-page="settings"]');
    await eventually(async () => assert.equal(await page.textContent('#peer-feedback'), '已读取当前中继配置'));
    await page.click('#open-peer-dialog');
    await page.click('#cancel-peer-add');
    await page.click('#load-public-peers');
    await eventually(async () => assert.match(await page.textContent('#peer-feedback'), /^已拉取 0 个/));
    // One more poll with everything on screen: its last answer arrived,
    // and the frame after it drawn.
    await page.waitForResponse((r) => r.url().endsWith('/api/peers/active-latency'), { timeout: 10000 });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  }
});
