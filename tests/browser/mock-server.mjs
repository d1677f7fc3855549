#!/usr/bin/env node
// Stand-in for the meshporter binary while the console is developed and its
// browser tests are written. It takes the same command line, serves web/
// with the same security headers and answers the API the console uses.
//
// Rules and peer candidates live in memory. Everything the tests arrange
// through the node's side is read from the same places the real service
// reads: the address and status files in the run directory, yggdrasil.conf
// in the node data directory, `yggdrasilctl` on PATH for hot reloads, the
// public peer directory URL, and real TCP connects for target tests and
// latency measurements. Enabled rules really forward TCP, so one test suite
// serves both programs.
//
//   node mock-server.mjs -listen 127.0.0.1:8080 -data-dir D -run-dir R \
//        -yggdrasil-data-dir Y [-public-peers-url URL] [-web-dir DIR]

import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// ------------------------------------------------------------ options

function parseOptions(argv) {
  const options = {
    listen: ':8080',
    'data-dir': process.env.DATA_DIR || '/var/lib/meshporter',
    'run-dir': process.env.RUN_DIR || '/run/yggdrasil',
    'yggdrasil-data-dir': process.env.YGGDRASIL_DATA_DIR || '/var/lib/yggdrasil',
    'yggdrasil-script': '',
    'public-peers-url': process.env.PUBLIC_PEERS_URL || '',
    'web-dir': path.resolve(here, '../../web'),
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--' || !arg.startsWith('-')) {
      break;
    }
    const body = arg.replace(/^--?/, '');
    const eq = body.indexOf('=');
    const name = eq >= 0 ? body.slice(0, eq) : body;
    if (!(name in options)) {
      process.stderr.write(`flag provided but not defined: -${name}\n`);
      process.exit(2);
    }
    options[name] = eq >= 0 ? body.slice(eq + 1) : argv[++i] ?? '';
  }
  return options;
}

const options = parseOptions(process.argv.slice(2));
const files = {
  address: path.join(options['run-dir'], 'address.txt'),
  status: path.join(options['run-dir'], 'status'),
  config: path.join(options['yggdrasil-data-dir'], 'yggdrasil.conf'),
  adminEndpoint: `unix://${path.join(options['run-dir'], 'admin.sock')}`,
};

function log(message) {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  const stamp = `${now.getFullYear()}/${pad(now.getMonth() + 1)}/${pad(now.getDate())} ` +
    `${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}`;
  process.stderr.write(`${stamp} ${message}\n`);
}

// ------------------------------------------------------------ JSON helpers

const SECURITY_HEADERS = {
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy': "default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'",
};

function escapeJSON(text) {
  return text
    .replace(/</g, '\\u003c')
    .replace(/>/g, '\\u003e')
    .replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
}

function writeJSON(res, status, value) {
  const body = `${escapeJSON(JSON.stringify(value))}\n`;
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(body);
}

function writeError(res, status, error) {
  writeJSON(res, status, { error: error instanceof Error ? error.message : String(error) });
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function readBody(req, limit = 65536) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      if (size < limit) {
        chunks.push(chunk.subarray(0, limit - size));
      }
      size += chunk.length;
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function decodeJSON(text) {
  if (text.trim() === '') {
    throw new HttpError(400, 'EOF');
  }
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new HttpError(400, error.message);
  }
}

// Binds a decoded object to a record's declared members: unknown members
// refused, names matched exactly or else without regard to case.
function bindRecord(value, fields, what) {
  if (value === null) {
    return {};
  }
  if (typeof value !== 'object' || Array.isArray(value)) {
    throw new HttpError(400, `json: cannot unmarshal ${Array.isArray(value) ? 'array' : typeof value} into ${what}`);
  }
  const out = {};
  for (const [key, raw] of Object.entries(value)) {
    const name = fields[key] ? key : Object.keys(fields).find((f) => f.toLowerCase() === key.toLowerCase());
    if (!name) {
      throw new HttpError(400, `json: unknown field "${key}"`);
    }
    if (raw === null) {
      continue;
    }
    const kind = fields[name];
    const ok = kind === 'int' ? Number.isInteger(raw)
      : kind === 'number' ? typeof raw === 'number'
        : kind === 'string[]' ? Array.isArray(raw) && raw.every((s) => typeof s === 'string' || s === null)
          : kind === 'any' ? true
            : typeof raw === kind;
    if (!ok) {
      throw new HttpError(400, `json: cannot unmarshal ${JSON.stringify(raw)} into ${what}.${name} of type ${kind}`);
    }
    out[name] = raw;
  }
  return out;
}

function quote(text) {
  return JSON.stringify(text);
}

function readTrimmed(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return '';
  }
}

function writeStateFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  fs.writeFileSync(`${file}.tmp`, text, { mode: 0o600 });
  fs.renameSync(`${file}.tmp`, file);
}

// ------------------------------------------------------------ rules

