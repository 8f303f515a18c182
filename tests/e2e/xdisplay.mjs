// The X display's side of the real program's tests: a native dialog answered
// with real key presses (xdotool), and the X clipboard held with a text (xclip).
//
//   await focusWindow(/^Kavro Agent$/);
//   await answerDialog(/^Kavro Agent$/, 'Front desk');   // focus, clear, type, Enter
//   await focusDialog(/^Kavro Agent$/);  then keys with pressKeys('Escape')
//   const clip = holdClipboard('copied text');   // clipboardText() reads it
//   clip.stop();
import { execFile, execFileSync, spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

import { listWindows } from './program.mjs';

const run = promisify(execFile);

function xdotool(args, timeoutMs = 10000) {
  return run('xdotool', args, { encoding: 'utf8', timeout: timeoutMs });
}

// Waits for a visible window whose title matches `title` (a regular
// expression, as xdotool reads it) and gives it the keyboard focus; resolves
// with its id. Works without a window manager: the focus is set directly.
export async function focusWindow(title, { timeoutMs = 15000 } = {}) {
  const pattern = title instanceof RegExp ? title.source : String(title);
  let found;
  try {
    found = await xdotool(['search', '--sync', '--onlyvisible', '--name', pattern], timeoutMs);
  } catch (e) {
    throw new Error(`no window titled /${pattern}/ within ${timeoutMs} ms; the visible windows: ${JSON.stringify(await visibleTitles())}`);
  }
  const id = found.stdout.split('\n').filter(Boolean).at(-1);
  await xdotool(['windowfocus', '--sync', id]);
  return id;
}

async function visibleTitles() {
  try {
    const { stdout } = await xdotool(['search', '--onlyvisible', '--name', '.*', 'getwindowname', '%@']);
    return stdout.split('\n').filter(Boolean);
  } catch (e) {
    return [`(none: ${e.message.split('\n')[0]})`];
  }
}

// Waits for a dialog window (transient for another window) whose title
// matches `title` and gives it the keyboard focus; resolves with the window
// ({ id, title, ... }). The program's dialogs bear its main window's title.
export async function focusDialog(title, { timeoutMs = 15000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let windows = [];
  while (Date.now() < deadline) {
    windows = listWindows();
    const dialog = windows.find((w) => w.kind === 'dialog' && title.test(w.title));
    if (dialog) {
      await xdotool(['windowfocus', '--sync', dialog.id]);
      return dialog;
    }
    await sleep(100);
  }
  throw new Error(`no dialog titled ${title} within ${timeoutMs} ms; the windows: ${JSON.stringify(windows)}`);
}

// Answers a dialog as a person does: focuses the dialog titled `title`,
// clears what its field holds, types `text` and presses Enter; resolves
// with the dialog as focusDialog() found it.
export async function answerDialog(title, text, options) {
  const dialog = await focusDialog(title, options);
  await xdotool(['key', '--clearmodifiers', 'ctrl+a', 'BackSpace']);
  if (text) await xdotool(['type', '--delay', '15', '--', text]);
  await xdotool(['key', '--clearmodifiers', 'Return']);
  return dialog;
}

// Key presses (xdotool's key names) to the window that has the focus.
export async function pressKeys(...keys) {
  await xdotool(['key', '--clearmodifiers', ...keys]);
}

// The X clipboard's text, or null while nobody holds the clipboard. The tests
// and benchmarks put texts of many MiB there: the output has no size limit.
export function clipboardText() {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], {
      encoding: 'utf8',
      timeout: 5000,
      maxBuffer: Infinity,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return null;
  }
}

// Owns the X clipboard with `text` until stop() or until another program
// takes the clipboard. xclip runs in the foreground and is ended by its PID.
export function holdClipboard(text) {
  const child = spawn('xclip', ['-quiet', '-i', '-selection', 'clipboard'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return {
    stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill();
    },
  };
}
