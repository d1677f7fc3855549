// Shared fixture for the console's browser tests: a meshporter process with
// its own temporary directories, the node side it expects (address file,
// status file, yggdrasil.conf, a recording `yggdrasilctl`), a local public
// peer directory, loopback TCP services, and Debian's chromium.
//
// MESHPORTER_BIN names the binary under test. MESHPORTER_MOCK=1 runs
// mock-server.mjs instead, which reads and writes the same places.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const HERE = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const ARTIFACTS = path.join(HERE, 'artifacts');
export const MOCK = process.env.MESHPORTER_MOCK === '1';
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

// The suite runs in a network namespace of its own (see ./run), where these
// two addresses sit on the loopback interface: a mesh-range node address for
// the forwarders to listen on, and a documentation-range target that the
// service's loopback guard lets through. Every byte stays in the namespace.
export const NODE_ADDRESS = '200::1';
export const TARGET_HOST = '192.0.2.10';

// ------------------------------------------------------------ small helpers

export async function eventually(check, { timeout = 10000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() >= deadline) {
        throw error;
      }
    }
    await sleep(interval);
  }
}

export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen({ host, port: 0 }, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A TCP echo service on a loopback address: a reachable rule target and a
// reachable "peer" for latency measurements.
export function echoServer(host = TARGET_HOST) {
  return new Promise((resolve, reject) => {
    const sockets = new Set();
    const server = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
      socket.pipe(socket);
    });
    server.once('error', reject);
    server.listen({ host, port: 0 }, () => {
      resolve({
        host,
        port: server.address().port,
        close: () => new Promise((done) => {
          for (const socket of sockets) socket.destroy();
          server.close(() => done());
        }),
      });
    });
  });
}

// A port on which nothing listens: connections to it are refused at once.
export async function closedPort(host = TARGET_HOST) {
  return freePort(host);
}

// Sends `size` bytes through host:port and waits for the echo of all of them.
export function roundTrip(host, port, size) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port });
    let received = 0;
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no echo of ${size} bytes through [${host}]:${port}`));
    }, 5000);
    socket.on('connect', () => socket.write(Buffer.alloc(size, 0x61)));
    socket.on('data', (chunk) => {
      received += chunk.length;
      if (received >= size) {
        clearTimeout(timer);
        socket.end();
        resolve(received);
      }
    });
    socket.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

// A connection from `from` to the node address that sends `size` bytes,
// waits for their echo and stays open until closed.
export function heldConnection(port, size, from = undefined) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: NODE_ADDRESS, port, localAddress: from });
    let received = 0;
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no echo of ${size} bytes through [${NODE_ADDRESS}]:${port}`));
    }, 5000);
    socket.on('connect', () => socket.write(Buffer.alloc(size, 0x62)));
    socket.on('data', (chunk) => {
      received += chunk.length;
      if (received >= size) {
        clearTimeout(timer);
        resolve({
          port: socket.localPort,
          close: () => new Promise((done) => {
            socket.once('close', done);
            socket.end();
          }),
        });
      }
    });
    socket.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

// A connection to the node address that the other end closes without a
// byte: the allow list refused it, or its target could not be dialled.
// Resolves once it has closed.
export function turnedAway(port, from = undefined) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: NODE_ADDRESS, port, localAddress: from });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`[${NODE_ADDRESS}]:${port} kept a connection from ${from ?? 'the default source'} open`));
    }, 5000);
    socket.on('error', () => {});
    socket.on('data', () => reject(new Error('a turned-away connection received data')));
    socket.on('close', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// ------------------------------------------------------------ public peer directory

export function directoryPage(countries) {
  const rows = [];
  for (const [country, peers] of Object.entries(countries)) {
    rows.push(`<table><tr><th id="country">${country}</th></tr>`);
    for (const peer of peers) {
      rows.push(`<tr class="${peer.good === false ? 'statusbad' : 'statusgood'}">
  <td id="address">${peer.address}</td>
  <td id="status">${peer.status ?? 'online'}</td>
  <td id="reliability">${peer.reliability ?? 100}%</td>
</tr>`);
    }
    rows.push('</table>');
  }
  return `<!doctype html><html><body>${rows.join('\n')}</body></html>`;
}

function startDirectory() {
  const state = { status: 200, body: directoryPage({}) };
  const server = http.createServer((req, res) => {
    res.writeHead(state.status, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(state.body);
  });
  return new Promise((resolve) => {
    server.listen({ host: '127.0.0.1', port: 0 }, () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        setPage(countries) {
          state.status = 200;
          state.body = directoryPage(countries);
        },
        setStatus(status) {
          state.status = status;
          state.body = 'unavailable';
        },
        close: () => new Promise((done) => {
          server.closeAllConnections();
          server.close(() => done());
        }),
      });
    });
  });
}

