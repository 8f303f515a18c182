// The page's clipboard poll over a session in the real program, with a large
// text on the X clipboard: the main process's CPU while the page polls once a
// second for --seconds, the shell's read (the page's
// navigator.clipboard.readText()) against the web engine's own read (the same
// call with the shell's override taken away), in the same program and
// session; and how long a bare bridge call (the app version), made one after
// the other throughout, takes to be answered.
//
//   node bench/clipboard/poll.mjs [--seconds 30] [--rounds 1] [--agent …] [--server …] [--pki …]
//
// Texts: 4 MiB and 10 MiB, plain and of quotes and backslashes (which JSON
// text escapes), after a line of text that shows what the session itself
// costs. Each window holds a text of its own on the X clipboard
// (xclip), so that its first poll finds a change and sends it to the host.
// CPU is user plus system time of the kavro-agent process itself (our code
// and the web engine's browser side, where both reads fetch the text), from
// the moment the text is on the clipboard to the end of the window; which way
// goes first alternates from text to text and round to round. Target, for the
// large texts: the shell's read costs no more CPU than the engine's own. In
// the system-test world (TURN relay, test signaling server, a fake host);
// without a display it re-runs itself under xvfb-run.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { repoRoot } from '../../tests/e2e/program.mjs';
import { focusWindow, holdClipboard } from '../../tests/e2e/xdisplay.mjs';
import { connectByCode, signIn, waitForVideo } from '../../tests/system/lib/console.mjs';
import { startWorld } from '../../tests/system/lib/world.mjs';
import { onDisplay } from '../support/processes.mjs';

const build = (path) => join(repoRoot, 'build/default', path);
const { values: opts } = parseArgs({
  options: {
    seconds: { type: 'string', default: '30' },
    rounds: { type: 'string', default: '1' },
    agent: { type: 'string', default: build('apps/agent/kavro-agent') },
    server: { type: 'string', default: build('tests/signaling_server/kavro-test-signaling-server') },
    pki: { type: 'string', default: build('tests/support/kavro-test-pki') },
  },
});

const MiB = 1024 * 1024;
const LINE = 'A line of a log file that a technician copied, 0123456789.\n';
const TEXTS = [
  // What the session itself costs, for scale: a text that any read fetches at
  // once. The session's own work is nearly all of its figure, so it carries
  // no target.
  ['a short text', (head) => head + LINE, { scale: true }],
  ['4 MiB plain', (head) => head + LINE.repeat(Math.ceil((4 * MiB) / LINE.length)).slice(0, 4 * MiB - head.length)],
  ['4 MiB quotes', (head) => head + '"\\'.repeat(2 * MiB).slice(head.length)],
  ['10 MiB plain', (head) => head + LINE.repeat(Math.ceil((10 * MiB) / LINE.length)).slice(0, 10 * MiB - head.length)],
  ['10 MiB quotes', (head) => head + '"\\'.repeat(5 * MiB).slice(head.length)],
];
const WAYS = { engine: "the engine's own read", shell: "the shell's read" };

// The page's readText() is the shell's; the engine's own is the prototype's,
// which shows once the override is deleted.
const USE_WAY = {
  engine: `(() => {
    window.shellReadText ??= navigator.clipboard.readText;
    delete navigator.clipboard.readText;
    return navigator.clipboard.readText !== window.shellReadText;
  })()`,
  shell: `(() => {
    window.shellReadText ??= navigator.clipboard.readText;
    Object.defineProperty(navigator.clipboard, 'readText', { value: window.shellReadText, configurable: true, writable: true });
    return true;
  })()`,
};

