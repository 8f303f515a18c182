'use strict';
// The sign-in screen: start, set-up check, sign-in, sign-out, version line.
const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {usePageHarness, eventually} = require('./support/harness');
const {reject} = require('./support/bridge');

const {open, signedIn} = usePageHarness();

const NOT_SET_UP = {
  configured: false,
  server: '',
  missing: ['server address (agent.json)', 'server certificate (ca.crt)'],
};

describe('start', () => {
  test(
      'a set-up copy shows the server, no error, and takes the focus into the user name',
      async (t) => {
        const ui = await open(t);
        assert.equal(await ui.screen(), 'login');
        assert.equal(await ui.text('#login-server'), 'Server: signal.kavro.test:8443');
        assert.equal(await ui.isVisible('#login-error'), false);
        assert.equal(await ui.page.isEnabled('#login-btn'), true);
        assert.equal(await ui.focusedId(), 'login-user');
        assert.deepEqual(ui.bridge.subscriptions, ['server']);
        await eventually(
            async () => assert.equal(await ui.text('#app-version'), 'Kavro Agent 0.1.11'));
      });

  test(
      'without agent.json and ca.crt: no server line, the set-up text, Sign in disabled',
      async (t) => {
        const ui = await open(t, {profile: NOT_SET_UP});
        assert.equal(await ui.text('#login-server'), '');
        assert.equal(
            await ui.text('#login-error'),
            'This copy of the Agent isn\'t set up (missing: server address (agent.json), ' +
                'server certificate (ca.crt)). Reinstall it from the download page.');
        assert.equal(await ui.page.isDisabled('#login-btn'), true);
        await ui.page.fill('#login-user', 'alice');
        await ui.page.fill('#login-pass', 'secret');
        await ui.page.press('#login-pass', 'Enter');
        await ui.settle();
        assert.deepEqual(ui.bridge.callsOf('login'), []);
      });

  test('a missing ca.crt alone is named alone', async (t) => {
    const ui = await open(t, {
      profile: {configured: false, server: '', missing: ['server certificate (ca.crt)']},
    });
    assert.equal(
        await ui.text('#login-error'),
        'This copy of the Agent isn\'t set up (missing: server certificate (ca.crt)). ' +
            'Reinstall it from the download page.');
  });

  test('a version that cannot be had leaves the version line empty', async (t) => {
    const ui = await open(t, {version: reject('not available')});
    await ui.settle();
    assert.equal(await ui.text('#app-version'), '');
  });
});

describe('sign-in', () => {
  test('an empty field never reaches login: the browser stops the form', async (t) => {
    const ui = await open(t);
    for (const [user, password] of [['', 'secret'], ['alice', ''], ['', '']]) {
      await ui.page.fill('#login-user', user);
      await ui.page.fill('#login-pass', password);
      await ui.page.click('#login-btn');
    }
    await ui.settle();
    assert.deepEqual(ui.bridge.callsOf('login'), []);
    assert.equal(await ui.screen(), 'login');
  });

  test(
      'a rejection is shown verbatim, both fields keep their texts, and Sign in works again',
      async (t) => {
        const ui = await open(t);
        ui.bridge.handle('login', () => reject('The server didn\'t answer in time.'));
        await ui.page.fill('#login-user', '  alice ');
        await ui.page.fill('#login-pass', ' pa ss ');
        await ui.page.press('#login-user', 'Enter');
        await eventually(
            async () =>
                assert.equal(await ui.text('#login-error'), 'The server didn\'t answer in time.'));
        assert.deepEqual(ui.bridge.callsOf('login'), [{user: '  alice ', password: ' pa ss '}]);
        assert.equal(await ui.page.inputValue('#login-user'), '  alice ');
        assert.equal(await ui.page.inputValue('#login-pass'), ' pa ss ');
        assert.equal(await ui.page.isEnabled('#login-btn'), true);
        assert.equal(await ui.screen(), 'login');
      });

  test('Sign in stays disabled while the answer is awaited', async (t) => {
    const ui = await open(t);
    let answer;
    ui.bridge.handle('login', () => new Promise((resolve) => {
                                answer = resolve;
                              }));
    await ui.page.fill('#login-user', 'alice');
    await ui.page.fill('#login-pass', 'secret');
    await ui.page.press('#login-pass', 'Enter');
    await eventually(() => assert.ok(answer));
    assert.equal(await ui.page.isDisabled('#login-btn'), true);
    await ui.page.press('#login-pass', 'Enter');  // a second submit must not start a second sign-in
    answer(reject('Login failed.'));
    await eventually(async () => assert.equal(await ui.page.isEnabled('#login-btn'), true));
    assert.equal(ui.bridge.callsOf('login').length, 1);
    assert.equal(await ui.text('#login-error'), 'Login failed.');
  });

  test(
      'success shows home with the technician, empties the password and focuses the code',
      async (t) => {
        const ui = await open(t, {role: 'support'});
        await ui.signIn({user: 'bob', password: 'hunter2'});
        assert.equal(await ui.screen(), 'home');
        assert.equal(await ui.text('#whoami'), 'bob (support)');
        assert.equal(await ui.page.inputValue('#login-pass'), '');
        assert.equal(await ui.focusedId(), 'code');
        assert.equal(await ui.isVisible('#return-strip'), false);
        assert.equal(await ui.isVisible('#recents-panel'), false);
        // Nothing about the technician is stored.
        const keys = await ui.page.evaluate(() => Object.keys(localStorage));
        assert.deepEqual(keys.filter((k) => !k.startsWith('kavro.')), []);
        const stored = await ui.page.evaluate(() => JSON.stringify(localStorage));
        assert.ok(!stored.includes('hunter2') && !stored.includes('bob'));
      });
});