const RULE_FIELDS = {
  id: 'string', name: 'string', listen_port: 'int', target_host: 'string',
  target_port: 'int', enabled: 'boolean', allow: 'string[]', created_at: 'string', updated_at: 'string',
};

// ------------------------------------------------------------ allow lists

// Entries as the service takes them: an IPv6 address, an IPv6 prefix in CIDR
// form, or a node key of 64 hex digits that stands for the node's address
// and its /64 subnet.
const MAX_ALLOW_ENTRIES = 256;

function namedEntry(entry) {
  return entry.length <= 100 ? quote(entry) : `${quote(entry.slice(0, 100))}...`;
}

function parseIPv6(text) {
  if (!text.includes(':') || text.includes('%') || !net.isIPv6(text)) return null;
  let head = text;
  const tail = [];
  const v4 = /(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(text);
  if (v4) {
    head = text.slice(0, v4.index);
    if (head.endsWith(':') && !head.endsWith('::')) head = head.slice(0, -1);
    tail.push(...v4.slice(1).map(Number));
  }
  const [left, right] = head.includes('::') ? head.split('::') : [head, null];
  const groups = (part) => (part ? part.split(':').filter((g) => g !== '').map((g) => parseInt(g, 16)) : []);
  const l = groups(left);
  const r = right === null ? [] : groups(right);
  const fill = 8 - tail.length / 2 - l.length - r.length;
  const words = [...l, ...Array(right === null ? 0 : fill).fill(0), ...r];
  const bytes = [];
  for (const word of words) bytes.push(word >> 8, word & 0xff);
  bytes.push(...tail);
  return bytes.length === 16 ? bytes : null;
}

// The node's address (prefix 0x02) or subnet (0x03) for a public key.
function deriveFromKey(key, prefix) {
  const addr = new Array(16).fill(0);
  addr[0] = prefix;
  let ones = 0;
  let done = false;
  let out = 2;
  let bits = 0;
  let count = 0;
  for (let idx = 0; idx < 8 * key.length && out < 16; idx += 1) {
    const bit = ((~key[idx >> 3]) >> (7 - (idx % 8))) & 1;
    if (!done) {
      if (bit) ones += 1;
      else done = true;
      continue;
    }
    bits = ((bits << 1) | bit) & 0xff;
    count += 1;
    if (count === 8) {
      addr[out] = bits;
      out += 1;
      bits = 0;
      count = 0;
    }
  }
  addr[1] = ones & 0xff;
  return addr;
}

function allowEntryNets(entry) {
  if (/^[0-9a-fA-F]{64}$/.test(entry)) {
    const key = [];
    for (let i = 0; i < 64; i += 2) key.push(parseInt(entry.slice(i, i + 2), 16));
    return [
      { bytes: deriveFromKey(key, 0x02), length: 128 },
      { bytes: deriveFromKey(key, 0x03), length: 64 },
    ];
  }
  const slash = entry.indexOf('/');
  const bytes = parseIPv6(slash < 0 ? entry : entry.slice(0, slash));
  if (!bytes) throw new HttpError(400, `allow entry ${namedEntry(entry)} is not an IPv6 address, prefix or node key`);
  if (slash < 0) return [{ bytes, length: 128 }];
  const length = entry.slice(slash + 1);
  if (!/^\d{1,3}$/.test(length)) throw new HttpError(400, `allow entry ${namedEntry(entry)} is not an IPv6 address, prefix or node key`);
  if (Number(length) > 128) throw new HttpError(400, `allow entry ${namedEntry(entry)} has a prefix length above 128`);
  return [{ bytes, length: Number(length) }];
}

function compileAllow(entries) {
  if (entries.length > MAX_ALLOW_ENTRIES) throw new HttpError(400, 'allow may hold at most 256 entries');
  return entries.flatMap(allowEntryNets);
}

function inNet(bytes, { bytes: base, length }) {
  for (let bit = 0; bit < length; bit += 1) {
    const mask = 0x80 >> (bit % 8);
    if ((bytes[bit >> 3] & mask) !== (base[bit >> 3] & mask)) return false;
  }
  return true;
}

function allowsSource(nets, address) {
  const bytes = parseIPv6(address ?? '');
  return Boolean(bytes) && nets.some((n) => inNet(bytes, n));
}

const rules = [];
const forwarders = new Map();
const RECENT_CONNECTIONS = 100;
let nodeAddress = '';
let lastNanos = 0n;

function validateRule(rule) {
  if (!rule.name.trim()) return 'name is required';
  if (rule.listen_port < 1 || rule.listen_port > 65535) return 'listen_port must be between 1 and 65535';
  if (!rule.target_host.trim()) return 'target_host is required';
  if (rule.target_port < 1 || rule.target_port > 65535) return 'target_port must be between 1 and 65535';
  const host = rule.target_host;
  if (host === '127.0.0.1' || host === '::1' || host.toLowerCase() === 'localhost') {
    return 'loopback targets are blocked to protect the management API';
  }
  try {
    compileAllow(rule.allow ?? []);
  } catch (error) {
    return error.message;
  }
  return '';
}

async function decodeRule(req) {
  const bound = bindRecord(decodeJSON(await readBody(req)), RULE_FIELDS, 'Rule');
  const rule = {
    id: bound.id ?? '',
    name: (bound.name ?? '').trim(),
    listen_port: bound.listen_port ?? 0,
    target_host: (bound.target_host ?? '').trim(),
    target_port: bound.target_port ?? 0,
    enabled: bound.enabled ?? false,
    created_at: bound.created_at ?? '0001-01-01T00:00:00Z',
    updated_at: bound.updated_at ?? '0001-01-01T00:00:00Z',
  };
  // The member is left out while the list is empty, as the service does.
  const allow = (bound.allow ?? []).filter((e) => e !== null).map((e) => e.trim());
  if (allow.length) rule.allow = allow;
  const problem = validateRule(rule);
  if (problem) {
    throw new HttpError(400, problem);
  }
  return rule;
}

function saveRule(rule) {
  const now = new Date().toISOString();
  if (!rule.id) {
    let nanos = BigInt(Date.now()) * 1000000n;
    if (nanos <= lastNanos) nanos = lastNanos + 1n;
    lastNanos = nanos;
    rule.id = `rule-${nanos}`;
    rule.created_at = now;
  }
  rule.updated_at = now;
  const index = rules.findIndex((r) => r.id === rule.id);
  if (index >= 0) {
    rule.created_at = rules[index].created_at;
    rules[index] = { ...rule };
  } else {
    rules.push({ ...rule });
  }
  return { ...rule };
}

function listRules() {
  return [...rules].sort((a, b) => (a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0));
}

function joinHostPort(host, port) {
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}

function dial(host, port, timeoutMs) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const socket = net.connect({ host: host.replace(/^\[|\]$/g, ''), port });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`dial tcp ${joinHostPort(host, port)}: i/o timeout`));
    }, timeoutMs);
    socket.once('connect', () => {
      clearTimeout(timer);
      const micros = (process.hrtime.bigint() - started) / 1000n;
      resolve({ socket, latencyMS: Number(micros) / 1000 });
    });
    socket.once('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`dial tcp ${joinHostPort(host, port)}: ${error.code === 'ECONNREFUSED' ? 'connect: connection refused' : error.message}`));
    });
  });
}

