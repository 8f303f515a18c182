'use strict';
// Records from the server (the event "server") and the page's sessions.
const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {usePageHarness, eventually} = require('./support/harness');

const {open, signedIn} = usePageHarness();

const openIds = (ui) => ui.page.evaluate(() => Array.from(app.sessions.keys()));
const activeId = (ui) => ui.page.evaluate(() => app.activeId);
// The records the page sent besides its sessions' WebRTC signaling.
const records = (ui) => ui.sent().filter((m) => m.t !== 'signal');

describe('end', () => {
  for (const [reason, text] of [
           ['ended_by_host', 'The user ended the session.'],
           ['host_disconnected', 'The computer went offline.'],
           ['time_limit', 'The session reached its time limit.'],
           ['ended_by_agent', 'Session ended.'],
           ['something_new', 'Session ended.'],
           [undefined, 'Session ended.'],
  ]) {
    test(`reason ${reason} ends the last session with "${text}" on the home screen`, async (t) => {
      const ui = await signedIn(t);
      await ui.startSession({session_id: 's1'});
      assert.equal(await ui.screen(), 'session');
      await ui.emit({t: 'end', session_id: 's1', reason});
      assert.equal(await ui.screen(), 'home');
      assert.equal(await ui.text('#home-error'), text);
      assert.deepEqual(await openIds(ui), []);
      assert.deepEqual(records(ui), [], 'the server ended it: no end record goes back');
      await eventually(
          () => assert.deepEqual(ui.bridge.callsOf('set_busy'), [{busy: true}, {busy: false}]));
    });
  }

  test('without session_id it ends the current session, also under the home screen', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 'a', peer: {name: 'A', id: 'h-a'}});
    await ui.startSession({session_id: 'b', peer: {name: 'B', id: 'h-b'}});
    await ui.page.click('#tabs .plus');
    assert.equal(await ui.screen(), 'home');
    await ui.emit({t: 'end', reason: 'time_limit'});
    assert.deepEqual(await openIds(ui), ['a']);
    assert.equal(await ui.screen(), 'session');
    assert.equal(await ui.text('#ses-name'), 'A');
    assert.equal(await ui.isVisible('#home-error'), false);
  });

  test(
      'for an id without a session it only sets the error line, and only on the home screen',
      async (t) => {
        const ui = await signedIn(t);
        await ui.emit({t: 'end', session_id: 'gone', reason: 'host_disconnected'});
        assert.equal(await ui.text('#home-error'), 'The computer went offline.');
        await ui.startSession({session_id: 's1'});
        await ui.emit({t: 'end', session_id: 'gone', reason: 'time_limit'});
        assert.deepEqual(await openIds(ui), ['s1']);
        assert.equal(await ui.screen(), 'session');
        assert.equal(
            await ui.page.$eval('#home-error', (e) => e.textContent), 'The computer went offline.');
      });

  test('the end of the visible of three sessions shows the oldest remaining one', async (t) => {
    const ui = await signedIn(t);
    for (const id of ['a', 'b', 'c'])
      await ui.startSession({session_id: id, peer: {name: id.toUpperCase()}});
    assert.equal(await activeId(ui), 'c');
    await ui.emit({t: 'end', session_id: 'c'});
    assert.equal(await activeId(ui), 'a');
    assert.equal(await ui.text('#ses-name'), 'A');
    await ui.page.click('#tabs .plus');
    await ui.emit({t: 'end', session_id: 'a'});
    assert.equal(
        await ui.screen(), 'session',
        'the end of a background session brings the session screen back');
    assert.equal(await activeId(ui), 'b');
    assert.deepEqual(
        await ui.page.$$eval('#tabs .tab .label', (all) => all.map((e) => e.textContent)), ['B']);
  });
});

describe('error', () => {
  test('for an open session it ends that session with the message', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 's1'});
    await ui.emit({t: 'error', session_id: 's1', message: 'The computer refused the connection.'});
    assert.deepEqual(await openIds(ui), []);
    assert.equal(await ui.text('#home-error'), 'The computer refused the connection.');
    assert.equal((await ui.storedJson('kavro.recents')).length, 1);
  });

  test('for an open session without a message it ends it with an empty error line', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 's1'});
    await ui.emit({t: 'error', session_id: 's1'});
    assert.equal(await ui.screen(), 'home');
    assert.equal(await ui.isVisible('#home-error'), false);
  });

  test('otherwise it hides the waiting row and sets the error line on any screen', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 's1'});
    await ui.emit({t: 'waiting', session_id: 'p1'});
    await ui.emit({t: 'error', session_id: 'other'});
    assert.equal(await ui.screen(), 'session');
    assert.equal(await ui.page.$eval('#home-error', (e) => e.textContent), 'Something went wrong.');
    assert.equal(await ui.page.$eval('#waiting', (e) => e.hidden), true);
    assert.equal(await ui.page.evaluate(() => app.pendingId), null);
    await ui.emit({t: 'error', message: 'No such code.'});
    assert.deepEqual(await openIds(ui), ['s1']);
    assert.equal(await ui.page.$eval('#home-error', (e) => e.textContent), 'No such code.');
  });
});

