'use strict';

// Console for the service publishing and relay peer pages. Plain script on
// purpose: the server embeds these files and its content security policy
// allows neither inline code nor outside sources.

const POLL_INTERVAL_MS = 3000;
const MEASURE_TIMEOUT_MS = 1500;
// The connections panel is watched while something happens, so it is read
// more often than the table; it stops with the panel.
const CONNECTIONS_POLL_MS = 2000;
// Rate points kept per rule for its sparkline: about a minute and a half
// at the table's poll interval.
const SPARK_POINTS = 30;
// Polls closer together than this (a save or a toggle reloads at once)
// would turn a burst into a spike; they leave the rate to the next poll.
const MIN_RATE_INTERVAL_MS = 500;

// Texts live in CONSOLE_TEXTS (i18n.js). Chinese is the default; the choice
// of another language is kept in this browser only.
const DEFAULT_LANGUAGE = 'zh-CN';
const LANGUAGE_KEY = 'meshporter-language';

// Candidate records are shared with every browser through the server, so the
// values they store are fixed: the Chinese texts, whatever language this page
// shows. They are translated only when drawn.
const STORED = Object.freeze({
  notMeasured: CONSOLE_TEXTS[DEFAULT_LANGUAGE]['latency.none'],
  sourceConfig: CONSOLE_TEXTS[DEFAULT_LANGUAGE]['source.config'],
  sourceCustom: CONSOLE_TEXTS[DEFAULT_LANGUAGE]['source.custom'],
  sourcePublic: 'publicpeers',
});
const SOURCE_KEYS = Object.freeze({
  [STORED.sourceConfig]: 'source.config',
  [STORED.sourceCustom]: 'source.custom',
  [STORED.sourcePublic]: 'source.publicpeers',
});

// The zero time the server writes for a selection that never ran.
const NEVER_RUN = /^0001-01-01T00:00:00(\.0+)?Z$/;

// The server refuses candidate members it does not declare, so only these
// ever leave the page.
const CANDIDATE_MEMBERS = [
  'address', 'source', 'country', 'status', 'reliability',
  'enabled', 'latency', 'latency_ms', 'latency_error', 'measured',
];

let rules = [];
let nodeAddress = '';
let peersLoaded = false;
let peerCandidates = [];
let measuringPeers = false;
let pendingPeerLoad = null;
let language = storedLanguage();
let autoSettings = null;
let autoLoaded = false;
let pendingAutoLoad = null;
let autoCountries = [];
let directoryCountries = null;
let runningAuto = false;
let lastLatency = null;
// Per rule id: the last byte total seen, when, and the rates since.
const trafficHistory = new Map();
let connectionsRule = null;
let connectionsAnswer = null;
let connectionsError = null;
let connectionsTimer = null;
let connectionsRound = 0;
let dialogRuleId = null;

// How a connection ended, as the server names it, to the text shown.
const END_KEYS = Object.freeze({
  client_closed: 'end.clientClosed',
  target_closed: 'end.targetClosed',
  reset: 'end.reset',
  refused: 'end.refused',
  dial_failed: 'end.dialFailed',
  stopped: 'end.stopped',
  error: 'end.error',
});

const $ = (selector) => document.querySelector(selector);

// ---------------------------------------------------------------- language

function storedLanguage() {
  try {
    const stored = window.localStorage.getItem(LANGUAGE_KEY);
    if (stored && Object.hasOwn(CONSOLE_TEXTS, stored)) {
      return stored;
    }
  } catch (_) {
    // Storage can be switched off; the default language then holds.
  }
  return DEFAULT_LANGUAGE;
}

// A message to be drawn in whatever language is current when it is drawn,
// and drawn again when the language changes. Values in params may be
// numbers (formatted for the language), latencies ({ ms }), nested
// messages, or plain text that is shown as it is.
function msg(key, params) {
  return params ? { key, params } : { key };
}

function latencyParam(value) {
  return { ms: value };
}

function paramText(value) {
  if (typeof value === 'number') {
    return formatNumber(value);
  }
  if (value && typeof value === 'object') {
    if ('ms' in value) {
      return formatLatency(value.ms);
    }
    if ('key' in value) {
      return t(value.key, value.params);
    }
  }
  return String(value ?? '');
}

function t(key, params = {}) {
  const table = CONSOLE_TEXTS[language];
  let text = Object.hasOwn(table, key) ? table[key] : key;
  if (typeof text === 'object') {
    const category = new Intl.PluralRules(language).select(Number(params.count) || 0);
    text = text[category] ?? text.other;
  }
  return text.replace(/\{(\w+)\}/g, (_, name) => paramText(params[name]));
}

const numberFormats = new Map();

function formatNumber(value, digits = null, grouping = true) {
  const id = `${language} ${digits} ${grouping}`;
  if (!numberFormats.has(id)) {
    const options = { useGrouping: grouping };
    if (digits !== null) {
      options.minimumFractionDigits = digits;
      options.maximumFractionDigits = digits;
    }
    numberFormats.set(id, new Intl.NumberFormat(language, options));
  }
  return numberFormats.get(id).format(value);
}

function parseTime(text) {
  // Dates read at most milliseconds; the server writes up to nanoseconds.
  const date = new Date(String(text).replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(date.getTime()) ? null : date;
}

function formatTime(text) {
  const date = parseTime(text);
  if (!date) {
    return String(text);
  }
  return new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'medium' }).format(date);
}

// Writes a message into an element: a msg() is translated and remembered on
// the element so a language change redraws it; plain text (the server's
// words) is written as it is.
function setText(element, message) {
  if (message && typeof message === 'object') {
    element.dataset.i18n = message.key;
    if (message.params) {
      element.dataset.i18nParams = JSON.stringify(message.params);
    } else {
      delete element.dataset.i18nParams;
    }
    element.textContent = t(message.key, message.params);
  } else {
    delete element.dataset.i18n;
    delete element.dataset.i18nParams;
    element.textContent = message ?? '';
  }
}

const TRANSLATED_ATTRIBUTES = [
  ['i18nTitle', 'title'],
  ['i18nAriaLabel', 'aria-label'],
  ['i18nPlaceholder', 'placeholder'],
];