function startRule(rule) {
  const problem = validateRule(rule);
  if (problem) return Promise.reject(new Error(problem));
  if (!nodeAddress) return Promise.reject(new Error('Yggdrasil address is not ready'));
  if (forwarders.has(rule.id)) return Promise.resolve();
  for (const fw of forwarders.values()) {
    if (fw.rule.listen_port === rule.listen_port) {
      return Promise.reject(new Error(`port ${rule.listen_port} is already used by ${quote(fw.rule.name)}`));
    }
  }
  const fw = {
    rule: { ...rule },
    allow: compileAllow(rule.allow ?? []),
    connections: 0,
    bytesIn: 0,
    bytesOut: 0,
    refused: 0,
    dialFailures: 0,
    lastError: '',
    sockets: new Set(),
    stopped: false,
    // Open connections oldest first, and the last ended ones newest first.
    live: new Set(),
    recent: [],
  };
  // The first thing that happened to a connection names its end: an EOF
  // from either side, a reset or another error, or the rule stopping.
  const finish = (record, end, error = '') => {
    if (record.ended) return;
    record.ended = new Date();
    fw.live.delete(record);
    const entry = {
      source: record.source,
      source_port: record.source_port,
      since: record.since.toISOString(),
      ended: record.ended.toISOString(),
      duration_ms: record.ended - record.since,
      bytes_in: record.bytes_in,
      bytes_out: record.bytes_out,
      end,
    };
    if (error) entry.error = error;
    fw.recent.unshift(entry);
    if (fw.recent.length > RECENT_CONNECTIONS) fw.recent.length = RECENT_CONNECTIONS;
  };
  fw.finish = finish;
  fw.server = net.createServer((client) => {
    const record = {
      source: client.remoteAddress, source_port: client.remotePort, since: new Date(), bytes_in: 0, bytes_out: 0, reason: null,
    };
    client.on('error', () => {});
    if (fw.allow.length && !allowsSource(fw.allow, client.remoteAddress)) {
      fw.refused += 1;
      finish(record, 'refused');
      client.destroy();
      return;
    }
    fw.connections += 1;
    fw.live.add(record);
    fw.sockets.add(client);
    client.pause();
    dial(fw.rule.target_host, fw.rule.target_port, 10000).then(({ socket: target }) => {
      fw.sockets.add(target);
      const note = (reason, error = '') => {
        if (!record.reason) record.reason = { end: reason, error };
      };
      const failed = (error) => note(['ECONNRESET', 'EPIPE'].includes(error.code) ? 'reset' : 'error', error.message);
      client.on('error', failed);
      target.on('error', failed);
      client.on('end', () => note('client_closed'));
      target.on('end', () => note('target_closed'));
      const end = () => {
        client.destroy();
        target.destroy();
        const reason = record.reason ?? { end: fw.stopped ? 'stopped' : 'error', error: '' };
        finish(record, reason.end, reason.error);
      };
      client.on('data', (chunk) => { fw.bytesIn += chunk.length; record.bytes_in += chunk.length; target.write(chunk); });
      target.on('data', (chunk) => { fw.bytesOut += chunk.length; record.bytes_out += chunk.length; client.write(chunk); });
      client.on('close', end);
      target.on('close', end);
      client.resume();
    }, (error) => {
      if (!fw.stopped) fw.lastError = error.message;
      fw.dialFailures += 1;
      finish(record, 'dial_failed', error.message);
      client.destroy();
    });
  });
  // The listen check happens inside the lock in the real service; here the
  // map entry is taken before listening so that two starts cannot race.
  forwarders.set(rule.id, fw);
  return new Promise((resolve, reject) => {
    fw.server.once('error', (error) => {
      forwarders.delete(rule.id);
      reject(new Error(`listen tcp6 ${joinHostPort(nodeAddress, rule.listen_port)}: bind: ${error.code === 'EADDRNOTAVAIL' ? 'cannot assign requested address' : error.message}`));
    });
    fw.server.listen({ host: nodeAddress, port: rule.listen_port, ipv6Only: true }, () => resolve());
  });
}

