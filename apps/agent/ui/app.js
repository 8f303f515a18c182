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

// The parsed alias store, read again after every write and after another
// document of the page's origin changed it: a name is shown on several places
// of every row, and the store may hold thousands of names.
let aliasCache = null;

function readAliases() {
  const aliases = storedJson(ALIAS_KEY);
  return isObject(aliases) ? aliases : {};
}

function loadAliases() {
  if (aliasCache === null) aliasCache = readAliases();
  return aliasCache;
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
  const aliases = readAliases();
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
  // A write that failed leaves the stored names, and those are what is shown.
  aliasCache = null;
}

// Asks for a computer's custom name; false when the person cancels.
function askAlias(id, message) {
  const answer = window.prompt(message, aliasFor(id));
  if (answer === null) return false;
  setAlias(id, answer.trim());
  return true;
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
function isOpenSession(s) { return app.sessions.get(s.id) === s; }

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
  setWaiting('');  // a request of this sign-in must not outlive it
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

function digitCount(text) { return text.replace(/\D/g, '').length; }

// Writes `value` formatted into the code field, the caret behind its
// `digitsBefore`-th digit, so that editing in the middle works.
function setCode(field, value, digitsBefore) {
  const text = formatCode(value);
  field.value = text;
  let pos = 0;
  for (let seen = 0; pos < text.length && seen < digitsBefore; ++pos) {
    if (text[pos] !== ' ') ++seen;
  }
  field.setSelectionRange(pos, pos);
}

function onCodeInput() {
  const field = $('code');
  const caret = field.selectionStart ?? field.value.length;
  if (formatCode(field.value) === field.value) return;
  setCode(field, field.value, digitCount(field.value.slice(0, caret)));
}

// The browser cuts pasted and dropped text to the field's maximum length
// before the input event, which loses digits of "Code: 123 456 789"; such
// text is put in here, as its digits only.
function onCodeBeforeInput(ev) {
  if (ev.inputType !== 'insertFromPaste' && ev.inputType !== 'insertFromDrop') return;
  const text = ev.data ?? (ev.dataTransfer ? ev.dataTransfer.getData('text/plain') : null);
  if (typeof text !== 'string') return;
  ev.preventDefault();
  const field = $('code');
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const digits = text.replace(/\D/g, '');
  const before = field.value.slice(0, start);
  setCode(field, before + digits + field.value.slice(end), digitCount(before) + digits.length);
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
      wholeUnderPointer(el('div', 'device-name', displayName(id, name))),
      el('div', 'device-id mono', alias ? id + ' · ' + name : id));

  const rename = el('button', 'link', 'Rename');
  rename.title = 'Set a custom name for this computer';
  rename.addEventListener('click', () => {
    if (!askAlias(id, 'Custom name for ' + name + ' (' + id + '):')) return;
    renderDevices(shownDevices);
    renderRecents();
  });

  const connectButton = el('button', 'primary', 'Connect');
  connectButton.disabled = !(admin && online && !busy);
  connectButton.addEventListener('click', () => connect({device_id: id}));

  // The buttons keep together: on a narrow row they go below the name as one.
  const actions = el('span', 'device-actions');
  actions.append(rename, connectButton);
  const row = el('div', 'device');
  row.append(dot, info, actions);
  return row;
}

// Saves the entry at once; its thumbnail is written into the stored entry
// when it has been made.
function saveRecent(s) {
  const entry = {
    hostId: hasValue(s.hostId) ? String(s.hostId) : null,
    name: hasValue(s.peerName) ? String(s.peerName) : 'Remote computer',
    ts: Date.now(),
    thumb: '',
  };
  const kept = loadRecents().filter(
      (e) => !(entry.hostId !== null && e.hostId === entry.hostId) && e.name !== entry.name);
  kept.unshift(entry);
  storeText(RECENTS_KEY, JSON.stringify(kept.slice(0, MAX_RECENTS)));
  const thumb = s === app.session && $('video').videoWidth ? takeThumbnail(s) : null;
  if (thumb) thumb.then((url) => setRecentThumb(entry, url));
}

function setRecentThumb(entry, url) {
  const list = loadRecents();
  const saved =
      list.find((e) => e.ts === entry.ts && e.hostId === entry.hostId && e.name === entry.name);
  if (!url || !saved) return;
  saved.thumb = url;
  storeText(RECENTS_KEY, JSON.stringify(list));
  renderRecents();
}

// Each session's newest video frame, taken from its track as frames arrive
// and closed when the next one comes. The thumbnail cannot wait for a frame
// at the end: a still screen sends none, a host may already have gone, and
// the naming prompt holds the page for as long as the technician takes. Nor
// is it drawn from `video`: the web engine keeps a frame-sized shared-memory
// buffer (an open file and about 4 MB) for good for every media player a
// page has drawn.
const lastFrames = new WeakMap();  // session -> {reader, frame}

function keepLastFrame(s, track) {
  dropLastFrame(s);
  if (typeof MediaStreamTrackProcessor !== 'function') return;
  let reader;
  try {
    reader = new MediaStreamTrackProcessor({track}).readable.getReader();
  } catch (_) {
    return;  // no thumbnail for this session
  }
  const kept = {reader, frame: null};
  lastFrames.set(s, kept);
  const next = () => reader.read().then(({value, done}) => {
    if (done) return;
    if (lastFrames.get(s) !== kept) {
      value.close();
      return;
    }
    if (kept.frame) kept.frame.close();
    kept.frame = value;
    next();
  }, () => {});
  next();
}

function dropLastFrame(s) {
  const kept = lastFrames.get(s);
  if (!kept) return;
  lastFrames.delete(s);
  kept.reader.cancel().catch(() => {});
  if (kept.frame) kept.frame.close();
  kept.frame = null;
}

// The session's last video frame, 256 pixels wide, as a promise of a JPEG
// data URL (empty on failure); null when it has none. The frame's pixels are
// copied out and scaled here rather than drawn on a canvas: drawing a frame
// of the engine's video left two frame-sized shared-memory buffers in the
// renderer for every session. The frame is taken now, before the naming
// prompt holds the page and before the connection closes.
function takeThumbnail(s) {
  const kept = lastFrames.get(s);
  let frame = null;
  try {
    frame = kept && kept.frame ? kept.frame.clone() : null;
  } catch (_) {
    // Already closed.
  }
  if (!frame) return null;
  return scaledPixels(frame)
      .then((image) => (image ? jpegThumbnail(image) : ''), () => '')
      .finally(() => frame.close());
}

const FRAME_LAYOUTS = {
  I420: 'yuv',
  I420A: 'yuv',
  NV12: 'nv12',
  RGBA: 'rgb',
  RGBX: 'rgb',
  BGRA: 'bgr',
  BGRX: 'bgr'
};