function translateDocument() {
  document.documentElement.lang = language;
  document.title = t('doc.title');
  document.querySelectorAll('[data-i18n]').forEach((element) => {
    const params = element.dataset.i18nParams ? JSON.parse(element.dataset.i18nParams) : undefined;
    element.textContent = t(element.dataset.i18n, params);
  });
  for (const [data, attribute] of TRANSLATED_ATTRIBUTES) {
    const selector = `[data-${data.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}]`;
    document.querySelectorAll(selector).forEach((element) => {
      element.setAttribute(attribute, t(element.dataset[data]));
    });
  }
  // Each language is offered under its own name.
  document.querySelectorAll('#language-select option').forEach((option) => {
    option.textContent = CONSOLE_TEXTS[option.value]['language.name'];
  });
  $('#language-select').value = language;
}

function setLanguage(next) {
  if (!Object.hasOwn(CONSOLE_TEXTS, next)) {
    return;
  }
  language = next;
  try {
    window.localStorage.setItem(LANGUAGE_KEY, next);
  } catch (_) {
    // Not kept: this page still switches.
  }
  translateDocument();
  showPeerDelay();
  renderRules();
  renderConnections();
  renderPeerCandidates();
  renderCountries();
  renderAutoOutcome();
}

// ---------------------------------------------------------------- shared

async function request(url, options = {}) {
  const response = await fetch(url, {
    headers: { 'Content-Type': 'application/json' },
    ...options,
  });
  if (response.status === 204) {
    return undefined;
  }
  // A body that is not JSON (the plain-text not-found page) fails here with
  // the browser's own parse error, which is what the operator then sees.
  const data = await response.json();
  if (!response.ok) {
    const message = data && typeof data === 'object' && data.error;
    throw new Error(message || response.statusText);
  }
  return data;
}

function formatBytes(value) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let amount = Number(value) || 0;
  let unit = 0;
  while (amount >= 1024 && unit < units.length - 1) {
    amount /= 1024;
    unit += 1;
  }
  const digits = unit > 0 && amount < 10 ? 1 : 0;
  return `${formatNumber(amount, digits, false)} ${units[unit]}`;
}

function formatLatency(value) {
  if (value === undefined || value === null || typeof value !== 'number' || Number.isNaN(value)) {
    return t('latency.none');
  }
  let digits = 0;
  if (value < 1) {
    digits = 2;
  } else if (value < 10) {
    digits = 1;
  }
  return `${formatNumber(value, digits)} ms`;
}

const HTML_ESCAPES = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

function escapeHTML(value) {
  return String(value ?? '').replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
}

function setFeedback(selector, message, ok = false) {
  const element = $(selector);
  if (!element) {
    return;
  }
  setText(element, message);
  element.classList.toggle('ok', Boolean(ok));
}

function feedback(message, ok = false) {
  setFeedback('#form-feedback', message, ok);
}

function peerFeedback(message, ok = false) {
  setFeedback('#peer-feedback', message, ok);
}

function autoFeedback(message, ok = false) {
  setFeedback('#auto-feedback', message, ok);
}

function showPage(name) {
  document.querySelectorAll('.page-view').forEach((view) => {
    view.classList.toggle('active', view.id === `${name}-page`);
  });
  document.querySelectorAll('.nav-tab').forEach((tab) => {
    const active = tab.dataset.page === name;
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-current', active ? 'page' : 'false');
  });
}

// ---------------------------------------------------------------- polling

// Waits for every request, then fails with the first failure in call order,
// so one slow endpoint never hides another one's error.
async function settleAll(promises) {
  const outcomes = await Promise.allSettled(promises);
  const failed = outcomes.find((outcome) => outcome.status === 'rejected');
  if (failed) {
    throw failed.reason;
  }
  return outcomes.map((outcome) => outcome.value);
}

function errorText(error) {
  return error && error.message ? error.message : String(error);
}

async function load() {
  // Polls overlap (a toggle or a save loads at once); a sample is timed by
  // when it was asked for, so an answer that arrives late is known as old.
  const asked = performance.now();
  let status;
  let ruleList;
  let latency;
  try {
    [status, ruleList, latency] = await settleAll([
      request('/api/status'),
      request('/api/rules'),
      request('/api/peers/active-latency'),
    ]);
  } catch (error) {
    setText($('#network-status-text'), msg('status.failed', { error: errorText(error) }));
    return;
  }

  status = status || {};
  latency = latency || {};
  nodeAddress = status.address || '';
  showNodeAddress(nodeAddress);

  const ready = status.ready === true;
  $('#network-state').classList.toggle('ready', ready);
  let statusText = status.network_status || '';
  if (!statusText) {
    statusText = msg(ready ? 'status.ready' : 'status.starting');
  }
  setText($('#network-status-text'), statusText);
  lastLatency = latency.count ? latency.avg_latency_ms : null;
  showPeerDelay();

  rules = Array.isArray(ruleList) ? ruleList : [];
  noteTraffic(rules, asked);
  renderRules();

  if (!peersLoaded) {
    await ensurePeerState();
  }
  if (!autoLoaded) {
    await ensureAutoState();
  } else if ($('#settings-page').classList.contains('active')) {
    await refreshAutoOutcome();
  }
}

function showPeerDelay() {
  const target = $('#peer-delay');
  if (lastLatency === null) {
    setText(target, '');
  } else {
    setText(target, msg('status.peerAverage', { latency: latencyParam(lastLatency) }));
  }
}

// Writes text with a line-break opportunity after each colon: a long IPv6
// address should wrap at its colons on a phone, not inside a group.
function writeWrappingAtColons(target, text) {
  setText(target, '');
  text.split(':').forEach((group, index, groups) => {
    target.appendChild(document.createTextNode(index < groups.length - 1 ? `${group}:` : group));
    if (index < groups.length - 1) {
      target.appendChild(document.createElement('wbr'));
    }
  });
}

function showNodeAddress(address) {
  const target = $('#node-address');
  if (!address) {
    setText(target, msg('band.waiting'));
    delete target.dataset.address;
    return;
  }
  if (target.dataset.address === address) {
    return;
  }
  writeWrappingAtColons(target, address);
  target.dataset.address = address;
}

// Polls overlap, so a slow first settings load must not be started again by
// every later poll; they all wait for the one in flight.
function ensurePeerState() {
  if (!pendingPeerLoad) {
    pendingPeerLoad = loadPeerState().finally(() => {
      pendingPeerLoad = null;
    });
  }
  return pendingPeerLoad;
}

// ---------------------------------------------------------------- publish page

function ruleTraffic(rule) {
  return (Number(rule.bytes_in) || 0) + (Number(rule.bytes_out) || 0);
}

function iconButton(action, glyph, label) {
  const text = escapeHTML(label);
  return `<button type="button" class="icon-button ${action}" data-action="${action}" title="${text}" aria-label="${text}">${glyph}</button>`;
}

