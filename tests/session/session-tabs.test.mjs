// Several sessions in tabs: background sessions keep working, ending one
// switches to the oldest, a lost server connection closes all silently.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {eventually, startRig} from './lib/rig.mjs';

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig?.stop());

const record = (id, name, hostId) => ({
  t: 'session_start',
  session_id: id,
  rights: ['control'],
  peer: hostId ? {name, id: hostId} : {name},
  ice_servers: [],
});

const state = (ui) => ui.page.evaluate(
    () => ({
      active: app.activeId,
      ids: Array.from(app.sessions.keys()),
      tabs: Array.from(
          document.querySelectorAll('#tabs .tab'), (t) => t.querySelector('.label').textContent),
      activeTab: document.querySelector('#tabs .tab.active .label')?.textContent ?? null,
      name: document.getElementById('ses-name').textContent,
    }));

test(
    'a second session becomes visible while the first keeps its connection and transfer',
    async (t) => {
      const ui = await rig.console(t);
      const first =
          await rig.startSession(ui, {session_id: 's1', peer: {name: 'Front desk PC', id: 'h1'}});
      await rig.connected(ui, 's1', first);
      await ui.page.setInputFiles('#files-input', rig.file('first.bin', 8 << 20, 5));
      await first.call('expectFile', 'first.bin', {pattern: 5});
      await eventually(async () => assert.match(await ui.text('#files-list'), /Sending…/));

      const second = await rig.startSession(ui, {
        session_id: 's2',
        unattended: true,
        peer: {name: 'Lab server', id: 'h2'},
      });
      assert.deepEqual(await state(ui), {
        active: 's2',
        ids: ['s1', 's2'],
        tabs: ['Front desk PC', 'Lab server'],
        activeTab: 'Lab server',
        name: 'Lab server',
      });
      assert.equal(await ui.isVisible('#files-panel'), false);
      assert.equal(await ui.text('#ses-mode'), 'Unattended · Control');
      await rig.connected(ui, 's2', second);

      // The background session finishes its file and goes on sampling statistics.
      await first.waitFor((h) => h.transfers.get(1)?.state === 'complete', undefined, 60000);
      await ui.page.waitForFunction(
          () => app.sessions.get('s1').queue[0].state === 'done', null, {timeout: 10000});
      assert.equal(await ui.text('#files-list'), '');
      const before = await ui.page.evaluate(() => app.sessions.get('s1').lastTs);
      await ui.page.waitForFunction(
          (ts) => app.sessions.get('s1').lastTs > ts, before, {timeout: 5000});
      assert.equal(
          await ui.page.evaluate(() => app.sessions.get('s1').pc.connectionState), 'connected');

      // Its tab brings back its drawer, transfer and figures.
      await ui.page.click('#tabs .tab:nth-child(1) .label');
      assert.equal((await state(ui)).active, 's1');
      assert.equal(await ui.isVisible('#files-panel'), true);
      assert.match(await ui.text('#files-list'), /Saved as first\.bin/);
      assert.match(await ui.text('#ses-stats'), /^640x360 \d+ fps \d+ kbit\/s$/);
      assert.equal(await ui.text('#ses-mode'), 'Attended · Control');
      assert.deepEqual((await first.summary()).violations, []);
      assert.deepEqual((await second.summary()).violations, []);
      await rig.screenshot(ui, 'two-sessions');
    });

const openHost = async (ui, id) => {
  const host = await rig.startSession(ui, {session_id: id, peer: {name: id, id: 'h-' + id}});
  await rig.connected(ui, id, host);
  return host;
};

// The server ends session `id`; the session at `index` shows next.
const endOf = (id, index) => async (ui, hosts) => {
  await ui.emit({t: 'end', session_id: id, reason: 'ended_by_host'});
  return hosts[index];
};

