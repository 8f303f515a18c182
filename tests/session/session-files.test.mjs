// Pushing files over the "file" channel to the fake host, which checks every
// byte it receives.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {after, before, test} from 'node:test';

import {eventually, startRig} from './lib/rig.mjs';
import {pacedForwarder, startTurn} from './lib/turn.mjs';

let rig;
before(async () => {
  rig = await startRig();
});
after(() => rig?.stop());

async function connectedSession(t, hostOptions = {}, fields = {}) {
  const ui = await rig.console(t);
  const host = await rig.startSession(ui, {host: hostOptions, ...fields});
  await rig.connected(ui, 's1', host);
  await eventually(
      async () => assert.equal(await ui.page.$eval('#ses-files', (b) => b.disabled), false));
  return {ui, host};
}

const entries = (ui) => ui.page.$$eval(
    '#files-list .xfer',
    (all) => all.map((e) => ({
                       cls: e.className,
                       name: e.querySelector('.xfer-name').textContent,
                       state: e.querySelector('.xfer-state').textContent,
                       width: e.querySelector('.bar > span').style.width,
                       cancel: Boolean(e.querySelector('.xfer-cancel')),
                     })),
);

test(
    'a 40,000-byte file goes out as offer, 16384, 16384, 7232, end and arrives intact',
    async (t) => {
      const {ui, host} = await connectedSession(t);
      const file = rig.file('forty.bin', 40000, 7);
      await host.call('expectFile', 'forty.bin', {pattern: 7});
      await ui.page.click('#ses-files');
      assert.equal(await ui.isVisible('#files-panel'), true);
      await ui.page.setInputFiles('#files-input', file);
      await eventually(
          async () => assert.equal((await entries(ui))[0]?.state, 'Saved as forty.bin'), 10000);
      assert.deepEqual(await entries(ui), [
        {
          cls: 'xfer done',
          name: 'forty.bin 39 KB',
          state: 'Saved as forty.bin',
          width: '100%',
          cancel: false
        },
      ]);
      assert.deepEqual(await host.get('fileLog'), [
        {t: 'offer', id: 1, name: 'forty.bin', size: 40000},
        {bytes: 16384},
        {bytes: 16384},
        {bytes: 7232},
        {t: 'end', id: 1},
      ]);
      const got = await host.call('transfer', 1);
      assert.equal(got.state, 'complete');
      assert.deepEqual(Buffer.from(got.base64, 'base64'), fs.readFileSync(file));
      assert.deepEqual((await host.summary()).violations, []);
    });

test(
    'cancelling a queued file sends nothing for it; cancelling a sending one sends "cancel"',
    async (t) => {
      const {ui, host} = await connectedSession(t, {ackEvery: 0});
      const big = rig.file('big.bin', 256 << 20);
      const small = rig.file('small.bin', 1000);
      await ui.page.setInputFiles('#files-input', [big, small]);
      assert.equal(await ui.isVisible('#files-panel'), true);
      await eventually(async () => assert.match((await entries(ui))[0].state, /^Sending… \d+%$/));
      assert.equal((await entries(ui))[1].state, 'Waiting…');

      await ui.page.click('#files-list .xfer:nth-child(2) .xfer-cancel');
      assert.deepEqual((await entries(ui))[1], {
        cls: 'xfer error',
        name: 'small.bin 1000 B',
        state: 'Cancelled',
        width: '0%',
        cancel: false,
      });
      await host.waitFor((h) => h.transfers.get(1)?.received > 0);
      await ui.page.click('#files-list .xfer:nth-child(1) .xfer-cancel');
      // At once; "cancel" reaches the host behind the data still buffered.
      await eventually(async () => assert.equal((await entries(ui))[0].state, 'Cancelled'));

      // Up to 4 MiB queued ahead of it, which a loaded machine's relay can
      // take well over the usual wait to pass.
      await host.waitFor((h) => h.fileLog.some((m) => m.t === 'cancel'), undefined, 60000);
      const texts = (await host.get('fileLog')).filter((m) => m.t);
      assert.deepEqual(texts, [
        {t: 'offer', id: 1, name: 'big.bin', size: 256 << 20},
        {t: 'cancel', id: 1},
      ]);
      assert.equal((await host.call('transfer', 1)).state, 'cancelled');
      assert.deepEqual((await host.summary()).violations, []);
    });

