// The console page starting again while the program is signed in with two
// sessions open (a reload from DevTools, a renderer crash): the program signs
// out first, so the server ends the sessions at once, and after signing in
// again the same computer can be reached.
import assert from 'node:assert/strict';
import test from 'node:test';

import { connectByCode, signIn } from './lib/console.mjs';
import { startWorld } from './lib/world.mjs';

const CASES = [
  { name: 'a reload from DevTools', restart: (page) => page.send('Page.reload'), notice: '' },
  {
    name: 'a renderer crash',
    // The crashed renderer never answers.
    restart: (page) => void page.send('Page.crash').catch(() => {}),
    notice: 'The console stopped working and was started again. Sign in again.',
  },
];

const SIGNED_OUT_LINE = /the console page started again with sessions open: signed out and no session is open/g;

async function openSession(page, code, count) {
  if (count > 1) {
    await page.clickSelector('#tabs .plus');
    await page.waitFor(`!document.getElementById('home').hidden`);
  }
  await connectByCode(page, code);
  await page.waitFor(`app.sessions.size === ${count}`, { timeoutMs: 20000 });
}

test('a console page that starts again while signed in ends the sign-in and its sessions first', { timeout: 300000 }, async (t) => {
  const world = await startWorld({ user: 'tech', password: 'pw-restart' });
  t.after(() => world.stop());
  const agent = await world.startProgram();
  let page = await agent.page();
  t.after(() => page.close());

  for (const [i, c] of CASES.entries()) {
    const front = await world.addHost({ id: `RST-${i}1`, name: 'Front desk', code: String(135792460 + i) });
    const lab = await world.addHost({ id: `RST-${i}2`, name: 'Lab', code: String(135792470 + i) });
    const from = world.server.events().length;
    await signIn(page, world.user, world.password);
    const { event: login } = await world.server.waitForEvent((e) => e.event === 'record' && e.record.t === 'login', { from, what: 'the sign-in' });
    await openSession(page, front.code, 1);
    await openSession(page, lab.code, 2);

    const restartAt = world.server.events().length;
    await c.restart(page);
    page.close();
    page = await agent.page();

    // The program's connection ends without a further sign-in: the server
    // ends both sessions itself.
    const { event: closed } = await world.server.waitForEvent((e) => e.event === 'closed' && e.session === login.session, {
      from: restartAt,
      timeoutMs: 15000,
      what: `the end of the console's connection after ${c.name}`,
    });
    assert.equal(closed.by_client, true, c.name);
    await page.waitFor(`!document.getElementById('login').hidden && !document.getElementById('login-btn').disabled`, { timeoutMs: 15000 });
    assert.equal(await page.evaluate(`document.getElementById('login-error').textContent`), c.notice, c.name);
    assert.equal(await page.evaluate(`location.href`), 'kavro://localhost/index.html', c.name);
    // The flag that holds back updates while sessions are open is cleared.
    assert.equal(agent.stdout().match(SIGNED_OUT_LINE)?.length, i + 1, agent.stdout());

    // Signed in again, both computers are free, and the first is reached at once.
    await signIn(page, world.user, world.password);
    const dots = await page.evaluate(`[...document.querySelectorAll('#devices .device')].map((d) => d.textContent.includes('RST-${i}') && d.querySelector('.busy') !== null)`);
    assert.ok(dots.length >= 2 && dots.every((busy) => !busy), `${c.name}: ${JSON.stringify(dots)}`);
    await openSession(page, front.code, 1);
    assert.equal(await page.evaluate(`document.getElementById('home-error').textContent`), '', c.name);

    await page.evaluate(`(async () => { goHome(); document.getElementById('logout').click(); })()`);
    await page.waitFor(`!document.getElementById('login').hidden`);
    await front.leave();
    await lab.leave();
  }
});
