// The fake host itself, driven by a bare peer connection in a second page: it
// must answer over real ICE/DTLS/SCTP on the loopback relay, send H.264 video,
// check the messages it receives and catch a corrupted file.
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {after, before, test} from 'node:test';

import {HostPage, linkSignals, serveFakeHost} from './lib/fake-host.mjs';
import {startTurn} from './lib/turn.mjs';

const require = createRequire(import.meta.url);
const {fillPattern} = require('./fake-host/pattern.js');
const {launchChromium} = require('../page/support/browser.js');

let turn, server, browser, context, host, peer;

// A minimal offering peer: receive-only video, the three channels, one offer.
async function startPeer(page, iceServers) {
  await page.exposeBinding('peerSignal', (_s, data) => peer.toHost(data));
  await page.evaluate(async (ice) => {
    const pc = new RTCPeerConnection({iceServers: ice});
    window.pc = pc;
    window.fromHost = {control: [], file: []};
    const video = pc.addTransceiver('video', {direction: 'recvonly'});
    video.setCodecPreferences(
        RTCRtpReceiver.getCapabilities('video').codecs.filter(
            (c) => c.mimeType.toLowerCase() === 'video/h264'),
    );
    window.ch = {};
    for (const label of ['input', 'control', 'file']) {
      const c = pc.createDataChannel(label);
      c.onmessage = (e) => label !== 'input' && window.fromHost[label].push(JSON.parse(e.data));
      window.ch[label] = c;
    }
    const el = document.createElement('video');
    el.muted = true;
    el.autoplay = true;
    document.body.appendChild(el);
    pc.ontrack = (e) => {
      el.srcObject = e.streams[0] || new MediaStream([e.track]);
      el.play().catch(() => {});
    };
    window.videoEl = el;
    window.peerReceive = async (data) => {
      if (data.sdp)
        await pc.setRemoteDescription(data.sdp);
      else if (data.candidate)
        await pc.addIceCandidate(data.candidate);
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 2500);
    });
    window.peerSignal({sdp: {type: 'offer', sdp: pc.localDescription.sdp}});
  }, iceServers);
}

before(async () => {
  turn = await startTurn();
  server = await serveFakeHost();
  browser = await launchChromium();
  context = await browser.browser.newContext();
  host = await HostPage.open(context, server.url, {
    iceServers: turn.iceServers,
    relayOnly: true,
    width: 640,
    height: 360,
  });
  const page = await context.newPage();
  await page.goto(server.url);  // a secure origin; nothing starts without a call
  peer = {page};
  peer.toHost =
      linkSignals(host, 's1', (rec) => page.evaluate((d) => window.peerReceive(d), rec.data));
  await startPeer(page, turn.iceServers);
  await page.waitForFunction(
      () => window.pc.connectionState === 'connected', null, {timeout: 20000});
  await page.waitForFunction(() => Object.values(window.ch).every((c) => c.readyState === 'open'));
});

after(async () => {
  await browser?.close();
  await server?.close();
  await turn?.stop();
});

test('meets the peer through the loopback relay and sends H.264 video', async (t) => {
  // The host is relay-only and the peer only learns its relay candidates.
  const path = await host.call('path');
  assert.match(path.local, /^relay 127\.0\.0\.1:/);
  const remote = await peer.page.evaluate(async () => {
    const report = await window.pc.getStats();
    for (const s of report.values()) {
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const r = report.get(report.get(s.selectedCandidatePairId).remoteCandidateId);
        return `${r.candidateType} ${r.address}`;
      }
    }
    return '';
  });
  assert.equal(remote, 'relay 127.0.0.1');
  await peer.page.waitForFunction(() => window.videoEl.videoWidth > 0, null, {timeout: 15000});
  const size =
      await peer.page.evaluate(() => [window.videoEl.videoWidth, window.videoEl.videoHeight]);
  assert.deepEqual(size, [640, 360]);
  const codec = await host.call('codec');
  t.diagnostic(`negotiated codec: ${codec.mimeType} ${codec.fmtp}`);
  assert.equal(codec.mimeType, 'video/H264');
  assert.match(codec.fmtp, /packetization-mode=1/);
});

// The peer page runs the host's own function with the two descriptions the
// other way round; the agent against the host is compared in
// session-peer.test.mjs and the system test.
test('host safety number: same in either fingerprint order; example gives 495 617', async () => {
  const mine = await peer.page.evaluate(
      () => window.fakeHostTools.safetyNumber(
          window.pc.localDescription.sdp, window.pc.remoteDescription.sdp),
  );
  assert.match(mine, /^\d{3} \d{3}$/);
  assert.equal((await host.summary()).safety, mine);
  const example = await peer.page.evaluate(
      () => window.fakeHostTools.safetyNumber(
          'a=fingerprint:sha-256 ab:cd:ef\r\n', 'v=0\n  a=fingerprint:sha-256 12:34:56 \n'),
  );
  assert.equal(example, '495 617');
});