const TICK_SECONDS = 1 / 100; // USER_HZ on Linux
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_SECONDS; // utime, stime
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// One window: `way` reads, the clipboard holds `text`; the main process's CPU
// seconds and the bare call's answer times in milliseconds.
async function window_(agent, page, host, way, text) {
  if (!(await page.evaluate(USE_WAY[way]))) throw new Error(`cannot switch to ${WAYS[way]}`);
  const clip = holdClipboard(text);
  try {
    const before = cpuSeconds(agent.pid);
    const end = Date.now() + Number(opts.seconds) * 1000;
    const answers = [];
    while (Date.now() < end) {
      const start = performance.now();
      await page.evaluate('window.kavro.app.getVersion()', { userGesture: false });
      answers.push(performance.now() - start);
      await sleep(100);
    }
    const cpu = cpuSeconds(agent.pid) - before;
    // The poll read the text and sent its head to the host.
    const head = text.slice(0, 100000);
    const got = await host.page.evaluate(() => window.host.controlLog.filter((m) => m.t === 'clip').at(-1)?.text);
    if (got !== head) throw new Error(`${WAYS[way]}: the host did not get the text (${String(got).slice(0, 40)}…)`);
    // Nothing of this window's reads is left for the next one.
    await page.waitFor('!clipPolling', { timeoutMs: 120000 });
    return { cpu, answers };
  } finally {
    clip.stop();
  }
}

async function main() {
  process.env.KAVRO_AGENT_EXE = opts.agent;
  process.env.KAVRO_SIGNALING_SERVER = opts.server;
  process.env.KAVRO_TEST_PKI = opts.pki;
  const world = await startWorld({ user: 'bench', password: 'pw-clipboard' });
  try {
    const host = await world.addHost({ id: 'CLIP-1', name: 'Clipboard desk', code: '271828182' });
    const agent = await world.startProgram();
    const page = await agent.page();
    await signIn(page, world.user, world.password);
    await connectByCode(page, host.code);
    await waitForVideo(page);
    // The page reads the clipboard only while it has the focus.
    await focusWindow('^Kavro Agent$');
    await page.waitFor('document.hasFocus()');

    const results = [];
    let n = 0;
    for (const [t, [name, make, { scale = false } = {}]] of TEXTS.entries()) {
      const figures = { engine: { cpu: [], answers: [] }, shell: { cpu: [], answers: [] } };
      for (let r = 0; r < Number(opts.rounds); r++) {
        for (const way of (t + r) % 2 ? ['shell', 'engine'] : ['engine', 'shell']) {
          const text = make(`window ${++n}: `);
          const { cpu, answers } = await window_(agent, page, host, way, text);
          figures[way].cpu.push(cpu);
          figures[way].answers.push(...answers);
          console.error(`${name}, ${WAYS[way]}: ${cpu.toFixed(2)} s CPU, ${answers.length} bare calls`);
        }
      }
      results.push({ name, figures, scale });
    }
    page.close();

    const sum = (xs) => xs.reduce((a, b) => a + b, 0);
    const ms = (v) => `${v.toFixed(v < 100 ? 1 : 0)} ms`;
    console.log(
      `main process (kavro-agent) CPU while the page polls the clipboard once a second for ${opts.seconds} s in a session ` +
        `(${opts.rounds} round(s) per text), ${WAYS.engine} (baseline) against ${WAYS.shell}; ` +
        'answer time of a bare bridge call (app version) made throughout: median / 95th percentile / longest',
    );
    let met = true;
    for (const { name, figures, scale } of results) {
      const engine = sum(figures.engine.cpu);
      const shell = sum(figures.shell.cpu);
      const ratio = shell / engine;
      if (!scale) met &&= ratio <= 1;
      const verdict = scale ? 'for scale' : `target ≤ 1: ${ratio <= 1 ? 'met' : 'MISSED'}`;
      const answer = (a) => `${ms(quantile(a, 0.5))} / ${ms(quantile(a, 0.95))} / ${ms(Math.max(...a))}`;
      console.log(
        `${name.padEnd(14)} CPU engine ${engine.toFixed(2)} s, shell ${shell.toFixed(2)} s, ratio ${ratio.toFixed(2)} ` +
          `(${verdict}); bare call engine ${answer(figures.engine.answers)}, ` +
          `shell ${answer(figures.shell.answers)}`,
      );
    }
    process.exitCode = met ? 0 : 1;
  } finally {
    await world.stop();
  }
}

await onDisplay(main);
