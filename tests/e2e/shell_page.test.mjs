// What the shell puts around the real program's page, used as a person does
// on the X display: the page's alert, confirm and prompt dialogs, and the
// context menu of right-clicks on the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';

import { listWindows, startAgent, waitForWindow } from './program.mjs';
import { answerDialog, clipboardText, focusDialog, focusWindow, holdClipboard, pressKeys } from './xdisplay.mjs';

const TITLE = 'Kavro Agent';
const js = JSON.stringify;

async function startProgram(t) {
  const agent = await startAgent();
  t.after(() => agent.stop());
  const page = await agent.page();
  t.after(() => page.close());
  await page.waitFor(`!!window.kavro && !document.getElementById('login').hidden`, { timeoutMs: 30000 });
  const [main] = await waitForWindow(TITLE);
  return { agent, page, main };
}

// Polls `read` until it gives `expected` (deep equality); fails with the last value.
async function until(read, expected, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await read();
    try {
      assert.deepEqual(last, expected);
      return;
    } catch {}
    await sleep(100);
  }
  assert.deepEqual(last, expected, what);
}

test('the page\'s alert, confirm and prompt are titled "Kavro Agent" and give the page its answer', async (t) => {
  const { page, main } = await startProgram(t);
  const cases = [
    { call: `alert('The session has ended.')`, keys: ['Return'], result: null },
    { call: `confirm('End the session?')`, keys: ['Return'], result: true },
    { call: `confirm('End the session?')`, keys: ['Escape'], result: false },
    // The filled-in answer comes back as it was given: not read as markup, not escaped.
    { call: `prompt('Custom name for Lab "B" (h-2):', 'A & <b>B</b>')`, keys: ['Return'], result: 'A & <b>B</b>' },
    { call: `prompt('Custom name for Archive (h-3):', 'old name')`, typed: 'Front desk', result: 'Front desk' },
    { call: `prompt('Custom name for Archive (h-3):', 'old name')`, keys: ['Escape'], result: 'cancelled' },
  ];
  for (const c of cases) {
    // The dialog holds the page until it is answered: the call runs from a timer.
    await page.evaluate(`delete window.answer; setTimeout(() => { const v = ${c.call}; window.answer = v === null ? 'cancelled' : v ?? null; }); true`);
    let dialog;
    if (c.typed !== undefined) {
      dialog = await answerDialog(/./, c.typed);
    } else {
      dialog = await focusDialog(/./);
      await pressKeys(...c.keys);
    }
    await until(() => page.evaluate(`'answer' in window ? [window.answer] : []`), [c.result], c.call);
    assert.equal(dialog.title, TITLE, c.call);
    assert.notEqual(dialog.id, main.id);
  }
});

// What a dialog shows, read from the screen: the dialog window as a grey image.
function grab(window) {
  const pgm = execFileSync('import', ['-silent', '-window', String(window.id), '-depth', '8', 'pgm:-'], {
    timeout: 10000,
    maxBuffer: 64 << 20,
  });
  const [header, w, h] = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(pgm.toString('latin1', 0, 40));
  const width = Number(w);
  const pixels = pgm.subarray(header.length);
  return { width, height: Number(h), at: (x, y) => pixels[y * width + x] };
}

// The glyphs of a line of text in the rows `top` to `bottom` and columns
// `left` to `right` of `image` on the background `bg`: a text picture of the
// pixels that are at least half ink ("#"), cut to their bounding box.
function glyphs(image, { top, bottom, left, right }, bg) {
  const rows = [];
  for (let y = top; y <= bottom; y++) {
    let row = '';
    for (let x = left; x <= right; x++) row += (bg - image.at(x, y)) / bg >= 0.5 ? '#' : '.';
    rows.push(row);
  }
  const inked = rows.filter((r) => r.includes('#'));
  if (!inked.length) return [];
  const first = Math.min(...inked.map((r) => r.indexOf('#')));
  const last = Math.max(...inked.map((r) => r.lastIndexOf('#')));
  const firstRow = rows.findIndex((r) => r.includes('#'));
  const lastRow = rows.findLastIndex((r) => r.includes('#'));
  return rows.slice(firstRow, lastRow + 1).map((r) => r.slice(first, last + 1));
}

// The prompt's label and its text field, as shown. The field (white inside)
// shows its text as written, in the label's font: it is the reference for
// what the label should show.
function promptTexts(image) {
  const whiteRuns = [];
  for (let y = 0; y < image.height; y++) {
    let from = -1;
    let to = -1;
    for (let x = 0; x < image.width; x++) {
      if (image.at(x, y) !== 255) continue;
      if (from < 0) from = x;
      to = x;
    }
    if (to - from > image.width / 2) whiteRuns.push({ y, from, to });
  }
  assert.ok(whiteRuns.length > 5, 'no text field in the dialog');
  const field = whiteRuns.filter((r) => r.y - whiteRuns[0].y < 60 && r.from === whiteRuns[0].from);
  const inside = { top: field[0].y, bottom: field.at(-1).y, left: field[0].from, right: field[0].to };
  // The dialog's own background: the colour of its top left corner.
  const bg = image.at(1, 1);
  const label = glyphs(image, { top: 0, bottom: inside.top - 4, left: 0, right: image.width - 1 }, bg);
  return { label, field: glyphs(image, inside, 255) };
}

