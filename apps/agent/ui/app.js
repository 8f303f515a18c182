'use strict';
// Kavro Agent web console: sign-in, home and the live sessions.
//
// One classic script on purpose: the page state `app` and the functions below
// are shared by every screen, and the content-security policy admits only
// scripts served from the page's own origin. Text that comes from the server,
// the host or storage only ever reaches the page through textContent.

// ---------------------------------------------------------------------------
// Small helpers

const $ = (id) => document.getElementById(id);

function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

function hasValue(v) { return v !== undefined && v !== null && v !== ''; }

// An element with a class and a text, built without any markup parsing.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (tag === 'button') node.type = 'button';
  return node;
}

// Commands reject with a plain text; anything else is turned into one.
function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---------------------------------------------------------------------------
// The bridge to the native side (the shell places `window.kavro`).

function invoke(command, args) {
  try {
    return Promise.resolve(window.kavro.invoke(command, args || {}));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

// ---------------------------------------------------------------------------
// Stored settings. Storage may be missing, full, broken or switched off: a
// read then yields the empty value and a failed write is dropped.

const ALIAS_KEY = 'kavro.alias';
const FORCE_RELAY_KEY = 'kavro.forceRelay';
const RECENTS_KEY = 'kavro.recents';
const MAX_RECENTS = 8;
const JPEG_DATA_URL = /^data:image\/jpeg;base64,[A-Za-z0-9+/]+=*$/;

function storedText(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function storeText(key, text) {
  try {
    window.localStorage.setItem(key, text);
  } catch (_) {
    // Full or unavailable: the page goes on with what it shows.
  }
}

function storedJson(key) {
  const text = storedText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch (_) {
    return undefined;
  }
}

function loadAliases() {
  const aliases = storedJson(ALIAS_KEY);
  return isObject(aliases) ? aliases : {};
}

function aliasFor(id) {
  if (!hasValue(id)) return '';
  const aliases = loadAliases();
  const key = String(id);
  const name = Object.prototype.hasOwnProperty.call(aliases, key) ? aliases[key] : '';
  return typeof name === 'string' ? name : '';
}

function setAlias(id, name) {
  if (!hasValue(id)) return;
  const aliases = loadAliases();
  const key = String(id);
  if (name) {
    // defineProperty, so that an id such as "__proto__" stays a plain key.
    Object.defineProperty(aliases, key, {
      value: String(name),
      enumerable: true,
      writable: true,
      configurable: true,
    });
  } else {
    delete aliases[key];
  }
  storeText(ALIAS_KEY, JSON.stringify(aliases));
}

function displayName(id, fallback) {
  return aliasFor(id) || (hasValue(fallback) ? String(fallback) : '') || 'Remote computer';
}

// Entries are taken in a known shape whatever the storage holds; a thumbnail
// that is not a JPEG data URL is dropped rather than put into a style value.
function recentFromStored(e) {
  return {
    hostId: hasValue(e.hostId) ? String(e.hostId) : null,
    name: typeof e.name === 'string' ? e.name : '',
    ts: Number.isFinite(e.ts) ? e.ts : 0,
    thumb: typeof e.thumb === 'string' && JPEG_DATA_URL.test(e.thumb) ? e.thumb : '',
  };
}

function loadRecents() {
  const list = storedJson(RECENTS_KEY);
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).slice(0, MAX_RECENTS).map(recentFromStored);
}

// ---------------------------------------------------------------------------
// Page state

const app = {
  me: null,             // {user, role} while signed in
  pendingId: null,      // the request waiting for the remote user's consent
  sessions: new Map(),  // session id -> session record, in start order
  activeId: null,       // the session the session screen shows
  get session() {
    return this.activeId === null ? null : this.sessions.get(this.activeId) || null;
  },
};

let shownDevices = [];  // the last device list, redrawn after a rename

function isAdmin() { return app.me !== null && app.me.role === 'admin'; }

function sessionById(id) { return app.sessions.get(id) || null; }

// ---------------------------------------------------------------------------
// Screens and shared page functions

const SCREENS = ['login', 'home', 'session'];

function show(id) {
  for (const screen of SCREENS) $(screen).hidden = screen !== id;
}

function setError(id, msg) {
  const line = $(id);
  line.textContent = msg || '';
  line.hidden = !msg;
}

function goHome() {
  show('home');
  renderReturnStrip();
}

function send(msg) {
  return invoke('send', {msg}).then(() => true, (e) => {
    setError('home-error', errorText(e));
    return false;
  });
}

function setWaiting(text) {
  if (text) {
    $('waiting-text').textContent = text;
    $('waiting').hidden = false;
  } else {
    $('waiting').hidden = true;
    app.pendingId = null;
  }
}

function reportBusy() { invoke('set_busy', {busy: app.sessions.size > 0}).catch(() => {}); }

const REASON_TEXTS = new Map([
  ['ended_by_host', 'The user ended the session.'],
  ['host_disconnected', 'The computer went offline.'],
  ['time_limit', 'The session reached its time limit.'],
  ['ended_by_agent', 'Session ended.'],
]);

function reasonText(reason) { return REASON_TEXTS.get(reason) || 'Session ended.'; }

// ---------------------------------------------------------------------------
// Start and sign-in

function notSetUpText(missing) {
  return 'This copy of the Agent isn\'t set up (missing: ' + missing.map(String).join(', ') +
      '). Reinstall it from the download page.';
}

async function boot() {
  let profile = null;
  let failure = '';
  try {
    profile = await invoke('get_profile');
  } catch (e) {
    failure = errorText(e);
  }
  const p = isObject(profile) ? profile : {};
  const configured = p.configured === true;
  $('login-server').textContent = configured ? 'Server: ' + String(p.server ?? '') : '';
  if (configured) {
    setError('login-error', '');
  } else if (failure) {
    // Not expected from the native side; show it rather than a wrong diagnosis.
    setError('login-error', failure);
  } else {
    setError('login-error', notSetUpText(Array.isArray(p.missing) ? p.missing : []));
  }
  $('login-btn').disabled = !configured && !failure;
  show('login');
  $('login-user').focus();
}

async function onLoginSubmit(ev) {
  ev.preventDefault();
  const button = $('login-btn');
  setError('login-error', '');
  button.disabled = true;
  try {
    const result =
        await invoke('login', {user: $('login-user').value, password: $('login-pass').value});
    const r = isObject(result) ? result : {};
    $('login-pass').value = '';
    app.me = {user: String(r.user ?? ''), role: String(r.role ?? '')};
    $('whoami').textContent = app.me.user + ' (' + app.me.role + ')';
    renderDevices(Array.isArray(r.devices) ? r.devices : []);
    renderRecents();
    goHome();
    $('code').focus();
  } catch (e) {
    setError('login-error', errorText(e));
  } finally {
    button.disabled = false;
  }
}

function closeAllSessions() {
  for (const s of Array.from(app.sessions.values())) closeSession(s, false);
}

async function signOut() {
  closeAllSessions();
  try {
    await invoke('logout');
  } catch (_) {
    // The command does not fail; signing out locally goes on regardless.
  }
  app.me = null;
  await boot();
}

// ---------------------------------------------------------------------------
// Home: code entry, waiting row, devices, recent connections

function formatCode(text) {
  return text.replace(/\D/g, '').slice(0, 9).replace(/(\d{3})(?=\d)/g, '$1 ');
}

function onCodeInput() {
  const field = $('code');
  const caret = field.selectionStart ?? field.value.length;
  const digitsBefore = field.value.slice(0, caret).replace(/\D/g, '').length;
  const text = formatCode(field.value);
  if (text === field.value) return;
  field.value = text;
  // Keep the caret behind the same digit, so editing in the middle works.
  let pos = 0;
  for (let seen = 0; pos < text.length && seen < digitsBefore; ++pos) {
    if (text[pos] !== ' ') ++seen;
  }
  field.setSelectionRange(pos, pos);
}

function onCodeSubmit(ev) {
  ev.preventDefault();
  const digits = $('code').value.replace(/\D/g, '');
  if (digits.length !== 9) {
    setError('home-error', 'The code has 9 digits.');
    return;
  }
  connect({code: digits});
}

function connect(target) {
  setError('home-error', '');
  setWaiting('Contacting the computer...');
  send(Object.assign({t: 'connect'}, target));
}

function onCancel() {
  if (app.pendingId !== null) send({t: 'cancel', session_id: app.pendingId});
  setWaiting('');
}

function renderDevices(list) {
  shownDevices = Array.isArray(list) ? list : [];
  const admin = isAdmin();
  let note = '';
  if (!admin)
    note = 'Unattended access needs the admin role.';
  else if (shownDevices.length === 0)
    note = 'No computers are enrolled for unattended access yet.';
  $('devices-note').textContent = note;
  $('devices').replaceChildren(...shownDevices.filter(isObject).map((d) => deviceRow(d, admin)));
}

function deviceRow(device, admin) {
  const id = hasValue(device.id) ? String(device.id) : '';
  const name = hasValue(device.name) ? String(device.name) : '';
  const busy = device.busy === true;
  const online = device.online === true;

  const dot = el('span', 'dot' + (busy ? ' busy' : online ? ' on' : ''));
  dot.title = busy ? 'In a session' : online ? 'Online' : 'Offline';

  const alias = aliasFor(id);
  const info = el('div', 'device-info');
  info.append(
      el('div', 'device-name', displayName(id, name)),
      el('div', 'device-id mono', alias ? id + ' · ' + name : id));

  const rename = el('button', 'link', 'Rename');
  rename.title = 'Set a custom name for this computer';
  rename.addEventListener('click', () => {
    const answer = window.prompt('Custom name for ' + name + ' (' + id + '):', aliasFor(id));
    if (answer === null) return;
    setAlias(id, answer.trim());
    renderDevices(shownDevices);
    renderRecents();
  });

  const connectButton = el('button', 'primary', 'Connect');
  connectButton.disabled = !(admin && online && !busy);
  connectButton.addEventListener('click', () => connect({device_id: id}));

  const row = el('div', 'device');
  row.append(dot, info, rename, connectButton);
  return row;
}

function saveRecent(s) {
  const entry = {
    hostId: hasValue(s.hostId) ? String(s.hostId) : null,
    name: hasValue(s.peerName) ? String(s.peerName) : 'Remote computer',
    ts: Date.now(),
    thumb: s === app.session ? takeThumbnail() : '',
  };
  const kept = loadRecents().filter(
      (e) => !(entry.hostId !== null && e.hostId === entry.hostId) && e.name !== entry.name);
  kept.unshift(entry);
  storeText(RECENTS_KEY, JSON.stringify(kept.slice(0, MAX_RECENTS)));
}

// The last video frame, 256 pixels wide, as a JPEG data URL; empty on failure.
function takeThumbnail() {
  try {
    const video = $('video');
    if (!video.videoWidth) return '';
    const canvas = document.createElement('canvas');
    canvas.width = 256;
    canvas.height = Math.round((256 * video.videoHeight) / video.videoWidth) || 144;
    canvas.getContext('2d').drawImage(video, 0, 0, canvas.width, canvas.height);
    const url = canvas.toDataURL('image/jpeg', 0.6);
    return JPEG_DATA_URL.test(url) ? url : '';
  } catch (_) {
    return '';
  }
}

function renderRecents() {
  const list = loadRecents();
  $('recents-panel').hidden = list.length === 0;
  const admin = isAdmin();
  $('recents').replaceChildren(...list.map((entry) => recentCard(entry, admin)));
}

function recentCard(entry, admin) {
  const card = el('div', 'card');
  const thumb = el('div', 'thumb');
  if (entry.thumb) thumb.style.backgroundImage = 'url("' + entry.thumb + '")';
  const name = el('div', 'card-name', displayName(entry.hostId, entry.name));
  const time = el('div', 'small muted', new Date(entry.ts).toLocaleString());
  const body = el('div', 'card-body');
  body.append(name, time);
  card.append(thumb, body);
  if (entry.hostId === null) return card;

  card.classList.add('clickable');
  card.title = admin ? 'Reconnect (unattended)' : 'Unattended access needs the admin role';
  if (admin) {
    card.tabIndex = 0;
    card.setAttribute('role', 'button');
    card.addEventListener('click', () => connect({device_id: entry.hostId}));
    card.addEventListener('keydown', (ev) => {
      if (ev.target !== card || (ev.key !== 'Enter' && ev.key !== ' ')) return;
      ev.preventDefault();
      connect({device_id: entry.hostId});
    });
  }
  const rename = el('button', 'link rename rrename', 'Rename');
  rename.title = 'Set a custom name for this computer';
  rename.addEventListener('click', (ev) => {
    ev.stopPropagation();
    const answer = window.prompt('Custom name for ' + entry.name + ':', aliasFor(entry.hostId));
    if (answer === null) return;
    setAlias(entry.hostId, answer.trim());
    renderRecents();
  });
  body.append(rename);
  return card;
}

function renderReturnStrip() {
  $('return-strip').hidden = app.sessions.size === 0;
  const buttons = Array.from(app.sessions.values(), (s) => {
    const button = el('button', 'tab', displayName(s.hostId, s.peerName));
    button.addEventListener('click', () => activate(s.id));
    return button;
  });
  $('return-list').replaceChildren(...buttons);
}

// ---------------------------------------------------------------------------
// Records from the server (the event "server")

function onWaiting(m) {
  app.pendingId = hasValue(m.session_id) ? m.session_id : null;
  const peer = isObject(m.peer) ? displayName(m.peer.id, m.peer.name) : 'the computer';
  setWaiting('Waiting for the user at ' + peer + ' to allow the session...');
}

function onSessionStart(m) {
  setWaiting('');
  startSession(m);
}

function onSignalRecord(m) {
  const s = sessionById(m.session_id);
  if (s) onSignal(s, m.data);
}

function onEnd(m) {
  const s = hasValue(m.session_id) ? sessionById(m.session_id) : app.session;
  const text = reasonText(m.reason);
  if (s)
    endSession(s, text, false);
  else if (!$('home').hidden)
    setError('home-error', text);
}

function onErrorRecord(m) {
  setWaiting('');
  const s = hasValue(m.session_id) ? sessionById(m.session_id) : null;
  const message = hasValue(m.message) ? String(m.message) : '';
  if (s)
    endSession(s, message, false);
  else
    setError('home-error', message || 'Something went wrong.');
}

async function onDisconnected() {
  closeAllSessions();
  app.me = null;
  await boot();
  setError('login-error', 'You were disconnected from the server. Sign in again.');
}

const SERVER_HANDLERS = new Map([
  ['devices', (m) => renderDevices(Array.isArray(m.devices) ? m.devices : [])],
  ['waiting', onWaiting],
  ['session_start', onSessionStart],
  ['signal', onSignalRecord],
  ['end', onEnd],
  ['error', onErrorRecord],
  ['disconnected', onDisconnected],
]);

function onServerEvent(m) {
  if (!isObject(m)) return;
  const handler = SERVER_HANDLERS.get(m.t);
  if (handler) handler(m);
}

// ---------------------------------------------------------------------------
// Live sessions: record, tabs, toolbar, ending. The peer connection, its
// statistics and the data channels attach to the record created here.

function newSession(m) {
  const peer = isObject(m.peer) ? m.peer : null;
  return {
    id: m.session_id,
    pc: null,
    control: Array.isArray(m.rights) && m.rights.includes('control'),
    unattended: Boolean(m.unattended),
    input: null,
    ctrl: null,
    file: null,
    offerSent: false,
    stream: null,
    playing: false,
    connected: false,
    hostId: peer && hasValue(peer.id) ? peer.id : null,
    peerName: peer ? peer.name : 'Remote computer',
    screen: null,
    monitors: [],
    selMon: null,
    stateText: 'Connecting...',
    pathText: '',
    statsText: '',
    safety: '... ...',
    overlay: 'Waiting for video...',
    privacy: false,
    filesOpen: false,
    pressed: new Set(),
    statsTimer: null,
    lastBytes: 0,
    lastTs: 0,
    queue: [],
    sending: false,
  };
}

function startSession(m) {
  const s = newSession(m);
  app.sessions.set(s.id, s);
  reportBusy();
  app.activeId = s.id;
  activate(s.id);
}

// Answers and remote candidates belong to the session's peer connection,
// which the WebRTC code attaches to the record; without one there is nothing
// to apply them to.
function onSignal(s, data) {}

function activate(id) {
  const s = sessionById(id);
  if (!s) return;
  app.activeId = s.id;
  $('files-panel').hidden = !s.filesOpen;
  show('session');
  renderTabs();
  paint(s);
  $('stage').focus();
}

function paint(s) {
  if (s !== app.session) return;
  const name = displayName(s.hostId, s.peerName);
  $('ses-name').textContent = name;
  $('ses-mode').textContent =
      (s.unattended ? 'Unattended' : 'Attended') + (s.control ? ' · Control' : ' · View only');
  $('ses-state').textContent = s.stateText || 'Connecting...';
  $('ses-safety').textContent = s.safety || '... ...';
  $('ses-path').textContent = s.pathText;
  $('ses-path').hidden = !s.pathText;
  $('ses-stats').textContent = s.statsText;
  $('ses-dot').classList.toggle('live', s.connected);
  $('overlay').hidden = s.playing;
  $('overlay').textContent = s.overlay || 'Waiting for video...';
  $('stage').classList.toggle('control', s.control);
  $('files-target').textContent = name;
  const video = $('video');
  if (video.srcObject !== s.stream) {
    video.srcObject = s.stream;
    if (s.stream) video.play().catch(() => {});
  }
}

function renderTabs() {
  const tabs = Array.from(app.sessions.values(), (s) => {
    const tab = el('div', 'tab' + (s.id === app.activeId ? ' active' : ''));
    const dot = el('span', 'dot' + (s.connected ? ' live' : ''));
    const label = el('span', 'label', displayName(s.hostId, s.peerName));
    label.addEventListener('click', () => activate(s.id));
    const close = el('button', 'close', '×');
    close.title = 'Disconnect this session';
    close.addEventListener('click', (ev) => {
      ev.stopPropagation();
      endSession(s, 'Session ended.', true);
    });
    tab.append(dot, label, close);
    return tab;
  });
  const plus = el('button', 'plus', '+');
  plus.title = 'Open another connection';
  plus.addEventListener('click', goHome);
  $('tabs').replaceChildren(...tabs, plus);
}

function endSession(s, text, notify) {
  if (app.sessions.get(s.id) !== s) return;  // already closed
  saveRecent(s);
  if (notify && hasValue(s.hostId)) {
    const answer = window.prompt(
        'Name this computer for your Recent Connections list (' + s.peerName + '):',
        aliasFor(s.hostId));
    if (answer !== null) setAlias(s.hostId, answer.trim());
  }
  closeSession(s, notify);
  const next = app.sessions.values().next().value;
  if (next) {
    activate(next.id);
    if (text) setError('home-error', '');
  } else {
    $('video').srcObject = null;
    $('files-panel').hidden = true;
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    goHome();
    setError('home-error', text);
  }
  renderTabs();
  renderRecents();
}

// Tears a session down without touching the screens or the recent list.
function closeSession(s, notify) {
  if (app.sessions.get(s.id) !== s) return;
  if (notify) send({t: 'end', session_id: s.id});
  s.pressed.clear();
  for (const transfer of s.queue) {
    if (['queued', 'sending', 'finishing'].includes(transfer.state)) transfer.cancel = true;
  }
  if (s.statsTimer !== null) clearInterval(s.statsTimer);
  s.statsTimer = null;
  if (s.pc) {
    try {
      s.pc.close();
    } catch (_) {
      // Already closed.
    }
  }
  app.sessions.delete(s.id);
  reportBusy();
  if (app.activeId === s.id) app.activeId = null;
}

async function toggleFullscreen() {
  try {
    const on = await window.kavro.window.isFullscreen();
    await window.kavro.window.setFullscreen(!on);
  } catch (_) {
    try {
      if (document.fullscreenElement)
        await document.exitFullscreen();
      else
        await $('session').requestFullscreen();
    } catch (_) {
      // Full screen refused by the engine as well; the window stays as it is.
    }
  }
  $('stage').focus();
}

function onVideoPlaying() {
  const s = app.session;
  if (!s) return;
  s.playing = true;
  s.overlay = '';
  $('overlay').hidden = true;
}

// ---------------------------------------------------------------------------
// Start

function bindHandlers() {
  $('login-form').addEventListener('submit', onLoginSubmit);
  $('logout').addEventListener('click', signOut);
  $('code').addEventListener('input', onCodeInput);
  $('code-form').addEventListener('submit', onCodeSubmit);
  $('cancel').addEventListener('click', onCancel);
  $('force-relay').addEventListener('change', (ev) => {
    storeText(FORCE_RELAY_KEY, ev.target.checked ? '1' : '0');
  });
  $('refresh').addEventListener('click', () => send({t: 'devices'}));
  $('ses-end').addEventListener('click', () => {
    if (app.session) endSession(app.session, 'Session ended.', true);
  });
  $('ses-full').addEventListener('click', toggleFullscreen);
  $('video').addEventListener('playing', onVideoPlaying);
}

function start() {
  bindHandlers();
  try {
    Promise.resolve(window.kavro.listen('server', onServerEvent))
        .catch((e) => console.warn('subscribing to server records failed:', errorText(e)));
  } catch (e) {
    console.warn('subscribing to server records failed:', errorText(e));
  }
  $('force-relay').checked = storedText(FORCE_RELAY_KEY) === '1';
  boot();
}

start();
