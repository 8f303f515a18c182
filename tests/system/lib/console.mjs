// Steps on the real program's page, through its DevTools client
// (tests/e2e/devtools.mjs): the technician's side of the system test and demo.
import { setTimeout as sleep } from 'node:timers/promises';

import { answerDialog, focusWindow } from '../../e2e/xdisplay.mjs';

const js = JSON.stringify;

// The title of the shell's dialog for the page's prompt().
export const PROMPT_TITLE = /^Kavro Agent$/;

// Fills the sign-in form by real clicks and typing, and waits for home.
export async function signIn(page, user, password) {
  await page.waitFor(`!document.getElementById('login').hidden && !document.getElementById('login-btn').disabled`, { timeoutMs: 30000 });
  await page.evaluate(`document.getElementById('login-user').value = ''; document.getElementById('login-pass').value = ''`);
  await page.clickSelector('#login-user');
  await page.type(user);
  await page.clickSelector('#login-pass');
  await page.type(password);
  await page.clickSelector('#login-btn');
  await page.waitFor(`!document.getElementById('home').hidden`, { timeoutMs: 20000 });
}

export async function connectByCode(page, code, { relayOnly = true } = {}) {
  await page.evaluate(`(() => { const box = document.getElementById('force-relay'); if (box.checked !== ${js(relayOnly)}) box.click(); })()`);
  await page.evaluate(`document.getElementById('code').value = ''`);
  await page.clickSelector('#code');
  await page.type(code);
  await page.clickSelector('#code-form button[type=submit]');
  await page.waitFor(`!document.getElementById('session').hidden`, { timeoutMs: 20000 });
}

// Video of the visible session: frames decoded and the state label.
export function videoState(page) {
  return page.evaluate(`(async () => {
    const s = app.session;
    if (!s) return null;
    let framesDecoded = 0, codec = '';
    const report = await s.pc.getStats();
    report.forEach((e) => {
      if (e.type === 'inbound-rtp' && e.kind === 'video') {
        framesDecoded = e.framesDecoded || 0;
        const c = e.codecId && report.get(e.codecId);
        if (c) codec = c.mimeType + ' ' + (c.sdpFmtpLine || '');
      }
    });
    return { framesDecoded, codec, state: document.getElementById('ses-state').textContent,
             safety: document.getElementById('ses-safety').textContent, id: s.id };
  })()`);
}

export async function waitForVideo(page, timeoutMs = 30000) {
  await page.waitFor(`document.getElementById('ses-state').textContent === 'Connected'`, { timeoutMs });
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await videoState(page);
    if (v && v.framesDecoded > 0 && v.state === 'Connected') return v;
    if (Date.now() > deadline) throw new Error(`no video: ${js(v)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// "Disconnect" on the toolbar. The page then asks for the computer's name with
// prompt(), a modal native dialog during which the page's DevTools answers
// nothing, so `name` is typed into it on the X display, `answerAfterMs` after
// the dialog has shown.
export async function disconnect(page, name, { answerAfterMs = 0 } = {}) {
  await page.clickSelector('#ses-end', {
    whileReleasing: async () => {
      if (answerAfterMs > 0) {
        await focusWindow(PROMPT_TITLE);
        await sleep(answerAfterMs);
      }
      await answerDialog(PROMPT_TITLE, name);
    },
  });
}

// Puts files into a file input the way a file chooser does.
export async function setInputFiles(page, selector, files) {
  const { root } = await page.send('DOM.getDocument');
  const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  await page.send('DOM.setFileInputFiles', { nodeId, files });
}