function stopRule(id) {
  const fw = forwarders.get(id);
  if (!fw) return;
  forwarders.delete(id);
  fw.stopped = true;
  for (const record of fw.live) record.reason ??= { end: 'stopped', error: '' };
  for (const socket of fw.sockets) socket.destroy();
  fw.server.close();
}

function ruleStatus(rule) {
  const fw = forwarders.get(rule.id);
  const status = { ...rule, running: Boolean(fw), connections: 0, bytes_in: 0, bytes_out: 0 };
  if (fw) {
    status.connections = fw.connections;
    status.bytes_in = fw.bytesIn;
    status.bytes_out = fw.bytesOut;
    if (fw.lastError) status.last_error = fw.lastError;
    if (fw.dialFailures) status.dial_failures = fw.dialFailures;
    if (fw.refused) status.refused = fw.refused;
  }
  return status;
}

// What the running forwarder knows of its connections; a stopped rule has
// none, its history went with its forwarder.
function ruleConnections(id) {
  const fw = forwarders.get(id);
  if (!fw) return { live: [], recent: [] };
  const live = [...fw.live].map((record) => ({
    source: record.source,
    source_port: record.source_port,
    since: record.since.toISOString(),
    bytes_in: record.bytes_in,
    bytes_out: record.bytes_out,
  }));
  return { live, recent: fw.recent };
}

const notFound = () => new HttpError(404, 'file does not exist');

const routes = {
  'GET /api/rules': (req, res) => writeJSON(res, 200, listRules().map(ruleStatus)),
  'POST /api/rules': async (req, res) => {
    const saved = saveRule(await decodeRule(req));
    if (saved.enabled) {
      await startRule(saved).catch((error) => { throw new HttpError(409, error.message); });
    }
    writeJSON(res, 201, ruleStatus(saved));
  },
  'PUT /api/rules/{id}': async (req, res, id) => {
    const stored = rules.find((r) => r.id === id);
    if (!stored) throw notFound();
    const rule = await decodeRule(req);
    rule.id = id;
    rule.created_at = stored.created_at;
    stopRule(id);
    const saved = saveRule(rule);
    if (saved.enabled) {
      await startRule(saved).catch((error) => { throw new HttpError(409, error.message); });
    }
    writeJSON(res, 200, ruleStatus(saved));
  },
  'DELETE /api/rules/{id}': (req, res, id) => {
    stopRule(id);
    const index = rules.findIndex((r) => r.id === id);
    if (index < 0) throw notFound();
    rules.splice(index, 1);
    res.writeHead(204);
    res.end();
  },
  'POST /api/rules/{id}/start': async (req, res, id) => {
    const stored = rules.find((r) => r.id === id);
    if (!stored) throw notFound();
    const saved = saveRule({ ...stored, enabled: true });
    await startRule(saved).catch((error) => { throw new HttpError(409, error.message); });
    writeJSON(res, 200, ruleStatus(saved));
  },
  'POST /api/rules/{id}/stop': (req, res, id) => {
    const stored = rules.find((r) => r.id === id);
    if (!stored) throw notFound();
    stopRule(id);
    writeJSON(res, 200, ruleStatus(saveRule({ ...stored, enabled: false })));
  },
  'GET /api/rules/{id}/connections': (req, res, id) => {
    if (!rules.some((r) => r.id === id)) throw notFound();
    writeJSON(res, 200, ruleConnections(id));
  },
  'POST /api/test-target': async (req, res) => {
    const rule = await decodeRule(req);
    const { socket, latencyMS } = await dial(rule.target_host, rule.target_port, 5000)
      .catch((error) => { throw new HttpError(502, error.message); });
    socket.destroy();
    writeJSON(res, 200, { latency_ms: latencyMS, reachable: true });
  },
};