// On a phone each row is drawn as a card, and each fact carries its column
// name with it.
function cellLabel(key) {
  return `data-label="${escapeHTML(t(key))}"`;
}

// The byte counters are totals since the rule's forwarder started; the
// sparkline draws their growth per second between polls. A total that went
// down belongs to a forwarder started since the last poll, so all of it is
// new. Rules no longer listed take their history with them.
function noteTraffic(list, now) {
  const listed = new Set();
  for (const rule of list) {
    const id = rule.id;
    listed.add(id);
    const bytes = ruleTraffic(rule);
    const history = trafficHistory.get(id);
    if (!history) {
      trafficHistory.set(id, { bytes, at: now, rates: [] });
      continue;
    }
    // Older than the last sample (negative) or too close to it: skipped.
    const elapsed = now - history.at;
    if (elapsed < MIN_RATE_INTERVAL_MS) {
      continue;
    }
    const grown = bytes >= history.bytes ? bytes - history.bytes : bytes;
    history.rates.push((grown * 1000) / elapsed);
    if (history.rates.length > SPARK_POINTS) {
      history.rates.splice(0, history.rates.length - SPARK_POINTS);
    }
    history.bytes = bytes;
    history.at = now;
  }
  for (const id of [...trafficHistory.keys()]) {
    if (!listed.has(id)) {
      trafficHistory.delete(id);
    }
  }
}

function formatRate(bytesPerSecond) {
  return `${formatBytes(bytesPerSecond)}/s`;
}

// The drawing's size is fixed by the template in index.html.
const SPARK_WIDTH = 72;
const SPARK_HEIGHT = 22;

// A small line of the rule's recent rate: the newest point at the right
// edge, one point per poll to the left of it, scaled to its own highest
// point. The current rate is its label, for the pointer and for screen
// readers alike; it reads as a dash until two polls have given one.
function sparkline(ruleId) {
  const rates = trafficHistory.get(ruleId)?.rates ?? [];
  const holder = $('#spark-template').content.firstElementChild.cloneNode(true);
  const label = t('rules.rate', { rate: rates.length ? formatRate(rates[rates.length - 1]) : '—' });
  holder.setAttribute('aria-label', label);
  holder.title = label;
  // A window without traffic is the bare base line.
  const top = Math.max(0, ...rates);
  if (rates.length < 2 || top === 0) {
    return holder;
  }
  const floor = SPARK_HEIGHT - 1;
  const step = SPARK_WIDTH / (SPARK_POINTS - 1);
  const points = rates.map((rate, index) => {
    const x = SPARK_WIDTH - (rates.length - 1 - index) * step;
    const y = floor - (rate / top) * (SPARK_HEIGHT - 3);
    return `${x.toFixed(1)},${y.toFixed(1)}`;
  });
  const first = points[0].split(',')[0];
  holder.querySelector('.spark-area').setAttribute('points', `${first},${floor} ${points.join(' ')} ${SPARK_WIDTH},${floor}`);
  holder.querySelector('.spark-line').setAttribute('points', points.join(' '));
  return holder;
}

function renderRules() {
  const body = $('#rule-list');
  // The rows are replaced on every poll; a keyboard user keeps their place.
  const focused = body.contains(document.activeElement) ? document.activeElement : null;
  const keep = focused && focused.dataset.action
    ? { id: focused.closest('tr').dataset.ruleId, action: focused.dataset.action }
    : null;
  body.textContent = '';
  $('#empty-state').hidden = rules.length > 0;

  for (const rule of rules) {
    const running = rule.running === true;
    const row = document.createElement('tr');
    row.dataset.ruleId = rule.id;
    if (running) {
      row.classList.add('is-running');
    }
    const entryHost = nodeAddress || t('rules.waitingAddress');
    const errorLine = rule.last_error
      ? `<small class="rule-error">${escapeHTML(rule.last_error)}</small>`
      : '';
    const refused = Number(rule.refused) || 0;
    const refusedLine = refused > 0
      ? `<small class="rule-refused">${escapeHTML(t('rules.refused', { count: refused }))}</small>`
      : '';
    row.innerHTML = `
      <td class="cell-name"><strong class="rule-name">${escapeHTML(rule.name)}</strong><span class="protocol-tag">${escapeHTML(t(rule.protocol === 'udp' ? 'protocol.udp' : 'protocol.tcp'))}</span>${errorLine}</td>
      <td class="mono cell-entry" ${cellLabel('rules.entry')}>[${escapeHTML(entryHost)}]:${escapeHTML(rule.listen_port)}</td>
      <td class="mono cell-target" ${cellLabel('rules.target')}>${escapeHTML(rule.target_host)}:${escapeHTML(rule.target_port)}</td>
      <td class="cell-state" ${cellLabel('rules.state')}><div class="state-stack"><span class="badge${running ? ' running' : ''}"><span class="badge-dot" aria-hidden="true"></span>${escapeHTML(t(running ? 'rules.running' : 'rules.stopped'))}</span>${refusedLine}</div></td>
      <td class="cell-traffic" ${cellLabel('rules.traffic')}><div class="traffic-stack"><span class="traffic-total">${escapeHTML(formatBytes(ruleTraffic(rule)))}</span></div></td>
      <td class="cell-actions">${
        running ? iconButton('toggle', '■', t('rules.stop')) : iconButton('toggle', '▶', t('rules.start'))
      }${iconButton('connections', '⇄', t('rules.connections'))}${iconButton('edit', '✎', t('rules.edit'))}${iconButton('delete', '×', t('rules.delete'))}</td>`;
    row.querySelector('.traffic-stack').appendChild(sparkline(rule.id));
    row.querySelector('[data-action="toggle"]').addEventListener('click', () => toggleRule(rule));
    row.querySelector('[data-action="connections"]').addEventListener('click', () => openConnections(rule));
    row.querySelector('[data-action="edit"]').addEventListener('click', () => openDialog(rule));
    row.querySelector('[data-action="delete"]').addEventListener('click', () => deleteRule(rule));
    body.appendChild(row);
  }

  // Without scrolling: the reader may have scrolled away from the button
  // since, and the page must not jump back to it on every poll.
  if (keep) {
    focusRuleButton(keep.id, keep.action, { preventScroll: true });
  }

  const runningCount = rules.filter((rule) => rule.running === true).length;
  const connections = rules.reduce((sum, rule) => sum + (Number(rule.connections) || 0), 0);
  const traffic = rules.reduce((sum, rule) => sum + ruleTraffic(rule), 0);
  $('#running-count').textContent = formatNumber(runningCount);
  $('#connection-count').textContent = formatNumber(connections);
  $('#traffic-count').textContent = formatBytes(traffic);
}

