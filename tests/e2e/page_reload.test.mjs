// The console page reloaded while it keeps calling the program: the old
// document runs on until the new one replaces it, and what it calls in that
// gap must not count as the new page's. The busy flag (a remote session is
// open) shows it: the program logs, at each page start, whether the previous
// page left it set.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';

import { startAgent } from './program.mjs';

// The sign-in screen shows once the page's first call has been answered.
const READY = `!!window.kavro && !window.replaced && !document.getElementById('login').hidden`;
const BUSY_LINE = /the console page started again with sessions open/g;

// Reloads the page as DevTools does and returns a client of the new one.
async function reload(agent, page) {
  await page.evaluate('window.replaced = true');
  await page.send('Page.reload');
  page.close();
  const next = await agent.page();
  await next.waitFor(READY, { timeoutMs: 30000 });
  return next;
}

test('set_busy calls that a page sends while it is being replaced do not reach the new page', { timeout: 150000 }, async (t) => {
  const agent = await startAgent();
  t.after(() => agent.stop());
  let page = await agent.page();
  t.after(() => page.close());
  await page.waitFor(READY, { timeoutMs: 30000 });

  for (let round = 1; round <= 3; round++) {
    // The page says a session is open, again and again, up to the moment it goes.
    await page.evaluate(`setInterval(() => {
      for (let i = 0; i < 20; i++) window.kavro.invoke('set_busy', { busy: true }).catch(() => {});
    }, 1); true`);
    await sleep(100);
    page = await reload(agent, page);
    // Its successor has no session and never sets the flag; once its first
    // call has been answered, whatever the old page sent has been dealt with.
    await sleep(300);
    page = await reload(agent, page);
    await sleep(300);
    const said = agent.stdout().match(BUSY_LINE)?.length ?? 0;
    assert.equal(said, round, `round ${round}: the flag outlived the page that set it\n${agent.stdout()}`);
  }
});