test('host replies: acknowledged share as progress, rejection texts', async (t) => {
  const {ui, host} = await connectedSession(t, {fileReply: 'none', ackEvery: 0});
  await ui.page.setInputFiles('#files-input', rig.file('a.txt', 40000));
  await host.waitFor((h) => h.transfers.get(1)?.state === 'complete');
  await eventually(async () => assert.equal((await entries(ui))[0].state, 'Saving…'));
  // The acknowledged share, within 0 to 100 % whatever the host counts
  // (sent as text, since JSON holds numbers too large for a double).
  for (const [received, width] of [
           ['10000', '25%'],
           ['-10000', '0%'],
           ['-1e400', '0%'],
           ['120000', '100%'],
           ['1e400', '100%'],
           ['30000', '75%'],
  ]) {
    await host.call('sendOn', 'file', `{"t":"ack","id":1,"received":${received}}`);
    await eventually(async () => assert.equal((await entries(ui))[0].width, width, received));
  }
  await host.call('sendFileReply', {t: 'error', id: 1});
  await eventually(
      async () => assert.equal((await entries(ui))[0].state, 'The computer rejected the file.'));
  // A reply for another id changes nothing; a later "done" does not revive it.
  await host.call('sendFileReply', {t: 'done', id: 99, name: 'x'});
  await host.call('sendFileReply', {t: 'done', id: 1, name: 'a.txt'});
  await ui.page.setInputFiles('#files-input', rig.file('b.txt', 10));
  await host.waitFor((h) => h.transfers.get(2)?.state === 'complete');
  await host.call('sendFileReply', {t: 'error', id: 2, message: 'Disk full'});
  await eventually(async () => assert.equal((await entries(ui))[1].state, 'Disk full'));
  assert.equal((await entries(ui))[0].cls, 'xfer error');

  const sizes = await ui.page.evaluate(
      () => [0, 1023, 1024, 1536, 40000, 1048575, 1048576, 1572864, 2 ** 30 - 1, 2 ** 30,
             5.5 * 2 ** 30]
                .map(fmtBytes),
  );
  assert.deepEqual(sizes, [
    '0 B',
    '1023 B',
    '1 KB',
    '2 KB',
    '39 KB',
    '1024 KB',
    '1.0 MB',
    '1.5 MB',
    '1024.0 MB',
    '1.0 GB',
    '5.5 GB',
  ]);
});

test('an early "error" from the host stops the sending: no more data, no "end"', async (t) => {
  const {ui, host} = await connectedSession(t, {fileReply: 'none', ackEvery: 0});
  await ui.page.setInputFiles('#files-input', rig.file('huge.bin', 256 << 20));
  await host.waitFor((h) => h.transfers.get(1)?.received > 0);
  // A count below zero while sending shows as 0 %, not as a negative share.
  await host.call('sendOn', 'file', '{"t":"ack","id":1,"received":-1e400}');
  await eventually(async () => {
    const [entry] = await entries(ui);
    assert.deepEqual([entry.state, entry.width], ['Sending… 0%', '0%']);
  });
  await host.call('sendFileReply', {t: 'error', id: 1, message: 'Disk full'});
  await eventually(async () => assert.equal((await entries(ui))[0].state, 'Disk full'));
  await ui.page.waitForFunction(() => !app.session.sending, null, {timeout: 30000});
  const sent = await ui.page.evaluate(() => app.session.queue[0].sent);
  await ui.page.waitForTimeout(500);
  assert.equal(await ui.page.evaluate(() => app.session.queue[0].sent), sent);
  assert.ok(sent < 256 << 20);
  assert.deepEqual((await host.get('fileLog')).filter((m) => m.t), [
    {t: 'offer', id: 1, name: 'huge.bin', size: 256 << 20},
  ]);
  assert.equal((await entries(ui))[0].cls, 'xfer error');
});