test('the prompt shows the page\'s message as written: "&", "&&" and markup', async (t) => {
  const { page } = await startProgram(t);
  for (const message of ['R&D lab && Tom & Jerry', 'Tom &&& Jerry &', 'A <b>B</b> &amp;']) {
    // The field holds the message too; it is shown without selection or cursor.
    await page.evaluate(`setTimeout(() => prompt(${js(message)}, ${js(message)})); true`);
    const dialog = await focusDialog(/./);
    await pressKeys('End', 'Tab');
    await sleep(500);
    const { label, field } = promptTexts(grab(dialog));
    assert.ok(field.length > 5, `the field shows nothing: ${message}`);
    assert.equal(label.join('\n'), field.join('\n'), `the label shows another text than "${message}"`);
    await pressKeys('Escape');
    await until(() => listWindows().filter((w) => w.kind === 'dialog').length, 0, 'the prompt closes');
  }
});

// Screen coordinates of a spot in the page, from its client coordinates.
function onScreen(main, { x, y }) {
  return { x: Math.round(main.x + x), y: Math.round(main.y + y) };
}

function xdotool(...args) {
  execFileSync('xdotool', args, { timeout: 10000 });
}

function rightClick({ x, y }) {
  xdotool('mousemove', '--sync', String(x), String(y), 'click', '3');
}

const popups = () => listWindows().filter((w) => w.kind === 'popup');

test('a right-click offers only editing: nothing on the page, Cut/Copy/Paste/Select all in a field, Copy on selected text', async (t) => {
  const { page, main } = await startProgram(t);
  await focusWindow(`^${TITLE}$`);
  await page.evaluate(`window.seen = [];
    addEventListener('contextmenu', (e) => seen.push('menu'));
    addEventListener('keydown', (e) => seen.push('key ' + e.key)); true`);
  const centreOf = async (selector) =>
    onScreen(main, await page.evaluate(`(() => {
      const r = document.querySelector(${js(selector)}).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`));

  await t.test('on the page itself no menu opens: the next key reaches the page', async () => {
    const spot = { x: 12, y: 12 };
    assert.equal(await page.evaluate(`document.elementFromPoint(${spot.x}, ${spot.y}).id`), 'login');
    rightClick(onScreen(main, spot));
    await page.waitFor(`seen.includes('menu')`);
    // An open menu would take this key.
    await pressKeys('x');
    await page.waitFor(`seen.includes('key x')`);
    assert.deepEqual(popups(), []);
  });

  // Keys chosen so that each picks a different item of the menu: the first
  // enabled one (Down) or the last (Up).
  const cases = [
    {
      name: 'in an empty field, Paste is the first item that can be used',
      field: '#login-user',
      before: '',
      clipboard: 'code 123 456 789',
      keys: ['Down', 'Return'],
      after: 'code 123 456 789',
    },
    {
      name: 'in a password field, Select all is the last item',
      field: '#login-pass',
      before: 'hunter2',
      keys: ['Up', 'Return'],
      then: 'z', // typed over what was selected
      after: 'z',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const clip = c.clipboard ? holdClipboard(c.clipboard) : null;
      t.after(() => clip?.stop());
      if (clip) await until(clipboardText, c.clipboard, 'the X clipboard');
      await page.evaluate(`document.querySelector(${js(c.field)}).value = ${js(c.before)}; true`);
      rightClick(await centreOf(c.field));
      await until(() => popups().length, 1, 'one menu');
      await pressKeys(...c.keys);
      await until(() => popups().length, 0, 'the menu closes');
      if (c.then) await page.type(c.then);
      await until(() => page.evaluate(`document.querySelector(${js(c.field)}).value`), c.after, c.name);
    });
  }

  await t.test('on selected text, Copy is the only item', async () => {
    const heading = await centreOf('#login h1');
    xdotool('mousemove', '--sync', String(heading.x), String(heading.y), 'click', '--repeat', '2', '--delay', '80', '1');
    await page.waitFor(`getSelection().toString().trim() !== ''`);
    const selected = (await page.evaluate(`getSelection().toString()`)).trim();
    // The pointer is already there (a move to where it is would wait for good).
    xdotool('click', '3');
    await until(() => popups().length, 1, 'one menu');
    await pressKeys('Up', 'Return');
    await until(() => clipboardText()?.trim(), selected, 'the copied text');
  });
});
