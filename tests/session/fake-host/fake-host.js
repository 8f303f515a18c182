// A stand-in for Kavro Host with the browser's real WebRTC stack. It answers the
// console's offer, sends a canvas as its screen, opens no channel of its own and
// serves the three the console creates:
//   "input"   every message is recorded and checked against the message shapes;
//   "control" "keyframe" is answered with "screen" (and "monitors" when the host
//             has displays), "privacy" with "privacy_state", "select_monitor"
//             switches the display shown, everything else is recorded; any
//             message can be sent on command;
//   "file"    every byte is counted and checked, "ack" / "done" / "error" answer.
// Signaling is pluggable: the host hands each outgoing `data` object to
// `transport.send(data)` and takes incoming ones through `host.receive(data)`.
(function() {
'use strict';

const CHUNK = 16384;

// Members of each message, in the order the console writes them.
const INPUT_SHAPES = {
  mm: {k: 'string', x: 'fraction', y: 'fraction'},
  md: {k: 'string', b: 'button'},
  mu: {k: 'string', b: 'button'},
  wh: {k: 'string', dx: 'number', dy: 'number'},
  kd: {k: 'string', code: 'nonempty'},
  ku: {k: 'string', code: 'nonempty'},
  txt: {k: 'string', s: 'unit'},
};
const CONTROL_SHAPES = {
  keyframe: {t: 'string'},
  privacy: {t: 'string', on: 'boolean'},
  clip: {t: 'string', text: 'clip'},
  select_monitor: {t: 'string', index: 'integer'},
};
const FILE_SHAPES = {
  offer: {t: 'string', id: 'integer', name: 'string', size: 'integer'},
  end: {t: 'string', id: 'integer'},
  cancel: {t: 'string', id: 'integer'},
};

const CHECKS = {
  string: (v) => typeof v === 'string',
  nonempty: (v) => typeof v === 'string' && v.length > 0,
  number: (v) => typeof v === 'number' && Number.isFinite(v),
  fraction: (v) => typeof v === 'number' && v >= 0 && v <= 1,
  button: (v) => v === 0 || v === 1 || v === 2,
  boolean: (v) => typeof v === 'boolean',
  integer: (v) => Number.isInteger(v),
  unit: (v) => typeof v === 'string' && v.length === 1,
  clip: (v) => typeof v === 'string' && v.length <= 100000,
};

// Returns a description of what is wrong with `msg`, or an empty text.
function shapeFault(msg, shapes, kindKey) {
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return 'not an object';
  const shape = shapes[msg[kindKey]];
  if (!shape) return 'unknown kind ' + JSON.stringify(msg[kindKey]);
  const want = Object.keys(shape);
  const have = Object.keys(msg);
  if (want.join(',') !== have.join(','))
    return 'members ' + have.join(',') + ' instead of ' + want.join(',');
  for (const key of want) {
    if (!CHECKS[shape[key]](msg[key])) return 'bad ' + key + ' ' + JSON.stringify(msg[key]);
  }
  return '';
}

function fingerprintOf(sdp) {
  for (const line of String(sdp || '').split('\n')) {
    const trimmed = line.trim();
    if (trimmed.startsWith('a=fingerprint:')) {
      return trimmed.slice('a=fingerprint:'.length).trim().toUpperCase();
    }
  }
  return null;
}

// The number both ends show: SHA-256 over the two sorted fingerprints.
async function safetyNumber(localSdp, remoteSdp) {
  const a = fingerprintOf(localSdp);
  const b = fingerprintOf(remoteSdp);
  if (a === null || b === null) return 'unavailable';
  const joined = [a, b].sort().join('|');
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(joined));
  const n = new DataView(digest).getUint32(0, false) % 1000000;
  const group = (v) => String(v).padStart(3, '0');
  return group(Math.floor(n / 1000)) + ' ' + group(n % 1000);
}

// H.264 with packetization-mode=1 and profile 42e01f first, other H.264
// next, then the rest, each group in the engine's order.
function preferredCodecs(codecs) {
  const score = (c) => {
    if (c.mimeType.toLowerCase() !== 'video/h264') return 0;
    const fmtp = c.sdpFmtpLine || '';
    return 1 + (fmtp.includes('packetization-mode=1') ? 2 : 0) + (fmtp.includes('42e01f') ? 1 : 0);
  };
  return codecs.map((c, i) => ({c, i, s: score(c)}))
      .sort((x, y) => y.s - x.s || x.i - y.i)
      .map((e) => e.c);
}

function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

const DEFAULTS = {
  width: 1280,
  height: 720,
  fps: 15,
  iceServers: [],
  relayOnly: false,
  trickle: true,
  screenOnKeyframe: true,
  ackEvery: 1 << 20,
  fileReply: 'done',  // 'done' | 'error' | 'none'
  errorMessage: '',
  keepBytes: 8 << 20,  // bytes of each file kept for the test to read back
  monitors: null,      // the "monitors" list sent after "screen", or none
};

class FakeHost {
  constructor(transport, options) {
    this.transport = transport;
    this.options = Object.assign({}, DEFAULTS, options || {});
    this.pc = null;
    this.answerSent = false;
    this.pendingCandidates = [];
    this.channels = {};
    this.inputLog = [];
    this.controlLog = [];
    this.fileLog = [];
    this.violations = [];
    this.warnings = [];
    this.keyframes = 0;
    this.privacy = false;
    // Like a real host, it shows its main display until told otherwise.
    const main = (this.options.monitors || []).find((m) => m.primary === true);
    this.shownMonitor = main ? main.index : null;
    this.transfers = new Map();
    this.current = null;
    this.expectations = new Map();
    this.safety = '';
    this.states = [];
    this.frame = 0;
    this.startCanvas();
  }

  // ---- video -----------------------------------------------------------

  startCanvas() {
    const {width, height, fps} = this.options;
    this.canvas = document.createElement('canvas');
    this.canvas.width = width;
    this.canvas.height = height;
    document.body.appendChild(this.canvas);
    this.ctx = this.canvas.getContext('2d');
    this.draw();
    this.stream = this.canvas.captureStream(fps);
    this.track = this.stream.getVideoTracks()[0];
    this.drawTimer = setInterval(() => this.draw(), Math.round(1000 / fps));
  }

  draw() {
    const {ctx} = this;
    const {width: w, height: h} = this.options;
    this.frame++;
    const g = ctx.createLinearGradient(0, 0, w, h);
    g.addColorStop(0, '#0f766e');
    g.addColorStop(1, '#1e3a8a');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, w, h);
    ctx.strokeStyle = 'rgba(255,255,255,0.25)';
    ctx.lineWidth = Math.max(1, w / 640);
    for (let x = 0; x <= w; x += w / 8) {
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(x, h);
      ctx.stroke();
    }
    for (let y = 0; y <= h; y += h / 8) {
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(w, y);
      ctx.stroke();
    }
    const box = w / 12;
    const t = (this.frame % 120) / 120;
    ctx.fillStyle = '#f59e0b';
    ctx.fillRect(t * (w - box), h / 2 - box / 2, box, box);
    ctx.fillStyle = '#ffffff';
    ctx.font = `${Math.round(h / 14)}px sans-serif`;
    ctx.fillText(this.options.label || 'Test host', w / 24, h / 8);
    ctx.font = `${Math.round(h / 24)}px monospace`;
    ctx.fillText(`${w}x${h}  frame ${this.frame}`, w / 24, h - h / 16);
  }

  // Fills the screen with `colour` from now on. With `stop`, the host sends
  // that picture for `ms` and then no frame at all, as a screen that no
  // longer changes or a stopped capture does.
  async still(colour, {stop = false, ms = 400} = {}) {
    clearInterval(this.drawTimer);
    const {width, height, fps} = this.options;
    const paint = () => {
      this.ctx.fillStyle = colour;
      this.ctx.fillRect(0, 0, width, height);
    };
    paint();
    this.drawTimer = setInterval(paint, Math.round(1000 / fps));
    if (!stop) return;
    await new Promise((resolve) => setTimeout(resolve, ms));
    clearInterval(this.drawTimer);
    const video = this.pc && this.pc.getTransceivers().find((t) => t.sender.track === this.track);
    if (video) await video.sender.replaceTrack(null);
  }

  // ---- signaling ---------------------------------------------------------

  async receive(data) {
    try {
      if (data && data.sdp && data.sdp.type === 'offer')
        await this.answer(data.sdp);
      else if (data && data.candidate)
        await this.addCandidate(data.candidate);
      else
        this.violations.push('signal: unexpected data ' + JSON.stringify(data));
    } catch (e) {
      this.warnings.push('signal: ' + e);
    }
  }

  async addCandidate(candidate) {
    if (!this.pc || !this.pc.remoteDescription) {
      this.pendingCandidates.push(candidate);
      return;
    }
    await this.pc.addIceCandidate(candidate);
  }

  async answer(offer) {
    if (this.pc) throw new Error('a second offer');
    const pc = new RTCPeerConnection({
      iceServers: this.options.iceServers,
      iceTransportPolicy: this.options.relayOnly ? 'relay' : 'all',
    });
    this.pc = pc;
    this.offer = offer;
    pc.onicecandidate = (e) => {
      if (e.candidate && this.answerSent) this.transport.send({candidate: e.candidate.toJSON()});
    };
    pc.ondatachannel = (e) => this.adopt(e.channel);
    pc.onconnectionstatechange = () => this.states.push(pc.connectionState);

    await pc.setRemoteDescription(offer);
    for (const c of this.pendingCandidates.splice(0)) await pc.addIceCandidate(c);
    const video = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
    if (video) {
      video.direction = 'sendonly';
      await video.sender.replaceTrack(this.track);
      if (video.sender.setStreams) video.sender.setStreams(this.stream);
      this.setCodecs(video);
      const params = video.sender.getParameters();
      params.degradationPreference = 'maintain-resolution';
      await video.sender.setParameters(params).catch(() => {});
    }
    await pc.setLocalDescription(await pc.createAnswer());
    if (!this.options.trickle) await this.gathered();
    // Reading the description and marking it sent in one step: every
    // candidate is either inside the answer or trickled after it.
    this.answerSent = true;
    const sdp = pc.localDescription.sdp;
    this.transport.send({sdp: {type: 'answer', sdp}});
    this.safety = await safetyNumber(sdp, offer.sdp);
  }

  setCodecs(transceiver) {
    const caps = RTCRtpSender.getCapabilities('video');
    if (!caps || !transceiver.setCodecPreferences) return;
    try {
      transceiver.setCodecPreferences(preferredCodecs(caps.codecs));
    } catch (e) {
      this.warnings.push('codec preferences: ' + e);
    }
  }

  gathered() {
    const pc = this.pc;
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
    });
  }

  // ---- channels ----------------------------------------------------------

  adopt(channel) {
    const label = channel.label;
    if (!['input', 'control', 'file'].includes(label) || this.channels[label]) {
      this.violations.push('unexpected channel ' + label);
      return;
    }
    if (!channel.ordered || channel.maxRetransmits !== null || channel.maxPacketLifeTime !== null) {
      this.violations.push('channel ' + label + ' is not ordered and reliable');
    }
    this.channels[label] = channel;
    channel.binaryType = 'arraybuffer';
    const handler = {input: this.onInput, control: this.onControl, file: this.onFile}[label];
    channel.onmessage = (e) => handler.call(this, e.data);
  }

  parse(label, data) {
    if (typeof data !== 'string') {
      this.violations.push(label + ': binary message');
      return null;
    }
    try {
      return JSON.parse(data);
    } catch (e) {
      this.violations.push(label + ': not JSON ' + data.slice(0, 80));
      return null;
    }
  }

  onInput(data) {
    const msg = this.parse('input', data);
    if (!msg) return;
    const fault = shapeFault(msg, INPUT_SHAPES, 'k');
    if (fault) this.violations.push('input: ' + fault + ' in ' + data);
    this.inputLog.push(msg);
  }

  onControl(data) {
    const msg = this.parse('control', data);
    if (!msg) return;
    const fault = shapeFault(msg, CONTROL_SHAPES, 't');
    if (fault) this.violations.push('control: ' + fault + ' in ' + data.slice(0, 200));
    this.controlLog.push(msg);
    if (msg.t === 'keyframe') {
      this.keyframes++;
      if (this.options.screenOnKeyframe) {
        this.sendControl({t: 'screen', width: this.options.width, height: this.options.height});
      }
      if (this.options.monitors) this.sendControl({t: 'monitors', list: this.options.monitors});
    } else if (msg.t === 'select_monitor' && Number.isInteger(msg.index)) {
      const known = this.options.monitors;
      if (known && !known.some((m) => m.index === msg.index))
        this.violations.push('control: select_monitor for unknown display ' + msg.index);
      this.shownMonitor = msg.index;
    } else if (msg.t === 'privacy' && typeof msg.on === 'boolean') {
      this.privacy = msg.on;
      this.sendControl({t: 'privacy_state', on: msg.on});
    }
  }

  // Sends any control message ("screen", "monitors", "privacy_state",
  // "notice", "clip"); returns false while the channel is not open.
  sendControl(msg) { return this.sendOn('control', JSON.stringify(msg)); }

  sendFileReply(msg) { return this.sendOn('file', JSON.stringify(msg)); }

  sendOn(label, text) {
    const ch = this.channels[label];
    if (!ch || ch.readyState !== 'open') return false;
    ch.send(text);
    return true;
  }

  // Declares what the file named `name` must contain: { pattern: seed }.
  expectFile(name, expectation) { this.expectations.set(name, expectation); }

  onFile(data) {
    if (typeof data !== 'string') return this.onFileBytes(new Uint8Array(data));
    const msg = this.parse('file', data);
    if (!msg) return;
    const fault = shapeFault(msg, FILE_SHAPES, 't');
    this.fileLog.push(fault ? {bad: data} : msg);
    if (fault) {
      this.violations.push('file: ' + fault + ' in ' + data);
      return;
    }
    if (msg.t === 'offer')
      this.onOffer(msg);
    else if (msg.t === 'end')
      this.onEnd(msg);
    else
      this.onCancel(msg);
  }

  onOffer(msg) {
    if (this.current)
      this.violations.push(`file: offer ${msg.id} while ${this.current.id} is open`);
    if (this.transfers.has(msg.id)) this.violations.push(`file: id ${msg.id} offered twice`);
    const keep = msg.size <= this.options.keepBytes;
    this.current = {
      id: msg.id,
      name: msg.name,
      size: msg.size,
      received: 0,
      messages: 0,
      sizes: [],
      mismatchAt: -1,
      lastAck: 0,
      kept: keep ? new Uint8Array(msg.size) : null,
      state: 'receiving',
      startedAt: performance.now(),
      endedAt: 0,
      expectation: this.expectations.get(msg.name) || null,
    };
    this.transfers.set(msg.id, this.current);
  }

  onFileBytes(bytes) {
    const t = this.current;
    this.fileLog.push({bytes: bytes.length});
    if (!t) {
      this.violations.push('file: ' + bytes.length + ' bytes outside a transfer');
      return;
    }
    if (bytes.length > CHUNK) this.violations.push(`file: message of ${bytes.length} bytes`);
    if (t.received + bytes.length > t.size) {
      this.violations.push(`file: ${t.id} grew past its size ${t.size}`);
    } else if (t.kept) {
      t.kept.set(bytes, t.received);
    }
    const exp = t.expectation;
    if (exp && exp.pattern !== undefined && t.mismatchAt < 0) {
      t.mismatchAt = filePattern.firstMismatch(bytes, t.received, exp.pattern);
    }
    t.received += bytes.length;
    t.messages++;
    if (t.sizes.length < 64) t.sizes.push(bytes.length);
    if (this.options.ackEvery > 0 && t.received - t.lastAck >= this.options.ackEvery) {
      t.lastAck = t.received;
      this.sendFileReply({t: 'ack', id: t.id, received: t.received});
    }
  }

  onEnd(msg) {
    const t = this.current;
    if (!t || t.id !== msg.id) {
      this.violations.push(`file: end for ${msg.id} which is not open`);
      return;
    }
    this.current = null;
    t.endedAt = performance.now();
    let problem = '';
    if (t.received !== t.size)
      problem = `received ${t.received} of ${t.size} bytes`;
    else if (t.mismatchAt >= 0)
      problem = `byte ${t.mismatchAt} differs`;
    t.state = problem ? 'bad' : 'complete';
    t.problem = problem;
    const reply = this.options.fileReply;
    if (problem) {
      this.violations.push(`file: ${t.id} ${problem}`);
      this.sendFileReply({t: 'error', id: t.id, message: problem});
    } else if (reply === 'done') {
      this.sendFileReply({t: 'done', id: t.id, name: t.name});
    } else if (reply === 'error') {
      const out = {t: 'error', id: t.id};
      if (this.options.errorMessage) out.message = this.options.errorMessage;
      this.sendFileReply(out);
    }
  }

  onCancel(msg) {
    const t = this.transfers.get(msg.id);
    if (!t)
      this.violations.push(`file: cancel for unknown ${msg.id}`);
    else
      t.state = 'cancelled';
    if (this.current && this.current.id === msg.id) this.current = null;
  }

  // ---- what the tests read -------------------------------------------------

  transfer(id) {
    const t = this.transfers.get(id);
    if (!t) return null;
    const out = Object.assign({}, t);
    delete out.kept;
    delete out.expectation;
    out.base64 = t.kept ? toBase64(t.kept.subarray(0, t.received)) : null;
    return out;
  }

  async codec() {
    if (!this.pc) return null;
    const report = await this.pc.getStats();
    for (const s of report.values()) {
      if (s.type === 'outbound-rtp' && s.kind === 'video' && s.codecId) {
        const c = report.get(s.codecId);
        if (c)
          return {mimeType: c.mimeType, fmtp: c.sdpFmtpLine || '', framesSent: s.framesSent || 0};
      }
    }
    return null;
  }

  // The candidate pair in use, for tests that check the path.
  async path() {
    if (!this.pc) return null;
    const report = await this.pc.getStats();
    for (const s of report.values()) {
      if (s.type !== 'transport' || !s.selectedCandidatePairId) continue;
      const pair = report.get(s.selectedCandidatePairId);
      const local = pair && report.get(pair.localCandidateId);
      const remote = pair && report.get(pair.remoteCandidateId);
      if (local && remote) {
        return {
          local: `${local.candidateType} ${local.address}:${local.port}`,
          remote: `${remote.candidateType} ${remote.address}:${remote.port}`,
        };
      }
    }
    return null;
  }

  summary() {
    return {
      connection: this.pc ? this.pc.connectionState : 'none',
      states: this.states.slice(),
      channels:
          Object.fromEntries(Object.entries(this.channels).map(([k, c]) => [k, c.readyState])),
      keyframes: this.keyframes,
      privacy: this.privacy,
      safety: this.safety,
      violations: this.violations.slice(),
      warnings: this.warnings.slice(),
    };
  }

  // Returns the faults found so far and forgets them.
  takeViolations() { return this.violations.splice(0); }

  close() {
    clearInterval(this.drawTimer);
    if (this.pc) this.pc.close();
    this.track.stop();
    this.canvas.remove();
  }
}