// Rows are drawn afresh on every poll, so the button that opened a dialog
// is usually gone when it closes; focus goes back to the same button of the
// same rule's new row.
function focusRuleButton(ruleId, action, options = {}) {
  const row = [...document.querySelectorAll('#rule-list tr')].find((tr) => tr.dataset.ruleId === ruleId);
  const button = row && row.querySelector(`[data-action="${action}"]`);
  if (button) {
    button.focus(options);
  }
}

// ---------------------------------------------------------------- connections panel

function ruleEntry(rule) {
  return `[${nodeAddress || t('rules.waitingAddress')}]:${rule.listen_port}`;
}

function hostPort(host, port) {
  return String(host).includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}

function openConnections(rule) {
  connectionsRule = rule;
  connectionsAnswer = null;
  connectionsError = null;
  connectionsRound += 1;
  renderConnections();
  const dialog = $('#conn-dialog');
  if (!dialog.open) {
    dialog.showModal();
  }
  $('#close-conn-dialog').focus();
  refreshConnections(connectionsRound);
}

// One request at a time, the next one a fixed while after the last answer,
// so a slow server is never asked twice at once; a round that was closed or
// replaced (another rule opened) drops its answer and stops.
async function refreshConnections(round) {
  if (round !== connectionsRound || !connectionsRule) {
    return;
  }
  let answer = null;
  let failure = null;
  try {
    answer = await request(`/api/rules/${connectionsRule.id}/connections`);
  } catch (error) {
    failure = error;
  }
  if (round !== connectionsRound) {
    return;
  }
  if (failure) {
    connectionsError = errorText(failure);
  } else {
    connectionsError = null;
    connectionsAnswer = answer || {};
  }
  renderConnections();
  connectionsTimer = setTimeout(() => refreshConnections(round), CONNECTIONS_POLL_MS);
}

function stopConnections() {
  connectionsRound += 1;
  clearTimeout(connectionsTimer);
  connectionsTimer = null;
  const rule = connectionsRule;
  connectionsRule = null;
  connectionsAnswer = null;
  if (rule) {
    focusRuleButton(rule.id, 'connections');
  }
}

// A start time today shows the clock only; an older one its date too.
function formatSince(text) {
  const date = parseTime(text);
  if (!date) {
    return String(text ?? '');
  }
  const today = new Date().toDateString() === date.toDateString();
  const options = today ? { timeStyle: 'medium' } : { dateStyle: 'short', timeStyle: 'medium' };
  return new Intl.DateTimeFormat(language, options).format(date);
}

function formatDuration(ms) {
  const value = Math.max(0, Number(ms) || 0);
  if (value < 1000) {
    return t('duration.ms', { value: Math.round(value) });
  }
  if (value < 60000) {
    // Tenths cut, not rounded: 59.96 s must not read as a minute.
    return t('duration.seconds', { value: formatNumber(Math.floor(value / 100) / 10, 1) });
  }
  const seconds = Math.floor(value / 1000);
  if (seconds < 3600) {
    return t('duration.minutes', { min: Math.floor(seconds / 60), sec: seconds % 60 });
  }
  return t('duration.hours', { hours: Math.floor(seconds / 3600), min: Math.floor((seconds % 3600) / 60) });
}

function endText(end) {
  const key = END_KEYS[end];
  return key ? t(key) : String(end ?? '');
}

function connectionCell(className, value, labelKey) {
  const cell = document.createElement('td');
  cell.className = className;
  if (labelKey) {
    cell.dataset.label = t(labelKey);
  }
  cell.textContent = value;
  return cell;
}

function connectionRow(connection, ended) {
  const row = document.createElement('tr');
  row.appendChild(connectionCell('mono cell-source', hostPort(connection.source ?? '', connection.source_port ?? '')));
  // The whole date and time are a pointer away.
  const since = connectionCell('cell-since', formatSince(connection.since), 'conn.since');
  if (parseTime(connection.since)) {
    since.title = formatTime(connection.since);
  }
  row.appendChild(since);
  if (ended) {
    row.appendChild(connectionCell('cell-duration', formatDuration(connection.duration_ms), 'conn.duration'));
  }
  row.appendChild(connectionCell('cell-bytes cell-in', formatBytes(connection.bytes_in), 'conn.bytesIn'));
  row.appendChild(connectionCell('cell-bytes cell-out', formatBytes(connection.bytes_out), 'conn.bytesOut'));
  if (ended) {
    // One box for the reason and its error, so that on a phone both stay
    // beside the label.
    const end = connectionCell('cell-end', '', 'conn.end');
    const stack = document.createElement('div');
    const reason = document.createElement('span');
    reason.className = `end-reason end-${String(connection.end ?? '').replace(/[^a-z_]/g, '')}`;
    reason.textContent = endText(connection.end);
    stack.appendChild(reason);
    if (connection.error) {
      const error = document.createElement('small');
      error.className = 'conn-error';
      error.textContent = connection.error;
      stack.appendChild(error);
    }
    end.appendChild(stack);
    row.appendChild(end);
  }
  return row;
}

// Until the first answer neither the lists nor their empty notes show:
// "no connections" would be a guess.
function fillConnections(bodySelector, emptySelector, countSelector, list, ended) {
  const loaded = connectionsAnswer !== null;
  const body = $(bodySelector);
  body.textContent = '';
  for (const connection of list) {
    body.appendChild(connectionRow(connection, ended));
  }
  body.closest('.table-wrap').hidden = list.length === 0;
  $(emptySelector).hidden = !loaded || list.length > 0;
  $(countSelector).textContent = loaded ? formatNumber(list.length) : '';
}

function renderConnections() {
  const rule = connectionsRule;
  if (!rule) {
    return;
  }
  // The row's latest state, for the route and the running note.
  const current = rules.find((entry) => entry.id === rule.id) || rule;
  setText($('#conn-title'), current.name ?? '');
  writeWrappingAtColons($('#conn-route'), `${ruleEntry(current)} → ${hostPort(current.target_host ?? '', current.target_port ?? '')}`);
  $('#conn-note').hidden = current.running === true;
  setFeedback('#conn-feedback', connectionsError === null ? '' : msg('conn.loadFailed', { error: connectionsError }));

  const answer = connectionsAnswer || {};
  const live = Array.isArray(answer.live) ? answer.live : [];
  const recent = Array.isArray(answer.recent) ? answer.recent : [];
  fillConnections('#conn-live', '#conn-live-empty', '#conn-live-count', live, false);
  fillConnections('#conn-recent', '#conn-recent-empty', '#conn-recent-count', recent, true);
}

