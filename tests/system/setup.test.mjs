// scripts/setup as a person meets it: Ctrl+C at any moment ends it, and the
// demo, test and run scripts that call it, with 130 before anything is built;
// without root and without sudo it says what to do instead of failing on a
// missing command.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { constants, tmpdir } from 'node:os';
import { join } from 'node:path';
import test from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { repoRoot } from '../e2e/program.mjs';
import { descendants } from './lib/processes.mjs';

// Starts `command` in a process group of its own, as a terminal does:
// { child, exited, output() }; `exited` gives { code, signal, ms }.
function start(command, args = [], env = process.env) {
  const began = performance.now();
  const child = spawn(command, args, { cwd: repoRoot, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, ms: performance.now() - began })));
  return { child, exited, output: () => output };
}

// The kernel's clock tick since boot, which process start times count in.
const ticksPerSecond = 100;
const uptimeTick = () => Math.floor(Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * ticksPerSecond);

// Whether the process has ended or is ending (signals to it then go unseen).
const PF_EXITING = 0x4;
function gone(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return fields[0] === 'Z' || (Number(fields[6]) & PF_EXITING) !== 0;
  } catch {
    return true;
  }
}

// What the scripts do after setup: a build step, or what runs after it.
const afterSetup = new Set(['build', 'cmake', 'ninja', 'ctest', 'node', 'kavro-agent']);

// Sends SIGINT to the group of a script started now, `ms` after its start:
// { status, wentOn, output, late }. `late`: it had ended before the signal.
// A step after setup that starts after the signal (in a later clock tick)
// ends the group at once: the script went on.
async function interruptAt(script, args, ms, env) {
  const run = start(script, args, env);
  let ended = false;
  run.exited.then(() => (ended = true));
  await sleep(ms);
  // The exit event can come some milliseconds after the end: /proc tells first.
  if (ended || gone(run.child.pid)) return { late: true, output: run.output() };
  const signalled = uptimeTick();
  process.kill(-run.child.pid, 'SIGINT');
  let wentOn = null;
  for (let i = 0; i < 2000 && !ended && !wentOn; i++) {
    wentOn = descendants(run.child.pid).find((p) => afterSetup.has(p.name) && Number(p.start) > signalled) ?? null;
    if (!wentOn) await sleep(10);
  }
  if (!ended) {
    try {
      process.kill(-run.child.pid, 'SIGKILL');
    } catch {}
  }
  const { code, signal } = await run.exited;
  // Ended by the signal itself, it shows 130 to the shell as well.
  return { status: code ?? 128 + constants.signals[signal], wentOn: wentOn?.name ?? null, output: run.output(), late: false };
}

// How long setup takes when every package is present (it only checks): the
// shortest of a few runs, so that a moment below it falls inside setup.
async function setupTakes() {
  let shortest = Infinity;
  for (let i = 0; i < 3; i++) {
    const run = start('./scripts/setup');
    const { code, ms } = await run.exited;
    assert.equal(code, 0, run.output());
    assert.doesNotMatch(run.output(), /installing/, 'every package must be present: this test only interrupts the check');
    shortest = Math.min(shortest, ms);
  }
  return shortest;
}

// Random moments through the first half of setup (the rest is as it was
// then), alone and under each script that calls it first. Bash lost a Ctrl+C
// that landed as one of setup's short commands ended normally about once in
// 60 such moments, so 320 of them show such a loss all but always.
const MOMENTS = 80;
const scripts = [
  { script: './scripts/setup', args: [] },
  { script: './scripts/demo', args: [] },
  // Were it to go on, it would run no test.
  { script: './scripts/test', args: ['-R', '^no test has this name$'] },
  { script: './scripts/run', args: [] },
];

test('Ctrl+C at any moment of setup ends it, and the scripts that call it, with 130 before any build', { timeout: 600000 }, async () => {
  let takes;
  // Setup's own temporary folder must go, however it ends.
  const tmp = mkdtempSync(join(tmpdir(), 'setup-test-tmp-'));
  const env = { ...process.env, TMPDIR: tmp };
  const wrong = [];
  let late = 0;
  for (const { script, args } of scripts) {
    for (let i = 0; i < MOMENTS; i++) {
      // Measured again every few moments: on a busy machine setup's time
      // changes with the load, and a moment past its end proves nothing.
      if (i % 10 === 0) takes = await setupTakes();
      const ms = Math.round(5 + Math.random() * (takes / 2 - 5));
      const r = await interruptAt(script, args, ms, env);
      if (r.late) {
        late++;
        continue;
      }
      if (r.status !== 130 || r.wentOn) {
        wrong.push(`${script} at ${ms} ms: ${r.wentOn ? `went on to ${r.wentOn}` : `status ${r.status}`}\n${r.output}`);
      }
    }
  }
  assert.deepEqual(wrong, [], `setup takes ${Math.round(takes)} ms alone`);
  const left = readdirSync(tmp);
  rmSync(tmp, { recursive: true, force: true });
  assert.deepEqual(left, [], 'left in TMPDIR');
  // Setup alone may now and then end before its moment; the rest are signalled.
  assert.ok(late <= MOMENTS / 4, `${late} of ${MOMENTS * scripts.length} moments came after the script had ended`);
});

// A PATH as on a machine without sudo and without the npm command (so setup
// asks for Debian's npm package): every command of the usual PATH but those.
function pathWithout(names) {
  const farm = mkdtempSync(join(tmpdir(), 'setup-test-path-'));
  chmodSync(farm, 0o755);
  const seen = new Set(names);
  for (const folder of ['/usr/local/bin', '/usr/bin', '/bin', '/usr/sbin', '/sbin']) {
    let entries;
    try {
      entries = readdirSync(folder);
    } catch {
      continue;
    }
    for (const entry of entries) {
      if (seen.has(entry)) continue;
      seen.add(entry);
      symlinkSync(join(folder, entry), join(farm, entry));
    }
  }
  return farm;
}

function installed(pkg) {
  try {
    return execFileSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' }).includes('install ok installed');
  } catch {
    return false;
  }
}

test('without root and without sudo, setup says what to do when a package is missing', async (t) => {
  // Setup asks for Debian's nodejs and npm only when their commands are
  // missing; one of them must be absent here for a package to be missing.
  const absent = ['npm', 'nodejs'].filter((p) => !installed(p));
  if (!absent.length) return t.skip("Debian's npm and nodejs are both installed: no package is missing");
  const farm = pathWithout(['sudo', 'npm', 'node', 'nodejs']);
  t.after(() => rmSync(farm, { recursive: true, force: true }));
  const run = start('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', './scripts/setup'], { PATH: farm, LANG: 'C' });
  const { code } = await run.exited;
  const output = run.output();
  assert.notEqual(code, 0, output);
  assert.doesNotMatch(output, /command not found/);
  assert.match(output, new RegExp(`setup: .*\\b${absent[0]}\\b.* must be installed, which needs root, and there is no sudo here: run \\./scripts/setup as root \\(su -c \\./scripts/setup\\), or install sudo as root and add yourself to the sudo group`));
  assert.doesNotMatch(output, /setup: installing/, 'it says it cannot instead of that it installs');
});