test('answers keyframe with screen and privacy with privacy_state; sends on command', async () => {
  await peer.page.evaluate(() => {
    window.ch.control.send(JSON.stringify({t: 'keyframe'}));
    window.ch.control.send(JSON.stringify({t: 'privacy', on: true}));
  });
  await host.waitFor((h) => h.controlLog.length === 2);
  assert.equal(await host.call('sendControl', {t: 'notice', text: 'Hello'}), true);
  await peer.page.waitForFunction(() => window.fromHost.control.length >= 3);
  const got = await peer.page.evaluate(() => window.fromHost.control);
  assert.deepEqual(got, [
    {t: 'screen', width: 640, height: 360},
    {t: 'privacy_state', on: true},
    {t: 'notice', text: 'Hello'},
  ]);
});

test('records input and flags messages that break their shape', async () => {
  await peer.page.evaluate(() => {
    window.ch.input.send(JSON.stringify({k: 'mm', x: 0.5, y: 0.25}));
    window.ch.input.send(JSON.stringify({x: 0.5, k: 'mm', y: 0.25}));
    window.ch.input.send(JSON.stringify({k: 'md', b: 3}));
  });
  await host.waitFor((h) => h.inputLog.length === 3);
  const violations = await host.call('takeViolations');
  assert.equal(violations.length, 2);
  assert.match(violations[0], /members x,k,y instead of k,x,y/);
  assert.match(violations[1], /bad b 3/);
});

test('receives a file byte for byte and rejects a corrupted one', async () => {
  await host.call('expectFile', 'a.bin', {pattern: 3});
  await host.call('expectFile', 'b.bin', {pattern: 3});
  const bytes = Array.from(fillPattern(new Uint8Array(40000), 0, 3));
  await peer.page.evaluate((data) => {
    const send = (id, name, body) => {
      const f = window.ch.file;
      f.send(JSON.stringify({t: 'offer', id, name, size: body.length}));
      for (let i = 0; i < body.length; i += 16384) f.send(body.subarray(i, i + 16384));
      f.send(JSON.stringify({t: 'end', id}));
    };
    const body = new Uint8Array(data);
    send(1, 'a.bin', body);
    body[20000] ^= 1;
    send(2, 'b.bin', body);
  }, bytes);
  await peer.page.waitForFunction(() => window.fromHost.file.length >= 2);
  const replies = await peer.page.evaluate(() => window.fromHost.file);
  assert.deepEqual(replies, [
    {t: 'done', id: 1, name: 'a.bin'},
    {t: 'error', id: 2, message: 'byte 20000 differs'},
  ]);
  const first = await host.call('transfer', 1);
  assert.deepEqual(first.sizes, [16384, 16384, 7232]);
  assert.deepEqual(Buffer.from(first.base64, 'base64'), Buffer.from(bytes));
});

test('runs on its own, signaling over a WebSocket, one session after another', {timeout: 120000}, async () => {
  const {WebSocketServer} = require('ws');
  const wss = new WebSocketServer({host: '127.0.0.1', port: 0});
  await new Promise((resolve) => wss.once('listening', resolve));
  const page = await context.newPage();
  try {
    const socket = new Promise((resolve) => wss.once('connection', resolve));
    const ice = encodeURIComponent(JSON.stringify(turn.iceServers));
    await page.goto(`${server.url}?signal=ws://127.0.0.1:${wss.address().port}/&session=w1&ice=${
        ice}&relay=1&width=320&height=180`);
    const ws = await socket;
    // The server's records of a session, as the test signaling server sends them.
    const session = async (id, ending) => {
      const answer = new Promise((resolve) => {
        const onMessage = (m) => {
          const msg = JSON.parse(m);
          if (msg.data && msg.data.sdp) {
            ws.off('message', onMessage);
            resolve(msg);
          }
        };
        ws.on('message', onMessage);
      });
      const offer = await peer.page.evaluate(async () => {
        const pc = new RTCPeerConnection();
        pc.addTransceiver('video', {direction: 'recvonly'});
        pc.createDataChannel('input');
        await pc.setLocalDescription(await pc.createOffer());
        return pc.localDescription.sdp;
      });
      ws.send(JSON.stringify({t: 'session_start', session_id: id, rights: [], unattended: false, peer: {name: 'tech'}}));
      ws.send(JSON.stringify({t: 'signal', session_id: id, data: {sdp: {type: 'offer', sdp: offer}}}));
      const reply = await answer;
      assert.equal(reply.t, 'signal', id);
      assert.equal(reply.data.sdp.type, 'answer', id);
      assert.match(reply.data.sdp.sdp, /a=fingerprint:sha-256 /, id);
      if (ending) ws.send(JSON.stringify({t: 'end', session_id: id, reason: 'ended_by_agent'}));
    };
    // Ended by the technician, then by the host's side going quiet: either
    // way the next session gets its answer.
    await session('w1', true);
    await session('w2', false);
    await session('w3', false);
    assert.deepEqual(await page.evaluate(() => window.host.summary().warnings), []);
  } finally {
    await page.close();
    await new Promise((resolve) => wss.close(resolve));
  }
});