// Transports ---------------------------------------------------------------

// A function the embedding test exposed on the page (Playwright's
// exposeBinding); the test delivers the other direction with host.receive().
function bindingTransport(name) { return {send: (data) => window[name](data)}; }

// A WebSocket that carries `{t: "signal", session_id, data}` records both
// ways, for running against a signaling server in a separate browser. As a
// computer does, it takes any number of sessions one after another: an "end"
// closes the session's connection, and a "session_start" after a session
// calls `onNewSession` for a fresh host.
function websocketTransport(url, sessionId, onReady, onNewSession) {
  const ws = new WebSocket(url);
  const transport = {
    host: null,
    send: (data) => ws.send(JSON.stringify({t: 'signal', session_id: sessionId, data})),
  };
  ws.onopen = () => onReady && onReady(ws);
  ws.onmessage = (e) => {
    let msg;
    try {
      msg = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    if (!msg || !transport.host) return;
    if (msg.t === 'signal') {
      transport.host.receive(msg.data);
    } else if (msg.t === 'end') {
      transport.host.close();
    } else if (msg.t === 'session_start' && transport.host.pc && onNewSession) {
      transport.host.close();
      onNewSession();
    }
  };
  return transport;
}

window.FakeHost = FakeHost;
window.fakeHostTools = {
  safetyNumber,
  fingerprintOf,
  preferredCodecs,
  bindingTransport,
  websocketTransport
};

// Started by the embedding test, or from the address when run on its own:
// index.html?signal=ws://127.0.0.1:PORT/PATH&session=ID[&width=..&height=..&fps=..&ice=..&relay=1]
window.startFakeHost = (transport, options) => {
  window.host = new FakeHost(transport, options);
  if ('host' in transport) transport.host = window.host;
  return true;
};
const params = new URLSearchParams(location.search);
if (params.get('signal')) {
  const options = {};
  for (const key of ['width', 'height', 'fps'])
    if (params.get(key)) options[key] = Number(params.get(key));
  // ice: the ICE server list as JSON; relay=1: relay candidates only.
  if (params.get('ice')) options.iceServers = JSON.parse(params.get('ice'));
  options.relayOnly = params.get('relay') === '1';
  const transport = websocketTransport(params.get('signal'), params.get('session') || '', null,
                                       () => window.startFakeHost(transport, options));
  window.startFakeHost(transport, options);
}
})();
