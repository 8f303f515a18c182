'use strict';
// The home screen: code entry, the waiting row, the Relay-only box and the
// list of unattended computers.
const assert = require('node:assert/strict');
const {describe, test} = require('node:test');
const {usePageHarness, eventually} = require('./support/harness');
const {reject} = require('./support/bridge');

const {open, signedIn} = usePageHarness();


describe('the code field', () => {
  for (const [keys, shown] of [
           ['12a34567890', '123 456 789'],  // the letter is dropped, the 12th character refused
           ['1234', '123 4'],
           ['123', '123'],
           ['123456', '123 456'],
           ['x-y 7', '7'],
  ]) {
    test(`typing ${keys} one key at a time leaves "${shown}"`, async (t) => {
      const ui = await signedIn(t);
      await ui.page.locator('#code').pressSequentially(keys);
      assert.equal(await ui.page.inputValue('#code'), shown);
    });
  }

  // A real paste from the clipboard (Ctrl+V) and a real drop through the
  // browser's own input pipeline; the field's length of 11 must not cut the
  // text before its digits are taken. `typed` goes in first, key by key.
  const paste = async (ui, text) => {
    await ui.page.context().grantPermissions(
        ['clipboard-read', 'clipboard-write'], {origin: new URL(ui.page.url()).origin});
    await ui.page.evaluate((x) => navigator.clipboard.writeText(x), text);
    await ui.page.focus('#code');
    await ui.page.keyboard.press('Control+V');
  };
  const drop = async (ui, text) => {
    const box = await ui.page.locator('#code').boundingBox();
    const cdp = await ui.page.context().newCDPSession(ui.page);
    const data = {items: [{mimeType: 'text/plain', data: text}], dragOperationsMask: 1};
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send(
          'Input.dispatchDragEvent',
          {type, x: box.x + box.width - 4, y: box.y + box.height / 2, data});
    }
    await cdp.detach();
  };
  for (const [how, put, typed, text, shown] of [
           ['pasted', paste, '', 'Code: 123 456 789', '123 456 789'],
           ['pasted', paste, '', '123 - 456 - 789', '123 456 789'],
           ['pasted', paste, '', '  123 456 789\n', '123 456 789'],
           ['pasted', paste, '', '123456789012', '123 456 789'],
           ['pasted', paste, '1', 'code 23 45', '123 45'],
           ['pasted', paste, '', 'no digits', ''],
           ['dropped', drop, '', '  987 654 321 000\n', '987 654 321'],
           ['dropped', drop, '98', 'Code: 7-6-5', '987 65'],
  ]) {
    test(`${JSON.stringify(text)} ${how} after "${typed}" leaves "${shown}"`, async (t) => {
      const ui = await signedIn(t);
      await ui.page.locator('#code').pressSequentially(typed);
      await put(ui, text);
      await eventually(async () => assert.equal(await ui.page.inputValue('#code'), shown));
    });
  }

  test('after a paste the caret follows the pasted digits and typing goes on there', async (t) => {
    const ui = await signedIn(t);
    await ui.page.locator('#code').pressSequentially('19');
    await ui.page.evaluate(() => document.getElementById('code').setSelectionRange(1, 1));
    await paste(ui, 'Code: 2-3');
    assert.equal(await ui.page.inputValue('#code'), '123 9');
    await ui.page.keyboard.type('4');
    assert.equal(await ui.page.inputValue('#code'), '123 49');
    await ui.page.press('#code', 'Enter');
    assert.equal(await ui.text('#home-error'), 'The code has 9 digits.');
  });

  test('a pasted code from a chat connects with its nine digits', async (t) => {
    const ui = await signedIn(t);
    await paste(ui, '  Code: 123 456 789\n');
    await ui.page.press('#code', 'Enter');
    await eventually(() => assert.deepEqual(ui.sent(), [{t: 'connect', code: '123456789'}]));
    assert.equal(await ui.isVisible('#home-error'), false);
  });

  test(
      'an edit in the middle regroups the digits and keeps the caret behind the typed digit',
      async (t) => {
        const ui = await signedIn(t);
        await ui.page.locator('#code').pressSequentially('12456');
        await ui.page.evaluate(() => document.getElementById('code').setSelectionRange(2, 2));
        await ui.page.keyboard.type('3');
        await ui.page.keyboard.type('0');
        assert.equal(await ui.page.inputValue('#code'), '123 045 6');
      });

  test('five digits show "The code has 9 digits." and send nothing', async (t) => {
    const ui = await signedIn(t);
    await ui.page.locator('#code').pressSequentially('12345');
    await ui.page.press('#code', 'Enter');
    assert.equal(await ui.text('#home-error'), 'The code has 9 digits.');
    await ui.settle();
    assert.deepEqual(ui.sent(), []);
    assert.equal(await ui.isVisible('#waiting'), false);
  });

  test('nine digits and Enter send one connect record with the digits as one text', async (t) => {
    const ui = await signedIn(t);
    await ui.page.locator('#code').pressSequentially('12345');
    await ui.page.press('#code', 'Enter');
    await ui.page.locator('#code').pressSequentially('6789');
    await ui.page.press('#code', 'Enter');
    await eventually(() => assert.deepEqual(ui.sent(), [{t: 'connect', code: '123456789'}]));
    assert.equal(await ui.isVisible('#home-error'), false);
    assert.equal(await ui.text('#waiting-text'), 'Contacting the computer...');
  });

  test('a rejected send shows its text verbatim and leaves the waiting row up', async (t) => {
    const ui = await signedIn(t);
    ui.bridge.handle('send', () => reject('You are signed out.'));
    await ui.page.fill('#code', '987654321');
    await ui.page.click('#code-form button[type=submit]');
    await eventually(async () => assert.equal(await ui.text('#home-error'), 'You are signed out.'));
    assert.equal(await ui.isVisible('#waiting'), true);
  });
});

