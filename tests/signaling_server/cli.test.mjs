// The command-line signaling server as end-to-end tests use it: spawned, read
// line by line, driven through its standard input, reached over wss://. Its
// --help and its refusals of bad arguments: tests/support/tools.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import WebSocket from 'ws';

const pki = mkdtempSync(join(tmpdir(), 'kavro-signaling-'));
execFileSync(process.env.KAVRO_TEST_PKI, [pki]);
const ca = readFileSync(join(pki, 'ca.crt'));
process.on('exit', () => rmSync(pki, { recursive: true, force: true }));

// Starts the server; lines() yields its stdout objects one at a time.
async function startServer(args) {
  const child = spawn(process.env.KAVRO_SIGNALING_SERVER, ['--pki', pki, ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const queue = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (waiters.length) waiters.shift()(value);
    else queue.push(value);
  });
  const next = () =>
    queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r));
  const { port } = await next();
  const command = (c) => child.stdin.write(JSON.stringify(c) + '\n');
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  return { port, next, command, exited, child };
}

function open(port) {
  const ws = new WebSocket(`wss://127.0.0.1:${port}/ws/agent`, { ca });
  const messages = [];
  const waiters = [];
  ws.on('message', (data, binary) => {
    const text = data.toString();
    if (waiters.length) waiters.shift()({ text, binary });
    else messages.push({ text, binary });
  });
  const message = () =>
    messages.length ? Promise.resolve(messages.shift()) : new Promise((r) => waiters.push(r));
  return { ws, message, opened: new Promise((r, e) => ws.on('open', r).on('error', e)) };
}

test('logs in, echoes, relays commands and reports every record', async () => {
  const server = await startServer([
    '--user', 'ann', '--password', ' pw ', '--role', 'admin',
    '--devices', '[{"id":"d1","name":"Desk","online":true,"busy":false}]', '--echo',
  ]);
  const client = open(server.port);
  await client.opened;
  assert.deepEqual(await server.next(), { event: 'open', session: 1 });

  client.ws.send(JSON.stringify({ t: 'login', user: 'ann', password: ' pw ' }));
  assert.deepEqual(JSON.parse((await client.message()).text), {
    t: 'login_ok', user: 'ann', role: 'admin',
    devices: [{ id: 'd1', name: 'Desk', online: true, busy: false }],
  });
  assert.deepEqual(await server.next(), {
    event: 'record', session: 1, record: { t: 'login', user: 'ann', password: ' pw ' },
  });

  client.ws.send('{"t":"connect","code":"123456789"}');
  assert.equal((await client.message()).text, '{"t":"connect","code":"123456789"}');
  assert.deepEqual((await server.next()).record, { t: 'connect', code: '123456789' });

  server.command({ cmd: 'send', record: { t: 'waiting' } });
  assert.deepEqual(JSON.parse((await client.message()).text), { t: 'waiting' });
  server.command({ cmd: 'send_text', text: '{bad' });
  assert.equal((await client.message()).text, '{bad');
  server.command({ cmd: 'send_binary', text: 'xyz' });
  assert.equal((await client.message()).binary, true);

  const closed = new Promise((r) => client.ws.on('close', r));
  server.command({ cmd: 'close' });
  await closed;
  assert.deepEqual(await server.next(), { event: 'closed', session: 1, by_client: false });

  server.command({ cmd: 'stop' });
  assert.equal(await server.exited, 0);
});

test('refuses a wrong password and can leave out the message', async () => {
  for (const [args, expected] of [
    [['--user', 'ann', '--password', 'pw'], { t: 'login_error', message: 'Invalid user name or password.' }],
    [['--login', 'refuse', '--message', 'Nope.'], { t: 'login_error', message: 'Nope.' }],
    [['--login', 'refuse', '--no-message'], { t: 'login_error' }],
  ]) {
    const server = await startServer(args);
    const client = open(server.port);
    await client.opened;
    client.ws.send(JSON.stringify({ t: 'login', user: 'ann', password: 'wrong' }));
    assert.deepEqual(JSON.parse((await client.message()).text), expected);
    client.ws.close();
    server.child.stdin.end();  // the end of input stops it too
    assert.equal(await server.exited, 0);
  }
});

test('answers the upgrade with the given status', async () => {
  const server = await startServer(['--upgrade-status', '401']);
  const ws = new WebSocket(`wss://127.0.0.1:${server.port}/ws/agent`, { ca });
  const status = await new Promise((resolve) => {
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode));
    ws.on('error', () => {});
  });
  assert.equal(status, 401);
  server.command({ cmd: 'stop' });
  assert.equal(await server.exited, 0);
});