async function toggleRule(rule) {
  const action = rule.running ? 'stop' : 'start';
  try {
    await request(`/api/rules/${rule.id}/${action}`, { method: 'POST' });
  } catch (error) {
    window.alert(errorText(error));
    return;
  }
  await load();
}

async function deleteRule(rule) {
  if (!window.confirm(t('rules.confirmDelete', { name: rule.name }))) {
    return;
  }
  try {
    await request(`/api/rules/${rule.id}`, { method: 'DELETE' });
  } catch (error) {
    window.alert(errorText(error));
    return;
  }
  await load();
}

function fieldValue(value) {
  return value === undefined || value === null ? '' : String(value);
}

function openDialog(rule) {
  const editing = Boolean(rule);
  dialogRuleId = editing ? rule.id : null;
  setText($('#dialog-title'), msg(editing ? 'ruleDialog.editTitle' : 'ruleDialog.newTitle'));
  $('#rule-id').value = editing ? fieldValue(rule.id) : '';
  $('#rule-name').value = editing ? fieldValue(rule.name) : '';
  $('#listen-port').value = editing ? fieldValue(rule.listen_port) : '';
  $('#target-port').value = editing ? fieldValue(rule.target_port) : '';
  $('#target-host').value = editing ? fieldValue(rule.target_host) : '';
  $('#rule-protocol').value = editing && rule.protocol === 'udp' ? 'udp' : 'tcp';
  // Kept through an edit: the dialog has no field of its own for it.
  editingIdleSeconds = editing ? rule.udp_idle_seconds : undefined;
  $('#rule-allow').value = editing && Array.isArray(rule.allow) ? rule.allow.join('\n') : '';
  $('#rule-enabled').checked = editing && 'enabled' in rule ? Boolean(rule.enabled) : true;
  feedback('');
  const dialog = $('#rule-dialog');
  if (!dialog.open) {
    dialog.showModal();
  }
  $('#rule-name').focus();
}

function portValue(selector) {
  const text = $(selector).value.trim();
  return text === '' ? 0 : Number(text);
}

let editingIdleSeconds;

// One entry per line as typed; blank lines are spacing, not entries. With
// no entry the member stays out of the request: everyone may connect.
function allowEntries() {
  return $('#rule-allow').value.split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
}

function formRule() {
  const rule = {
    name: $('#rule-name').value,
    listen_port: portValue('#listen-port'),
    target_host: $('#target-host').value,
    target_port: portValue('#target-port'),
    enabled: $('#rule-enabled').checked,
  };
  // TCP is the default and stays unsaid, as the service writes it.
  if ($('#rule-protocol').value === 'udp') {
    rule.protocol = 'udp';
    if (editingIdleSeconds !== undefined) {
      rule.udp_idle_seconds = editingIdleSeconds;
    }
  }
  const allow = allowEntries();
  if (allow.length) {
    rule.allow = allow;
  }
  return rule;
}

async function saveRule(event) {
  event.preventDefault();
  const id = $('#rule-id').value;
  const submit = event.submitter || $('#rule-form [type="submit"]');
  submit.disabled = true;
  try {
    await request(id ? `/api/rules/${id}` : '/api/rules', {
      method: id ? 'PUT' : 'POST',
      body: JSON.stringify(formRule()),
    });
  } catch (error) {
    feedback(errorText(error));
    return;
  } finally {
    submit.disabled = false;
  }
  $('#rule-dialog').close();
  await load();
}

async function testTarget() {
  const button = $('#test-target');
  button.disabled = true;
  try {
    const result = await request('/api/test-target', {
      method: 'POST',
      body: JSON.stringify(formRule()),
    });
    // UDP can only show that nothing refused the datagram.
    const key = result && result.unconfirmed ? 'ruleDialog.testUnconfirmed' : 'ruleDialog.testOk';
    feedback(msg(key, { latency: latencyParam(result && result.latency_ms) }), true);
  } catch (error) {
    feedback(errorText(error));
  } finally {
    button.disabled = false;
  }
}

// navigator.clipboard exists only in secure contexts, and the console is
// usually opened over plain HTTP on the local network.
function copyText(text) {
  const fallback = () => {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'clipboard-buffer';
    document.body.appendChild(area);
    area.select();
    try {
      document.execCommand('copy');
    } catch (_) {
      // No clipboard at all: the copy button gives no feedback either way.
    }
    area.remove();
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).catch(fallback);
  } else {
    fallback();
  }
}

// ---------------------------------------------------------------- settings page

// Each read of the peer state starts a round. An answer belongs to the page
// only while no later read has started: a list saved before "read again"
// must not put its ticks back over what the read brought.
let peerStateRound = 0;

async function loadPeerState() {
  peerStateRound += 1;
  const round = peerStateRound;
  let candidates;
  let settings;
  try {
    [candidates, settings] = await settleAll([
      request('/api/peer-candidates'),
      request('/api/peers'),
    ]);
  } catch (error) {
    if (round === peerStateRound) {
      peerFeedback(msg('peers.loadFailed', { error: errorText(error) }));
    }
    return;
  }
  if (round !== peerStateRound) {
    return;
  }
  settings = settings || {};
  peerCandidates = Array.isArray(candidates) ? candidates : [];
  setPeers(Array.isArray(settings.peers) ? settings.peers : []);
  peersLoaded = true;
  peerFeedback(msg(settings.config_available ? 'peers.loaded' : 'peers.noConfig'), true);
}

function newCandidate(address) {
  return {
    address,
    source: STORED.sourceCustom,
    country: '',
    status: '',
    reliability: 0,
    latency: STORED.notMeasured,
    enabled: false,
  };
}

function upsertPeer(peer) {
  const address = String(peer.address ?? '').trim();
  if (!address) {
    return false;
  }
  const given = {};
  for (const [key, value] of Object.entries(peer)) {
    if (value !== undefined) {
      given[key] = value;
    }
  }
  given.address = address;

  const existing = peerCandidates.find((candidate) => candidate.address === address);
  if (existing) {
    const keepTick = given.enabled === undefined || given.enabled === null;
    const ticked = existing.enabled;
    Object.assign(existing, given);
    if (keepTick) {
      existing.enabled = ticked;
    }
  } else {
    const candidate = Object.assign(newCandidate(address), given);
    if (candidate.enabled === null) {
      candidate.enabled = false;
    }
    peerCandidates.push(candidate);
  }
  return true;
}