describe('disconnected', () => {
  test('closes both sessions silently and returns to sign-in with its text', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 'a'});
    await ui.startSession({session_id: 'b', peer: {name: 'Laptop', id: 'host-2'}});
    await ui.emit({t: 'disconnected'});
    await eventually(
        async () => assert.equal(
            await ui.text('#login-error'),
            'You were disconnected from the server. Sign in again.'));
    assert.equal(await ui.screen(), 'login');
    assert.deepEqual(await openIds(ui), []);
    assert.equal(await ui.page.evaluate(() => app.me), null);
    assert.deepEqual(records(ui), []);
    assert.equal(await ui.stored('kavro.recents'), null);
    assert.deepEqual(ui.bridge.callsOf('set_busy').at(-1), {busy: false});
    assert.equal(ui.bridge.callsOf('get_profile').length, 2);
    assert.equal(await ui.focusedId(), 'login-user');
  });

  test('signing in again works after it', async (t) => {
    const ui = await signedIn(t);
    await ui.emit({t: 'disconnected'});
    await eventually(async () => assert.equal(await ui.isVisible('#login-error'), true));
    await ui.signIn();
    assert.equal(await ui.screen(), 'home');
    assert.equal(await ui.text('#whoami'), 'alice (admin)');
  });
});

describe('other records', () => {
  test(
      'a signal for no open session, an unknown kind and odd payloads change nothing',
      async (t) => {
        const ui = await signedIn(t);
        await ui.startSession({session_id: 's1'});
        for (const msg
                 of [{t: 'signal', session_id: 'nobody', data: {sdp: {type: 'answer', sdp: 'v=0'}}},
                     {t: 'signal', session_id: 's1', data: {candidate: {candidate: ''}}},
                     {t: 'signal', session_id: 's1'},
                     {t: 'rights', session_id: 's1', rights: []},
                     {t: 'toString'},
                     {t: '__proto__'},
                     {noKind: true},
                     'end',
                     null,
                     [{t: 'end'}],
        ]) {
          await ui.emit(msg);
        }
        assert.deepEqual(await openIds(ui), ['s1']);
        assert.equal(await ui.screen(), 'session');
      });
});

