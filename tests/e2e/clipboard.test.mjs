// The page's clipboard reads in the real program: whatever text the X
// clipboard holds reaches navigator.clipboard.readText() whole, and so does
// the page's own write.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startAgent } from './program.mjs';
import { holdClipboard } from './xdisplay.mjs';

const TEXTS = [
  ['plain text', 'copied text'],
  ['non-ASCII letters and an emoji', 'héllo ✓ Grüße 😀'],
  ['lines, tabs, quotes and backslashes', 'a\nb\tc "d" \\e \u2028'],
  ['a long text', 'x'.repeat(300000)],
  ['an empty clipboard', ''],
];

function xclipOut() {
  return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8', timeout: 5000 });
}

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

  // The page's own write lands on the X clipboard, where others read it.
  const written = 'written by the page ✓\nline two';
  assert.equal(await page.evaluate(`navigator.clipboard.writeText(${JSON.stringify(written)})`), undefined);
  assert.equal(xclipOut(), written);
  assert.equal(await readUntil(page, written), written);
});