function setPeers(peers) {
  for (const address of peers) {
    upsertPeer({ address, source: STORED.sourceConfig, enabled: true });
  }
  const configured = new Set(peers);
  for (const candidate of peerCandidates) {
    candidate.enabled = configured.has(candidate.address);
  }
  renderPeerCandidates();
}

function addPeer(address) {
  const value = String(address ?? '').trim();
  if (!value) {
    return false;
  }
  if (/\s/.test(value)) {
    peerFeedback(msg('peers.whitespace'));
    return false;
  }
  upsertPeer({ address: value, source: STORED.sourceCustom, enabled: true });
  renderPeerCandidates();
  persistPeerCandidates().catch((error) => peerFeedback(errorText(error)));
  return true;
}

function currentPeers() {
  return peerCandidates.filter((candidate) => candidate.enabled).map((candidate) => candidate.address);
}

function candidateBody(candidate) {
  const body = {};
  for (const key of CANDIDATE_MEMBERS) {
    if (candidate[key] !== undefined) {
      body[key] = candidate[key];
    }
  }
  return body;
}

async function persistPeerCandidates() {
  const round = peerStateRound;
  const saved = await request('/api/peer-candidates', {
    method: 'PUT',
    body: JSON.stringify(peerCandidates.map(candidateBody)),
  });
  if (round !== peerStateRound) {
    return;
  }
  peerCandidates = Array.isArray(saved) ? saved : [];
  renderPeerCandidates();
}

function candidateState(candidate) {
  const status = candidate.status || '';
  const reliability = Number(candidate.reliability);
  return reliability > 0 ? `${status} · ${formatNumber(reliability)}%` : status;
}

function candidateSource(candidate) {
  const key = SOURCE_KEYS[candidate.source];
  return key ? t(key) : candidate.source;
}

// The stored latency text was written in the language of whoever measured;
// a measured latency is drawn afresh from its number.
function candidateLatency(candidate) {
  if (candidate.latency_error) {
    return candidate.latency_error;
  }
  if (candidate.measured && typeof candidate.latency_ms === 'number') {
    return formatLatency(candidate.latency_ms);
  }
  if (!candidate.latency || candidate.latency === STORED.notMeasured) {
    return t('latency.none');
  }
  return candidate.latency;
}

function renderPeerCandidates() {
  const body = $('#peer-candidate-body');
  body.textContent = '';
  $('#peer-empty-state').hidden = peerCandidates.length > 0;

  for (const candidate of peerCandidates) {
    const address = candidate.address;
    const row = document.createElement('tr');
    row.innerHTML = `
      <td class="cell-check"><input type="checkbox" aria-label="${escapeHTML(t('peers.enabled'))}"${candidate.enabled ? ' checked' : ''}></td>
      <td class="cell-source" ${cellLabel('peers.colSource')}>${escapeHTML(candidateSource(candidate))}</td>
      <td class="cell-country" ${cellLabel('peers.colCountry')}>${escapeHTML(candidate.country)}</td>
      <td class="mono cell-peer">${escapeHTML(address)}</td>
      <td class="cell-state" ${cellLabel('peers.colState')}>${escapeHTML(candidateState(candidate))}</td>
      <td class="mono cell-latency${candidate.latency_error ? ' unreachable' : ''}" ${cellLabel('peers.colLatency')}>${escapeHTML(candidateLatency(candidate))}</td>
      <td class="cell-actions"><button type="button" class="button secondary small">${escapeHTML(t('peers.delete'))}</button></td>`;
    row.querySelector('input[type="checkbox"]').addEventListener('change', (event) => {
      tickPeer(address, event.target.checked);
    });
    row.querySelector('button').addEventListener('click', () => deletePeer(address));
    body.appendChild(row);
  }
}

function tickPeer(address, ticked) {
  for (const candidate of peerCandidates) {
    if (candidate.address === address) {
      candidate.enabled = ticked;
    }
  }
  persistPeerCandidates().catch((error) => peerFeedback(errorText(error)));
}

async function deletePeer(address) {
  peerCandidates = peerCandidates.filter((candidate) => candidate.address !== address);
  renderPeerCandidates();
  try {
    await persistPeerCandidates();
  } catch (error) {
    peerFeedback(errorText(error));
    return;
  }
  peerFeedback(msg('peers.deleted'), true);
}

function addPublicPeers(peers) {
  for (const peer of peers) {
    upsertPeer({
      address: peer.address,
      source: STORED.sourcePublic,
      country: peer.country,
      status: peer.status,
      reliability: peer.reliability,
      enabled: false,
    });
  }
  renderPeerCandidates();
}

async function pullPublicPeers() {
  peerFeedback(msg('peers.pulling'));
  try {
    const answer = await request('/api/public-peers');
    const peers = Array.isArray(answer) ? answer : [];
    noteDirectoryCountries(peers);
    addPublicPeers(peers);
    await persistPeerCandidates();
    peerFeedback(msg('peers.pulled', { count: peers.length }), true);
  } catch (error) {
    peerFeedback(errorText(error));
  }
}

function byReachabilityThenLatency(a, b) {
  const aFailed = Boolean(a.latency_error);
  const bFailed = Boolean(b.latency_error);
  if (aFailed !== bFailed) {
    return aFailed ? 1 : -1;
  }
  return (Number(a.latency_ms) || 0) - (Number(b.latency_ms) || 0);
}

async function measurePeerQueue(addresses, onProgress, onResult) {
  const measured = [];
  const total = addresses.length;
  for (let index = 0; index < total; index += 1) {
    const done = index + 1;
    const address = addresses[index];
    onProgress(done, total, address);
    const answer = await request('/api/peers/measure', {
      method: 'POST',
      body: JSON.stringify({ peers: [address], timeout_ms: MEASURE_TIMEOUT_MS }),
    });
    const records = Array.isArray(answer) ? answer : [];
    measured.push(...records);
    onResult(records[0], done, total);
  }
  return measured.sort(byReachabilityThenLatency);
}