// What makes another session visible while the stage keeps the focus, so that
// no blur tells the page to let go: the sessions opened first, the step that
// returns the host of the session shown next, and whether the session left is
// still open to receive its releases.
for (const [what, ids, step, leftOpen] of [
         ['a new session starts', ['s1'], (ui) => openHost(ui, 's2'), true],
         ['a background session ends', ['s1', 's2', 's3'], endOf('s1', 1), true],
         ['the visible session ends', ['s1', 's2'], endOf('s2', 0), false],
]) {
  test(`${what}: what was held on the visible session is released there only`, async (t) => {
    const ui = await rig.console(t);
    const hosts = [];
    for (const id of ids) hosts.push(await openHost(ui, id));
    const held = hosts.at(-1);
    await ui.page.waitForFunction(
        () => document.getElementById('video').videoWidth > 0, null, {timeout: 15000});
    const box = await ui.page.locator('#video').boundingBox();
    await ui.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await ui.page.mouse.down({button: 'right'});
    await ui.page.keyboard.down('ShiftLeft');
    const presses = (log) => log.filter((m) => m.k !== 'mm');
    await held.waitFor((h) => h.inputLog.some((m) => m.k === 'kd'));

    const next = await step(ui, hosts);
    const releasedOnLeft = [
      {k: 'md', b: 2},
      {k: 'kd', code: 'ShiftLeft'},
      {k: 'ku', code: 'ShiftLeft'},
      {k: 'mu', b: 2},
    ];
    if (leftOpen)
      await eventually(
          async () => assert.deepEqual(presses(await held.inputLog()), releasedOnLeft));

    // The physical releases belong to the session left and reach nobody; the
    // next key goes to the session shown now as usual.
    await ui.page.keyboard.up('ShiftLeft');
    await ui.page.mouse.up({button: 'right'});
    await ui.page.keyboard.press('KeyB');
    await next.waitFor((h) => h.inputLog.some((m) => m.k === 'ku'));
    assert.deepEqual(
        presses(await next.inputLog()), [{k: 'kd', code: 'KeyB'}, {k: 'ku', code: 'KeyB'}]);
    if (leftOpen) assert.deepEqual(presses(await held.inputLog()), releasedOnLeft);
    assert.ok(await ui.page.evaluate(
        () => Array.from(app.sessions.values()).every((s) => !s.pressed.size && !s.buttons.size)));
    for (const host of new Set([...hosts, next]))
      assert.deepEqual((await host.summary()).violations, []);
  });
}

test('ending the visible one of three activates the oldest', async (t) => {
  const ui = await rig.console(t);
  await ui.emit(record('a', 'Alpha', 'h-a'));
  await ui.emit(record('b', 'Bravo', 'h-b'));
  await ui.emit(record('c', 'Charlie', 'h-c'));
  assert.equal((await state(ui)).active, 'c');

  const prompt = ui.nextPrompt('Charlie at reception');
  await ui.page.click('#ses-end');
  assert.deepEqual(await prompt, {
    message: 'Name this computer for your Recent Connections list (Charlie):',
    value: '',
    type: 'prompt',
  });
  await eventually(async () => assert.equal((await state(ui)).active, 'a'));
  assert.deepEqual(await state(ui), {
    active: 'a',
    ids: ['a', 'b'],
    tabs: ['Alpha', 'Bravo'],
    activeTab: 'Alpha',
    name: 'Alpha',
  });
  assert.deepEqual(ui.sent().filter((m) => m.t === 'end'), [{t: 'end', session_id: 'c'}]);
  assert.deepEqual(JSON.parse(await ui.stored('kavro.alias')), {'h-c': 'Charlie at reception'});

  // A server "end" for the oldest while the home screen shows over the rest.
  await ui.page.click('#tabs .plus');
  assert.equal(await ui.screen(), 'home');
  await ui.emit({t: 'end', session_id: 'a', reason: 'ended_by_host'});
  assert.equal(await ui.screen(), 'session');
  assert.equal((await state(ui)).active, 'b');
  assert.deepEqual((await ui.storedJson('kavro.recents')).map((r) => r.name), ['Alpha', 'Charlie']);

  // Its tab's close button ends the last one; home shows the text.
  const last = ui.nextPrompt(null);
  await ui.page.click('#tabs .tab .close');
  await last;
  await eventually(async () => assert.equal(await ui.screen(), 'home'));
  assert.equal(await ui.text('#home-error'), 'Session ended.');
  assert.deepEqual(ui.bridge.callsOf('set_busy').at(-1), {busy: false});
});

