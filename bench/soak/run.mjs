// A working day of the real program, shortened: session cycles one after the
// other (connect by code, video, a small file push, Disconnect with the
// naming prompt answered on the X display), then sign-out/sign-in cycles, in
// the system-test world (TURN relay, test signaling server, fake hosts in a
// headless Chromium, the program with folders of its own).
//
//   node bench/soak/run.mjs [--sessions 20] [--signins 20] [--warmup 5] [--hold 2]
//                           [--agent …] [--server …] [--pki …]
//
// After each cycle it prints the growth since the cycle before of the main
// process (kavro-agent: our code and the web engine's browser side) and of
// each web engine process: resident and anonymous memory, open files,
// threads; and of the page's JS heap after a forced collection. At the end,
// per phase, one verdict line per figure: the slope of a least-squares line
// through the cycles after the warm-up, against a per-cycle limit (LIMITS).
// The X clipboard holds a text, so the page's clipboard poll reads data
// while a session is open, as at a technician's desk. Without a display it
// re-runs itself under xvfb-run.
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

import { repoRoot } from '../../tests/e2e/program.mjs';
import { focusWindow, holdClipboard } from '../../tests/e2e/xdisplay.mjs';
import { connectByCode, disconnect, setInputFiles, signIn, waitForVideo } from '../../tests/system/lib/console.mjs';
import { startWorld } from '../../tests/system/lib/world.mjs';
import { engineProcesses, onDisplay, processFigures } from '../support/processes.mjs';

const require = createRequire(import.meta.url);
const { fillPattern } = require('../../tests/session/fake-host/pattern.js');

const build = (path) => join(repoRoot, 'build/default', path);
const { values: opts } = parseArgs({
  options: {
    sessions: { type: 'string', default: '20' },
    signins: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '5' },
    hold: { type: 'string', default: '2' },
    agent: { type: 'string', default: build('apps/agent/kavro-agent') },
    server: { type: 'string', default: build('tests/signaling_server/kavro-test-signaling-server') },
    pki: { type: 'string', default: build('tests/support/kavro-test-pki') },
  },
});

// Growth per cycle above which a figure counts as growing. The faults this
// looks for are a megabyte or more per cycle (memory held per clipboard poll,
// a 4 MiB canvas block per ended session); a quarter of that, over a working
// day of 150 sessions, is still under 40 MiB. A file or thread leaked every
// fifth cycle shows too. Memory wanders from one sample to the next as
// allocators keep and give back pages, so a verdict weighs the slope with its
// standard error (SE): "GROWS" when even slope − 2 SE is above the limit,
// "flat" when slope + 2 SE is within it, and otherwise "unclear": the
// samples are too noisy for that many cycles.
const LIMITS = { rssKiB: 256, anonKiB: 256, fds: 0.2, threads: 0.2, heapKiB: 32 };
const FIGURES = [
  ['rssKiB', 'resident'],
  ['anonKiB', 'anonymous'],
  ['fds', 'open files'],
  ['threads', 'threads'],
];

const HOST_ID = 'SOAK-1';
const HOST_NAME = 'Soak desk';
const PUSH = { name: 'soak.bin', size: 256 * 1024, seed: 7 };

// The program's processes and the page's heap, after a forced collection.
async function sample(agent, page) {
  await page.send('HeapProfiler.collectGarbage');
  const { usedSize } = await page.send('Runtime.getHeapUsage');
  const procs = { main: { pid: agent.pid, ...processFigures(agent.pid) } };
  for (const { pid, label } of engineProcesses(agent)) {
    const figures = processFigures(pid);
    if (figures) procs[label] = { pid, ...figures };
  }
  return { heapKiB: usedSize / 1024, procs };
}

const signed = (v, digits = 0) => `${v >= 0 ? '+' : ''}${v.toFixed(digits)}`;
const kib = (v) => (Math.abs(v) >= 10240 ? `${signed(v / 1024, 1)}M` : `${signed(v)}K`);

// One line: what grew since the sample before.
function growthLine(kind, n, now, before) {
  const parts = [];
  for (const [label, p] of Object.entries(now.procs)) {
    const b = before.procs[label];
    if (!b || b.pid !== p.pid) {
      parts.push(`${label} (new PID ${p.pid})`);
      continue;
    }
    parts.push(`${label} rss ${kib(p.rssKiB - b.rssKiB)} anon ${kib(p.anonKiB - b.anonKiB)} fd ${signed(p.fds - b.fds)} th ${signed(p.threads - b.threads)}`);
  }
  parts.push(`heap ${kib(now.heapKiB - before.heapKiB)}`);
  return `${kind.padEnd(7)} ${String(n).padStart(3)}  ${parts.join(' | ')}`;
}

