// Memory per clipboard read in the real program: the page's
// navigator.clipboard.readText(), against a bare bridge call (the shell's app
// version, kavro.app.getVersion()) in the same run and the same page.
//
//   node bench/clipboard/run.mjs [--reads 300] [--rounds 3] [--interval 1000] [--agent …]
//
// The figure is the growth of the main process's anonymous memory (RssAnon of
// the kavro-agent process itself: our code and the web engine's browser side)
// per call. Before every call the X clipboard takes a new text (xclip), in
// both kinds of batch: the shell fetches the text again only after the
// clipboard changed, so each read is a whole one, and the bare calls see the
// same change notices.
// Calls are made as the page's clipboard poll makes its reads: one every
// --interval ms (the poll's period), each awaited, without a user's gesture.
// (Work that a read leaves behind runs on for about a second, so reads made
// back to back show only a fraction of what the poll costs.) Each round
// measures a batch of reads and a batch of bare calls, in an order that
// alternates between rounds, each batch in a program started for it: after
// one read, later bridge calls in the same program may pay for it too. A
// batch's growth is divided by its calls, and the rounds' medians are
// compared. Target: a read grows memory no more than a bare call, within
// 16 KiB. The defaults take about twelve minutes. Without a display it
// re-runs itself under xvfb-run.
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { repoRoot, startAgent } from '../../tests/e2e/program.mjs';
import { clipboardText, focusWindow, holdClipboard } from '../../tests/e2e/xdisplay.mjs';
import { anonKiB, onDisplay } from '../support/processes.mjs';

const { values: opts } = parseArgs({
  options: {
    reads: { type: 'string', default: '300' },
    rounds: { type: 'string', default: '3' },
    warmup: { type: 'string', default: '5' },
    interval: { type: 'string', default: '1000' },
    agent: { type: 'string', default: join(repoRoot, 'build/default/apps/agent/kavro-agent') },
  },
});

const TARGET_KIB = 16;
const CLIP_TEXT = 'clipboard benchmark: a line a technician might have copied';
const CALLS = {
  read: 'navigator.clipboard.readText()',
  bare: 'window.kavro.app.getVersion()',
};
const NAMES = { read: 'clipboard read', bare: 'bare call (app version)' };

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

let copies = 0;
let clip = null;

// Puts a new text on the X clipboard and waits until xclip holds it.
async function copyNewText() {
  const text = `${CLIP_TEXT} ${++copies}`;
  clip?.stop();
  clip = holdClipboard(text);
  for (let tries = 0; ; tries++) {
    const held = clipboardText();
    if (held === text) return text;
    if (tries === 100) throw new Error(`xclip did not take the clipboard: it holds ${JSON.stringify(held)}`);
    await sleep(20);
  }
}

// Calls `kind` `count` times at the poll's pace, each after a new copy; every
// read must return the new text, or the figure would measure failures.
async function batch(page, kind, count) {
  for (let i = 0; i < count; i++) {
    const next = sleep(Number(opts.interval));
    const text = await copyNewText();
    const value = await page.evaluate(CALLS[kind], { userGesture: false });
    if (kind === 'read' && value !== text) throw new Error(`read ${i} returned ${JSON.stringify(value)}`);
    await next;
  }
}

// Anonymous memory of the main process once the calls' after-effects settled.
async function settledAnon(pid) {
  await sleep(2000);
  return anonKiB(pid);
}

// One batch in a program of its own, so that what one kind of call leaves
// behind cannot show in the other kind's figure: a warm-up, then `count`
// calls; the main process's growth per call.
async function measuredBatch(kind, count) {
  const agent = await startAgent({ exe: opts.agent });
  let page;
  try {
    page = await agent.page();
    await page.waitFor(`document.readyState === 'complete' && !!window.kavro`, { timeoutMs: 30000 });
    // A read needs the page focused, as the technician's window is.
    await focusWindow('^Kavro Agent$');
    await page.waitFor('document.hasFocus()');
    await batch(page, kind, Number(opts.warmup));
    const before = await settledAnon(agent.pid);
    await batch(page, kind, count);
    const after = await settledAnon(agent.pid);
    return (after - before) / count;
  } finally {
    page?.close();
    await agent.stop();
  }
}

async function main() {
  const rounds = Number(opts.rounds);
  const perRound = Math.ceil(Number(opts.reads) / rounds);
  try {
    const growth = { read: [], bare: [] };
    for (let r = 0; r < rounds; r++) {
      for (const kind of r % 2 ? ['bare', 'read'] : ['read', 'bare']) growth[kind].push(await measuredBatch(kind, perRound));
    }

    const read = median(growth.read);
    const bare = median(growth.bare);
    const excess = read - bare;
    const kib = (v) => `${v >= 0 ? '+' : ''}${v.toFixed(1)} KiB`;
    console.log(
      `main process (kavro-agent) anonymous memory per call, one call every ${opts.interval} ms, ` +
        `median of ${rounds} rounds of ${perRound} calls, each batch in a fresh program`,
    );
    for (const kind of Object.keys(CALLS)) {
      console.log(`${NAMES[kind].padEnd(24)} ${kib(median(growth[kind])).padStart(14)}   rounds: ${growth[kind].map(kib).join(', ')}`);
    }
    const met = excess <= TARGET_KIB;
    console.log(`${'read − bare call'.padEnd(24)} ${kib(excess).padStart(14)}   target ≤ +${TARGET_KIB} KiB: ${met ? 'met' : 'MISSED'}`);
    if (bare > TARGET_KIB) console.log(`the bare call itself grows by more than ${TARGET_KIB} KiB per call: memory is kept on the bridge's path too`);
    process.exitCode = met ? 0 : 1;
  } finally {
    clip?.stop();
  }
}

await onDisplay(main);
