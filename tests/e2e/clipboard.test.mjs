// The page's clipboard reads in the real program: whatever text the X
// clipboard holds reaches navigator.clipboard.readText() whole, and so does
// the page's own write; in a session, the page's clipboard poll reads a
// large text one read at a time and goes on answering other calls.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { connectByCode, signIn, waitForVideo } from '../system/lib/console.mjs';
import { startWorld } from '../system/lib/world.mjs';
import { startAgent } from './program.mjs';
import { clipboardText, focusWindow, holdClipboard } from './xdisplay.mjs';

const TEXTS = [
  ['plain text', 'copied text'],
  ['non-ASCII letters and an emoji', 'héllo ✓ Grüße 😀'],
  ['lines, tabs, quotes and backslashes', 'a\nb\tc "d" \\e \u2028'],
  ['a long text', 'x'.repeat(300000)],
  ['an empty clipboard', ''],
];

// Reads until the page sees `expected` (xclip takes the clipboard a moment
// after it starts) and returns the last text read.
async function readUntil(page, expected, timeoutMs = 10000) {
  await page.evaluate(`window.expectedClip = ${JSON.stringify(expected)}; 0`);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const same = await page.evaluate('navigator.clipboard.readText().then((t) => t === window.expectedClip)');
    if (same || Date.now() > deadline) return page.evaluate('navigator.clipboard.readText()');
    await sleep(100);
  }
}

// The tests' own reader of the X clipboard, which the page's tests and the
// benchmarks compare against, reads large texts whole too.
test('the X clipboard helper reads a text of many MiB whole', async () => {
  for (const text of ['y'.repeat(1024 * 1024 + 1), 'é✓😀\n'.repeat(400000)]) {
    const clip = holdClipboard(text);
    try {
      let read = null;
      for (let i = 0; i < 100 && read !== text; i++) {
        if (i) await sleep(100);
        read = clipboardText();
      }
      assert.ok(read === text, `read ${read === null ? 'null' : `${read.length} characters`} of ${text.length}`);
    } finally {
      clip.stop();
    }
  }
});

test("the page reads the clipboard's text", async (t) => {
  const agent = await startAgent();
  t.after(() => agent.stop());
  const page = await agent.page();
  t.after(() => page.close());
  await page.waitFor('document.readyState === "complete" && !!window.kavro');
  await page.click(5, 5); // only a focused document may read the clipboard
  await page.waitFor('document.hasFocus()');

  for (const [what, text] of TEXTS) {
    const clip = holdClipboard(text);
    try {
      const read = await readUntil(page, text);
      assert.ok(read === text, `${what}: read ${read.length} characters: ${JSON.stringify(read.slice(0, 80))}`);
    } finally {
      clip.stop();
    }
  }

  // Once its owner has gone, the clipboard holds nothing; a read made while
  // the text was there says nothing about later reads.
  const gone = holdClipboard('soon gone');
  assert.equal(await readUntil(page, 'soon gone'), 'soon gone');
  gone.stop();
  assert.equal(await readUntil(page, ''), '');

  // The page's own write lands on the X clipboard, where others read it.
  const written = 'written by the page ✓\nline two';
  assert.equal(await page.evaluate(`navigator.clipboard.writeText(${JSON.stringify(written)})`), undefined);
  assert.equal(clipboardText(), written);
  assert.equal(await readUntil(page, written), written);
});

// Every clipboard read the page starts and every answer it gets, in order:
// the page's own poll goes through navigator.clipboard.readText(), which this
// wraps; a bare bridge call (the app version) goes out four times a second.
const WATCH_CALLS = `(() => {
  const clipboard = navigator.clipboard;
  const read = clipboard.readText;
  window.callLog = [];
  let reads = 0;
  clipboard.readText = function () {
    const n = ++reads;
    callLog.push('read ' + n);
    const done = () => callLog.push('read ' + n + ' done');
    const p = read.apply(clipboard, arguments);
    p.then(done, done);
    return p;
  };
  let calls = 0;
  window.callTimer = setInterval(() => {
    const n = ++calls;
    callLog.push('call ' + n);
    const done = () => callLog.push('call ' + n + ' done');
    window.kavro.app.getVersion().then(done, done);
  }, 250);
  return true;
})()`;

// Reads in flight at once, at most, and for each bare call the reads that
// ended while it waited.
function overlaps(log) {
  let inFlight = 0;
  let most = 0;
  const waiting = new Map(); // call -> reads ended since it began
  const endedDuring = [];
  for (const entry of log) {
    const [kind, n, done] = entry.split(' ');
    if (kind === 'read' && !done) most = Math.max(most, ++inFlight);
    else if (kind === 'read') {
      inFlight--;
      for (const [call, ended] of waiting) waiting.set(call, ended + 1);
    } else if (!done) waiting.set(n, 0);
    else {
      endedDuring.push(waiting.get(n));
      waiting.delete(n);
    }
  }
  return { most, endedDuring };
}

test('in a session, a clipboard of 10 MiB is polled one read at a time and the page keeps answering', { timeout: 480000 }, async (t) => {
  const world = await startWorld({ user: 'tech', password: 'pw-clipboard' });
  t.after(() => world.stop());
  const host = await world.addHost({ id: 'CLP-1', name: 'Clipboard desk', code: '314159265' });
  const agent = await world.startProgram();
  const page = await agent.page();
  t.after(() => page.close());
  await signIn(page, world.user, world.password);
  await connectByCode(page, host.code);
  await waitForVideo(page);
  await focusWindow('^Kavro Agent$');
  await page.waitFor('document.hasFocus()');

  await page.evaluate(WATCH_CALLS);
  // Quotes and backslashes: the characters that JSON text escapes.
  const text = '"\\'.repeat(5 * 1024 * 1024) + ' end';
  const clip = holdClipboard(text);
  t.after(() => clip.stop());

  // Until the host has the text and a few polls have read it, or until two
  // reads overlap. (Piled-up reads keep the program from answering DevTools
  // too, for minutes on a busy machine: the log is taken once more only.)
  const sent = text.slice(0, 100000);
  let log;
  for (;;) {
    log = await page.evaluate('callLog');
    const readsDone = log.filter((e) => /^read \d+ done$/.test(e)).length;
    const clips = await host.page.evaluate(() => window.host.controlLog.filter((m) => m.t === 'clip').length);
    if (overlaps(log).most > 1 || (clips > 0 && readsDone >= 4)) break;
    await sleep(250);
  }
  const { most, endedDuring } = overlaps(log);
  assert.equal(most, 1, `reads in flight at once: ${log.join(', ')}`);
  // A bare call made while a read is under way waits for that read at most
  // (and for one more that a poll may answer from the page's copy at once),
  // never for a queue of reads.
  assert.ok(endedDuring.length > 0, 'no bare call was answered');
  assert.ok(Math.max(...endedDuring) <= 2, `reads that a bare call waited for: ${endedDuring.join(', ')}`);

  // The same text polled again and again goes to the host once.
  const clips = await host.page.evaluate(() => window.host.controlLog.filter((m) => m.t === 'clip').map((m) => m.text));
  assert.equal(clips.length, 1);
  assert.ok(clips[0] === sent, `the host got ${clips[0].length} characters`);
  assert.deepEqual(host.errors, []);
});