// Least-squares slope of ys over xs, with its standard error.
function slope(xs, ys) {
  const n = xs.length;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let sxx = 0;
  let sxy = 0;
  for (let i = 0; i < n; i++) {
    sxx += (xs[i] - mx) ** 2;
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  const b = sxy / sxx;
  let residuals = 0;
  for (let i = 0; i < n; i++) residuals += (ys[i] - my - b * (xs[i] - mx)) ** 2;
  return { slope: b, se: n > 2 ? Math.sqrt(residuals / (n - 2) / sxx) : NaN };
}

// One verdict per figure of a phase's samples (index 0 taken before its first cycle).
function verdicts(phase, samples, warmup) {
  const later = samples.slice(Math.min(warmup, samples.length - 3));
  const series = [];
  for (const label of Object.keys(later.at(-1).procs)) {
    // Only the samples of the process that runs now under that name.
    const pid = later.at(-1).procs[label].pid;
    const own = later.filter((s) => s.procs[label]?.pid === pid);
    for (const [key, name] of FIGURES) series.push({ what: `${label} ${name}`, key, points: own.map((s) => [s.n, s.procs[label][key]]) });
  }
  series.push({ what: 'page JS heap', key: 'heapKiB', points: later.map((s) => [s.n, s.heapKiB]) });

  const counts = { flat: 0, GROWS: 0, unclear: 0 };
  for (const { what, key, points } of series) {
    if (points.length < 3) {
      console.log(`${phase.padEnd(8)} ${what.padEnd(48)} too few samples`);
      continue;
    }
    const fit = slope(points.map((p) => p[0]), points.map((p) => p[1]));
    const unit = key.endsWith('KiB') ? ' KiB' : '';
    const margin = 2 * fit.se;
    const verdict = fit.slope - margin > LIMITS[key] ? 'GROWS' : fit.slope + margin <= LIMITS[key] ? 'flat' : 'unclear';
    counts[verdict]++;
    const [first, last] = [points[0][1], points.at(-1)[1]];
    const span = unit ? `${(first / 1024).toFixed(1)} → ${(last / 1024).toFixed(1)} MiB` : `${first} → ${last}`;
    console.log(
      `${phase.padEnd(8)} ${what.padEnd(48)} ${signed(fit.slope, unit ? 1 : 2).padStart(9)}${unit || '    '}/cycle ± ${fit.se.toFixed(unit ? 1 : 2).padStart(6)}` +
        `  (${span.padEnd(17)}) limit ${LIMITS[key]}: ${verdict}`,
    );
  }
  return counts;
}

async function main() {
  process.env.KAVRO_AGENT_EXE = opts.agent;
  process.env.KAVRO_SIGNALING_SERVER = opts.server;
  process.env.KAVRO_TEST_PKI = opts.pki;
  const warmup = Number(opts.warmup);
  const world = await startWorld({ user: 'soak', password: 'pw-soak' });
  const clip = holdClipboard('what the technician copied last');
  try {
    const agent = await world.startProgram();
    const page = await agent.page();
    const file = join(world.scratch, PUSH.name);
    writeFileSync(file, fillPattern(new Uint8Array(PUSH.size), 0, PUSH.seed));
    // The clipboard poll reads only while the page has the focus, as the
    // technician's window has it at the desk.
    await focusWindow('^Kavro Agent$');
    await signIn(page, world.user, world.password);

    const sessionCycle = async (n) => {
      const code = String(100000000 + n);
      const host = await world.addHost({ id: HOST_ID, name: HOST_NAME, code });
      await connectByCode(page, code);
      await waitForVideo(page);
      await host.page.evaluate(({ name, seed }) => window.host.expectFile(name, { pattern: seed }), PUSH);
      await page.clickSelector('#ses-files');
      await setInputFiles(page, '#files-input', [file]);
      await page.waitFor(`[...document.querySelectorAll('#files-list .xfer')].some((e) => e.textContent.includes('Saved as ${PUSH.name}'))`, {
        timeoutMs: 30000,
      });
      const got = await host.page.evaluate(() => [...window.host.transfers.values()].map((t) => [t.received, t.mismatchAt]));
      if (JSON.stringify(got) !== JSON.stringify([[PUSH.size, -1]])) throw new Error(`session ${n}: the host got ${JSON.stringify(got)}`);
      await page.clickSelector('#files-close');
      await sleep(Number(opts.hold) * 1000);
      await disconnect(page, HOST_NAME);
      await page.waitFor(`!document.getElementById('home').hidden`, { timeoutMs: 15000 });
      await host.leave();
    };
    const signInCycle = async () => {
      await page.clickSelector('#logout');
      await signIn(page, world.user, world.password);
    };

    const total = { flat: 0, GROWS: 0, unclear: 0 };
    for (const [phase, count, cycle] of [
      ['session', Number(opts.sessions), sessionCycle],
      ['sign-in', Number(opts.signins), signInCycle],
    ]) {
      if (count === 0) continue;
      const samples = [{ n: 0, ...(await sample(agent, page)) }];
      for (let n = 1; n <= count; n++) {
        await cycle(n);
        samples.push({ n, ...(await sample(agent, page)) });
        console.log(growthLine(phase, n, samples.at(-1), samples.at(-2)));
      }
      console.log(`-- ${phase}: slope per cycle through the samples after cycles ${Math.max(0, Math.min(warmup, count - 2))}..${count}`);
      for (const [verdict, n] of Object.entries(verdicts(phase, samples, warmup))) total[verdict] += n;
    }
    console.log(`figures: ${total.flat} flat, ${total.GROWS} growing, ${total.unclear} unclear (more cycles narrow these)`);
    process.exitCode = total.GROWS + total.unclear ? 1 : 0;
    page.close();
  } finally {
    clip.stop();
    await world.stop();
  }
}

await onDisplay(main);