// The frame 256 pixels wide as ImageData, sampled at the nearest pixel and
// turned to RGB by the frame's own colour matrix and range; null for a layout
// not read here.
async function scaledPixels(frame) {
  const layoutKind = FRAME_LAYOUTS[frame.format];
  if (!layoutKind) return null;
  const rect = frame.visibleRect;
  const data = new Uint8Array(frame.allocationSize({rect}));
  const planes = await frame.copyTo(data, {rect});
  const [w, h] = [rect.width, rect.height];
  const tw = 256;
  const th = Math.round((256 * frame.displayHeight) / frame.displayWidth) || 144;
  const image = new ImageData(tw, th);
  const out = image.data;  // clamps and rounds what is written
  const at = (plane, x, y) => planes[plane].offset + y * planes[plane].stride + x;
  const {matrix, fullRange} = frame.colorSpace || {};
  const [kr, kb] = matrix === 'bt709' ? [0.2126, 0.0722] :
      matrix === 'bt2020-ncl'         ? [0.2627, 0.0593] :
                                        [0.299, 0.114];
  const [lumaScale, lumaBase, chromaScale] = fullRange ? [1, 0, 1] : [255 / 219, 16, 255 / 224];
  for (let y = 0; y < th; y++) {
    const sy = Math.min(h - 1, Math.floor(((y + 0.5) * h) / th));
    for (let x = 0; x < tw; x++) {
      const sx = Math.min(w - 1, Math.floor(((x + 0.5) * w) / tw));
      const o = (y * tw + x) * 4;
      if (layoutKind === 'rgb' || layoutKind === 'bgr') {
        const p = at(0, sx * 4, sy);
        const [r, b] = layoutKind === 'rgb' ? [data[p], data[p + 2]] : [data[p + 2], data[p]];
        out.set([r, data[p + 1], b, 255], o);
        continue;
      }
      const [cx, cy] = [sx >> 1, sy >> 1];
      const u = layoutKind === 'yuv' ? data[at(1, cx, cy)] : data[at(1, cx * 2, cy)];
      const v = layoutKind === 'yuv' ? data[at(2, cx, cy)] : data[at(1, cx * 2 + 1, cy)];
      const luma = (data[at(0, sx, sy)] - lumaBase) * lumaScale;
      const r = luma + 2 * (1 - kr) * (v - 128) * chromaScale;
      const b = luma + 2 * (1 - kb) * (u - 128) * chromaScale;
      out.set([r, (luma - kr * r - kb * b) / (1 - kr - kb), b, 255], o);
    }
  }
  return image;
}

// The canvas is emptied as soon as it has served: the engine keeps its pixel
// memory long after the last reference has gone.
function jpegThumbnail(image) {
  const canvas = document.createElement('canvas');
  try {
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.getContext('2d').putImageData(image, 0, 0);
    const url = canvas.toDataURL('image/jpeg', 0.6);
    return JPEG_DATA_URL.test(url) ? url : '';
  } catch (_) {
    return '';
  } finally {
    canvas.width = 0;
    canvas.height = 0;
  }
}

function renderRecents() {
  const list = loadRecents();
  $('recents-panel').hidden = list.length === 0;
  const admin = isAdmin();
  const canvases = thumbCanvases(list.map((entry) => entry.thumb));
  $('recents').replaceChildren(...list.map((entry, n) => recentCard(entry, canvases[n], admin)));
}

// The cards' thumbnails are drawn on canvases kept for the page's life. A
// picture given as a data URL leaves its decoded pixels in the web engine's
// image cache after its card has gone: about 150 KB for every thumbnail ever
// shown, which the engine gives back only under memory pressure. A canvas
// stays with its picture while the list holds it, so a redrawn list shows
// what it showed at once; pictures new to the list take the canvases of those
// gone from it. There are never more canvases than places in the list.
const heldThumbs = [];  // {canvas, url}

// One canvas per picture in `urls`, in order; null where the picture is empty.
function thumbCanvases(urls) {
  const free = new Set(heldThumbs);
  const claim = (held) => {
    free.delete(held);
    return held;
  };
  const found = urls.map((url) => {
    const same = url ? Array.from(free).find((held) => held.url === url) : undefined;
    return same ? claim(same) : null;
  });
  return urls.map((url, n) => {
    if (!url) return null;
    if (found[n]) return found[n].canvas;
    let held = free.values().next().value;
    if (held) {
      claim(held);
    } else {
      held = {canvas: el('canvas'), url: ''};
      heldThumbs.push(held);
    }
    held.url = url;
    held.canvas.getContext('2d').clearRect(0, 0, held.canvas.width, held.canvas.height);
    drawThumb(held, url);
    return held.canvas;
  });
}

async function drawThumb(held, url) {
  let bitmap = null;
  try {
    const bytes = Uint8Array.from(atob(url.slice(url.indexOf(',') + 1)), (c) => c.charCodeAt(0));
    bitmap = await createImageBitmap(new Blob([bytes], {type: 'image/jpeg'}));
  } catch (_) {
    // not a picture: the place stays empty
  }
  if (!bitmap) return;
  if (held.url === url) {
    const canvas = held.canvas;
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height)
      Object.assign(canvas, {width: bitmap.width, height: bitmap.height});
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
  }
  bitmap.close();
}

function recentCard(entry, canvas, admin) {
  const card = el('div', 'card');
  const thumb = el('div', 'thumb');
  if (canvas) thumb.append(canvas);
  // The name's own title: the card's says what a click does.
  const name = wholeUnderPointer(el('div', 'card-name', displayName(entry.hostId, entry.name)));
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
    if (askAlias(entry.hostId, 'Custom name for ' + entry.name + ':')) renderRecents();
  });
  body.append(rename);
  return card;
}

// A name cut to its room shows whole when the pointer rests on it.
function wholeUnderPointer(label) {
  label.title = label.textContent;
  return label;
}