describe('sign-out', () => {
  test('closes the sessions silently, calls logout and returns to a clean sign-in', async (t) => {
    const ui = await open(t);
    await ui.signIn({user: 'alice'});
    await ui.startSession({session_id: 'a'});
    await ui.startSession({session_id: 'b', peer: {name: 'Laptop', id: 'host-2'}});
    await ui.page.click('#tabs .plus');
    await ui.page.click('#logout');
    await ui.waitVisible('login');
    assert.equal(ui.bridge.callsOf('logout').length, 1);
    assert.deepEqual(ui.sent().filter((m) => m.t === 'end'), []);
    assert.equal(await ui.stored('kavro.recents'), null);
    assert.deepEqual(ui.bridge.callsOf('set_busy').at(-1), {busy: false});
    assert.equal(await ui.page.evaluate(() => app.me === null && app.sessions.size === 0), true);
    assert.equal(await ui.isVisible('#login-error'), false);
    assert.equal(await ui.page.inputValue('#login-user'), 'alice');
    assert.equal(await ui.page.inputValue('#login-pass'), '');
    assert.equal(await ui.focusedId(), 'login-user');
  });
});

describe('stored settings that cannot be used', () => {
  for (const [name, options] of [
           [
             'broken values', {
               storage:
                   {'kavro.alias': '[1,2', 'kavro.recents': '{"a":1}', 'kavro.forceRelay': 'yes'}
             }
           ],
           [
             'wrongly shaped values',
             {storage: {'kavro.alias': '[1,2]', 'kavro.recents': '[null, 3, "x", {"ts": "now"}]'}}
           ],
           ['storage that refuses every access', {storageFault: 'unavailable'}],
           ['full storage', {storageFault: 'full'}],
  ]) {
    test(`${name} count as empty and break nothing`, async (t) => {
      const ui = await open(t, options);
      if (options.storageFault) {
        const fault = await ui.page.evaluate(() => {
          try {
            localStorage.setItem('probe', '1');
            return 'none';
          } catch (e) {
            return e.name;
          }
        });
        assert.notEqual(fault, 'none', 'the storage fault is in place');
      }
      await ui.signIn();
      await ui.emit({t: 'devices', devices: [{id: 'h1', name: 'PC-1', online: true, busy: false}]});
      assert.equal(await ui.text('#devices .device-name'), 'PC-1');
      assert.equal(await ui.page.isChecked('#force-relay'), false);
      await ui.page.check('#force-relay');
      const prompt = ui.nextPrompt('Reception');
      await ui.page.click('#devices button:has-text("Rename")');
      await prompt;
      await ui.startSession();
      await ui.emit({t: 'end', reason: 'ended_by_host'});
      assert.equal(await ui.text('#home-error'), 'The user ended the session.');
      assert.equal(await ui.screen(), 'home');
    });
  }
});