// A session through a relay of its own, which the test may kill or pause.
async function sessionOnOwnRelay(t, hostOptions) {
  const relay = await startTurn();
  t.after(() => relay.stop());
  const {iceServers} = relay;
  const session =
      await connectedSession(t, {iceServers, ...hostOptions}, {ice_servers: iceServers});
  return {relay, ...session};
}

// How a transfer ended by the lost connection shows, and how each one shows.
const failed = {cls: 'xfer error', state: 'the connection failed', cancel: false};
const outcome = ({cls, state, cancel}) => ({cls, state, cancel});

const stateIs = (ui, text, timeout) =>
    eventually(async () => assert.equal(await ui.text('#ses-state'), text), timeout);

const SESSION_BUTTONS = ['#ses-clip', '#ses-privacy', '#ses-files'];
const enabledButtons = (ui) => ui.page.$$eval(
    SESSION_BUTTONS.join(', '), (all) => all.filter((b) => !b.disabled).map((b) => b.id));

// A failed connection can keep its channels "open" for minutes: nothing may
// claim to go through them. The session's buttons are greyed, and real clicks
// at their centres change nothing: no notice, no privacy screen, the drawer as
// it was. `copied` goes onto the clipboard meanwhile, for the caller to follow.
async function refusesWhileFailed(ui, copied) {
  assert.deepEqual(await enabledButtons(ui), []);
  const drawer = await ui.isVisible('#files-panel');
  await ui.page.evaluate((text) => navigator.clipboard.writeText(text), copied);
  for (const sel of SESSION_BUTTONS) await ui.page.locator(sel).click({force: true});
  await ui.page.waitForTimeout(2500);  // two polls of the clipboard
  assert.equal(await ui.page.$eval('#ses-flash', (e) => e.classList.contains('show')), false);
  assert.notEqual(await ui.page.$eval('#ses-flash', (e) => e.textContent),
                  'Clipboard sent to the computer');
  assert.equal(await ui.text('#ses-privacy'), 'Privacy screen');
  assert.equal(await ui.isVisible('#files-panel'), drawer);
  assert.equal(await ui.text('#ses-state'), 'Connection failed');
}

const grantClipboard = (ui) => ui.page.context().grantPermissions(
    ['clipboard-read', 'clipboard-write'], {origin: rig.ui.url});

test('a relay that dies mid-push fails the files and greys the buttons', async (t) => {
  const {ui, host, relay} = await sessionOnOwnRelay(t, {ackEvery: 0});
  await grantClipboard(ui);
  await ui.page.setInputFiles(
      '#files-input', [rig.file('dies.bin', 256 << 20), rig.file('after.bin', 1000)]);
  await host.waitFor((h) => h.transfers.get(1)?.received > 0);
  relay.signal('SIGKILL');
  await stateIs(ui, 'Connection failed', 60000);
  // The channels may still read "open" for minutes; the transfers end now.
  await eventually(
      async () => assert.deepEqual((await entries(ui)).map(outcome), [failed, failed]), 2000);
  assert.equal(await ui.page.evaluate(() => app.session.sending), false);

  // A file added after the failure fails too, rather than wait for ever.
  await ui.page.setInputFiles('#files-input', rig.file('later.bin', 1000));
  await eventually(async () => assert.equal((await entries(ui))[2]?.state, 'the connection failed'));
  const copied = 'copied after the relay died';
  await refusesWhileFailed(ui, copied);

  // That text was not taken for sent: connected to the computer again, the
  // technician finds it there.
  const again = await rig.startSession(ui, {session_id: 's2'});
  await rig.connected(ui, 's2', again);
  const clips = async () =>
      (await again.get('controlLog')).filter((m) => m.t === 'clip').map((m) => m.text);
  await eventually(async () => assert.deepEqual(await clips(), [copied]));
});