describe('the waiting row', () => {
  test(
      'names the computer from the waiting record, and Cancel cancels the pending request',
      async (t) => {
        const ui =
            await signedIn(t, {storage: {'kavro.alias': JSON.stringify({'host-9': 'Reception'})}});
        await ui.page.fill('#code', '111222333');
        await ui.page.press('#code', 'Enter');
        await ui.emit({t: 'waiting', session_id: 'p1', peer: {name: 'PC-9', id: 'host-9'}});
        assert.equal(
            await ui.text('#waiting-text'),
            'Waiting for the user at Reception to allow the session...');
        await ui.emit({t: 'waiting', session_id: 'p2', peer: {name: 'PC-8'}});
        assert.equal(
            await ui.text('#waiting-text'), 'Waiting for the user at PC-8 to allow the session...');
        await ui.emit({t: 'waiting', session_id: 'p3'});
        assert.equal(
            await ui.text('#waiting-text'),
            'Waiting for the user at the computer to allow the session...');
        await ui.page.click('#cancel');
        assert.equal(await ui.isVisible('#waiting'), false);
        await eventually(() => assert.deepEqual(ui.sent().at(-1), {t: 'cancel', session_id: 'p3'}));
        assert.equal(await ui.page.evaluate(() => app.pendingId), null);
      });

  test('Cancel without a pending id only hides the row', async (t) => {
    const ui = await signedIn(t);
    await ui.page.fill('#code', '111222333');
    await ui.page.press('#code', 'Enter');
    await ui.page.click('#cancel');
    assert.equal(await ui.isVisible('#waiting'), false);
    await ui.settle();
    assert.deepEqual(ui.sent(), [{t: 'connect', code: '111222333'}]);
  });

  test('session_start and error hide the row and forget the pending id', async (t) => {
    const ui = await signedIn(t);
    await ui.emit({t: 'waiting', session_id: 'p1'});
    await ui.emit({t: 'error', session_id: 'p1', message: 'The user declined.'});
    assert.equal(await ui.isVisible('#waiting'), false);
    assert.equal(await ui.text('#home-error'), 'The user declined.');
    await ui.emit({t: 'waiting', session_id: 'p2'});
    await ui.startSession({session_id: 'p2'});
    assert.equal(await ui.isVisible('#waiting'), false);
    assert.equal(await ui.page.evaluate(() => app.pendingId), null);
  });

  // What ends a pending request besides session_start, error and Cancel; an
  // end for another id leaves it waiting.
  const signOutAndIn = async (ui) => {
    await ui.page.click('#logout');
    await ui.waitVisible('login');
    await ui.signIn();
  };
  const disconnectAndSignIn = async (ui) => {
    await ui.emit({t: 'disconnected'});
    await eventually(async () => assert.equal(await ui.isVisible('#login-error'), true));
    await ui.signIn();
  };
  const endRecord = (id) => (ui) => ui.emit({t: 'end', session_id: id, reason: 'ended_by_host'});
  for (const [name, step, gone, homeError] of [
           ['Sign out', signOutAndIn, true, ''],
           ['a "disconnected" record', disconnectAndSignIn, true, ''],
           ['an end for the pending id', endRecord('p1'), true, 'The user ended the session.'],
           ['an end for another id', endRecord('p0'), false, 'The user ended the session.'],
  ]) {
    test(`${name}: the row ${gone ? 'goes with the pending id' : 'stays'}`, async (t) => {
      const ui = await signedIn(t);
      await ui.page.fill('#code', '111222333');
      await ui.page.press('#code', 'Enter');
      await ui.emit({t: 'waiting', session_id: 'p1', peer: {name: 'PC-1'}});
      await step(ui);
      assert.equal(await ui.screen(), 'home');
      assert.equal(await ui.isVisible('#waiting'), !gone);
      assert.equal(await ui.page.evaluate(() => app.pendingId), gone ? null : 'p1');
      assert.equal(await ui.page.$eval('#home-error', (e) => e.textContent), homeError);
    });
  }
});