test('"disconnected" with two live sessions closes both silently', async (t) => {
  const ui = await rig.console(t);
  const one = await rig.startSession(ui, {session_id: 's1', peer: {name: 'One', id: 'h1'}});
  const two = await rig.startSession(ui, {session_id: 's2', peer: {name: 'Two', id: 'h2'}});
  await rig.connected(ui, 's1', one);
  await rig.connected(ui, 's2', two);
  const pcs = await ui.page.evaluateHandle(() => Array.from(app.sessions.values(), (s) => s.pc));

  await ui.emit({t: 'disconnected'});
  await ui.waitVisible('login');
  assert.equal(
      await ui.text('#login-error'), 'You were disconnected from the server. Sign in again.');
  assert.deepEqual(await ui.page.evaluate(() => [app.sessions.size, app.activeId]), [0, null]);
  assert.deepEqual(
      await pcs.evaluate((all) => all.map((pc) => pc.connectionState)), ['closed', 'closed']);
  assert.deepEqual(ui.sent().filter((m) => m.t === 'end'), []);
  assert.equal(await ui.stored('kavro.recents'), null);
  assert.deepEqual(ui.bridge.callsOf('set_busy').at(-1), {busy: false});
  // The hosts see their peer go away.
  await one.waitFor((h) => h.pc.connectionState !== 'connected', undefined, 20000);
  await two.waitFor((h) => h.pc.connectionState !== 'connected', undefined, 20000);
});

test('a session_start for an open id replaces it and closes its connection', async (t) => {
  const ui = await rig.console(t);
  await ui.emit(record('a', 'Alpha', 'h-a'));
  const old = await ui.page.evaluateHandle(() => app.sessions.get('a').pc);
  await ui.emit(record('a', 'Alpha again', 'h-a'));
  assert.equal(await old.evaluate((pc) => pc.signalingState), 'closed');
  assert.deepEqual((await state(ui)).tabs, ['Alpha again']);
  assert.deepEqual(ui.sent().filter((m) => m.t === 'end'), []);
});

// How many peer connections, channels and streams the console page still
// holds, after a full collection (DevTools' count of live objects).
async function liveObjects(ui) {
  const cdp = await ui.page.context().newCDPSession(ui.page);
  const counts = {};
  try {
    await cdp.send('HeapProfiler.collectGarbage');
    for (const kind of ['RTCPeerConnection', 'RTCDataChannel', 'MediaStream']) {
      const objectGroup = 'live-' + kind;
      const {result} =
          await cdp.send('Runtime.evaluate', {expression: `${kind}.prototype`, objectGroup});
      const {objects} =
          await cdp.send('Runtime.queryObjects', {prototypeObjectId: result.objectId, objectGroup});
      const {result: length} = await cdp.send('Runtime.callFunctionOn', {
        objectId: objects.objectId,
        functionDeclaration: 'function() { return this.length; }',
        returnByValue: true,
      });
      counts[kind] = length.value;
      await cdp.send('Runtime.releaseObjectGroup', {objectGroup});
    }
  } finally {
    await cdp.detach();
  }
  return counts;
}

const held = (sessions) =>
    ({RTCPeerConnection: sessions, RTCDataChannel: 3 * sessions, MediaStream: sessions});

test(
    'a session ended by its tab\'s × lets go of its connection, channels and stream at once',
    async (t) => {
      const ui = await rig.console(t);
      await openHost(ui, 's1');
      await openHost(ui, 's2');
      assert.deepEqual(await liveObjects(ui), held(2));
      // The home screen's strip of open sessions leads back to the second.
      await ui.page.click('#tabs .plus');
      await ui.page.click('#return-list .tab:nth-child(2)');
      assert.equal((await state(ui)).active, 's2');

      for (const [tab, left] of [[1, ['s2']], [1, []]]) {
        const prompt = ui.nextPrompt(null);
        await ui.page.click(`#tabs .tab:nth-child(${tab}) .close`);
        await prompt;
        await eventually(async () => assert.deepEqual((await state(ui)).ids, left));
        assert.deepEqual(await liveObjects(ui), held(left.length), `with ${left} open`);
      }
      assert.equal(await ui.screen(), 'home');
      assert.equal(await ui.isVisible('#return-strip'), false);
    });