function updatePeerMeasurement(result) {
  if (!result) {
    return;
  }
  const candidate = peerCandidates.find((entry) => entry.address === result.address);
  if (!candidate) {
    return;
  }
  candidate.measured = true;
  candidate.latency = result.latency_error ? result.latency_error : formatLatency(result.latency_ms);
  candidate.latency_ms = result.latency_ms || 0;
  candidate.latency_error = result.latency_error || '';
}

function sortPeerCandidatesByMeasurement() {
  peerCandidates.sort((a, b) => {
    if (Boolean(a.measured) !== Boolean(b.measured)) {
      return a.measured ? -1 : 1;
    }
    if (!a.measured) {
      return 0;
    }
    return byReachabilityThenLatency(a, b);
  });
}

async function measurePeers() {
  if (measuringPeers) {
    return;
  }
  if (peerCandidates.length === 0) {
    peerFeedback(msg('peers.needCandidates'));
    return;
  }
  const addresses = peerCandidates.map((candidate) => candidate.address);
  peerFeedback(msg('peers.queueing', { count: addresses.length }));
  measuringPeers = true;
  $('#measure-peers').classList.add('busy');
  try {
    const measured = await measurePeerQueue(
      addresses,
      (done, total, address) => {
        peerFeedback(msg('peers.measuring', { done, total, address }));
      },
      (record, done, total) => {
        updatePeerMeasurement(record);
        sortPeerCandidatesByMeasurement();
        renderPeerCandidates();
        peerFeedback(msg('peers.measuredStep', { done, total }), true);
      },
    );
    await persistPeerCandidates();
    const reachable = measured.filter((record) => !record.latency_error).length;
    peerFeedback(msg('peers.measureDone', { reachable, measured: measured.length }), true);
  } catch (error) {
    peerFeedback(errorText(error));
  } finally {
    measuringPeers = false;
    $('#measure-peers').classList.remove('busy');
  }
}

async function savePeers(event) {
  event.preventDefault();
  try {
    const result = (await request('/api/peers', {
      method: 'PUT',
      body: JSON.stringify({ peers: currentPeers() }),
    })) || {};
    setPeers(Array.isArray(result.peers) ? result.peers : []);
    await persistPeerCandidates();
    if (result.hot_reloaded) {
      peerFeedback(msg('peers.savedReloaded'), true);
    } else {
      peerFeedback(msg('peers.savedReloadFailed', { error: result.hot_reload_error || msg('peers.restartNeeded') }));
    }
  } catch (error) {
    peerFeedback(errorText(error));
  }
}

function openPeerDialog() {
  $('#peer-input').value = '';
  setFeedback('#peer-add-feedback', '');
  const dialog = $('#peer-dialog');
  if (!dialog.open) {
    dialog.showModal();
  }
  $('#peer-input').focus();
}

function submitPeer(event) {
  event.preventDefault();
  const input = $('#peer-input');
  if (addPeer(input.value)) {
    $('#peer-dialog').close();
    input.value = '';
    peerFeedback(msg('peers.added'), true);
  } else {
    setFeedback('#peer-add-feedback', msg('peerDialog.invalid'));
  }
}

// ---------------------------------------------------------------- automatic selection

const LAST_RUN_FIELDS = ['last_run_at', 'last_error', 'last_selected', 'last_measured'];

function ensureAutoState() {
  if (!pendingAutoLoad) {
    pendingAutoLoad = loadAutoSettings().finally(() => {
      pendingAutoLoad = null;
    });
  }
  return pendingAutoLoad;
}

async function loadAutoSettings() {
  let settings;
  try {
    settings = await request('/api/peers/auto-settings');
  } catch (error) {
    autoFeedback(msg('auto.loadFailed', { error: errorText(error) }));
    return;
  }
  autoLoaded = true;
  showAutoSettings(settings || {});
}

// Fills the form and the last run from a record the server sent.
function showAutoSettings(settings) {
  autoSettings = settings;
  $('#auto-enabled').checked = settings.enabled === true;
  $('#auto-limit').value = fieldValue(settings.limit);
  $('#auto-interval').value = fieldValue(settings.interval_minutes);
  $('#auto-timeout').value = fieldValue(settings.timeout_ms);
  autoCountries = Array.isArray(settings.countries) ? [...settings.countries] : [];
  renderCountries();
  renderAutoOutcome();
}

function lastRunOf(record) {
  const out = {};
  for (const key of LAST_RUN_FIELDS) {
    if (record && record[key] !== undefined && record[key] !== null) {
      out[key] = record[key];
    }
  }
  return out;
}

// Takes the last run from a stored record and leaves the form as the
// operator left it.
function showLastRun(record) {
  const kept = {};
  for (const [key, value] of Object.entries(autoSettings || {})) {
    if (!LAST_RUN_FIELDS.includes(key)) {
      kept[key] = value;
    }
  }
  autoSettings = { ...kept, ...lastRunOf(record) };
  renderAutoOutcome();
}

// Scheduled runs change the last outcome while the page is open.
async function refreshAutoOutcome() {
  if (runningAuto) {
    return;
  }
  try {
    showLastRun(await request('/api/peers/auto-settings'));
  } catch (_) {
    // The status line already reports an unreachable server; a settings
    // file that cannot be read shows when the operator saves.
  }
}

function renderAutoOutcome() {
  const settings = autoSettings || {};
  const ran = Boolean(settings.last_run_at) && !NEVER_RUN.test(settings.last_run_at);
  setText($('#auto-last-run'), ran ? formatTime(settings.last_run_at) : msg('auto.never'));
  $('#auto-outcome-row').hidden = !ran;
  $('#auto-selected-row').hidden = !ran;
  $('#auto-error-row').hidden = !ran || !settings.last_error;
  if (!ran) {
    return;
  }

  const measured = Array.isArray(settings.last_measured) ? settings.last_measured : [];
  const reachable = measured.filter((peer) => !peer.latency_error).length;
  let outcome = t(settings.last_error ? 'auto.failedOutcome' : 'auto.succeeded');
  if (measured.length) {
    outcome += ` · ${t('auto.measuredCount', { measured: measured.length, reachable })}`;
  }
  const outcomeLine = $('#auto-last-outcome');
  setText(outcomeLine, outcome);
  outcomeLine.classList.toggle('failed', Boolean(settings.last_error));

  const selected = Array.isArray(settings.last_selected) ? settings.last_selected : [];
  const list = $('#auto-last-selected');
  setText(list, selected.length ? '' : t('auto.none'));
  for (const address of selected) {
    const line = document.createElement('span');
    line.className = 'selected-peer';
    const found = measured.find((peer) => peer.address === address);
    line.textContent = found && !found.latency_error
      ? `${address} · ${formatLatency(found.latency_ms)}`
      : address;
    list.appendChild(line);
  }
  setText($('#auto-last-error'), settings.last_error || '');
}