describe('Relay only', () => {
  test('the box is stored as "1"/"0" and read back when the page starts', async (t) => {
    const ui = await signedIn(t);
    assert.equal(await ui.page.isChecked('#force-relay'), false);
    await ui.page.check('#force-relay');
    assert.equal(await ui.stored('kavro.forceRelay'), '1');
    await ui.page.reload();
    await ui.waitVisible('login');
    assert.equal(await ui.page.isChecked('#force-relay'), true);
    await ui.signIn();
    await ui.page.uncheck('#force-relay');
    assert.equal(await ui.stored('kavro.forceRelay'), '0');
  });

  for (const value of ['true', '01', ' 1']) {
    test(`a stored "${value}" leaves the box unchecked`, async (t) => {
      const ui = await open(t, {storage: {'kavro.forceRelay': value}});
      assert.equal(await ui.page.isChecked('#force-relay'), false);
    });
  }
});

const DEVICES = [
  {id: 'h-busy', name: 'Busy PC', online: true, busy: true},
  {id: 'h-on', name: 'Online PC', online: true, busy: false},
  {id: 'h-off', name: 'Offline PC', online: false, busy: false},
];

async function deviceRows(ui) {
  return ui.page.$$eval(
      '#devices .device',
      (rows) => rows.map((row) => ({
                           dot: row.querySelector('.dot').className,
                           title: row.querySelector('.dot').title,
                           name: row.querySelector('.device-name').textContent,
                           id: row.querySelector('.device-id').textContent,
                           connect: !row.querySelector('button:not(.link)').disabled,
                         })));
}

