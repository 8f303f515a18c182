// The sign-in screen of the real program when it cannot get in: an
// installation without its configuration files, and a server that never
// answers (the program's own 15-second limit, run in full).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Console, startConsole } from './console.mjs';
import { startAgent } from './program.mjs';

const NOT_SET_UP =
  "This copy of the Agent isn't set up (missing: server address (agent.json), server certificate (ca.crt)). " +
  'Reinstall it from the download page.';

// Both programs start at once; each group waits only for its own.
test('sign-in without configuration and against a silent server', { concurrency: true }, async (t) => {
  const notSetUp = t.test('without configuration files the page says what is missing and Sign in stays disabled', async (t) => {
    const agent = await startAgent();
    t.after(() => agent.stop());
    const ui = new Console(await agent.page());
    t.after(() => ui.page.close());
    await ui.waitForBoot();
    await ui.waitForText('login-error', NOT_SET_UP);
    assert.equal(await ui.shownText('login-server'), '');
    assert.equal(await ui.disabled('login-btn'), true);
    // Pressing the disabled button does nothing.
    await ui.typeInto('#login-user', 'ann');
    await ui.typeInto('#login-pass', 'pw');
    await ui.click('#login-btn');
    assert.equal(await ui.visibleScreen(), 'login');
    assert.equal(await ui.shownText('login-error'), NOT_SET_UP);
    await ui.screenshot('not-set-up');
  });

  const silent = t.test("a server that never answers: after 15 s \"The server didn't answer in time.\"", async (t) => {
    const { server, ui } = await startConsole(t, ['--login', 'silent']);

    // Counted from before the click: the program's 15 s start later, when the
    // login record is queued, so a slow machine can only make this longer.
    const sent = Date.now();
    await ui.submitSignIn('ann', 'pw');
    assert.deepEqual(await server.nextRecord(), { t: 'login', user: 'ann', password: 'pw' });
    const session = server.lastSession();
    assert.equal(await ui.disabled('login-btn'), true, 'no second sign-in while one waits');
    await ui.waitForText('login-error', "The server didn't answer in time.", 25000);
    const waited = Date.now() - sent;
    assert.ok(waited >= 14900, `gave up after ${waited} ms`);
    assert.equal(await ui.visibleScreen(), 'login');
    assert.equal(await ui.disabled('login-btn'), false);
    // The program closes that connection from its side.
    const { event: closed } = await server.waitForEvent((e) => e.event === 'closed' && e.session === session);
    assert.equal(closed.by_client, true);
    await ui.screenshot('sign-in-no-answer');
  });
  await Promise.all([notSetUp, silent]);
});