test('a short relay stall: Cancel acts at once, and the push goes on when it ends',
     async (t) => {
       const {ui, host, relay} = await sessionOnOwnRelay(t, {ackEvery: 0});
       const kept = rig.file('kept.bin', 8 << 20, 5);
       await host.call('expectFile', 'kept.bin', {pattern: 5});
       await ui.page.setInputFiles('#files-input', [rig.file('stuck.bin', 256 << 20), kept]);
       await host.waitFor((h) => h.transfers.get(1)?.received > 0);
       relay.signal('SIGSTOP');
       await stateIs(ui, 'Connection unstable...', 20000);

       // Megabytes wait in the channel's buffer and none of them drains now,
       // so the sender, paused until 256 KiB, would not go on; Cancel must
       // not wait for it.
       await eventually(async () => {
         const [buffered, sent] = await ui.page.evaluate(
             () => [app.session.file.bufferedAmount, app.session.queue[0].sent]);
         assert.ok(buffered > 2 << 20, `${buffered} bytes buffered after ${sent} sent`);
       });
       await ui.page.click('#files-list .xfer:nth-child(1) .xfer-cancel');
       await eventually(async () => assert.equal((await entries(ui))[0].state, 'Cancelled'), 5000);
       await eventually(async () => assert.match((await entries(ui))[1].state, /^Sending… /));

       // The relay comes back before the connection fails: the push goes on.
       relay.signal('SIGCONT');
       await stateIs(ui, 'Connected', 30000);
       await eventually(
           async () => assert.equal((await entries(ui))[1].state, 'Saved as kept.bin'), 60000);
       assert.deepEqual((await host.get('fileLog')).filter((m) => m.t), [
         {t: 'offer', id: 1, name: 'stuck.bin', size: 256 << 20},
         {t: 'cancel', id: 1},
         {t: 'offer', id: 2, name: 'kept.bin', size: 8 << 20},
         {t: 'end', id: 2},
       ]);
       assert.equal((await host.call('transfer', 1)).state, 'cancelled');
       assert.equal((await host.call('transfer', 2)).state, 'complete');
       assert.deepEqual((await host.summary()).violations, []);
     });

// The engine declares the connection failed some seconds into a stall and
// takes it up again when the relay answers.
test('a long relay stall fails the push and greys the buttons; the host drops the file, and ' +
         'files and the text copied meanwhile go after it',
     async (t) => {
       const {ui, host, relay} = await sessionOnOwnRelay(t, {ackEvery: 0});
       await grantClipboard(ui);
       await ui.page.setInputFiles('#files-input', rig.file('long.bin', 256 << 20));
       await host.waitFor((h) => h.transfers.get(1)?.received > 0);
       relay.signal('SIGSTOP');
       await stateIs(ui, 'Connection failed', 60000);
       assert.deepEqual((await entries(ui)).map(outcome), [failed]);
       const copied = 'copied during the stall';
       await refusesWhileFailed(ui, copied);

       relay.signal('SIGCONT');
       await stateIs(ui, 'Connected', 30000);
       assert.deepEqual(await enabledButtons(ui), ['ses-clip', 'ses-privacy', 'ses-files']);
       // The copied text goes once, by the poll; no click of the failed time
       // goes out late.
       const told = async () => (await host.get('controlLog'))
                                    .filter((m) => m.t === 'privacy' || m.text === copied);
       await eventually(async () => assert.deepEqual(await told(), [{t: 'clip', text: copied}]));
       await host.waitFor((h) => h.transfers.get(1)?.state === 'cancelled', null, 60000);
       const again = rig.file('again.bin', 40000, 9);
       await host.call('expectFile', 'again.bin', {pattern: 9});
       await ui.page.setInputFiles('#files-input', again);
       await eventually(
           async () => assert.equal((await entries(ui))[1]?.state, 'Saved as again.bin'), 10000);
       assert.deepEqual((await host.get('fileLog')).filter((m) => m.t), [
         {t: 'offer', id: 1, name: 'long.bin', size: 256 << 20},
         {t: 'cancel', id: 1},
         {t: 'offer', id: 2, name: 'again.bin', size: 40000},
         {t: 'end', id: 2},
       ]);
       assert.equal((await host.call('transfer', 2)).state, 'complete');
       assert.deepEqual(await told(), [{t: 'clip', text: copied}]);
       assert.deepEqual((await host.summary()).violations, []);
     });

