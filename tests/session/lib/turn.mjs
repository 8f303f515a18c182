// A TURN relay (Debian's coturn) on 127.0.0.1 for the session tests. Chromium
// never gathers loopback host candidates, so both pages reach each other
// through relay candidates on 127.0.0.1 and no packet leaves the loopback.
import {spawn} from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';

const {onInterrupt} = createRequire(import.meta.url)('../../page/support/interrupt.js');

const TURNSERVER = '/usr/bin/turnserver';

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    sock.once('error', reject);
    sock.bind(0, '127.0.0.1', () => {
      const {port} = sock.address();
      sock.close(() => resolve(port));
    });
  });
}

// Sends STUN binding requests until the server answers one.
function waitForStun(port, timeoutMs) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    const request = Buffer.alloc(20);
    request.writeUInt16BE(0x0001, 0);
    request.writeUInt32BE(0x2112a442, 4);
    crypto.randomFillSync(request, 8, 12);
    const stop = (err) => {
      clearInterval(timer);
      clearTimeout(limit);
      sock.close();
      err ? reject(err) : resolve();
    };
    sock.on('message', (msg) => {
      if (msg.length >= 20 && msg.readUInt16BE(0) === 0x0101) stop();
    });
    const timer = setInterval(() => sock.send(request, port, '127.0.0.1'), 50);
    const limit = setTimeout(() => stop(new Error('TURN relay did not start')), timeoutMs);
  });
}

/**
 * Starts a relay with a fresh user and password. Resolves to
 * { iceServers, port, signal(name), stop() }; `iceServers` is the list a
 * server would put into session_start.
 */