// Country names are compared without regard to case, as the server filters.
function sameCountry(a, b) {
  return String(a).toLowerCase() === String(b).toLowerCase();
}

function noteDirectoryCountries(peers) {
  const names = [];
  for (const peer of peers) {
    const name = String(peer.country ?? '').trim();
    if (name && !names.some((known) => sameCountry(known, name))) {
      names.push(name);
    }
  }
  directoryCountries = names;
  renderCountries();
}

function renderCountries() {
  const names = [...(directoryCountries || [])];
  for (const name of autoCountries) {
    if (!names.some((known) => sameCountry(known, name))) {
      names.push(name);
    }
  }
  const box = $('#auto-country-list');
  box.textContent = '';
  for (const name of names) {
    const chip = document.createElement('label');
    chip.className = 'country-chip';
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.value = name;
    input.checked = autoCountries.some((chosen) => sameCountry(chosen, name));
    input.addEventListener('change', () => chooseCountry(name, input.checked));
    const label = document.createElement('span');
    label.textContent = name;
    chip.append(input, label);
    box.appendChild(chip);
  }
  const note = $('#auto-country-note');
  if (directoryCountries === null) {
    setText(note, msg('auto.noCountries'));
  } else {
    setText(note, msg('auto.countriesLoaded', { count: directoryCountries.length }));
  }
}

function chooseCountry(name, chosen) {
  autoCountries = autoCountries.filter((entry) => !sameCountry(entry, name));
  if (chosen) {
    autoCountries.push(name);
  }
}

async function loadCountries() {
  const button = $('#auto-load-countries');
  button.disabled = true;
  setText($('#auto-country-note'), msg('auto.countriesLoading'));
  try {
    const answer = await request('/api/public-peers');
    noteDirectoryCountries(Array.isArray(answer) ? answer : []);
  } catch (error) {
    renderCountries();
    autoFeedback(errorText(error));
  } finally {
    button.disabled = false;
  }
}

// The server checks every value and says what is wrong; an empty field is
// sent as 0, which the server takes as its default.
function autoFormSettings() {
  return {
    enabled: $('#auto-enabled').checked,
    countries: [...autoCountries],
    limit: portValue('#auto-limit'),
    interval_minutes: portValue('#auto-interval'),
    timeout_ms: portValue('#auto-timeout'),
  };
}

async function saveAutoSettings(event) {
  event.preventDefault();
  const submit = event.submitter || $('#auto-form [type="submit"]');
  submit.disabled = true;
  try {
    // An update replaces the whole record, the last run included, so the
    // last run goes back as the server has it now.
    const stored = await request('/api/peers/auto-settings').catch(() => autoSettings);
    const saved = (await request('/api/peers/auto-settings', {
      method: 'PUT',
      body: JSON.stringify({ ...lastRunOf(stored), ...autoFormSettings() }),
    })) || {};
    showAutoSettings(saved);
    autoFeedback(msg(saved.enabled ? 'auto.savedOn' : 'auto.savedOff'), true);
  } catch (error) {
    autoFeedback(errorText(error));
  } finally {
    submit.disabled = false;
  }
}

async function runAutoSelection() {
  if (runningAuto) {
    return;
  }
  runningAuto = true;
  const button = $('#auto-run');
  button.disabled = true;
  autoFeedback(msg('auto.running'));
  try {
    const result = (await request('/api/peers/auto-select', {
      method: 'POST',
      body: JSON.stringify(autoFormSettings()),
    })) || {};
    showAutoSettings(result);
    const count = Array.isArray(result.last_selected) ? result.last_selected.length : 0;
    autoFeedback(msg('auto.runOk', { count }), true);
    // The run replaced the node's peers.
    peersLoaded = false;
    await ensurePeerState();
  } catch (error) {
    autoFeedback(errorText(error));
    // A failed run still records its outcome.
    try {
      showLastRun(await request('/api/peers/auto-settings'));
    } catch (_) {
      // The message above says enough.
    }
  } finally {
    runningAuto = false;
    button.disabled = false;
  }
}

// ---------------------------------------------------------------- wiring

function bind() {
  $('#language-select').addEventListener('change', (event) => setLanguage(event.target.value));
  document.querySelectorAll('.nav-tab').forEach((tab) => {
    tab.addEventListener('click', () => showPage(tab.dataset.page));
  });
  $('#copy-address').addEventListener('click', () => {
    if (nodeAddress) {
      copyText(nodeAddress);
    }
  });

  $('#new-rule').addEventListener('click', () => openDialog());
  $('#rule-form').addEventListener('submit', saveRule);
  $('#test-target').addEventListener('click', testTarget);
  $('[data-close-dialog="rule-dialog"]').addEventListener('click', () => $('#rule-dialog').close());
  $('#close-conn-dialog').addEventListener('click', () => $('#conn-dialog').close());
  // Escape closes the panel as well as the button does; either way the
  // refreshing stops with it.
  $('#conn-dialog').addEventListener('close', stopConnections);
  $('#rule-dialog').addEventListener('close', () => {
    if (dialogRuleId !== null && !document.activeElement?.closest('#rule-list')) {
      focusRuleButton(dialogRuleId, 'edit');
    }
  });

  $('#reload-peers').addEventListener('click', () => {
    peersLoaded = false;
    loadPeerState();
  });
  $('#peer-form').addEventListener('submit', savePeers);
  $('#load-public-peers').addEventListener('click', pullPublicPeers);
  $('#open-peer-dialog').addEventListener('click', openPeerDialog);
  $('#measure-peers').addEventListener('click', measurePeers);
  $('#peer-add-form').addEventListener('submit', submitPeer);
  $('#close-peer-dialog').addEventListener('click', () => $('#peer-dialog').close());
  $('#cancel-peer-add').addEventListener('click', () => $('#peer-dialog').close());
  // Enter belongs to the peer dialog's own form; it must not reach anything
  // around the dialog, but it still submits that form.
  $('#auto-form').addEventListener('submit', saveAutoSettings);
  $('#auto-run').addEventListener('click', runAutoSelection);
  $('#auto-load-countries').addEventListener('click', loadCountries);
  $('#peer-input').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.stopPropagation();
    }
  });
}

translateDocument();
bind();
renderCountries();
renderAutoOutcome();
load();
setInterval(load, POLL_INTERVAL_MS);