// ------------------------------------------------------------ the service

let publicPeersFlag;
function supportsPublicPeersFlag(bin) {
  if (publicPeersFlag === undefined) {
    const help = spawnSync(bin, ['-h'], { encoding: 'utf8', timeout: 5000 });
    publicPeersFlag = `${help.stdout}${help.stderr}`.includes('public-peers-url');
  }
  return publicPeersFlag;
}

const FAKE_CTL = `#!/bin/sh
# Stand-in for the node's control tool: records each call, one line of
# arguments per run, and fails while a failure text has been put in place.
printf '%s\\n' "$*" >> "$(dirname "$0")/yggdrasilctl.log"
if [ -f "$(dirname "$0")/yggdrasilctl.fail" ]; then
  cat "$(dirname "$0")/yggdrasilctl.fail"
  exit 1
fi
exit 0
`;

export async function startService({ address = null, status = null, config = null } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'meshporter-browser-'));
  const dirs = {
    data: path.join(tmp, 'data'),
    run: path.join(tmp, 'run'),
    ygg: path.join(tmp, 'ygg'),
    bin: path.join(tmp, 'bin'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true });
  const files = {
    address: path.join(dirs.run, 'address.txt'),
    status: path.join(dirs.run, 'status'),
    config: path.join(dirs.ygg, 'yggdrasil.conf'),
    ctlLog: path.join(dirs.bin, 'yggdrasilctl.log'),
    ctlFail: path.join(dirs.bin, 'yggdrasilctl.fail'),
    log: path.join(tmp, 'service.log'),
  };
  fs.writeFileSync(path.join(dirs.bin, 'yggdrasilctl'), FAKE_CTL, { mode: 0o755 });

  const svc = {
    tmp,
    dirs,
    files,
    adminEndpoint: `unix://${path.join(dirs.run, 'admin.sock')}`,
    setAddress(text) {
      if (text === null) fs.rmSync(files.address, { force: true });
      else fs.writeFileSync(files.address, `${text}\n`);
    },
    setStatus(text) {
      if (text === null) fs.rmSync(files.status, { force: true });
      else fs.writeFileSync(files.status, `${text}\n`);
    },
    setConfig(value) {
      if (value === null) fs.rmSync(files.config, { force: true });
      else fs.writeFileSync(files.config, typeof value === 'string' ? value : `${JSON.stringify(value, null, 2)}\n`);
    },
    readConfig() {
      return JSON.parse(fs.readFileSync(files.config, 'utf8'));
    },
    failControlTool(text) {
      if (text === null) fs.rmSync(files.ctlFail, { force: true });
      else fs.writeFileSync(files.ctlFail, `${text}\n`);
    },
    controlCalls() {
      try {
        return fs.readFileSync(files.ctlLog, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
  };
  svc.setAddress(address);
  svc.setStatus(status);
  svc.setConfig(config);

  svc.directory = await startDirectory();
  const port = await freePort();
  svc.url = `http://127.0.0.1:${port}`;

  const args = [
    '-listen', `127.0.0.1:${port}`,
    '-data-dir', dirs.data,
    '-run-dir', dirs.run,
    '-yggdrasil-data-dir', dirs.ygg,
    '-yggdrasil-script', '',
  ];
  let command;
  if (MOCK) {
    command = process.execPath;
    args.unshift(path.join(HERE, 'mock-server.mjs'));
    args.push('-public-peers-url', svc.directory.url);
  } else {
    command = process.env.MESHPORTER_BIN;
    if (!command) {
      throw new Error('set MESHPORTER_BIN to the meshporter binary, or MESHPORTER_MOCK=1 for the mock');
    }
    if (supportsPublicPeersFlag(command)) {
      args.push('-public-peers-url', svc.directory.url);
    }
  }
  const env = {
    ...process.env,
    PATH: `${dirs.bin}${path.delimiter}${process.env.PATH}`,
    PUBLIC_PEERS_URL: svc.directory.url,
    DATA_DIR: '',
    RUN_DIR: '',
    YGGDRASIL_DATA_DIR: '',
    YGGDRASIL_SCRIPT: '',
  };
  // The directory lives on loopback; a proxy from the environment must not
  // carry the service's fetch anywhere else.
  for (const name of ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) {
    delete env[name];
  }
  const log = fs.openSync(files.log, 'a');
  const child = spawn(command, args, { env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  svc.child = child;

  svc.log = () => {
    try {
      return fs.readFileSync(files.log, 'utf8');
    } catch {
      return '';
    }
  };

  svc.stop = async () => {
    if (!exited) {
      child.kill('SIGTERM');
      for (let i = 0; i < 50 && !exited; i += 1) await sleep(100);
      if (!exited) child.kill('SIGKILL');
    }
    await svc.directory.close();
    fs.rmSync(tmp, { recursive: true, force: true });
  };

  // Bounded wait for the health endpoint.
  for (let i = 0; ; i += 1) {
    if (exited) {
      const text = svc.log();
      await svc.stop();
      throw new Error(`service exited (${JSON.stringify(exited)}) before serving:\n${text}`);
    }
    try {
      const response = await fetch(`${svc.url}/healthz`);
      if (response.status === 200) break;
    } catch {
      // not listening yet
    }
    if (i >= 100) {
      const text = svc.log();
      await svc.stop();
      throw new Error(`service did not answer /healthz within 10 s:\n${text}`);
    }
    await sleep(100);
  }

  // The service picks the address up on its own tick; rules created before
  // that cannot start. Its log says when it has.
  if (address) {
    await eventually(() => {
      if (!svc.log().includes(`node address: ${address}\n`)) throw new Error('the service has not read the node address');
    });
  }

  svc.api = async (method, route, body) => {
    const response = await fetch(`${svc.url}${route}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return {
      status: response.status,
      headers: response.headers,
      text,
      get json() {
        return JSON.parse(text);
      },
    };
  };
  return svc;
}

// ------------------------------------------------------------ the browser

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'meshporter-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 900 },
    locale: 'zh-CN',
  });
  // Violations are collected inside the page as well as from the console, so
  // that none slips past when the console message wording changes.
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`);
    });
  });
  for (const page of context.pages()) await page.close();
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the console in a fresh page. `problems` collects everything that
// must never happen: CSP reports, script errors, console errors other than
// the browser's own favicon probe.
export async function openConsole(browser, svc, { width = 1280, height = 900 } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  const problems = [];
  page.on('console', (message) => {
    const text = message.text();
    if (/Content Security Policy|Refused to/i.test(text)) {
      problems.push(`csp console: ${text}`);
    } else if (message.type() === 'error' && !/^Failed to load resource/.test(text)) {
      problems.push(`console error: ${text}`);
    }
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => {
    if (!request.url().endsWith('/favicon.ico')) problems.push(`request failed: ${request.url()}`);
  });
  const dialogs = [];
  page.dialogAnswers = [];
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    const accept = page.dialogAnswers.length ? page.dialogAnswers.shift() : true;
    if (accept) await dialog.accept();
    else await dialog.dismiss();
  });
  page.dialogs = dialogs;
  page.problems = async () => {
    const inPage = await page.evaluate(() => window.__cspViolations || []).catch(() => []);
    return [...problems, ...inPage.map((v) => `csp: ${v}`)];
  };
  await page.goto(`${svc.url}/`);
  return page;
}

// ------------------------------------------------------------ reading the page

export async function text(page, selector) {
  return (await page.locator(selector).textContent()) ?? '';
}

export async function ruleRows(page) {
  return page.$$eval('#rule-list tr', (rows) => rows.map((row) => {
    const cells = [...row.children];
    return {
      name: cells[0].querySelector('.rule-name')?.textContent ?? '',
      protocol: cells[0].querySelector('.protocol-tag')?.textContent ?? '',
      error: cells[0].querySelector('.rule-error')?.textContent ?? '',
      entry: cells[1].textContent.trim(),
      target: cells[2].textContent.trim(),
      state: cells[3].querySelector('.badge')?.textContent.trim() ?? '',
      refused: cells[3].querySelector('.rule-refused')?.textContent ?? '',
      running: Boolean(cells[3].querySelector('.badge.running')),
      traffic: cells[4].textContent.trim(),
      rate: cells[4].querySelector('.spark')?.getAttribute('aria-label') ?? '',
      spark: cells[4].querySelector('.spark-line')?.getAttribute('points') ?? '',
      toggle: cells[5].querySelector('[data-action="toggle"]')?.getAttribute('title') ?? '',
      toggleGlyph: cells[5].querySelector('[data-action="toggle"]')?.textContent ?? '',
    };
  }));
}

// The connections panel's two lists, each cell's text by its class.
export async function connectionRows(page) {
  return page.evaluate(() => {
    const read = (selector) => [...document.querySelectorAll(`${selector} tr`)].map((row) => {
      const cell = (name) => row.querySelector(`.cell-${name}`);
      return {
        source: cell('source').textContent,
        since: cell('since').textContent,
        duration: cell('duration')?.textContent ?? null,
        bytesIn: cell('in').textContent,
        bytesOut: cell('out').textContent,
        end: cell('end')?.querySelector('.end-reason').textContent ?? null,
        error: cell('end')?.querySelector('.conn-error')?.textContent ?? null,
      };
    });
    return { live: read('#conn-live'), recent: read('#conn-recent') };
  });
}

export async function peerRows(page) {
  return page.$$eval('#peer-candidate-body tr', (rows) => rows.map((row) => {
    const cells = [...row.children];
    return {
      enabled: cells[0].querySelector('input').checked,
      source: cells[1].textContent.trim(),
      country: cells[2].textContent.trim(),
      address: cells[3].textContent.trim(),
      state: cells[4].textContent.trim(),
      latency: cells[5].textContent.trim(),
    };
  }));
}

export async function feedbackOf(page, selector) {
  return page.$eval(selector, (element) => ({
    text: element.textContent,
    ok: element.classList.contains('ok'),
    color: getComputedStyle(element).color,
  }));
}

export const GREEN = 'rgb(36, 122, 80)';
export const RED = 'rgb(163, 60, 50)';

export async function saveFailureShot(page, name) {
  if (!page || page.isClosed()) return;
  const dir = path.join(ARTIFACTS, 'failures');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name.replace(/[^\w-]+/g, '_')}.png`), fullPage: true }).catch(() => {});
}

// ------------------------------------------------------------ test wrapper

// One browser per test file; each test gets its own service and page(s).
// After the body has passed, every page opened must be free of CSP reports
// and script errors. A failure keeps a screenshot and the service log.
export function consoleSuite({ test, before, after }) {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
  });

  return function consoleTest(name, { service = {}, timeout = 60000, skip = false } = {}, body) {
    test(name, { timeout, skip }, async () => {
      const svc = await startService(service);
      const pages = [];
      const open = async (options) => {
        const page = await openConsole(browser, svc, options);
        pages.push(page);
        return page;
      };
      try {
        await body({ svc, open, browser });
        for (const page of pages) {
          const problems = await page.problems();
          if (problems.length) {
            throw new Error(`page problems:\n${problems.join('\n')}`);
          }
        }
      } catch (error) {
        for (const [index, page] of pages.entries()) {
          await saveFailureShot(page, `${name}-${index}`);
        }
        error.message += `\n--- service log (tail) ---\n${svc.log().slice(-3000)}`;
        throw error;
      } finally {
        for (const page of pages) await page.close().catch(() => {});
        await svc.stop();
      }
    });
  };
}