describe('unattended computers', () => {
  test(
      'an admin sees the dots and may connect only to online computers that are not busy',
      async (t) => {
        const ui = await signedIn(t, {devices: DEVICES});
        assert.deepEqual(await deviceRows(ui), [
          {dot: 'dot busy', title: 'In a session', name: 'Busy PC', id: 'h-busy', connect: false},
          {dot: 'dot on', title: 'Online', name: 'Online PC', id: 'h-on', connect: true},
          {dot: 'dot', title: 'Offline', name: 'Offline PC', id: 'h-off', connect: false},
        ]);
        assert.equal(await ui.text('#devices-note'), '');
        await ui.page.click('#devices .device:nth-child(2) button:has-text("Connect")');
        await eventually(() => assert.deepEqual(ui.sent(), [{t: 'connect', device_id: 'h-on'}]));
        assert.equal(await ui.text('#waiting-text'), 'Contacting the computer...');
      });

  test('an admin without enrolled computers is told so', async (t) => {
    const ui = await signedIn(t, {devices: []});
    assert.equal(
        await ui.text('#devices-note'), 'No computers are enrolled for unattended access yet.');
  });

  for (const [role, devices] of [['support', DEVICES], ['support', []], ['Admin', DEVICES]]) {
    test(
        `role "${role}" with ${devices.length} computers: every Connect disabled, the admin note`,
        async (t) => {
          const ui = await signedIn(t, {role, devices});
          const rows = await deviceRows(ui);
          assert.equal(rows.length, devices.length);
          assert.ok(rows.every((row) => !row.connect));
          assert.equal(await ui.text('#devices-note'), 'Unattended access needs the admin role.');
        });
  }

  test(
      'Refresh asks for the list; the devices record redraws it, an absent list empties it',
      async (t) => {
        const ui = await signedIn(t, {devices: DEVICES});
        await ui.page.click('#refresh');
        await eventually(() => assert.deepEqual(ui.sent(), [{t: 'devices'}]));
        await ui.emit(
            {t: 'devices', devices: [{id: 'h-new', name: 'New PC', online: false, busy: false}]});
        assert.deepEqual((await deviceRows(ui)).map((row) => row.name), ['New PC']);
        await ui.emit({t: 'devices'});
        assert.deepEqual(await deviceRows(ui), []);
        assert.equal(
            await ui.text('#devices-note'), 'No computers are enrolled for unattended access yet.');
      });

  test(
      'Rename stores the trimmed alias; a blank answer removes it; a cancelled prompt changes nothing',
      async (t) => {
        const ui = await signedIn(t, {devices: DEVICES});
        const rename = () =>
            ui.page.click('#devices .device:nth-child(2) button:has-text("Rename")');

        let prompt = ui.nextPrompt('  Front desk  ');
        await rename();
        assert.deepEqual(
            await prompt,
            {message: 'Custom name for Online PC (h-on):', value: '', type: 'prompt'});
        assert.equal(await ui.text('#devices .device:nth-child(2) .device-name'), 'Front desk');
        assert.equal(await ui.text('#devices .device:nth-child(2) .device-id'), 'h-on · Online PC');
        assert.deepEqual(await ui.storedJson('kavro.alias'), {'h-on': 'Front desk'});

        prompt = ui.nextPrompt(null);
        await rename();
        assert.equal((await prompt).value, 'Front desk');
        assert.deepEqual(await ui.storedJson('kavro.alias'), {'h-on': 'Front desk'});

        prompt = ui.nextPrompt('   ');
        await rename();
        await prompt;
        assert.equal(await ui.text('#devices .device:nth-child(2) .device-name'), 'Online PC');
        assert.equal(await ui.text('#devices .device:nth-child(2) .device-id'), 'h-on');
        assert.deepEqual(await ui.storedJson('kavro.alias'), {});
      });

  test(
      'the alias store is read once for a whole list; a change from another window shows',
      async (t) => {
        const many = Array.from(
            {length: 200}, (_, i) => ({id: `h-${i}`, name: `PC ${i}`, online: true, busy: false}));
        const ui = await signedIn(t, {devices: DEVICES});
        await ui.page.evaluate(() => {
          window.aliasReads = 0;
          const getItem = Storage.prototype.getItem;
          Storage.prototype.getItem = function(key) {
            if (key === 'kavro.alias') window.aliasReads++;
            return getItem.call(this, key);
          };
        });
        await ui.emit({t: 'devices', devices: many});
        await ui.page.click('#refresh');
        await ui.emit({t: 'devices', devices: many});
        assert.equal(await ui.page.locator('#devices .device').count(), 200);
        assert.ok(
            (await ui.page.evaluate(() => window.aliasReads)) <= 2,
            'at most one read per drawn list');

        // Another window of the page's origin renames a computer.
        const other = await ui.page.context().newPage();
        await other.goto(ui.page.url());
        await other.evaluate(
            () => localStorage.setItem('kavro.alias', JSON.stringify({'h-7': 'Lobby'})));
        await other.close();
        await eventually(async () => {
          await ui.emit({t: 'devices', devices: many});
          assert.equal(await ui.text('#devices .device:nth-child(8) .device-name'), 'Lobby');
        });
        assert.equal(await ui.text('#devices .device:nth-child(8) .device-id'), 'h-7 · PC 7');

        // A rename here shows what the store holds, also when the write fails.
        let prompt = ui.nextPrompt('Front');
        await ui.page.click('#devices .device:nth-child(1) button:has-text("Rename")');
        await prompt;
        assert.equal(await ui.text('#devices .device:nth-child(1) .device-name'), 'Front');
        assert.deepEqual(await ui.storedJson('kavro.alias'), {'h-7': 'Lobby', 'h-0': 'Front'});
        await ui.page.evaluate(() => {
          Storage.prototype.setItem = () => {
            throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
          };
        });
        prompt = ui.nextPrompt('Back');
        await ui.page.click('#devices .device:nth-child(2) button:has-text("Rename")');
        await prompt;
        assert.equal(await ui.text('#devices .device:nth-child(2) .device-name'), 'PC 1');
      });

  test('an alias for the id "__proto__" is an ordinary entry', async (t) => {
    const ui =
        await signedIn(t, {devices: [{id: '__proto__', name: 'Odd', online: true, busy: false}]});
    const prompt = ui.nextPrompt('Named');
    await ui.page.click('#devices button:has-text("Rename")');
    await prompt;
    assert.equal(await ui.text('#devices .device-name'), 'Named');
    assert.equal(await ui.stored('kavro.alias'), '{"__proto__":"Named"}');
  });
});

