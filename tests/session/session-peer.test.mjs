// One live session over real WebRTC: the offer, the codec, the safety number,
// the statistics and the look of the session screen.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import {after, before, test} from 'node:test';

import {eventually, startRig} from './lib/rig.mjs';
import {holdingForwarder} from './lib/turn.mjs';

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig?.stop());

test('a session over the loopback relay: H.264 only, same safety number, statistics', async (t) => {
  const ui = await rig.console(t);
  const host =
      await rig.startSession(ui, {host: {width: 1280, height: 720, label: 'Front desk PC'}});
  await ui.waitVisible('session');
  assert.equal(await ui.text('#ses-state'), 'Connecting...');
  await rig.connected(ui, 's1', host);

  // The offer travelled once, as one signal record, with video before data
  // and nothing but H.264 in the video section.
  const offers = ui.bridge.sent().filter((m) => m.t === 'signal' && m.data.sdp);
  assert.equal(offers.length, 1);
  const sdp = offers[0].data.sdp.sdp;
  assert.ok(sdp.indexOf('m=video') < sdp.indexOf('m=application'));
  const video = sdp.split('\r\nm=')[1];
  const codecs = [...video.matchAll(/a=rtpmap:\d+ ([^/]+)\//g)].map((m) => m[1]);
  assert.ok(codecs.length > 0 && codecs.every((c) => c === 'H264'), codecs.join(','));
  assert.match(video, /a=fmtp:\d+ .*packetization-mode=1.*\r\n/);
  const firstFmtp = video.match(/a=fmtp:(\d+) (.*)\r\n/)[2];
  assert.match(firstFmtp, /packetization-mode=1/);
  assert.match(firstFmtp, /42e01f/);

  const codec = await eventually(async () => {
    const c = await host.call('codec');
    assert.ok(c && c.framesSent > 0);
    return c;
  }, 15000);
  t.diagnostic(`negotiated codec: ${codec.mimeType} ${codec.fmtp}`);
  assert.equal(codec.mimeType, 'video/H264');

  // Both ends derive the number from the real DTLS fingerprints.
  const hostSafety = (await host.summary()).safety;
  assert.match(hostSafety, /^\d{3} \d{3}$/);
  await eventually(async () => assert.equal(await ui.text('#ses-safety'), hostSafety));

  await eventually(async () => assert.equal(await ui.text('#ses-state'), 'Connected'));
  await eventually(async () => assert.equal(await ui.isVisible('#overlay'), false), 15000);
  await eventually(async () => {
    assert.match(await ui.text('#ses-path'), /^Relay UDP( \d+ ms)?$/);
    assert.match(await ui.text('#ses-stats'), /^1280x720 \d+ fps [1-9]\d* kbit\/s$/);
  }, 15000);
  const title = await ui.page.getAttribute('#ses-path', 'title');
  assert.match(title, /^local \w+ \S*  remote relay 127\.0\.0\.1$/);
  assert.equal(await ui.text('#ses-mode'), 'Attended · Control');
  assert.equal(
      await ui.page.evaluate(() => document.querySelector('#tabs .tab .dot').className),
      'dot live');

  await host.waitFor((h) => h.keyframes === 1);
  assert.deepEqual((await host.summary()).violations, []);
  await rig.screenshot(ui, 'session');
});

test('H.264 codecs are offered by score, equal scores in engine order, nothing else', async (t) => {
  const ui = await rig.console(t);
  await ui.page.evaluate(() => {
    const h264 = (fmtp) => ({mimeType: 'video/H264', clockRate: 90000, sdpFmtpLine: fmtp});
    window.stubCaps = [
      {mimeType: 'video/VP8', clockRate: 90000},
      h264('packetization-mode=0;profile-level-id=42001f'),
      h264('packetization-mode=1;profile-level-id=42001f'),
      {mimeType: 'video/rtx', clockRate: 90000, sdpFmtpLine: 'apt=96'},
      {
        mimeType: 'video/h264',
        clockRate: 90000,
        sdpFmtpLine: 'packetization-mode=1;profile-level-id=4d001f'
      },
      h264('packetization-mode=1;profile-level-id=42e01f'),
      h264('packetization-mode=0;profile-level-id=42e01f'),
      {mimeType: 'video/red', clockRate: 90000},
    ];
    RTCRtpReceiver.getCapabilities = () => ({codecs: window.stubCaps, headerExtensions: []});
    window.preferred = [];
    RTCRtpTransceiver.prototype.setCodecPreferences = function(
        list) { window.preferred.push(list.map((c) => c.mimeType + ' ' + c.sdpFmtpLine)); };
  });
  await ui.emit(
      {t: 'session_start', session_id: 'c1', rights: [], peer: {name: 'X'}, ice_servers: []});
  assert.deepEqual(await ui.page.evaluate(() => window.preferred), [
    [
      'video/H264 packetization-mode=1;profile-level-id=42e01f',
      'video/H264 packetization-mode=1;profile-level-id=42001f',
      'video/h264 packetization-mode=1;profile-level-id=4d001f',
      'video/H264 packetization-mode=0;profile-level-id=42e01f',
      'video/H264 packetization-mode=0;profile-level-id=42001f',
    ],
  ]);
  // Without any H.264 codec the engine's own list stays.
  await ui.page.evaluate(() => {
    window.stubCaps = window.stubCaps.filter((c) => c.mimeType.toLowerCase() !== 'video/h264');
  });
  await ui.emit(
      {t: 'session_start', session_id: 'c2', rights: [], peer: {name: 'Y'}, ice_servers: []});
  assert.equal(await ui.page.evaluate(() => window.preferred.length), 1);
  assert.equal(await ui.page.evaluate(() => app.sessions.size), 2);
});

test('safety number: worked example, case, blanks, missing or disagreeing values', async (t) => {
  const ui = await rig.console(t);
  const cases = [
    ['a=fingerprint:sha-256 ab:cd:ef\r\n', 'a=fingerprint:sha-256 12:34:56\r\n', '495 617'],
    ['a=fingerprint:SHA-256 AB:CD:EF\n', '  a=fingerprint:sha-256 12:34:56  \r\n', '495 617'],
    ['v=0\r\na=fingerprint:sha-256 12:34:56\r\n', 'a=fingerprint:sha-256 ab:cd:ef', '495 617'],
    ['a=fingerprint:sha-256 ab:cd:ef\r\n', 'v=0\r\ns=-\r\n', 'unavailable'],
    ['', 'a=fingerprint:sha-256 ab:cd:ef', 'unavailable'],
    // One value per media section, repeated alike, is the ordinary case.
    [
      'a=fingerprint:sha-256 ab:cd:ef\r\nm=video 9\r\na=fingerprint:SHA-256 AB:CD:EF \r\n',
      'a=fingerprint:sha-256 12:34:56\r\nm=video 9\r\na=fingerprint:sha-256 12:34:56\r\n',
      '495 617',
    ],
    // A session-level value that differs from the media-level one is no proof.
    [
      'a=fingerprint:sha-256 ab:cd:ef\r\n',
      'a=fingerprint:sha-256 12:34:56\r\nm=video 9\r\na=fingerprint:sha-256 99:88:77\r\n',
      'unavailable',
    ],
    [
      'a=fingerprint:sha-256 ab:cd:ef\r\nm=video 9\r\na=fingerprint:sha-1 ab:cd:ef\r\n',
      'a=fingerprint:sha-256 12:34:56\r\n',
      'unavailable',
    ],
  ];
  for (const [local, remote, want] of cases) {
    const got = await ui.page.evaluate(([l, r]) => safetyNumber(l, r), [local, remote]);
    assert.equal(got, want, JSON.stringify([local, remote]));
  }
  // An answer the engine refuses leaves the number as it was.
  await ui.emit(
      {t: 'session_start', session_id: 'f1', rights: [], peer: {name: 'X'}, ice_servers: []});
  await eventually(
      () => assert.ok(ui.sent().some((m) => m.t === 'signal' && m.session_id === 'f1')), 5000);
  await ui.emit({t: 'signal', session_id: 'f1', data: {sdp: {type: 'answer', sdp: 'v=0\r\n'}}});
  await ui.page.waitForTimeout(200);
  assert.equal(await ui.text('#ses-safety'), '... ...');
});

test(
    'gathering that does not finish sends the offer after its limit; later candidates trickle',
    async (t) => {
      const ui = await rig.console(t);
      // A relay that never answers keeps gathering open; one reached through
      // a path that holds its first packets back yields its candidate only
      // after the offer has gone.
      const silent = dgram.createSocket('udp4');
      await new Promise((resolve) => silent.bind(0, '127.0.0.1', resolve));
      t.after(() => silent.close());
      const slow = await holdingForwarder(rig.turn.port, 6000);
      t.after(() => slow.close());
      const [{username, credential}] = rig.turn.iceServers;
      const iceServers = [
        ...rig.turn.iceServers,
        {urls: [`turn:127.0.0.1:${silent.address().port}?transport=udp`], username, credential},
        {urls: [`turn:127.0.0.1:${slow.port}?transport=udp`], username, credential},
      ];
      const started = Date.now();
      await ui.emit({
        t: 'session_start',
        session_id: 'g1',
        rights: [],
        peer: {name: 'G'},
        ice_servers: iceServers
      });
      await ui.page.waitForTimeout(1500);
      const signals = () => ui.sent().filter((m) => m.t === 'signal');
      const gathering = await ui.page.evaluate(() => app.sessions.get('g1').pc.iceGatheringState);
      assert.equal(gathering, 'gathering');
      assert.deepEqual(signals(), [], 'no offer while gathering runs and the limit has not passed');
      await eventually(() => assert.ok(signals().length >= 1), 10000);
      t.diagnostic(`offer after ${Date.now() - started} ms`);
      const [offer] = signals();
      assert.ok(offer.data.sdp, 'the offer goes first');
      const offered = offer.data.sdp.sdp.split('\r\n');
      const inOffer = new Set(offered.filter((l) => l.startsWith('a=candidate:')));
      assert.ok([...inOffer].some((l) => / typ relay /.test(l)), [...inOffer].join('\n'));
      const mids = offered.filter((l) => l.startsWith('a=mid:')).map((l) => l.slice(6));
      const ufrag = offered.find((l) => l.startsWith('a=ice-ufrag:')).slice(12);

      // The relay behind the slow path: its candidate follows as its own record.
      const later = await eventually(() => {
        const found = signals().slice(1);
        assert.ok(found.some((m) => / typ relay /.test(m.data.candidate?.candidate)));
        return found;
      }, 15000);
      t.diagnostic(`relay candidate trickled after ${Date.now() - started} ms`);
      for (const record of later) {
        assert.deepEqual(Object.keys(record).sort(), ['data', 'session_id', 't']);
        assert.equal(record.session_id, 'g1');
        assert.deepEqual(Object.keys(record.data), ['candidate']);
        const c = record.data.candidate;
        assert.deepEqual(
            Object.keys(c).sort(), ['candidate', 'sdpMLineIndex', 'sdpMid', 'usernameFragment']);
        assert.match(c.candidate, /^candidate:\S+ 1 udp \d+ 127\.0\.0\.1 \d+ typ \w+/);
        assert.ok(!inOffer.has('a=' + c.candidate), c.candidate);
        assert.equal(c.sdpMid, mids[c.sdpMLineIndex]);
        assert.equal(c.usernameFragment, ufrag);
      }
    });

test('with Relay only ticked the offer holds relay candidates alone', async (t) => {
  const ui = await rig.console(t);
  await ui.page.check('#force-relay');
  const host = await rig.startSession(ui, {session_id: 'r1'});
  await rig.connected(ui, 'r1', host);
  const policy = await ui.page.evaluate(() => app.session.pc.getConfiguration().iceTransportPolicy);
  assert.equal(policy, 'relay');
  const offer = ui.sent().find((m) => m.t === 'signal' && m.data.sdp).data.sdp.sdp;
  const candidates = offer.split('\r\n').filter((l) => l.startsWith('a=candidate:'));
  assert.ok(candidates.length > 0);
  assert.ok(candidates.every((l) => / typ relay /.test(l)), candidates.join('\n'));
  await eventually(async () => assert.match(await ui.text('#ses-path'), /^Relay UDP/), 15000);
});