describe('sessions', () => {
  test('the session screen names the peer and its mode', async (t) => {
    const ui =
        await signedIn(t, {storage: {'kavro.alias': JSON.stringify({'host-7': 'Reception'})}});
    await ui.startSession({
      session_id: 's1',
      unattended: true,
      rights: ['control'],
      peer: {name: 'PC 7', id: 'host-7'}
    });
    assert.equal(await ui.text('#ses-name'), 'Reception');
    assert.equal(await ui.text('#ses-mode'), 'Unattended · Control');
    assert.equal(await ui.text('#ses-state'), 'Connecting...');
    assert.equal(await ui.text('#ses-safety'), '... ...');
    assert.equal(await ui.text('#overlay'), 'Waiting for video...');
    assert.equal(await ui.focusedId(), 'stage');
    await ui.startSession(
        {session_id: 's2', unattended: false, rights: undefined, peer: undefined});
    assert.equal(await ui.text('#ses-name'), 'Remote computer');
    assert.equal(await ui.text('#ses-mode'), 'Attended · View only');
  });

  // What the engine refuses: the offer, or the server list when the
  // connection is made (lists that the records allow nonetheless).
  const failing = (method) => (ui) => ui.page.evaluate((name) => {
    RTCPeerConnection.prototype[name] = () =>
        Promise.reject(new DOMException('refused by the engine', 'OperationError'));
  }, method);
  const TURN_WITHOUT_CREDENTIALS = [{urls: ['turn:127.0.0.1:3478?transport=udp']}];
  for (const [what, prepare, iceServers] of [
           ['createOffer fails', failing('createOffer'), []],
           ['setLocalDescription fails', failing('setLocalDescription'), []],
           ['server list has an entry without URLs', null, [{urls: []}]],
           ['server list has a TURN entry without credentials', null, TURN_WITHOUT_CREDENTIALS],
           ['server list has an unknown scheme', null, [{urls: 'bogus:thing'}]],
  ]) {
    test(`a session whose ${what} shows so and stays until ended`, async (t) => {
      const ui = await signedIn(t);
      if (prepare) await prepare(ui);
      await ui.emit({t: 'waiting', session_id: 's1', peer: {name: 'PC 1', id: 'host-1'}});
      await ui.startSession(
          {session_id: 's1', peer: {name: 'PC 1', id: 'host-1'}, ice_servers: iceServers});
      await eventually(async () => assert.equal(await ui.text('#ses-state'), 'Connection failed'));
      assert.equal(await ui.screen(), 'session');
      assert.equal(await ui.isVisible('#waiting'), false);
      assert.equal(await ui.text('#overlay'), 'Couldn\'t start the connection.');
      assert.equal(await ui.page.$eval('#tabs .tab .dot', (e) => e.className), 'dot');
      assert.deepEqual(await openIds(ui), ['s1']);
      assert.equal(await ui.isVisible('#home-error'), false);
      await eventually(() => assert.deepEqual(ui.bridge.callsOf('set_busy'), [{busy: true}]));
      assert.deepEqual(ui.sent(), []);

      const prompt = ui.nextPrompt(null);
      await ui.page.click('#ses-end');
      await prompt;
      await eventually(() => assert.deepEqual(records(ui), [{t: 'end', session_id: 's1'}]));
      assert.equal(await ui.screen(), 'home');
      assert.deepEqual(ui.bridge.callsOf('set_busy').at(-1), {busy: false});
    });
  }

  test(
      'a repeated session_start whose server list is refused leaves the new one, failed',
      async (t) => {
        const ui = await signedIn(t);
        await ui.startSession({session_id: 's1', peer: {name: 'PC 1', id: 'host-1'}});
        await ui.startSession({session_id: 's2', peer: {name: 'PC 2', id: 'host-2'}});
        const old = await ui.page.evaluateHandle(() => app.sessions.get('s1').pc);
        await ui.startSession({
          session_id: 's1',
          peer: {name: 'PC 1 again', id: 'host-1'},
          ice_servers: [{urls: []}]
        });
        assert.deepEqual(await openIds(ui), ['s2', 's1']);
        assert.equal(await activeId(ui), 's1');
        assert.equal(await ui.text('#ses-name'), 'PC 1 again');
        await eventually(
            async () => assert.equal(await ui.text('#ses-state'), 'Connection failed'));
        assert.equal(await old.evaluate((pc) => pc.signalingState), 'closed');
        assert.deepEqual(records(ui), []);

        // A signal for it finds no connection and changes nothing.
        await ui.emit({t: 'signal', session_id: 's1', data: {candidate: {candidate: ''}}});
        const prompt = ui.nextPrompt(null);
        await ui.page.click('#ses-end');
        await prompt;
        await eventually(() => assert.deepEqual(records(ui), [{t: 'end', session_id: 's1'}]));
        assert.equal(await activeId(ui), 's2');
      });

  test('the open sessions strip lists them in start order and opens the one clicked', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 'a', peer: {name: 'First'}});
    await ui.startSession({session_id: 'b', peer: {name: 'Second'}});
    await ui.page.click('#tabs .plus');
    assert.equal(await ui.isVisible('#return-strip'), true);
    assert.deepEqual(
        await ui.page.$$eval('#return-list button.tab', (all) => all.map((e) => e.textContent)),
        ['First', 'Second']);
    await ui.page.click('#return-list button.tab >> nth=0');
    assert.equal(await ui.screen(), 'session');
    assert.equal(await activeId(ui), 'a');
    assert.equal(await ui.text('#ses-name'), 'First');
  });

  test('Disconnect asks for a name for a known computer, then ends the session', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 's1', peer: {name: 'PC 1', id: 'host-1'}});
    const prompt = ui.nextPrompt(' Accounts ');
    await ui.page.click('#ses-end');
    assert.deepEqual(await prompt, {
      message: 'Name this computer for your Recent Connections list (PC 1):',
      value: '',
      type: 'prompt',
    });
    await eventually(() => assert.deepEqual(records(ui), [{t: 'end', session_id: 's1'}]));
    assert.deepEqual(await ui.storedJson('kavro.alias'), {'host-1': 'Accounts'});
    assert.equal(await ui.screen(), 'home');
    assert.equal(await ui.text('#home-error'), 'Session ended.');
    assert.equal(await ui.text('#recents .card-name'), 'Accounts');
  });

  test('closing a tab of a computer without id ends it without a prompt', async (t) => {
    const ui = await signedIn(t);
    let prompted = false;
    ui.page.on('dialog', (d) => {
      prompted = true;
      d.dismiss();
    });
    await ui.startSession({session_id: 'a', peer: {name: 'Walk-in'}});
    await ui.startSession({session_id: 'b', peer: {name: 'Other'}});
    await ui.page.click('#tabs .tab:nth-child(1) .close');
    await eventually(() => assert.deepEqual(records(ui), [{t: 'end', session_id: 'a'}]));
    assert.equal(prompted, false);
    assert.deepEqual(await openIds(ui), ['b']);
    assert.equal(await ui.screen(), 'session');
  });

  test('full screen goes through the window bridge', async (t) => {
    const ui = await signedIn(t);
    await ui.startSession({session_id: 's1'});
    await ui.page.click('#ses-full');
    await eventually(() => assert.equal(ui.bridge.fullscreen, true));
    await ui.page.click('#ses-full');
    await eventually(() => assert.equal(ui.bridge.fullscreen, false));
    await ui.settle();
    assert.equal(await ui.focusedId(), 'stage');
  });
});