// ------------------------------------------------------------ node status

routes['GET /api/status'] = (req, res) => {
  const address = readTrimmed(files.address);
  writeJSON(res, 200, { address, network_status: readTrimmed(files.status), ready: address !== '' });
};

routes['GET /healthz'] = (req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('ok\n');
};

// The same once-a-second address watch as the service: a new address starts
// the enabled rules; running forwarders stay where they were started.
let actedAddress = '';
setInterval(() => {
  const address = readTrimmed(files.address);
  if (!address || address === actedAddress) return;
  nodeAddress = address;
  actedAddress = address;
  log(`node address: ${address}`);
  for (const rule of listRules()) {
    if (rule.enabled) {
      startRule(rule).catch((error) => log(`start rule ${rule.id}: ${error.message}`));
    }
  }
}, 1000).unref();

// ------------------------------------------------------------ node config peers

function readConfig() {
  let text;
  try {
    text = fs.readFileSync(files.config, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') {
      const missing = new Error(`open ${files.config}: no such file or directory`);
      missing.missing = true;
      throw missing;
    }
    throw error;
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new Error(`decode yggdrasil config: ${error.message}`);
  }
  if (value !== null && (typeof value !== 'object' || Array.isArray(value))) {
    throw new Error('decode yggdrasil config: json: cannot unmarshal into a JSON object');
  }
  return value ?? {};
}

function readPeers() {
  const peers = readConfig().Peers;
  if (!Array.isArray(peers)) return [];
  return peers.filter((p) => typeof p === 'string' && p.trim() !== '');
}

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = sortKeys(value[key]);
    return out;
  }
  return value;
}

function writePeers(peers) {
  let config;
  try {
    config = readConfig();
  } catch (error) {
    throw error.missing ? new Error('Yggdrasil config is not ready yet') : error;
  }
  config.Peers = peers;
  writeStateFile(files.config, `${escapeJSON(JSON.stringify(sortKeys(config), null, 2))}\n`);
}

function hasBreakingSpace(text) {
  return /[ \t\r\n]/.test(text);
}

function normalizePeers(peers) {
  const out = [];
  const seen = new Set();
  for (const raw of peers ?? []) {
    const entry = String(raw ?? '').trim();
    if (!entry) continue;
    if (hasBreakingSpace(entry)) throw new HttpError(400, `peer ${quote(entry)} must not contain whitespace`);
    if (seen.has(entry)) continue;
    seen.add(entry);
    out.push(entry);
  }
  if (out.length === 0) throw new HttpError(400, 'at least one peer is required');
  return out;
}

function runYggdrasilctl(words) {
  return new Promise((resolve) => {
    execFile('yggdrasilctl', [`-endpoint=${files.adminEndpoint}`, ...words], { timeout: 10000 }, (error, stdout, stderr) => {
      if (!error) return resolve('');
      const cause = error.code === 'ENOENT'
        ? 'exec: "yggdrasilctl": executable file not found in $PATH'
        : error.killed ? 'signal: killed' : `exit status ${error.code}`;
      resolve(`${cause}: ${`${stdout}${stderr}`.trim()}`);
    });
  });
}

async function hotReloadPeers(current, desired) {
  const failures = [];
  const currentSet = new Set(current);
  const desiredSet = new Set(desired);
  for (const peer of current) {
    if (desiredSet.has(peer)) continue;
    const failure = await runYggdrasilctl(['removePeer', `uri=${peer}`]);
    if (failure && !failure.includes('peer is not configured')) failures.push(`remove ${peer}: ${failure}`);
  }
  for (const peer of desired) {
    if (currentSet.has(peer)) continue;
    const failure = await runYggdrasilctl(['addPeer', `uri=${peer}`]);
    if (failure) failures.push(`add ${peer}: ${failure}`);
  }
  return failures.join('; ');
}

routes['GET /api/peers'] = (req, res) => {
  let peers;
  try {
    peers = readPeers();
  } catch (error) {
    if (error.missing) return writeJSON(res, 200, { peers: [], config_available: false });
    throw new HttpError(500, error.message);
  }
  writeJSON(res, 200, { peers, config_available: true });
};

routes['PUT /api/peers'] = async (req, res) => {
  const body = bindRecord(decodeJSON(await readBody(req)), {
    peers: 'string[]', restart_needed: 'boolean', config_available: 'boolean', hot_reloaded: 'boolean', hot_reload_error: 'string',
  }, 'PeerSettings');
  const peers = normalizePeers(body.peers);
  let current = [];
  try {
    current = readPeers();
  } catch {
    current = [];
  }
  try {
    writePeers(peers);
  } catch (error) {
    throw new HttpError(500, error.message);
  }
  const failure = await hotReloadPeers(current, peers);
  const answer = { peers };
  if (failure) answer.restart_needed = true;
  answer.config_available = true;
  if (!failure) answer.hot_reloaded = true;
  if (failure) answer.hot_reload_error = failure;
  writeJSON(res, 200, answer);
};