function renderReturnStrip() {
  $('return-strip').hidden = app.sessions.size === 0;
  // The buttons hold ids only: a button still in the page after its
  // session has ended must not keep the session's connection alive.
  const buttons = Array.from(app.sessions.values(), (s) => {
    const button = el('button', 'tab', displayName(s.hostId, s.peerName));
    const id = s.id;
    button.addEventListener('click', () => activate(id));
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
  // A request ended before it started leaves nothing to wait for.
  if (hasValue(m.session_id) && m.session_id === app.pendingId) setWaiting('');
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
  setWaiting('');  // the request died with the connection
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
// Live sessions: record, tabs, toolbar, ending.

function newSession(m, pc) {
  const peer = isObject(m.peer) ? m.peer : null;
  return {
    id: m.session_id,
    pc,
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
    overlay: WAITING_OVERLAY,
    privacy: false,
    filesOpen: false,
    pressed: new Set(),
    buttons: new Set(),  // the browser's numbers of the buttons the host was told are down
    statsTimer: null,
    connectTimer: null,  // ends the wait for a first connection
    timedOut: false,     // that wait ended without a connection
    lastBytes: 0,
    lastTs: 0,
    queue: [],
    sending: false,
    remoteClip: '',
    pathTitle: '',   // the path pill's tooltip for this session
    wakeFile: null,  // ends a file transfer's wait for the channel to drain
    fileBytes: 0,    // bytes handed to the "file" channel so far
  };
}

function activate(id) {
  const s = sessionById(id);
  if (!s) return;
  showSession(s);
  $('files-panel').hidden = !s.filesOpen;
  show('session');
  renderTabs();
  paint(s);
  $('stage').focus();
}

// The toolbar cuts a long name or state to its room; the whole text shows
// when the pointer rests on it.
function showWhole(id, text) {
  const label = $(id);
  label.textContent = text;
  label.title = text;
}

function paint(s) {
  if (s !== app.session) return;
  const name = displayName(s.hostId, s.peerName);
  showWhole('ses-name', name);
  $('ses-mode').textContent =
      (s.unattended ? 'Unattended' : 'Attended') + (s.control ? ' · Control' : ' · View only');
  showWhole('ses-state', s.stateText || 'Connecting...');
  $('ses-safety').textContent = s.safety || '... ...';
  paintPath(s);
  showStats(s.statsText);
  $('ses-dot').classList.toggle('live', s.connected);
  $('overlay').hidden = s.playing;
  $('overlay').textContent = s.overlay || WAITING_OVERLAY;
  $('stage').classList.toggle('control', s.control);
  $('files-target').textContent = name;
  const video = $('video');
  if (video.srcObject !== s.stream) {
    video.srcObject = s.stream;
    if (s.stream) video.play().catch(() => {});
  }
  setPrivacyUI(s.privacy);
  renderMonitors(s);
  renderFiles(s);
  updateSessionButtons();
}

// Like the return strip's buttons, a tab's handlers hold the session's id
// only: an element that outlives its session in the page must not keep the
// session's connection, channels and stream alive.
function renderTabs() {
  const tabs = Array.from(app.sessions.values(), (s) => {
    const id = s.id;
    const tab = el('div', 'tab' + (id === app.activeId ? ' active' : ''));
    const dot = el('span', 'dot' + (s.connected ? ' live' : ''));
    const label = el('span', 'label', displayName(s.hostId, s.peerName));
    label.addEventListener('click', () => activate(id));
    const close = el('button', 'close', '×');
    close.title = 'Disconnect this session';
    close.addEventListener('click', (ev) => {
      ev.stopPropagation();
      const ended = sessionById(id);
      if (ended) endSession(ended, 'Session ended.', true);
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
  if (!isOpenSession(s)) return;  // already closed
  saveRecent(s);
  if (notify && hasValue(s.hostId)) {
    askAlias(s.hostId, 'Name this computer for your Recent Connections list (' + s.peerName + '):');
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

// Makes `s` the visible session. The stage keeps the focus, so nothing else
// lets go of what is held on the session left behind.
function showSession(s) {
  const previous = app.session;
  if (previous && previous !== s) releaseInput(previous);
  app.activeId = s.id;
}

// Tears a session down without touching the screens or the recent list.
function closeSession(s, notify) {
  if (!isOpenSession(s)) return;
  if (notify) send({t: 'end', session_id: s.id});
  releaseInput(s);
  for (const transfer of s.queue) {
    if (['queued', 'sending', 'finishing'].includes(transfer.state)) transfer.cancel = true;
  }
  if (s.wakeFile) s.wakeFile();
  if (s.statsTimer !== null) clearInterval(s.statsTimer);
  s.statsTimer = null;
  stopConnectTimer(s);
  dropLastFrame(s);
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
  renderReturnStrip();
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
// Live sessions: the peer connection, signaling, statistics, safety number

const GATHER_LIMIT_MS = 2500;
// How long a new session may take to connect before it shows as failed. The
// engine itself never gives up while it has no candidate (a relay that does
// not answer) or no answer (a host that never replies), and would show
// "Connecting..." for good.
const CONNECT_LIMIT_MS = 30000;
const STATS_PERIOD_MS = 1000;
const WAITING_OVERLAY = 'Waiting for video...';
const FAILED_OVERLAY = 'Couldn\'t connect. Check that the TURN relay is reachable.';
const NO_ANSWER_OVERLAY = 'The computer didn\'t answer. Try connecting again.';
const OFFER_FAILED_OVERLAY = 'Couldn\'t start the connection.';
const PATH_TITLE = 'How the video reaches you';

const STATE_TEXTS = new Map([
  ['connected', 'Connected'],
  ['connecting', 'Connecting...'],
  ['disconnected', 'Connection unstable...'],
  ['failed', 'Connection failed'],
]);

// The receiver's H.264 codecs, best first: packetization-mode=1 scores 2 and
// profile 42e01f scores 1; equal scores keep the engine's order.
function h264Preferences(codecs) {
  const score = (c) => {
    const fmtp = typeof c.sdpFmtpLine === 'string' ? c.sdpFmtpLine : '';
    return (fmtp.includes('packetization-mode=1') ? 2 : 0) + (fmtp.includes('42e01f') ? 1 : 0);
  };
  return codecs.filter((c) => String(c.mimeType).toLowerCase() === 'video/h264')
      .map((codec, order) => ({codec, order, score: score(codec)}))
      .sort((a, b) => b.score - a.score || a.order - b.order)
      .map((e) => e.codec);
}

// Offering only H.264 also leaves retransmission and error-correction formats
// out; without an H.264 codec the engine's own list stays.
function preferH264(transceiver) {
  try {
    const caps = RTCRtpReceiver.getCapabilities('video');
    const list = h264Preferences(caps && Array.isArray(caps.codecs) ? caps.codecs : []);
    if (list.length > 0 && typeof transceiver.setCodecPreferences === 'function') {
      transceiver.setCodecPreferences(list);
    }
  } catch (_) {
    // The engine's default codecs serve as well.
  }
}

function startSession(m) {
  // A repeated id replaces the session; its connection must not live on unseen.
  const earlier = sessionById(m.session_id);
  if (earlier) closeSession(earlier, false);
  // The engine refuses some server lists that the records allow (an entry
  // without URLs, a TURN entry without credentials, an unknown scheme). The
  // user has allowed the session by then, so it shows as failed, as an offer
  // that cannot be made does, until the technician ends it.
  let pc = null;
  let refused = null;
  try {
    pc = new RTCPeerConnection({
      iceServers: Array.isArray(m.ice_servers) ? m.ice_servers : [],
      iceTransportPolicy: $('force-relay').checked ? 'relay' : 'all',
    });
  } catch (e) {
    refused = e;
  }
  const s = newSession(m, pc);
  app.sessions.set(s.id, s);
  reportBusy();
  if (!pc) {
    activate(s.id);
    offerFailed(s, refused);
    return;
  }

  // The video transceiver first, so the offer lists video before data.
  preferH264(pc.addTransceiver('video', {direction: 'recvonly'}));
  s.input = pc.createDataChannel('input', {ordered: true});
  s.ctrl = pc.createDataChannel('control', {ordered: true});
  s.file = pc.createDataChannel('file', {ordered: true});
  bindChannels(s);

  pc.addEventListener('track', (ev) => {
    s.stream = ev.streams[0] || new MediaStream([ev.track]);
    if (ev.track.kind === 'video') keepLastFrame(s, ev.track);
    if (s === app.session) {
      const video = $('video');
      video.srcObject = s.stream;
      video.play().catch(() => {});
    }
  });
  pc.addEventListener('icecandidate', (ev) => {
    // An empty candidate marks the end of gathering and is not sent either.
    if (s.offerSent && ev.candidate && ev.candidate.candidate) {
      send({t: 'signal', session_id: s.id, data: {candidate: ev.candidate.toJSON()}});
    }
  });
  pc.addEventListener('connectionstatechange', () => onConnectionState(s));

  activate(s.id);
  s.connectTimer = setTimeout(() => connectTimedOut(s), CONNECT_LIMIT_MS);
  sendOffer(s).catch((e) => offerFailed(s, e));
}

function stopConnectTimer(s) {
  if (s.connectTimer !== null) clearTimeout(s.connectTimer);
  s.connectTimer = null;
}

// The session shows as failed from now on, until the engine connects after
// all; it stays open until the technician or the server ends it.
function connectTimedOut(s) {
  s.connectTimer = null;
  if (!isOpenSession(s) || s.connected) return;
  s.timedOut = true;
  // Without the host's answer no path to it was ever tried; its late answer
  // changes nothing shown until the checks it starts have ended.
  s.overlay = s.pc.remoteDescription ? FAILED_OVERLAY : NO_ANSWER_OVERLAY;
  onConnectionState(s);
}

function gathered(pc, limitMs) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    const check = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const timer = setTimeout(done, limitMs);
    pc.addEventListener('icegatheringstatechange', check);
  });
}

async function sendOffer(s) {
  const pc = s.pc;
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc, GATHER_LIMIT_MS);
  if (!isOpenSession(s)) return;
  // Read and mark in one step: every candidate is in the offer or trickled.
  s.offerSent = true;
  send({t: 'signal', session_id: s.id, data: {sdp: {type: 'offer', sdp: pc.localDescription.sdp}}});
  s.statsTimer = setInterval(() => {
    stats(s);
    checkSaving(s);
  }, STATS_PERIOD_MS);
}

// Without an offer the session can never connect: it shows so, as a failed
// connection does, and stays open until the technician ends it.
function offerFailed(s, e) {
  console.warn('offer:', errorText(e));
  if (!isOpenSession(s)) return;
  stopConnectTimer(s);
  s.stateText = STATE_TEXTS.get('failed');
  s.connected = false;
  s.overlay = OFFER_FAILED_OVERLAY;
  paint(s);
  renderTabs();
}

async function onSignal(s, data) {
  if (!isObject(data) || !s.pc) return;
  try {
    if (isObject(data.sdp) && data.sdp.type === 'answer') {
      const answer = {type: 'answer', sdp: String(data.sdp.sdp ?? '')};
      await s.pc.setRemoteDescription(answer);
      const local = s.pc.localDescription ? s.pc.localDescription.sdp : '';
      let number = 'unavailable';
      try {
        number = await safetyNumber(local, answer.sdp);
      } catch (_) {
        // No digest: the number cannot be shown.
      }
      s.safety = number;
      if (s === app.session) $('ses-safety').textContent = s.safety;
    } else if (isObject(data.candidate)) {
      await s.pc.addIceCandidate(data.candidate);
    }
  } catch (e) {
    console.warn('signal:', errorText(e));
  }
}

function onConnectionState(s) {
  if (!isOpenSession(s)) return;
  let state = s.pc.connectionState;
  if (state === 'connected') {
    stopConnectTimer(s);
    s.timedOut = false;
  } else if (s.timedOut && (state === 'new' || state === 'connecting')) {
    state = 'failed';  // past the limit: a late start of the checks changes nothing shown
  }
  s.stateText = STATE_TEXTS.get(state) || state;
  s.connected = state === 'connected';
  // Checks that ran and failed blame the relay; a connection that comes up,
  // even after a failure, waits for the picture.
  if (s.pc.connectionState === 'failed') s.overlay = FAILED_OVERLAY;
  if (state === 'connected') s.overlay = s.playing ? '' : WAITING_OVERLAY;
  if (s === app.session) {
    showWhole('ses-state', s.stateText);
    $('ses-dot').classList.toggle('live', s.connected);
    if (state === 'failed' || state === 'connected')
      $('overlay').textContent = s.overlay || WAITING_OVERLAY;
    updateSessionButtons();
  }
  if (connectionLost(s)) failTransfers(s, lostText(s));
  renderTabs();
}

// One statistics sample: the path pill and the video figures.
async function stats(s) {
  if (!isOpenSession(s)) return;
  let report;
  try {
    report = await s.pc.getStats();
  } catch (_) {
    return;
  }
  if (!isOpenSession(s)) return;
  for (const entry of report.values()) {
    if (entry.type === 'transport' && entry.selectedCandidatePairId) statsPath(s, report, entry);
  }
  for (const entry of report.values()) {
    if (entry.type === 'inbound-rtp' && entry.kind === 'video') statsVideo(s, entry);
  }
}

function statsPath(s, report, transport) {
  const pair = report.get(transport.selectedCandidatePairId);
  const local = pair && report.get(pair.localCandidateId);
  const remote = pair && report.get(pair.remoteCandidateId);
  if (!local || !remote) return;
  const relayed = local.candidateType === 'relay' || remote.candidateType === 'relay';
  const protocol = local.candidateType === 'relay' && local.relayProtocol ? local.relayProtocol :
                                                                            local.protocol || '';
  const rtt =
      pair.currentRoundTripTime ? ' ' + Math.round(pair.currentRoundTripTime * 1000) + ' ms' : '';
  s.pathText = (relayed ? 'Relay' : 'Direct') + ' ' + String(protocol).toUpperCase() + rtt;
  s.pathTitle = 'local ' + local.candidateType + ' ' + (local.address || '') + '  remote ' +
      remote.candidateType + ' ' + (remote.address || '');
  if (s === app.session) paintPath(s);
}

function statsVideo(s, rtp) {
  const bytes = rtp.bytesReceived || 0;
  const rate = s.lastTs === 0 ? 0 : ((bytes - s.lastBytes) * 8) / (rtp.timestamp - s.lastTs);
  s.lastBytes = bytes;
  s.lastTs = rtp.timestamp;
  const fps = Math.round(rtp.framesPerSecond || 0);
  const size = rtp.frameWidth ? rtp.frameWidth + 'x' + rtp.frameHeight : '';
  s.statsText = size + ' ' + fps + ' fps ' + Math.round(rate) + ' kbit/s';
  if (s === app.session) showStats(s.statsText);
}

// The figures up to "fps" and the rate go on a line each of the label's
// fixed-width box; the single space between them keeps the label's text.
function showStats(text) {
  const label = $('ses-stats');
  const cut = text.lastIndexOf(' fps ');
  if (cut < 0) {
    label.textContent = text;
    return;
  }
  label.replaceChildren(
      el('span', '', text.slice(0, cut + 4)), ' ', el('span', '', text.slice(cut + 5)));
}

function paintPath(s) {
  const pill = $('ses-path');
  pill.textContent = s.pathText;
  pill.hidden = !s.pathText;
  pill.title = s.pathTitle || PATH_TITLE;
}

// The "a=fingerprint:" value of a description, upper-cased; null when there is
// none or when its lines disagree: the engine checks DTLS against the media
// section's value, which need not be the first one.
function fingerprintOf(sdp) {
  let value = null;
  for (const line of String(sdp).split('\n')) {
    const text = line.trim();
    if (!text.startsWith('a=fingerprint:')) continue;
    const found = text.slice('a=fingerprint:'.length).trim().toUpperCase();
    if (value !== null && found !== value) return null;
    value = found;
  }
  return value;
}

// Six digits from both DTLS fingerprints; the host shows the same number.
async function safetyNumber(localSdp, remoteSdp) {
  const local = fingerprintOf(localSdp);
  const remote = fingerprintOf(remoteSdp);
  if (local === null || remote === null) return 'unavailable';
  const joined = [local, remote].sort().join('|');
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(joined));
  const n = new DataView(digest).getUint32(0, false) % 1000000;
  const three = (v) => String(v).padStart(3, '0');
  return three(Math.floor(n / 1000)) + ' ' + three(n % 1000);
}

// ---------------------------------------------------------------------------
// Session channels: "input", "control" and "file"

const CHUNK = 16384;
const HIGH_WATER = 4194304;
const LOW_WATER = 262144;
const CLIP_LIMIT = 100000;
const CLIP_POLL_MS = 1000;
const FLASH_MS = 2000;
const FILE_CHANGED = 'the file changed while it was sent';
const CLOSED = 'the connection closed';
// How long the host may say nothing about a file whose "end" has left the
// page, counting only time in which it could have answered (see checkSaving).
const SAVE_LIMIT_MS = 60000;
const NOT_CONFIRMED = 'the computer did not confirm the file';
const WHEEL_FACTORS = [1, 40, 800];  // pixel, line and page delta modes

let clipSeen = '';       // last clipboard text synchronised either way, any session
let pendingMove = null;  // the pointer position waiting for the next frame
let moveFrame = false;   // a frame has been asked for the pending move
let fileSeq = 1;         // next transfer id, never reused
let flashTimer = null;

// Keys already released on a session the page switched away from; their
// physical release must not reach the session shown now. (Buttons need no such
// list: a release reaches only a session that holds the button.)
const keysReleasedEarly = new Set();

function isChannelOpen(channel) { return Boolean(channel) && channel.readyState === 'open'; }

function inputAllowed(s) { return Boolean(s) && s.control && isChannelOpen(s.input); }

function sendInput(s, msg) {
  if (inputAllowed(s)) s.input.send(JSON.stringify(msg));
}

// A failed or closed connection can leave "control" open for minutes with
// nothing moving: nothing goes out on it then, so nothing counts as sent.
function controlUsable(s) { return isChannelOpen(s.ctrl) && !connectionLost(s); }

function sendControl(s, msg) {
  if (!controlUsable(s)) return false;
  s.ctrl.send(JSON.stringify(msg));
  return true;
}

function bindChannels(s) {
  s.ctrl.addEventListener('open', () => {
    sendControl(s, {t: 'keyframe'});
    if (s === app.session) updateSessionButtons();
  });
  s.ctrl.addEventListener('close', () => {
    if (s === app.session) updateSessionButtons();
  });
  s.ctrl.addEventListener('message', (ev) => onControlMessage(s, ev.data));
  s.file.binaryType = 'arraybuffer';
  s.file.bufferedAmountLowThreshold = LOW_WATER;
  for (const event of ['open', 'close']) {
    s.file.addEventListener(event, () => {
      if (s === app.session) updateSessionButtons();
    });
  }
  // The host's answer to a file already sent can no longer come.
  s.file.addEventListener('close', () => {
    if (isOpenSession(s)) failTransfers(s, CLOSED, ['finishing']);
  });
  s.file.addEventListener('message', (ev) => onFileReply(s, ev.data));
}

// A channel message as a JSON object, or null for anything else.
function parseMessage(data) {
  try {
    const text = typeof data === 'string' ? data : new TextDecoder().decode(data);
    const msg = JSON.parse(text);
    return isObject(msg) ? msg : null;
  } catch (_) {
    return null;
  }
}

// ---- pointer, wheel and keys on the stage ----------------------------------

// The pointer as fractions of the picture (letterboxed in the video element),
// or null outside it or before the video has a size.
function toRemote(ev) {
  const video = $('video');
  const vw = video.videoWidth;
  const vh = video.videoHeight;
  if (!vw || !vh) return null;
  const box = video.getBoundingClientRect();
  const scale = Math.min(box.width / vw, box.height / vh);
  const width = vw * scale;
  const height = vh * scale;
  const x = (ev.clientX - box.left - (box.width - width) / 2) / width;
  const y = (ev.clientY - box.top - (box.height - height) / 2) / height;
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return {x, y};
}

function buttonOf(button) { return button === 1 || button === 2 ? button : 0; }

// The bit of the event's `buttons` that belongs to its `button`: the middle
// and right buttons swap places there.
function buttonBit(button) { return button === 1 ? 4 : button === 2 ? 2 : 2 ** button; }

function flushMove() {
  moveFrame = false;
  const pos = pendingMove;
  pendingMove = null;
  if (pos) sendInput(app.session, {k: 'mm', x: pos.x, y: pos.y});
}

// Browsers fire pointerdown only for the first button pressed and pointerup
// only for the last one released; every other press and release arrives as a
// move whose `button` names the button and whose `buttons` tell its state.
function onStageMove(ev) {
  const pos = toRemote(ev);
  if (pos) {
    pendingMove = pos;
    if (!moveFrame) {
      moveFrame = true;
      requestAnimationFrame(flushMove);
    }
  }
  if (ev.button < 0) return;
  if (ev.buttons & buttonBit(ev.button))
    onStageDown(ev);
  else
    onStageUp(ev);
}

function onStageDown(ev) {
  const stage = $('stage');
  stage.focus();
  const s = app.session;
  const pos = toRemote(ev);
  if (!pos || !inputAllowed(s)) return;
  ev.preventDefault();
  try {
    stage.setPointerCapture(ev.pointerId);
  } catch (_) {
    // A synthetic pointer cannot be captured; the release still counts.
  }
  pendingMove = null;
  sendInput(s, {k: 'mm', x: pos.x, y: pos.y});
  sendInput(s, {k: 'md', b: buttonOf(ev.button)});
  s.buttons.add(ev.button);
}

// Only a button the session holds is released there: a press in the bar sent
// nothing, and one held on a session left behind was released there already.
function onStageUp(ev) {
  const s = app.session;
  if (!s || !s.buttons.delete(ev.button) || !inputAllowed(s)) return;
  ev.preventDefault();
  if (pendingMove) {
    sendInput(s, {k: 'mm', x: pendingMove.x, y: pendingMove.y});
    pendingMove = null;
  }
  sendInput(s, {k: 'mu', b: buttonOf(ev.button)});
}

function onStageWheel(ev) {
  const s = app.session;
  if (!inputAllowed(s)) return;
  ev.preventDefault();
  const factor = WHEEL_FACTORS[ev.deltaMode] ?? 1;
  sendInput(s, {k: 'wh', dx: ev.deltaX * factor, dy: ev.deltaY * factor});
}

function onStageKeyDown(ev) {
  const s = app.session;
  keysReleasedEarly.delete(ev.code);
  if (!inputAllowed(s)) return;
  ev.preventDefault();
  if (ev.code === 'F11') {
    toggleFullscreen();
    return;
  }
  if (!ev.code) {
    if (typeof ev.key === 'string' && ev.key.length === 1) sendInput(s, {k: 'txt', s: ev.key});
    return;
  }
  s.pressed.add(ev.code);
  sendInput(s, {k: 'kd', code: ev.code});
}

function onStageKeyUp(ev) {
  const s = app.session;
  const early = keysReleasedEarly.delete(ev.code);
  if (!inputAllowed(s) || !ev.code) return;
  ev.preventDefault();
  s.pressed.delete(ev.code);
  if (!early) sendInput(s, {k: 'ku', code: ev.code});
}

// Tells the host that every key it was told is down is up again.
function releaseKeys(s) {
  if (!s) return;
  for (const code of s.pressed) sendInput(s, {k: 'ku', code});
  s.pressed.clear();
}

// Releases every key and mouse button held on `s` and drops the move waiting
// for a frame, when `s` stops being the visible session.
function releaseInput(s) {
  for (const code of s.pressed) keysReleasedEarly.add(code);
  releaseKeys(s);
  for (const button of s.buttons) sendInput(s, {k: 'mu', b: buttonOf(button)});
  s.buttons.clear();
  if (s === app.session) pendingMove = null;
}

// ---- control channel ---------------------------------------------------------

function onControlMessage(s, data) {
  const m = parseMessage(data);
  if (!m) return;
  const visible = s === app.session;
  switch (m.t) {
    case 'screen':
      s.screen = m;
      break;
    case 'notice':
      if (typeof m.text !== 'string') return;
      s.stateText = m.text;
      if (visible) showWhole('ses-state', s.stateText);
      break;
    case 'privacy_state':
      s.privacy = Boolean(m.on);
      if (visible) setPrivacyUI(s.privacy);
      break;
    case 'monitors':
      if (m.list !== undefined && !Array.isArray(m.list)) return;
      s.monitors = (m.list || []).filter(isObject);
      if (visible) renderMonitors(s);
      break;
    case 'clip':
      onRemoteClip(s, m.text);
      break;
    default:
      break;
  }
}

function setPrivacyUI(on) {
  const button = $('ses-privacy');
  button.textContent = on ? 'Privacy on' : 'Privacy screen';
  button.classList.toggle('active', on);
}

function onPrivacyClick() {
  const s = app.session;
  if (s) sendControl(s, {t: 'privacy', on: !s.privacy});
}

// Also called on every change of the visible session's connection state: a
// failed or closed connection disables what its channels could not carry.
function updateSessionButtons() {
  const s = app.session;
  const controlOpen = Boolean(s) && controlUsable(s);
  $('ses-privacy').disabled = !controlOpen;
  $('ses-clip').disabled = !controlOpen;
  $('ses-files').disabled = !(s && isChannelOpen(s.file) && !connectionLost(s));
}

// ---- clipboard -----------------------------------------------------------------

function flash(text) {
  const note = $('ses-flash');
  note.textContent = text;
  note.classList.add('show');
  clearTimeout(flashTimer);
  flashTimer = setTimeout(() => note.classList.remove('show'), FLASH_MS);
}

function onRemoteClip(s, text) {
  if (typeof text !== 'string') return;
  s.remoteClip = text;
  clipSeen = text;
  try {
    navigator.clipboard.writeText(text).catch(() => {});
  } catch (_) {
    // No clipboard access: the text stays available to the Clipboard button.
  }
  if (s === app.session) flash('Clipboard received from the computer');
}

// Only a text that went out counts as seen, so one that could not go out
// goes with the first poll that can send it.
function sendClip(s, text) {
  if (!sendControl(s, {t: 'clip', text: text.slice(0, CLIP_LIMIT)})) return false;
  clipSeen = text;
  return true;
}

// A read of a large text can take longer than the poll's period; the next
// poll waits for it rather than pile more reads onto the shell's main thread.
let clipPolling = false;

async function pollClipboard() {
  const s = app.session;
  if (clipPolling || !s || !controlUsable(s) || !navigator.clipboard ||
      !navigator.clipboard.readText)
    return;
  let text;
  clipPolling = true;
  try {
    text = await navigator.clipboard.readText();
  } catch (_) {
    return;  // no focus or no permission: try again at the next poll
  } finally {
    clipPolling = false;
  }
  if (typeof text !== 'string' || text === '' || text === clipSeen) return;
  if (isOpenSession(s)) sendClip(s, text);
}

async function onClipButton() {
  const s = app.session;
  if (!s || !controlUsable(s)) return;
  let text = '';
  try {
    text = String(await navigator.clipboard.readText());
  } catch (_) {
    text = '';
  }
  if (!text) {
    const answer = window.prompt('Text to send to the computer\'s clipboard:', s.remoteClip || '');
    if (answer === null) return;
    text = answer;
  }
  // The page may have learnt meanwhile that the connection failed or closed.
  if (sendClip(s, text)) {
    flash('Clipboard sent to the computer');
  } else if (s === app.session) {
    flash('Clipboard not sent: ' + (connectionLost(s) ? lostText(s) : CLOSED));
  }
}

// ---- displays --------------------------------------------------------------------

function renderMonitors(s) {
  if (s !== app.session) return;
  const select = $('ses-monitor');
  select.hidden = s.monitors.length < 2;
  select.replaceChildren(
      ...s.monitors.map((m, i) => {
        const option = document.createElement('option');
        option.value = String(m.index);
        option.textContent = 'Display ' + (i + 1) + (m.primary === true ? ' (main)' : '') + ' · ' +
            m.width + '×' + m.height;
        return option;
      }),
  );
  const shown = shownMonitor(s);
  select.selectedIndex = shown ? s.monitors.indexOf(shown) : -1;
}

// The display the host shows: the one chosen here, else its main one, which it
// shows until told otherwise. The selector must show that one: choosing the
// option already selected fires no change, so a wrong one could never be
// picked. With neither known no option is selected and every one is a change.
function shownMonitor(s) {
  const chosen =
      s.selMon === null ? undefined : s.monitors.find((m) => String(m.index) === String(s.selMon));
  return chosen || s.monitors.find((m) => m.primary === true) || null;
}

function onMonitorChange() {
  const s = app.session;
  if (!s) return;
  const value = $('ses-monitor').value;
  if (!controlUsable(s) || !/^[+-]?\d+$/.test(value.trim())) {
    renderMonitors(s);  // nothing was sent: the host still shows what it showed
    return;
  }
  s.selMon = parseInt(value, 10);
  sendControl(s, {t: 'select_monitor', index: s.selMon});
}

// ---- files -------------------------------------------------------------------------

function fmtBytes(n) {
  if (n >= 2 ** 30) return (n / 2 ** 30).toFixed(1) + ' GB';
  if (n >= 2 ** 20) return (n / 2 ** 20).toFixed(1) + ' MB';
  if (n >= 2 ** 10) return (n / 2 ** 10).toFixed(0) + ' KB';
  return n + ' B';
}

function setFilesOpen(s, open) {
  s.filesOpen = open;
  if (s === app.session) $('files-panel').hidden = !open;
}

function addFiles(files) {
  const s = app.session;
  if (!s) return;
  if (!isChannelOpen(s.file)) {
    setError('home-error', '');
    return;
  }
  for (const file of files) {
    s.queue.push({
      id: fileSeq++,
      file,
      name: file.name,
      size: file.size,
      sent: 0,
      acked: 0,
      state: 'queued',
      cancel: false,
      error: '',
      saved: '',
      endAt: 0,            // the session's fileBytes once its "end" was handed to the channel
      waited: 0,           // ms of the host's silence counted towards SAVE_LIMIT_MS
      countedAt: null,     // the last check that found the clock running
      unconfirmed: false,  // failed by that clock; the host's answer still counts
    });
  }
  setFilesOpen(s, true);
  renderFiles(s);
  pumpQueue(s);
}

async function pumpQueue(s) {
  if (s.sending) return;
  s.sending = true;
  try {
    for (let t = nextQueued(s); t; t = nextQueued(s)) await sendFile(s, t);
  } finally {
    s.sending = false;
  }
}

function nextQueued(s) { return s.queue.find((t) => t.state === 'queued') || null; }

// Resolves when the channel has drained to the low-water mark, has closed, or
// the session has been closed.
function drained(s, channel) {
  return new Promise((resolve) => {
    const done = () => {
      channel.removeEventListener('bufferedamountlow', done);
      channel.removeEventListener('close', done);
      s.wakeFile = null;
      resolve();
    };
    channel.addEventListener('bufferedamountlow', done);
    channel.addEventListener('close', done);
    s.wakeFile = done;
  });
}

async function sendFile(s, t) {
  const channel = s.file;
  t.state = 'sending';
  renderFiles(s);
  let offered = false;
  try {
    if (connectionLost(s)) throw new Error(lostText(s));
    if (!isChannelOpen(channel)) throw new Error('the connection is not open');
    sendOnFile(s, JSON.stringify({t: 'offer', id: t.id, name: t.name, size: t.size}));
    offered = true;
    await sendBytes(s, t, channel);
    checkSending(t, channel);
    // A file cut short while it was read ends its stream without an error;
    // "end" would have the host save the cut file as whole.
    if (t.sent !== t.size) throw new Error(FILE_CHANGED);
    sendOnFile(s, JSON.stringify({t: 'end', id: t.id}));
    t.endAt = s.fileBytes;
    t.state = 'finishing';
  } catch (e) {
    // A "done" or "error" from the host before the end, Cancel or the lost
    // connection already settled it. Otherwise no "end" follows the offer,
    // and "cancel" has the host drop what it received.
    if (t.state === 'sending') {
      if (offered && isChannelOpen(channel)) sendOnFile(s, JSON.stringify({t: 'cancel', id: t.id}));
      t.state = 'error';
      t.error = t.cancel ? 'Cancelled' : errorText(e);
    }
  }
  renderFiles(s);
}

// The file as a stream, each piece cut into messages of at most CHUNK bytes;
// pauses above HIGH_WATER until the channel drains to LOW_WATER. The next
// piece is read while this one goes out, so a drained channel refills at once.
async function sendBytes(s, t, channel) {
  const reader = t.file.stream().getReader();
  try {
    let ahead = reader.read();
    for (;;) {
      const {done, value} = await ahead;
      if (done) return;
      ahead = reader.read();
      ahead.catch(() => {});  // seen by the next await, or dropped when stopping early
      for (let at = 0; at < value.length; at += CHUNK) {
        checkSending(t, channel);
        const piece = value.subarray(at, at + CHUNK);
        sendOnFile(s, piece);
        t.sent += piece.length;
        if (channel.bufferedAmount > HIGH_WATER) await drained(s, channel);
      }
      renderFiles(s);
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

const utf8 = new TextEncoder();

// Counts the bytes as the channel's buffered amount does, so that the two
// tell how much of what was handed to the channel has left its buffer.
function sendOnFile(s, data) {
  s.file.send(data);
  s.fileBytes += typeof data === 'string' ? utf8.encode(data).length : data.byteLength;
}

function checkSending(t, channel) {
  if (t.state !== 'sending') throw new Error('answered by the host');
  if (t.cancel) throw new Error('cancelled');
  if (!isChannelOpen(channel)) throw new Error(CLOSED);
}

function cancelTransfer(s, t) {
  t.cancel = true;
  endTransfer(s, t, 'Cancelled');
  renderFiles(s);
}

// Ends a waiting or sending transfer at once with `text`. The file being sent
// stops even while the sender waits for a buffer that drains slowly or not at
// all (a stalled relay): the sender wakes and sends nothing more for it.
// "cancel" goes out behind the buffered data, so the host drops the part it
// has once the data arrives. A finishing transfer, whose "end" has gone out,
// ends too when `states` names it: the host's answer will not come.
function endTransfer(s, t, text, states = ['queued', 'sending']) {
  const sending = t.state === 'sending';
  if (!states.includes(t.state)) return;
  if (sending && isChannelOpen(s.file)) sendOnFile(s, JSON.stringify({t: 'cancel', id: t.id}));
  t.state = 'error';
  t.error = text;
  if (sending && s.wakeFile) s.wakeFile();
}

// A failed connection can leave its data channels "open" for many minutes
// with nothing moving, so transfers go by the connection's state as well.
function connectionLost(s) {
  return Boolean(s.pc) && ['failed', 'closed'].includes(s.pc.connectionState);
}

function lostText(s) {
  return s.pc.connectionState === 'closed' ? CLOSED : 'the connection failed';
}

function failTransfers(s, text, states = ['queued', 'sending', 'finishing']) {
  for (const t of s.queue) endTransfer(s, t, text, states);
  renderFiles(s);
}

function onFileReply(s, data) {
  const m = parseMessage(data);
  if (!m) return;
  const t = s.queue.find((x) => x.id === m.id);
  if (!t) return;
  // A host that answers after the page gave up waiting is believed.
  const open = t.state === 'sending' || t.state === 'finishing' || t.unconfirmed;
  if (m.t === 'ack') {
    if (typeof m.received !== 'number') return;
    t.acked = m.received;
    t.waited = 0;
  } else if (m.t === 'done' && open) {
    t.unconfirmed = false;
    t.state = 'done';
    t.saved = typeof m.name === 'string' ? m.name : '';
    t.acked = t.size;
  } else if (m.t === 'error' && open) {
    t.unconfirmed = false;
    t.state = 'error';
    t.error =
        typeof m.message === 'string' && m.message ? m.message : 'The computer rejected the file.';
  } else {
    return;
  }
  renderFiles(s);
}

// Runs every second. The host can answer a file only once its "end" has left
// the channel's buffer (what is buffered after it belongs to later files) and
// only while the connection is up. Each check adds the time since the previous
// one to the file's count when both held at the two checks; other time pauses
// the count, and an "ack" sets it back to zero. A file whose count reaches
// SAVE_LIMIT_MS fails: "Saving…" would otherwise last as long as the session.
function checkSaving(s) {
  if (!isOpenSession(s)) return;
  const now = performance.now();
  const up = s.pc.connectionState === 'connected';
  const left = s.fileBytes - s.file.bufferedAmount;
  let failed = false;
  for (const t of s.queue) {
    if (t.state !== 'finishing') continue;
    const running = up && left >= t.endAt;
    if (running && t.countedAt !== null) t.waited += now - t.countedAt;
    t.countedAt = running ? now : null;
    if (t.waited >= SAVE_LIMIT_MS) {
      endTransfer(s, t, NOT_CONFIRMED, ['finishing']);
      t.unconfirmed = true;
      failed = true;
    }
  }
  if (failed) renderFiles(s);
}

// Whole percent from 0 to 100, whatever count a misbehaving host reports.
function progressOf(t) {
  if (t.state === 'done') return 100;
  if (!t.size) return 0;
  const moved = t.acked ? Math.min(t.sent, t.acked) : t.sent;
  const percent = Math.floor((moved / t.size) * 100);
  return Number.isFinite(percent) ? Math.max(0, Math.min(100, percent)) : 0;
}

function transferLabel(t) {
  switch (t.state) {
    case 'queued':
      return 'Waiting…';
    case 'sending':
      return 'Sending… ' + progressOf(t) + '%';
    case 'finishing':
      return 'Saving…';
    case 'done':
      return 'Saved as ' + (t.saved || t.name);
    default:
      return t.error || 'Failed';
  }
}

function transferEntry(s, t) {
  const entry = el('div', 'xfer ' + t.state);
  const name = el('div', 'xfer-name', t.name + ' ');
  name.append(el('span', 'xfer-size', fmtBytes(t.size)));
  const bar = el('div', 'bar');
  const fill = el('span');
  fill.style.width = progressOf(t) + '%';
  bar.append(fill);
  entry.append(name, bar, el('div', 'xfer-state', transferLabel(t)));
  if (t.state === 'queued' || t.state === 'sending') {
    const cancel = el('button', 'link xfer-cancel', 'Cancel');
    // Ids only, as on the tabs: the list outlives a session that ends last.
    const [sid, tid] = [s.id, t.id];
    cancel.addEventListener('click', () => {
      const owner = sessionById(sid);
      const transfer = owner && owner.queue.find((x) => x.id === tid);
      if (transfer) cancelTransfer(owner, transfer);
    });
    entry.append(cancel);
  }
  return entry;
}

function renderFiles(s) {
  if (s !== app.session) return;
  $('files-list').replaceChildren(...s.queue.map((t) => transferEntry(s, t)));
}
// ---------------------------------------------------------------------------
// Start

function bindHandlers() {
  $('login-form').addEventListener('submit', onLoginSubmit);
  $('logout').addEventListener('click', signOut);
  $('code').addEventListener('beforeinput', onCodeBeforeInput);
  $('code').addEventListener('input', onCodeInput);
  $('code-form').addEventListener('submit', onCodeSubmit);
  $('cancel').addEventListener('click', onCancel);
  $('force-relay').addEventListener('change', (ev) => {
    storeText(FORCE_RELAY_KEY, ev.target.checked ? '1' : '0');
  });
  $('refresh').addEventListener('click', () => send({t: 'devices'}));
  window.addEventListener('storage', (ev) => {
    if (ev.key === ALIAS_KEY || ev.key === null) aliasCache = null;
  });
  $('ses-end').addEventListener('click', () => {
    if (app.session) endSession(app.session, 'Session ended.', true);
  });
  $('ses-full').addEventListener('click', toggleFullscreen);
  $('video').addEventListener('playing', onVideoPlaying);
  bindSessionHandlers();
}

function bindSessionHandlers() {
  const stage = $('stage');
  stage.addEventListener('pointermove', onStageMove);
  stage.addEventListener('pointerdown', onStageDown);
  stage.addEventListener('pointerup', onStageUp);
  stage.addEventListener('contextmenu', (ev) => ev.preventDefault());
  stage.addEventListener('wheel', onStageWheel, {passive: false});
  stage.addEventListener('keydown', onStageKeyDown);
  stage.addEventListener('keyup', onStageKeyUp);
  stage.addEventListener('blur', () => releaseKeys(app.session));
  window.addEventListener('blur', () => releaseKeys(app.session));
  window.addEventListener('focus', pollClipboard);
  setInterval(pollClipboard, CLIP_POLL_MS);

  $('ses-privacy').addEventListener('click', onPrivacyClick);
  $('ses-clip').addEventListener('click', onClipButton);
  $('ses-monitor').addEventListener('change', onMonitorChange);
  $('ses-files').addEventListener('click', () => {
    if (app.session) setFilesOpen(app.session, !app.session.filesOpen);
  });
  $('files-close').addEventListener('click', () => {
    if (app.session) setFilesOpen(app.session, false);
  });
  $('files-pick').addEventListener('click', () => $('files-input').click());
  $('files-input').addEventListener('change', (ev) => {
    addFiles(Array.from(ev.target.files || []));
    ev.target.value = '';
  });
  const zone = $('dropzone');
  for (const event of ['dragenter', 'dragover']) {
    zone.addEventListener(event, (ev) => {
      ev.preventDefault();
      zone.classList.add('over');
    });
  }
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (ev) => {
    ev.preventDefault();
    zone.classList.remove('over');
    addFiles(Array.from((ev.dataTransfer && ev.dataTransfer.files) || []));
  });
}

const CRASHED_TEXT = 'The console stopped working and was started again. Sign in again.';

function start() {
  bindHandlers();
  try {
    Promise.resolve(window.kavro.listen('server', onServerEvent))
        .catch((e) => console.warn('subscribing to server records failed:', errorText(e)));
  } catch (e) {
    console.warn('subscribing to server records failed:', errorText(e));
  }
  $('force-relay').checked = storedText(FORCE_RELAY_KEY) === '1';
  // The shell loads the page with #crashed after its renderer died.
  const crashed = location.hash === '#crashed';
  if (crashed) history.replaceState(null, '', location.pathname);
  boot().then(() => {
    if (crashed) setError('login-error', CRASHED_TEXT);
  });
}

start();
