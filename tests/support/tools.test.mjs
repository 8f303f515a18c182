// The test tools as a person runs them by hand (kavro-update-server,
// kavro-test-pki, kavro-test-signaling-server): --help prints the usage and
// ends with 0; a bad argument is told in one sentence followed by the usage,
// ends with 2 and does nothing else. The update server serves its folder
// until Ctrl+C or SIGTERM, which end it as they end any command.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import test from 'node:test';

const tools = {
  'kavro-update-server': process.env.KAVRO_UPDATE_SERVER,
  'kavro-test-pki': process.env.KAVRO_TEST_PKI,
  'kavro-test-signaling-server': process.env.KAVRO_SIGNALING_SERVER,
};

const tmp = mkdtempSync(join(tmpdir(), 'kavro-tools-'));
process.on('exit', () => rmSync(tmp, { recursive: true, force: true }));
const served = join(tmp, 'served');
mkdirSync(served);
const aFile = join(tmp, 'a-file');
writeFileSync(aFile, 'not a folder');
const pki = join(tmp, 'pki');
execFileSync(tools['kavro-test-pki'], [pki]);
const notThere = join(tmp, 'not-there');

// Runs `tool` in a fresh empty folder until it ends (at most 10 s, then
// SIGKILL): { status, signal, stdout, stderr, left } with `left` what it
// left in that folder.
function runToEnd(tool, args) {
  const cwd = mkdtempSync(join(tmp, 'cwd-'));
  return new Promise((resolve) => {
    const child = spawn(tools[tool], args, { cwd, stdio: ['ignore', 'pipe', 'pipe'], timeout: 10000, killSignal: 'SIGKILL' });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', (e) => resolve({ status: null, signal: null, stdout, stderr: e.message, left: readdirSync(cwd) }));
    child.on('exit', (status, signal) => resolve({ status, signal, stdout, stderr, left: readdirSync(cwd) }));
  });
}

// `folder`: the arguments that name a folder, which --help after them leaves
// alone.
const helps = [
  { tool: 'kavro-update-server', usage: 'FOLDER [PORT]', lines: ['FOLDER', 'PORT', '--help'], folder: ['a-folder'] },
  { tool: 'kavro-test-pki', usage: 'FOLDER [KIND]', lines: ['FOLDER', 'KIND', '--help'], folder: ['a-folder'] },
  {
    tool: 'kavro-test-signaling-server',
    usage: '--pki DIR',
    lines: ['--port N', '--upgrade-status N', '--hosts ICE_JSON', '--help'],
    folder: ['--pki', 'a-folder'],
  },
];

test('--help prints the usage and ends, doing nothing else', async () => {
  for (const { tool, usage, lines, folder } of helps) {
    for (const args of [['--help'], ['-h'], [...folder, '--help']]) {
      const what = `${tool} ${args.join(' ')}`;
      const r = await runToEnd(tool, args);
      assert.deepEqual([r.status, r.signal, r.stderr, r.left], [0, null, '', []], what);
      assert.ok(r.stdout.startsWith(`usage: ${tool} ${usage}`), `${what}: ${r.stdout}`);
      for (const line of lines) assert.ok(r.stdout.includes(`\n  ${line} `), `${what}: ${line} in ${r.stdout}`);
    }
  }
});