// ------------------------------------------------------------ peer candidates

const CANDIDATE_FIELDS = {
  address: 'string', source: 'string', country: 'string', status: 'string', reliability: 'any',
  enabled: 'boolean', latency: 'string', latency_ms: 'number', latency_error: 'string', measured: 'boolean',
};
let candidates = [];

function looseInt(value) {
  if (value === null || value === undefined) return 0;
  if (Number.isInteger(value)) return value;
  if (typeof value !== 'string') throw new HttpError(400, `json: cannot unmarshal ${JSON.stringify(value)} into reliability`);
  let text = value.endsWith('%') ? value.slice(0, -1) : value;
  text = text.trim();
  if (!text) return 0;
  if (!/^[+-]?\d+$/.test(text)) throw new HttpError(400, `strconv.ParseInt: parsing ${quote(text)}: invalid syntax`);
  return Number(text);
}

function cleanCandidate(raw) {
  const c = bindRecord(raw, CANDIDATE_FIELDS, 'PeerCandidate');
  const out = { address: (c.address ?? '').trim(), source: c.source ?? '' };
  if (!out.source.trim()) out.source = '自定义';
  if (c.country) out.country = c.country;
  if (c.status) out.status = c.status;
  const reliability = looseInt(c.reliability);
  if (reliability) out.reliability = reliability;
  out.enabled = c.enabled ?? false;
  if (c.latency) out.latency = c.latency;
  if (c.latency_ms) out.latency_ms = c.latency_ms;
  if (c.latency_error) out.latency_error = c.latency_error;
  if (c.measured) out.measured = true;
  return out;
}

routes['GET /api/peer-candidates'] = (req, res) => writeJSON(res, 200, candidates);

routes['PUT /api/peer-candidates'] = async (req, res) => {
  const value = decodeJSON(await readBody(req, 524288));
  if (value !== null && !Array.isArray(value)) throw new HttpError(400, 'json: cannot unmarshal object into []PeerCandidate');
  const out = [];
  const seen = new Set();
  for (const raw of value ?? []) {
    const c = cleanCandidate(raw);
    if (!c.address) continue;
    if (hasBreakingSpace(c.address)) throw new HttpError(400, `peer ${quote(c.address)} must not contain whitespace`);
    if (seen.has(c.address)) continue;
    seen.add(c.address);
    out.push(c);
  }
  candidates = out;
  writeJSON(res, 200, candidates);
};

// ------------------------------------------------------------ measurement

function peerHostPort(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return { error: 'protocol is not TCP measurable' };
  }
  const scheme = url.protocol.slice(0, -1).toLowerCase();
  if (!['tcp', 'tls', 'ws', 'wss'].includes(scheme)) return { error: 'protocol is not TCP measurable' };
  const authority = address.replace(/^[^:]+:\/\//, '').split(/[/?#]/)[0].replace(/^.*@/, '');
  if (!authority) return { error: `peer ${quote(address)} has no host` };
  const colon = authority.lastIndexOf(':');
  if (colon < 0 || colon === authority.length - 1 || authority.endsWith(']')) return { error: `peer ${quote(address)} has no port` };
  return { host: authority.slice(0, colon), port: Number(authority.slice(colon + 1)) };
}

async function measurePeerLatencies(records, timeoutMs) {
  const out = [];
  for (const record of records) {
    const copy = { ...record };
    const target = peerHostPort(record.address);
    if (target.error) {
      copy.latency_error = target.error;
    } else {
      try {
        const { socket, latencyMS } = await dial(target.host, target.port, timeoutMs);
        socket.destroy();
        if (latencyMS) copy.latency_ms = latencyMS;
      } catch (error) {
        copy.latency_error = error.message;
      }
    }
    out.push(copy);
  }
  return out;
}

function sortMeasuredPeers(peers) {
  return peers.sort((a, b) => {
    const ar = !a.latency_error;
    const br = !b.latency_error;
    if (ar !== br) return ar ? -1 : 1;
    const diff = (a.latency_ms || 0) - (b.latency_ms || 0);
    return diff || (b.reliability || 0) - (a.reliability || 0);
  });
}

routes['POST /api/peers/measure'] = async (req, res) => {
  const body = bindRecord(decodeJSON(await readBody(req)), { peers: 'string[]', timeout_ms: 'int' }, 'PeerMeasureRequest');
  const peers = normalizePeers(body.peers);
  if (peers.length > 1000) throw new HttpError(400, 'at most 1000 peers can be measured at once');
  const timeout = body.timeout_ms > 0 ? body.timeout_ms : 1500;
  if (timeout < 250 || timeout > 5000) throw new HttpError(400, 'timeout_ms must be between 250 and 5000');
  const records = peers.map((address) => ({ country: '', address, status: '', reliability: 0 }));
  writeJSON(res, 200, sortMeasuredPeers(await measurePeerLatencies(records, timeout)));
};

