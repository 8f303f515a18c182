// A technician's working day in the real program, against the test signaling
// server: a refused and an accepted sign-in, Refresh, a code, the user's
// consent awaited and cancelled, a forbidden record from the page's console,
// the server going away, Sign out, and closing the window while signed in.
// One program start; the steps build on each other.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';
import { later, startConsole } from './console.mjs';
import { closeWindow, findWindows } from './program.mjs';

const USER = 'ann';
const PASSWORD = ' s3cret pass '; // blanks at both ends belong to the password
const REFUSAL = 'Wrong user name or password – try again («3 attempts left»).';
const DEVICES = [
  { id: 'h-100', name: 'Front desk', online: true, busy: false },
  { id: 'h-200', name: 'Lab "B"', online: true, busy: true },
  { id: 'h-300', name: 'Archive', online: false, busy: false },
];

test('the console against a live signaling server', async (t) => {
  const { server, agent, ui } = await startConsole(t, [
    '--user', USER, '--password', PASSWORD, '--role', 'admin', '--devices', JSON.stringify(DEVICES),
    '--message', REFUSAL,
  ]);

  // Signs in as a technician does; the WebSocket session the login came on.
  async function signIn() {
    await ui.submitSignIn(USER, PASSWORD);
    assert.deepEqual(await server.nextRecord(), { t: 'login', user: USER, password: PASSWORD });
    await ui.waitForScreen('home');
    return server.lastSession();
  }

  await t.test('the sign-in screen names the configured server and lets the technician sign in', async () => {
    assert.equal(await ui.shownText('login-server'), `Server: ${server.address}`);
    assert.equal(await ui.shownText('login-error'), '');
    assert.equal(await ui.disabled('login-btn'), false);
    await ui.screenshot('sign-in');
  });

  await t.test("a wrong password shows the server's message verbatim and keeps both fields", async () => {
    await ui.submitSignIn(USER, 'wrong');
    assert.deepEqual(await server.nextRecord(), { t: 'login', user: USER, password: 'wrong' });
    await ui.waitForText('login-error', REFUSAL);
    assert.equal(await ui.visibleScreen(), 'login');
    assert.equal(await ui.value('login-user'), USER);
    assert.equal(await ui.value('login-pass'), 'wrong');
    assert.equal(await ui.disabled('login-btn'), false);
    await ui.screenshot('sign-in-refused');
  });

  await t.test('a user name typed with blanks around it reaches the server trimmed, the password unchanged', async () => {
    await ui.submitSignIn(`  ${USER} \t `, PASSWORD);
    assert.deepEqual(await server.nextRecord(), { t: 'login', user: USER, password: PASSWORD });
    await ui.waitForScreen('home');
    assert.equal(await ui.shownText('whoami'), `${USER} (admin)`);
    assert.equal(await ui.value('login-pass'), '');
    const rows = await ui.page.evaluate(
      `[...document.querySelectorAll('#devices > *')].map((r) => [r.textContent, r.querySelector('button:not(.link)')?.disabled])`,
    );
    assert.equal(rows.length, DEVICES.length);
    DEVICES.forEach((d, i) => {
      assert.ok(rows[i][0].includes(d.name) && rows[i][0].includes(d.id), JSON.stringify(rows[i]));
      assert.equal(rows[i][1], !(d.online && !d.busy), `Connect of ${d.name}`);
    });
    assert.equal(await ui.shownText('home-error'), '');
    await ui.screenshot('home');
  });

  await t.test('Refresh asks the server for the devices and shows its answer', async () => {
    await ui.click('#refresh');
    assert.deepEqual(await server.nextRecord(), { t: 'devices' });
    server.send({ t: 'devices', devices: [{ id: 'h-400', name: 'Reception', online: true, busy: false }] });
    await ui.page.waitFor(`document.querySelectorAll('#devices > *').length === 1 && document.getElementById('devices').textContent.includes('Reception')`);
  });

  await t.test('a 9-digit code sends "connect" with the code', async () => {
    await ui.typeInto('#code', '123456789');
    assert.equal(await ui.value('code'), '123 456 789');
    await ui.click('#code-form button[type=submit]');
    assert.deepEqual(await server.nextRecord(), { t: 'connect', code: '123456789' });
    await ui.waitForText('waiting-text', 'Contacting the computer...');
  });

  await t.test('the server\'s "waiting" shows the consent text', async () => {
    server.send({ t: 'waiting', session_id: 'sess-7', peer: { name: 'Front desk PC', id: 'h-100', os: 'Windows' } });
    await ui.waitForText('waiting-text', 'Waiting for the user at Front desk PC to allow the session...');
    await ui.screenshot('waiting-for-consent');
  });

  await t.test('Cancel sends "cancel" for the pending request and hides the waiting row', async () => {
    await ui.click('#cancel');
    assert.deepEqual(await server.nextRecord(), { t: 'cancel', session_id: 'sess-7' });
    await ui.page.waitFor(`document.getElementById('waiting').hidden`);
  });

  await t.test('a "login" record sent from the page\'s console is refused and never reaches the server', async () => {
    const refused = await ui.page.settle(
      `window.kavro.invoke('send', { msg: { t: 'login', user: 'mallory', password: 'x' } })`,
    );
    assert.deepEqual(refused, { ok: false, error: 'message type login is not allowed' });
    const wrongCase = await ui.page.settle(`window.kavro.invoke('send', { msg: { t: 'Connect', code: '123456789' } })`);
    assert.deepEqual(wrongCase, { ok: false, error: 'message type Connect is not allowed' });
    // Records travel in order on the one connection: the next one the server
    // gets is this marker, so nothing was sent before it.
    const marker = await ui.page.settle(`window.kavro.invoke('send', { msg: { t: 'signal', session_id: 'marker' } })`);
    assert.deepEqual(marker, { ok: true, value: null });
    assert.deepEqual(await server.nextRecord(), { t: 'signal', session_id: 'marker' });
    assert.equal(await ui.visibleScreen(), 'home');
  });

  await t.test('the server closing the connection brings back the sign-in with the disconnected text', async () => {
    server.close();
    await ui.waitForScreen('login');
    await ui.waitForText('login-error', 'You were disconnected from the server. Sign in again.');
    assert.equal(await ui.value('login-user'), `  ${USER} \t `);
    const afterwards = await ui.page.settle(`window.kavro.invoke('send', { msg: { t: 'devices' } })`);
    assert.deepEqual(afterwards, { ok: false, error: 'You are signed out.' });
    await ui.screenshot('disconnected');
  });

  await t.test('Sign out sends nothing and shows no disconnected text', async () => {
    const session = await signIn();
    await ui.click('#logout');
    await ui.waitForScreen('login');
    const { event: closed } = await server.waitForEvent((e) => e.event === 'closed' && e.session === session);
    assert.equal(closed.by_client, true, 'the program closes the WebSocket itself');
    await sleep(500); // a stray "disconnected" would arrive within this
    assert.equal(await ui.shownText('login-error'), '');
    assert.equal(await ui.visibleScreen(), 'login');
    await server.expectNoRecord(0);
    await ui.screenshot('signed-out');
  });

  await t.test('closing the window while signed in ends the program with status 0', async () => {
    const session = await signIn();
    const [win] = findWindows('Kavro Agent');
    closeWindow(win.id);
    const { code, signal } = await Promise.race([agent.exited, later(20000, { code: 'still running' })]);
    assert.equal(signal, null);
    assert.equal(code, 0, agent.stderr());
    // The process just ends: no record and no closing handshake go out first.
    const { event: closed } = await server.waitForEvent((e) => e.event === 'closed' && e.session === session);
    assert.equal(closed.by_client, false);
    await server.expectNoRecord(0);
  });
});