// A push whose "end" has gone out waits for the host's answer: the connection
// lost meanwhile ends it, a stall that passes does not.
for (const [what, lose, want] of [
         ['the relay dies', ({relay}) => relay.signal('SIGKILL'), failed],
         ['the host closes its connection', ({host}) => host.call('close'),
          {cls: 'xfer error', state: 'the connection closed', cancel: false}],
         [
           'the relay stalls and recovers',
           async ({ui, host, relay}) => {
             relay.signal('SIGSTOP');
             await stateIs(ui, 'Connection unstable...', 20000);
             await host.call('sendFileReply', {t: 'done', id: 1, name: 'wait (1).bin'});
             await ui.page.waitForTimeout(1000);
             assert.equal((await entries(ui))[0].state, 'Saving…');
             relay.signal('SIGCONT');
           },
           {cls: 'xfer done', state: 'Saved as wait (1).bin', cancel: false},
         ],
]) {
  test(`a file waiting for the host's answer when ${what}`, async (t) => {
    const session = await sessionOnOwnRelay(t, {fileReply: 'none', ackEvery: 0});
    const {ui, host} = session;
    await ui.page.setInputFiles('#files-input', rig.file('wait.bin', 40000));
    await host.waitFor((h) => h.transfers.get(1)?.state === 'complete');
    await eventually(async () => {
      assert.deepEqual(outcome((await entries(ui))[0]),
                       {cls: 'xfer finishing', state: 'Saving…', cancel: false});
    });
    await lose(session);
    await eventually(async () => assert.deepEqual(outcome((await entries(ui))[0]), want), 90000);
    assert.deepEqual((await host.get('fileLog')).filter((m) => m.t), [
      {t: 'offer', id: 1, name: 'wait.bin', size: 40000},
      {t: 'end', id: 1},
    ]);
  });
}

