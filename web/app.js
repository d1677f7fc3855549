'use strict';

// Console for the service publishing and relay peer pages. Plain script on
// purpose: the server embeds these files and its content security policy
// allows neither inline code nor outside sources.

const POLL_INTERVAL_MS = 3000;
const MEASURE_TIMEOUT_MS = 1500;
const NOT_MEASURED = '未测速';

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

const $ = (selector) => document.querySelector(selector);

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
  const text = unit > 0 && amount < 10 ? amount.toFixed(1) : String(Math.round(amount));
  return `${text} ${units[unit]}`;
}

function formatLatency(value) {
  if (value === undefined || value === null || typeof value !== 'number' || Number.isNaN(value)) {
    return NOT_MEASURED;
  }
  if (value < 1) {
    return `${value.toFixed(2)} ms`;
  }
  if (value < 10) {
    return `${value.toFixed(1)} ms`;
  }
  return `${Math.round(value)} ms`;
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
  element.textContent = message ?? '';
  element.classList.toggle('ok', Boolean(ok));
}

function feedback(message, ok = false) {
  setFeedback('#form-feedback', message, ok);
}

function peerFeedback(message, ok = false) {
  setFeedback('#peer-feedback', message, ok);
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
    $('#network-status-text').textContent = `状态读取失败：${errorText(error)}`;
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
    statusText = ready ? '节点已就绪' : '正在启动 Yggdrasil';
  }
  $('#network-status-text').textContent = statusText;
  $('#peer-delay').textContent = latency.count ? `Peer 平均 ${formatLatency(latency.avg_latency_ms)}` : '';

  rules = Array.isArray(ruleList) ? ruleList : [];
  renderRules();

  if (!peersLoaded) {
    await ensurePeerState();
  }
}

// A long IPv6 address should wrap at its colons on a phone, not inside a
// group, so each colon is followed by a line-break opportunity.
function showNodeAddress(address) {
  const target = $('#node-address');
  if (!address) {
    target.textContent = '等待 Yggdrasil 建网';
    delete target.dataset.address;
    return;
  }
  if (target.dataset.address === address) {
    return;
  }
  target.textContent = '';
  address.split(':').forEach((group, index, groups) => {
    target.appendChild(document.createTextNode(index < groups.length - 1 ? `${group}:` : group));
    if (index < groups.length - 1) {
      target.appendChild(document.createElement('wbr'));
    }
  });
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
  return `<button type="button" class="icon-button ${action}" data-action="${action}" title="${label}" aria-label="${label}">${glyph}</button>`;
}