describe('hostile texts', () => {
  const HOSTILE = '<img src=x onerror="window.__owned=1">';

  test('names, aliases, reasons and errors from outside are shown as text', async (t) => {
    const ui = await open(t, {storage: {'kavro.alias': JSON.stringify({'h-2': HOSTILE})}});
    ui.bridge.handle('login', () => ({user: HOSTILE, role: 'admin', devices: []}));
    await ui.signIn();
    await ui.emit({
      t: 'devices',
      devices: [
        {id: 'h-1', name: HOSTILE, online: true, busy: false},
        {id: 'h-2', name: 'x', online: true, busy: false}
      ],
    });
    await ui.emit({t: 'waiting', session_id: 'p', peer: {name: HOSTILE}});
    await ui.emit({t: 'error', message: HOSTILE});
    await ui.startSession({session_id: 's', peer: {name: HOSTILE, id: 'h-3'}});
    await ui.emit({t: 'end', session_id: 's'});
    assert.equal(await ui.text('#whoami'), `${HOSTILE} (admin)`);
    assert.equal(await ui.text('#devices .device:nth-child(1) .device-name'), HOSTILE);
    assert.equal(await ui.text('#devices .device:nth-child(2) .device-name'), HOSTILE);
    assert.equal(
        await ui.text('#waiting-text'),
        `Waiting for the user at ${HOSTILE} to allow the session...`);
    assert.equal(await ui.text('#recents .card-name'), HOSTILE);
    assert.equal(await ui.page.locator('img').count(), 0);
    await ui.settle();
    assert.equal(await ui.page.evaluate(() => window.__owned), undefined);

    await ui.emit({t: 'error', message: HOSTILE});
    assert.equal(await ui.text('#home-error'), HOSTILE);
    assert.equal(await ui.page.locator('img').count(), 0);
  });
});