const refusals = [
  ['kavro-update-server', [], 'FOLDER is missing'],
  ['kavro-update-server', [''], 'FOLDER is empty'],
  ['kavro-update-server', ['--port', '8080', served], 'unknown option --port'],
  ['kavro-update-server', [notThere], `no folder ${notThere}`],
  ['kavro-update-server', [aFile], `${aFile} is not a folder`],
  ['kavro-update-server', [served, 'abc'], 'PORT needs a number from 0 to 65535, not "abc"'],
  ['kavro-update-server', [served, '70000'], 'PORT needs a number from 0 to 65535, not "70000"'],
  ['kavro-update-server', [served, '80x'], 'PORT needs a number from 0 to 65535, not "80x"'],
  ['kavro-update-server', [served, ''], 'PORT is empty'],
  ['kavro-update-server', [served, '0', 'more'], 'unexpected argument more'],
  ['kavro-test-pki', [], 'FOLDER is missing'],
  ['kavro-test-pki', [''], 'FOLDER is empty'],
  ['kavro-test-pki', ['--kind', 'rsa', notThere], 'unknown option --kind'],
  ['kavro-test-pki', [notThere, 'dsa'], 'KIND is rsa, p256, p384 or ed25519, not "dsa"'],
  ['kavro-test-pki', [notThere, 'rsa', 'more'], 'unexpected argument more'],
  ['kavro-test-signaling-server', ['--pki', pki, '--port', 'abc'], '--port needs a number from 0 to 65535, not "abc"'],
  ['kavro-test-signaling-server', ['--pki', pki, '--port', '8443x'], '--port needs a number from 0 to 65535, not "8443x"'],
  ['kavro-test-signaling-server', ['--pki', pki, '--port', '65536'], '--port needs a number from 0 to 65535, not "65536"'],
  ['kavro-test-signaling-server', ['--pki', pki, '--port', '-1'], '--port needs a number from 0 to 65535, not "-1"'],
  ['kavro-test-signaling-server', ['--pki', pki, '--port', '99999999999999999999'], '--port needs a number from 0 to 65535, not "99999999999999999999"'],
  ['kavro-test-signaling-server', ['--pki', pki, '--upgrade-status', 'teapot'], '--upgrade-status needs a number from 100 to 599, not "teapot"'],
  ['kavro-test-signaling-server', ['--pki', pki, '--upgrade-status', '4010'], '--upgrade-status needs a number from 100 to 599, not "4010"'],
];

test('a bad argument is refused with a sentence, the usage and status 2, and nothing is done', async () => {
  for (const [tool, args, sentence] of refusals) {
    const what = `${tool} ${JSON.stringify(args)}`;
    const r = await runToEnd(tool, args);
    assert.deepEqual([r.status, r.signal, r.stdout, r.left], [2, null, '', []], `${what}: ${r.stderr}`);
    assert.ok(r.stderr.startsWith(`${tool}: ${sentence}\nusage: ${tool} `), `${what}: ${r.stderr}`);
    assert.equal(existsSync(notThere), false, what);
  }
});

// Starts the update server with `args`: { child, url, exited, stderr() }.
async function startUpdateServer(args) {
  const child = spawn(tools['kavro-update-server'], args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => {
    child.once('error', (e) => resolve({ status: null, signal: null, error: e.message }));
    child.once('exit', (status, signal) => resolve({ status, signal }));
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    exited.then((e) => reject(new Error(`it ended (${e.status ?? e.signal}) before its URL: ${stderr}`)));
  });
  return { child, url, exited, stderr: () => stderr };
}

test('serves the folder until Ctrl+C or SIGTERM ends it as the signal does', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    const server = await startUpdateServer([served]);
    t.after(() => server.child.kill('SIGKILL'));
    assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/updates\/remote\/agent\/latest\.json$/);
    assert.equal((await fetch(server.url)).status, 204, 'no manifest, no update');
    writeFileSync(join(served, 'latest.json'), '{"version":"9.9.9"}');
    const manifest = await fetch(server.url);
    assert.deepEqual([manifest.status, await manifest.text()], [200, '{"version":"9.9.9"}']);
    assert.equal((await fetch(new URL('/missing.exe', server.url))).status, 404);
    rmSync(join(served, 'latest.json'));
    server.child.kill(signal);
    // As a shell reads it: 128 + the signal's number.
    assert.deepEqual(await server.exited, { status: null, signal }, server.stderr());
  }
});

test('a port in use is told with status 1', async () => {
  const holder = createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const port = String(holder.address().port);
  const r = await runToEnd('kavro-update-server', [served, port]);
  holder.close();
  assert.deepEqual([r.status, r.signal, r.stdout], [1, null, ''], r.stderr);
  assert.ok(r.stderr.startsWith(`kavro-update-server: cannot serve on 127.0.0.1:${port}: `), r.stderr);
});