function renderRules() {
  const body = $('#rule-list');
  body.textContent = '';
  $('#empty-state').hidden = rules.length > 0;

  for (const rule of rules) {
    const running = rule.running === true;
    const row = document.createElement('tr');
    if (running) {
      row.classList.add('is-running');
    }
    const entryHost = nodeAddress || '等待地址';
    const errorLine = rule.last_error
      ? `<small class="rule-error">${escapeHTML(rule.last_error)}</small>`
      : '';
    row.innerHTML = `
      <td class="cell-name"><strong class="rule-name">${escapeHTML(rule.name)}</strong>${errorLine}</td>
      <td class="mono cell-entry">[${escapeHTML(entryHost)}]:${escapeHTML(rule.listen_port)}</td>
      <td class="mono cell-target">${escapeHTML(rule.target_host)}:${escapeHTML(rule.target_port)}</td>
      <td><span class="badge${running ? ' running' : ''}"><span class="badge-dot" aria-hidden="true"></span>${running ? '运行中' : '已停止'}</span></td>
      <td class="cell-traffic">${escapeHTML(formatBytes(ruleTraffic(rule)))}</td>
      <td class="cell-actions">${
        running ? iconButton('toggle', '■', '停止') : iconButton('toggle', '▶', '启动')
      }${iconButton('edit', '✎', '编辑')}${iconButton('delete', '×', '删除')}</td>`;
    row.querySelector('[data-action="toggle"]').addEventListener('click', () => toggleRule(rule));
    row.querySelector('[data-action="edit"]').addEventListener('click', () => openDialog(rule));
    row.querySelector('[data-action="delete"]').addEventListener('click', () => deleteRule(rule));
    body.appendChild(row);
  }

  const runningCount = rules.filter((rule) => rule.running === true).length;
  const connections = rules.reduce((sum, rule) => sum + (Number(rule.connections) || 0), 0);
  const traffic = rules.reduce((sum, rule) => sum + ruleTraffic(rule), 0);
  $('#running-count').textContent = String(runningCount);
  $('#connection-count').textContent = String(connections);
  $('#traffic-count').textContent = formatBytes(traffic);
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
  if (!window.confirm(`删除规则“${rule.name}”？`)) {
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
  $('#dialog-title').textContent = editing ? '编辑发布规则' : '新建发布规则';
  $('#rule-id').value = editing ? fieldValue(rule.id) : '';
  $('#rule-name').value = editing ? fieldValue(rule.name) : '';
  $('#listen-port').value = editing ? fieldValue(rule.listen_port) : '';
  $('#target-port').value = editing ? fieldValue(rule.target_port) : '';
  $('#target-host').value = editing ? fieldValue(rule.target_host) : '';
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

function formRule() {
  return {
    name: $('#rule-name').value,
    listen_port: portValue('#listen-port'),
    target_host: $('#target-host').value,
    target_port: portValue('#target-port'),
    enabled: $('#rule-enabled').checked,
  };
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
    feedback(`连接成功，耗时 ${formatLatency(result && result.latency_ms)}`, true);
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

async function loadPeerState() {
  let candidates;
  let settings;
  try {
    [candidates, settings] = await settleAll([
      request('/api/peer-candidates'),
      request('/api/peers'),
    ]);
  } catch (error) {
    peerFeedback(`中继配置读取失败：${errorText(error)}`);
    return;
  }
  settings = settings || {};
  peerCandidates = Array.isArray(candidates) ? candidates : [];
  setPeers(Array.isArray(settings.peers) ? settings.peers : []);
  peersLoaded = true;
  peerFeedback(settings.config_available ? '已读取当前中继配置' : '配置生成后可编辑中继', true);
}

function newCandidate(address) {
  return {
    address,
    source: '自定义',
    country: '',
    status: '',
    reliability: 0,
    latency: NOT_MEASURED,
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
    upsertPeer({ address, source: '配置', enabled: true });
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
    peerFeedback('Peer 地址不能包含空格或换行');
    return false;
  }
  upsertPeer({ address: value, source: '自定义', enabled: true });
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
  const saved = await request('/api/peer-candidates', {
    method: 'PUT',
    body: JSON.stringify(peerCandidates.map(candidateBody)),
  });
  peerCandidates = Array.isArray(saved) ? saved : [];
  renderPeerCandidates();
}

function candidateState(candidate) {
  const status = candidate.status || '';
  const reliability = Number(candidate.reliability);
  return reliability > 0 ? `${status} · ${reliability}%` : status;
}

function renderPeerCandidates() {
  const body = $('#peer-candidate-body');
  body.textContent = '';
  $('#peer-empty-state').hidden = peerCandidates.length > 0;

  for (const candidate of peerCandidates) {
    const address = candidate.address;
    const row = document.createElement('tr');
    row.innerHTML = `
      <td class="cell-check"><input type="checkbox" aria-label="启用"${candidate.enabled ? ' checked' : ''}></td>
      <td class="cell-source">${escapeHTML(candidate.source)}</td>
      <td class="cell-country">${escapeHTML(candidate.country)}</td>
      <td class="mono cell-peer">${escapeHTML(address)}</td>
      <td class="cell-state">${escapeHTML(candidateState(candidate))}</td>
      <td class="mono cell-latency${candidate.latency_error ? ' unreachable' : ''}">${escapeHTML(candidate.latency || NOT_MEASURED)}</td>
      <td class="cell-actions"><button type="button" class="button secondary small">删除</button></td>`;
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
  peerFeedback('已删除候选节点', true);
}

function addPublicPeers(peers) {
  for (const peer of peers) {
    upsertPeer({
      address: peer.address,
      source: 'publicpeers',
      country: peer.country,
      status: peer.status,
      reliability: peer.reliability,
      enabled: false,
    });
  }
  renderPeerCandidates();
}

async function pullPublicPeers() {
  peerFeedback('正在拉取动态列表...');
  try {
    const answer = await request('/api/public-peers');
    const peers = Array.isArray(answer) ? answer : [];
    addPublicPeers(peers);
    await persistPeerCandidates();
    peerFeedback(`已拉取 ${peers.length} 个在线节点，已加入候选列表`, true);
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
    peerFeedback('请先添加或拉取 Peer');
    return;
  }
  const addresses = peerCandidates.map((candidate) => candidate.address);
  peerFeedback(`正在排队测速 ${addresses.length} 个节点...`);
  measuringPeers = true;
  $('#measure-peers').classList.add('busy');
  try {
    const measured = await measurePeerQueue(
      addresses,
      (done, total, address) => {
        peerFeedback(`正在测速第 ${done}/${total} 个：${address}`);
      },
      (record, done, total) => {
        updatePeerMeasurement(record);
        sortPeerCandidatesByMeasurement();
        renderPeerCandidates();
        peerFeedback(`已完成 ${done}/${total} 个，已测节点按延迟排序`, true);
      },
    );
    await persistPeerCandidates();
    const reachable = measured.filter((record) => !record.latency_error).length;
    peerFeedback(`测速完成，${reachable}/${measured.length} 个节点可达，已按延迟排序`, true);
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
      peerFeedback('已保存并热加载到当前节点', true);
    } else {
      peerFeedback(`已保存，热加载失败：${result.hot_reload_error || '需要重启应用生效'}`);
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
    peerFeedback('已添加到中继列表，保存后生效', true);
  } else {
    setFeedback('#peer-add-feedback', '请输入有效 Peer 地址');
  }
}

// ---------------------------------------------------------------- wiring

function bind() {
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
  $('#peer-input').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.stopPropagation();
    }
  });
}

bind();
load();
setInterval(load, POLL_INTERVAL_MS);