export async function startTurn() {
  if (!fs.existsSync(TURNSERVER))
    throw new Error('coturn is not installed (scripts/setup installs it)');
  // The ports are free when chosen, but another relay or program of a
  // parallel run can take them before this one binds them: then it never
  // answers, and it starts again on other ports.
  for (let attempt = 1;; attempt++) {
    try {
      return await startTurnOnce();
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

async function startTurnOnce() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-turn-'));
  const port = await freeUdpPort();
  const username = 'u' + crypto.randomBytes(6).toString('hex');
  const credential = crypto.randomBytes(12).toString('hex');
  const base = 20000 + Math.floor(Math.random() * 400) * 100;
  const args = [
    '-n',
    '--listening-ip=127.0.0.1',
    '--relay-ip=127.0.0.1',
    `--listening-port=${port}`,
    `--min-port=${base}`,
    `--max-port=${base + 99}`,
    '--allow-loopback-peers',
    '--fingerprint',
    '--lt-cred-mech',
    `--user=${username}:${credential}`,
    '--realm=kavro.test',
    '--no-cli',
    '--no-tls',
    '--no-dtls',
    '--no-tcp-relay',
    `--db=${path.join(dir, 'turndb')}`,
    `--pidfile=${path.join(dir, 'turnserver.pid')}`,
    '--log-file=stdout',
    '--simple-log',
  ];
  const child = spawn(TURNSERVER, args, {stdio: ['ignore', 'pipe', 'pipe']});
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // A signal during a stop waits for it: forgotten once done.
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGCONT');  // a paused relay would never see the SIGTERM
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 2000);
      await exited;
      clearTimeout(timer);
    }
    fs.rmSync(dir, {recursive: true, force: true});
    forget();
  };
  // An interrupted test stops it too, paused or not.
  const forget = onInterrupt(stop);
  let log = '';
  const keep = (chunk) => {
    log = (log + chunk).slice(-20000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  try {
    await Promise.race([
      waitForStun(port, 10000),
      exited.then((code) => Promise.reject(new Error(`turnserver exited (${code})`))),
    ]);
  } catch (e) {
    forget();
    child.kill('SIGKILL');
    fs.rmSync(dir, {recursive: true, force: true});
    throw new Error(`${e.message} on port ${port}; its log ends:\n${log.slice(-2000)}`);
  }
  return {
    port,
    iceServers: [{urls: [`turn:127.0.0.1:${port}?transport=udp`], username, credential}],
    log: () => log,
    /** Sends `name` (SIGKILL, SIGSTOP, SIGCONT) to the relay's process. */
    signal(name) { child.kill(name); },
    stop,
  };
}

// Keeps only candidates on 127.0.0.1 (the relay's, and the server-reflexive
// ones the relay reports for sockets that reach it over loopback), so that the
// pages never meet on an outside address. Returns null for a dropped candidate.
const LOOPBACK = / 127\.0\.0\.1 \d+ typ /;

export function loopbackOnly(data) {
  if (data && data.sdp && typeof data.sdp.sdp === 'string') {
    const lines =
        data.sdp.sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') || LOOPBACK.test(l));
    return {...data, sdp: {...data.sdp, sdp: lines.join('\r\n')}};
  }
  if (data && data.candidate && data.candidate.candidate &&
      !LOOPBACK.test(data.candidate.candidate))
    return null;
  return data;
}

// A UDP forwarder on 127.0.0.1 in front of `targetPort`. Each client gets its
// own socket towards the target, so the target sees one client per client.
// `pass(forward, towards, size)` is called with every packet, `towards` true
// for one from a client to the target, and decides when (or whether)
// `forward()` sends it on. Resolves to { port, forwarded(), close() };
// `forwarded()` counts the bytes sent on towards the target, and `onClose`
// runs at close.
async function udpForwarder(targetPort, pass, onClose = () => {}) {
  const front = dgram.createSocket('udp4');
  await new Promise((resolve) => front.bind(0, '127.0.0.1', resolve));
  const upstreams = new Map();
  let closed = false;
  let forwarded = 0;
  const sendOn = (socket, msg, port, address) => {
    if (!closed) socket.send(msg, port, address);
  };
  const upstreamOf = (from) => {
    const key = `${from.address}:${from.port}`;
    let up = upstreams.get(key);
    if (!up) {
      up = dgram.createSocket('udp4');
      up.bind(0, '127.0.0.1');
      up.on('message', (reply) => pass(() => sendOn(front, reply, from.port, from.address), false, reply.length));
      upstreams.set(key, up);
    }
    return up;
  };
  front.on('message', (msg, from) => {
    const up = upstreamOf(from);
    pass(() => {
      forwarded += msg.length;
      sendOn(up, msg, targetPort, '127.0.0.1');
    }, true, msg.length);
  });
  return {
    port: front.address().port,
    forwarded: () => forwarded,
    close() {
      closed = true;
      onClose();
      for (const up of upstreams.values()) up.close();
      front.close();
    },
  };
}

/**
 * A UDP forwarder on 127.0.0.1 in front of `targetPort` that holds back every
 * packet of its first `holdMs` and lets them through together afterwards, as
 * a slow path to a relay would. Resolves to { port, forwarded(), close() }.
 */
export async function holdingForwarder(targetPort, holdMs) {
  let held = [];
  const timer = setTimeout(() => {
    for (const forward of held) forward();
    held = null;
  }, holdMs);
  return udpForwarder(targetPort, (forward, towards) => {
    if (held && towards)
      held.push(forward);
    else
      forward();
  }, () => clearTimeout(timer));
}

/**
 * A UDP forwarder on 127.0.0.1 in front of `targetPort` that delays every
 * packet, either way, by `delayMs`: a path with a round trip of twice that.
 * Resolves to { port, forwarded(), close() }.
 */
export async function delayingForwarder(targetPort, delayMs) {
  const timers = new Set();
  return udpForwarder(targetPort, (forward) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      forward();
    }, delayMs);
    timers.add(timer);
  }, () => timers.forEach(clearTimeout));
}

/**
 * A UDP forwarder on 127.0.0.1 in front of `targetPort`, as a slow link: what
 * the clients send leaves at `bytesPerSecond` through a queue of at most
 * `queueBytes`, and a packet that does not fit is dropped; the target's
 * replies pass at once. Resolves to { port, forwarded(), close() }.
 */
export async function pacedForwarder(targetPort, {bytesPerSecond, queueBytes}) {
  // The link is busy until `freeAt`; the queue waits for it.
  const queue = [];
  let queued = 0;
  let freeAt = 0;
  let timer = null;
  const pace = () => {
    timer = null;
    const now = performance.now();
    while (queue.length && freeAt <= now) {
      const [forward, size] = queue.shift();
      queued -= size;
      forward();
      freeAt = Math.max(freeAt, now) + (size * 1000) / bytesPerSecond;
    }
    if (queue.length) timer = setTimeout(pace, freeAt - now);
  };
  return udpForwarder(targetPort, (forward, towards, size) => {
    if (!towards) return forward();
    if (queued + size > queueBytes) return;
    queue.push([forward, size]);
    queued += size;
    if (!timer) pace();
  }, () => clearTimeout(timer));
}