routes['GET /api/peers/active-latency'] = async (req, res) => {
  let peers;
  try {
    peers = readPeers();
  } catch (error) {
    if (error.missing) return writeJSON(res, 200, { count: 0 });
    throw new HttpError(500, error.message);
  }
  if (peers.length === 0) return writeJSON(res, 200, { count: 0 });
  const measured = await measurePeerLatencies(peers.map((address) => ({ country: '', address, status: '', reliability: 0 })), 1500);
  const ok = measured.filter((m) => !m.latency_error);
  const answer = {};
  if (ok.length) answer.avg_latency_ms = ok.reduce((sum, m) => sum + (m.latency_ms || 0), 0) / ok.length;
  answer.count = ok.length;
  answer.measured = measured;
  writeJSON(res, 200, answer);
};

// ------------------------------------------------------------ public peer directory

const TOKEN = /<th id=['"]country['"]>[^<]+<\/th>|<tr class=['"][^'"]+['"]>\s*<td id=['"]address['"]>[^<]+<\/td>\s*<td id=['"]status['"]>[^<]+<\/td>\s*<td id=['"]reliability['"]>[0-9]+%<\/td>/g;
const HEADING = /<th id=['"]country['"]>([^<]+)<\/th>/;
const ROW = /<tr class=['"]([^'"]+)['"]>\s*<td id=['"]address['"]>([^<]+)<\/td>\s*<td id=['"]status['"]>([^<]+)<\/td>\s*<td id=['"]reliability['"]>([0-9]+)%<\/td>/;

function unescapeHTML(text) {
  const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (all, ref) => {
    if (ref[0] === '#') {
      const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return named[ref.toLowerCase()] ?? all;
  });
}

function parsePublicPeers(html) {
  const peers = [];
  let country = '';
  for (const [token] of html.matchAll(TOKEN)) {
    const heading = HEADING.exec(token);
    if (heading) {
      country = unescapeHTML(heading[1]).trim();
      continue;
    }
    const row = ROW.exec(token);
    if (!row || !row[1].includes('statusgood')) continue;
    peers.push({
      country,
      address: unescapeHTML(row[2]).trim(),
      status: unescapeHTML(row[3]).trim(),
      reliability: Number(row[4]),
    });
  }
  return peers;
}

async function fetchPublicPeers() {
  const url = options['public-peers-url'];
  if (!url) throw new HttpError(502, 'public peers URL is not set');
  let response;
  try {
    response = await fetch(url, { signal: AbortSignal.timeout(15000) });
  } catch (error) {
    throw new HttpError(502, `Get ${quote(url)}: ${error.cause?.message ?? error.message}`);
  }
  if (response.status !== 200) {
    throw new HttpError(502, `public peers returned ${response.status} ${response.statusText}`);
  }
  const text = (await response.text()).slice(0, 2 * 1024 * 1024);
  return parsePublicPeers(text);
}

function splitCountries(text) {
  return text.split(/[,\r\n]/).map((c) => c.trim()).filter(Boolean);
}

function filterPeersByCountries(peers, countries) {
  const wanted = new Set(countries.map((c) => c.toLowerCase()));
  return wanted.size ? peers.filter((p) => wanted.has(p.country.toLowerCase())) : peers;
}

routes['GET /api/public-peers'] = async (req, res) => {
  const peers = await fetchPublicPeers();
  const filter = new URL(req.url, 'http://x').searchParams.get('countries') ?? '';
  writeJSON(res, 200, filterPeersByCountries(peers, splitCountries(filter)));
};

// ------------------------------------------------------------ automatic selection

// Kept in memory. The stand-in has no timer: enabling runs one selection at
// once, as the real runner's first cycle does, and nothing after that.
const AUTO_FIELDS = {
  enabled: 'boolean', countries: 'string[]', limit: 'int', interval_minutes: 'int', timeout_ms: 'int',
  last_run_at: 'string', last_error: 'string', last_selected: 'string[]', last_measured: 'any',
};
const ZERO_TIME = '0001-01-01T00:00:00Z';
let autoSettings = {
  enabled: false, countries: [], limit: 2, interval_minutes: 360, timeout_ms: 1500, last_run_at: ZERO_TIME,
};
let autoRun = Promise.resolve();

function decodeAutoSettings(text) {
  const body = bindRecord(decodeJSON(text), AUTO_FIELDS, 'PeerAutoSettings');
  const out = {
    enabled: body.enabled ?? false,
    countries: body.countries ?? [],
    limit: body.limit ?? 2,
    interval_minutes: body.interval_minutes ?? 360,
    timeout_ms: body.timeout_ms ?? 1500,
    last_run_at: body.last_run_at ?? ZERO_TIME,
  };
  if (out.limit < 1) out.limit = 2;
  if (out.limit > 4) out.limit = 4;
  if (out.interval_minutes === 0) out.interval_minutes = 360;
  if (out.interval_minutes < 10) throw new HttpError(400, 'interval_minutes must be at least 10');
  if (out.timeout_ms === 0) out.timeout_ms = 1500;
  if (out.timeout_ms < 250 || out.timeout_ms > 5000) throw new HttpError(400, 'timeout_ms must be between 250 and 5000');
  const countries = splitCountries(out.countries.join('\n'));
  out.countries = countries.length ? countries : null;
  if (body.last_error) out.last_error = body.last_error;
  if (body.last_selected?.length) out.last_selected = body.last_selected;
  if (Array.isArray(body.last_measured) && body.last_measured.length) out.last_measured = body.last_measured;
  return out;
}

async function runAutoSelection(settings) {
  const run = autoRun.then(async () => {
    const outcome = { ...settings };
    // The stored error of a failed hot reload says so; the answer carries
    // the reload's own error.
    const finish = (error, answer = error) => {
      outcome.last_run_at = new Date().toISOString();
      if (error) outcome.last_error = error;
      else delete outcome.last_error;
      autoSettings = outcome;
      if (error) throw new HttpError(502, answer);
      return outcome;
    };
    let peers;
    try {
      peers = await fetchPublicPeers();
    } catch (error) {
      return finish(error.message);
    }
    const measured = sortMeasuredPeers(await measurePeerLatencies(
      filterPeersByCountries(peers, settings.countries ?? []), settings.timeout_ms));
    const taken = measured.filter((p) => !p.latency_error).slice(0, settings.limit).map((p) => p.address);
    outcome.last_measured = measured;
    outcome.last_selected = taken;
    if (!taken.length) return finish('no reachable public peers found');
    let current = [];
    try {
      current = readPeers();
    } catch {
      current = [];
    }
    try {
      writePeers(taken);
    } catch (error) {
      return finish(error.message);
    }
    const failure = await hotReloadPeers(current, taken);
    return failure ? finish(`hot reload failed: ${failure}`, failure) : finish('');
  });
  autoRun = run.catch(() => {});
  return run;
}

routes['GET /api/peers/auto-settings'] = (req, res) => writeJSON(res, 200, autoSettings);

routes['PUT /api/peers/auto-settings'] = async (req, res) => {
  autoSettings = decodeAutoSettings(await readBody(req));
  if (autoSettings.enabled) {
    runAutoSelection(autoSettings).catch((error) => log(`auto peer selection: ${error.message}`));
  }
  writeJSON(res, 200, autoSettings);
};

routes['POST /api/peers/auto-select'] = async (req, res) => {
  writeJSON(res, 200, await runAutoSelection(decodeAutoSettings(await readBody(req))));
};

// ------------------------------------------------------------ console files

const STATIC = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/app.css': ['app.css', 'text/css; charset=utf-8'],
  '/i18n.js': ['i18n.js', 'text/javascript; charset=utf-8'],
};

function serveFile(req, res, pathname) {
  if (pathname === '/index.html') {
    res.writeHead(301, { Location: './' });
    return res.end();
  }
  const entry = STATIC[pathname];
  if (!entry) {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
    return res.end('404 page not found\n');
  }
  // Read on every request so edits to web/ show up on reload.
  const body = fs.readFileSync(path.join(options['web-dir'], entry[0]));
  res.writeHead(200, { 'Content-Type': entry[1], 'Content-Length': body.length });
  return res.end(req.method === 'HEAD' ? undefined : body);
}

// ------------------------------------------------------------ router

function route(method, pathname) {
  const lookup = method === 'HEAD' ? 'GET' : method;
  for (const [pattern, handler] of Object.entries(routes)) {
    const [m, p] = pattern.split(' ');
    if (m !== lookup) continue;
    const re = new RegExp(`^${p.replace('{id}', '([^/]+)')}$`);
    const match = re.exec(pathname);
    if (match) return { handler, id: match[1] };
  }
  return null;
}

const server = http.createServer(async (req, res) => {
  for (const [name, value] of Object.entries(SECURITY_HEADERS)) res.setHeader(name, value);
  const { pathname } = new URL(req.url, 'http://x');
  const found = route(req.method, pathname);
  try {
    if (found) {
      await found.handler(req, res, found.id && decodeURIComponent(found.id));
    } else {
      serveFile(req, res, pathname);
    }
  } catch (error) {
    if (!res.headersSent) writeError(res, error.status ?? 500, error);
  }
});

const [, host, port] = /^(.*):(\d+)$/.exec(options.listen) ?? [];
log(`management server listening on ${options.listen}`);
server.listen({ host: host ? host.replace(/^\[|\]$/g, '') : undefined, port: Number(port) }, () => {
  log('mock meshporter ready');
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const id of [...forwarders.keys()]) stopRule(id);
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