// Reads the first transfer's label and the session's state every 200 ms until
// the label is no longer "Saving…" or more than `give(down)` ms have passed
// since `from`, `down` being the time the state was seen other than
// "Connected" so far. Returns the label, when it was read (ms after `from`),
// and `down`.
async function watchSaving(ui, from, give) {
  let down = 0;
  let last = Date.now();
  for (;;) {
    const [state, label] = await ui.page.evaluate(
        () =>
            [$('ses-state').textContent,
             document.querySelector('#files-list .xfer-state').textContent]);
    const now = Date.now();
    if (state !== 'Connected') down += now - last;
    last = now;
    if (label !== 'Saving…' || now - from > give(down)) return {label, at: now - from, down};
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// A host that stays silent has the minute counted only while it could have
// answered: the stalls of the relay (10 s each, at the given seconds after the
// file reached the host) pause the count and do not start it again. The
// host's answer still counts when it comes after that.
for (const [what, stallsAt, late, shown] of [
         ['stalls once, 40 s into the wait', [40], {t: 'error', message: 'Disk full'}, 'Disk full'],
         [
           'stalls again and again', [15, 40, 65, 90, 115], {t: 'done', name: 'silent (2).bin'},
           'Saved as silent (2).bin'
         ],
]) {
  test(
      `a silent host has a minute of waiting when the relay ${what}; its late answer counts`,
      async (t) => {
        const {ui, host, relay} = await sessionOnOwnRelay(t, {fileReply: 'none', ackEvery: 0});
        const limit = await ui.page.evaluate(() => SAVE_LIMIT_MS);
        await ui.page.setInputFiles('#files-input', rig.file('silent.bin', 40000));
        await host.waitFor((h) => h.transfers.get(1)?.state === 'complete');
        const arrived = Date.now();
        const timers = [];
        for (const at of stallsAt) {
          timers.push(setTimeout(() => relay.signal('SIGSTOP'), at * 1000));
          timers.push(setTimeout(() => relay.signal('SIGCONT'), (at + 10) * 1000));
        }
        t.after(() => timers.forEach(clearTimeout));
        // Some seconds of each stall pass before the engine notices it, and
        // a loaded machine checks late: a margin on top of the time shown
        // as not connected.
        const slack = 15000;
        const {label, at, down} = await watchSaving(ui, arrived, (d) => limit + d + slack);
        t.diagnostic(
            `"${label}" ${at} ms after the file arrived, ${down} ms of them not connected`);
        assert.equal(label, 'the computer did not confirm the file');
        assert.ok(at >= limit + down - 1000, 'time not connected is not counted');
        assert.ok(at <= limit + down + slack, 'the count goes on after a stall');
        assert.ok(down > 0, 'the page saw the stalls');
        assert.deepEqual((await host.get('fileLog')).filter((m) => m.t), [
          {t: 'offer', id: 1, name: 'silent.bin', size: 40000},
          {t: 'end', id: 1},
        ]);

        await host.call('sendFileReply', {...late, id: 1});
        await eventually(async () => assert.equal((await entries(ui))[0].state, shown));
      });
}

// The page hands the whole file and its "end" to the channel at once; over a
// path that carries 32 KB/s the host has it all only minutes later.
test('over a slow path the minute starts when the file has left the page', async (t) => {
  const ui = await rig.console(t);
  await ui.page.check('#force-relay');
  const path = await pacedForwarder(rig.turn.port, {bytesPerSecond: 32000, queueBytes: 32000});
  t.after(() => path.close());
  const [{username, credential}] = rig.turn.iceServers;
  const slow = [{urls: [`turn:127.0.0.1:${path.port}?transport=udp`], username, credential}];
  const host = await rig.startSession(ui, {host: {ackEvery: 0}, ice_servers: slow});
  await rig.connected(ui, 's1', host);
  const limit = await ui.page.evaluate(() => SAVE_LIMIT_MS);
  const size = 2.5 * (1 << 20);
  const file = rig.file('slow.bin', size, 11);
  await host.call('expectFile', 'slow.bin', {pattern: 11});
  await ui.page.setInputFiles('#files-input', file);
  await eventually(async () => assert.equal((await entries(ui))[0].state, 'Saving…'));
  const ended = Date.now();
  const buffered = await ui.page.evaluate(() => app.session.file.bufferedAmount);
  t.diagnostic(`${buffered} bytes still in the page when "Saving…" began`);
  assert.ok(buffered > 1 << 20);

  const {label, at} = await watchSaving(ui, ended, () => 5 * limit);
  t.diagnostic(`"${label}" after ${at} ms`);
  assert.equal(label, 'Saved as slow.bin');
  assert.ok(at > limit, 'the host answered after more than the limit');
  assert.ok(path.forwarded() > size, 'the file went through the slow path');
  const got = await host.call('transfer', 1);
  assert.equal(got.state, 'complete');
  assert.deepEqual((await host.summary()).violations, []);
});

test('a file cut short while it is read fails and is cancelled at the host', async (t) => {
  const {ui, host} = await connectedSession(t, {ackEvery: 0});
  const size = 600 << 20;
  const file = rig.file('shrinks.bin', size);
  await ui.page.setInputFiles('#files-input', file);
  await host.waitFor((h) => h.transfers.get(1)?.received > 0);
  fs.truncateSync(file, 8 << 20);
  await eventually(
      async () => assert.equal((await entries(ui))[0].state, 'the file changed while it was sent'),
      60000);
  assert.equal((await entries(ui))[0].cls, 'xfer error');
  const sent = await ui.page.evaluate(() => app.session.queue[0].sent);
  t.diagnostic(`${sent} of ${size} bytes sent`);
  assert.ok(sent < size);
  await host.waitFor((h) => h.fileLog.some((m) => m.t === 'cancel'), undefined, 60000);
  assert.deepEqual((await host.get('fileLog')).filter((m) => m.t), [
    {t: 'offer', id: 1, name: 'shrinks.bin', size},
    {t: 'cancel', id: 1},
  ]);
  assert.equal((await host.call('transfer', 1)).state, 'cancelled');
  assert.deepEqual((await host.summary()).violations, []);
});
