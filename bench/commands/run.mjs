// Command round trips page → native → page in the real program, against a
// baseline in the same run and the same page: the shell's built-in
// "app version" (plugin:app|version), which crosses QWebChannel and the
// shell's call path and does nothing else.
//
//   set_busy   answered at once on the main thread
//   send+echo  a "signal" record through the send task, the connection and the
//              test signaling server (--echo), back as a "server" event
//
//   node bench/commands/run.mjs [--calls 1000] [--agent …] [--server …] [--pki …]
//
// Each kind is called --calls times, one call after the other, in rounds that
// alternate the kinds; medians are compared. Without a display it re-runs
// itself under xvfb-run.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { repoRoot } from '../../tests/e2e/program.mjs';

const { values: opts } = parseArgs({
  options: {
    calls: { type: 'string', default: '1000' },
    rounds: { type: 'string', default: '10' },
    agent: { type: 'string', default: join(repoRoot, 'build/default/apps/agent/kavro-agent') },
    server: {
      type: 'string',
      default: join(repoRoot, 'build/default/tests/signaling_server/kavro-test-signaling-server'),
    },
    pki: { type: 'string', default: join(repoRoot, 'build/default/tests/support/kavro-test-pki') },
  },
});

// Runs in the page: `count` calls of one kind, one after the other; the
// milliseconds of each.
const PAGE_HELPERS = `(() => {
  const echoes = new Map();
  window.benchEchoes = echoes;
  window.kavro.listen('server', (m) => {
    const waiter = m && m.t === 'signal' && m.session_id === 'bench' && echoes.get(m.data.i);
    if (waiter) {
      echoes.delete(m.data.i);
      waiter();
    }
  });
  let next = 0;
  const calls = {
    baseline: () => window.kavro.invoke('plugin:app|version'),
    set_busy: () => window.kavro.invoke('set_busy', { busy: false }),
    send_echo: () => {
      const i = next++;
      const echoed = new Promise((resolve) => echoes.set(i, resolve));
      return Promise.all([window.kavro.invoke('send', { msg: { t: 'signal', session_id: 'bench', data: { i } } }), echoed]);
    },
  };
  window.benchRun = async (kind, count) => {
    const call = calls[kind];
    const times = new Array(count);
    for (let k = 0; k < count; k++) {
      const start = performance.now();
      await call();
      times[k] = performance.now() - start;
    }
    return times;
  };
  return true;
})()`;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function percentile(values, p) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

async function main() {
  const { startConsole } = await import('../../tests/e2e/console.mjs');
  const calls = Number(opts.calls);
  const rounds = Number(opts.rounds);
  const perRound = Math.ceil(calls / rounds);

  const cleanups = []; // run last to first, as node:test runs t.after
  try {
    const { ui } = await startConsole({ after: (fn) => cleanups.unshift(fn) }, ['--echo']);
    await ui.submitSignIn('bench', 'bench');
    await ui.waitForScreen('home');
    await ui.page.evaluate(PAGE_HELPERS);

    const kinds = ['baseline', 'set_busy', 'send_echo'];
    const times = Object.fromEntries(kinds.map((k) => [k, []]));
    for (const kind of kinds) await ui.page.evaluate(`benchRun('${kind}', 100)`); // warm-up
    for (let r = 0; r < rounds; r++) {
      // Alternate the order too, so no kind always runs first.
      const order = r % 2 ? [...kinds].reverse() : kinds;
      for (const kind of order) times[kind].push(...(await ui.page.evaluate(`benchRun('${kind}', ${perRound})`)));
    }

    const base = median(times.baseline);
    const targets = { baseline: null, set_busy: 1.5, send_echo: 3 };
    const names = { baseline: 'baseline (app version)', set_busy: 'set_busy', send_echo: 'send + echo' };
    console.log(`calls per kind: ${times.baseline.length}, in ${rounds} alternating rounds`);
    // The page's clock has a 0.1 ms grain; the mean of all calls has none.
    const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
    const baseMean = mean(times.baseline);
    console.log('kind                      median ms   p90 ms    ratio   mean ms   ratio   target (on medians)');
    let missed = false;
    for (const kind of kinds) {
      const m = median(times[kind]);
      const ratio = m / base;
      const target = targets[kind];
      const verdict = target === null ? '' : ratio <= target ? `≤ ${target}× met` : `≤ ${target}× MISSED`;
      if (target !== null && ratio > target) missed = true;
      console.log(
        `${names[kind].padEnd(24)} ${m.toFixed(3).padStart(9)} ${percentile(times[kind], 90).toFixed(3).padStart(8)} ` +
          `${ratio.toFixed(2).padStart(7)}× ${mean(times[kind]).toFixed(3).padStart(9)} ` +
          `${(mean(times[kind]) / baseMean).toFixed(2).padStart(6)}×   ${verdict}`,
      );
    }
    process.exitCode = missed ? 1 : 0;
  } finally {
    for (const fn of cleanups) await fn();
  }
}

if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  const r = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
  });
  r.on('exit', (code) => process.exit(code ?? 1));
} else {
  process.env.KAVRO_AGENT_EXE = opts.agent;
  process.env.KAVRO_SIGNALING_SERVER = opts.server;
  process.env.KAVRO_TEST_PKI = opts.pki;
  await main();
}
