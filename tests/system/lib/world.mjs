// The whole system on this machine: a TURN relay (coturn), the test signaling
// server with a fresh PKI and its host side, fake hosts in a headless Debian
// chromium, and the real program with temporary home and XDG folders that
// hold agent.json and the PKI. Used by ./scripts/demo and the system test.
//
//   const world = await startWorld({ user: 'tech', password: 'pw' });
//   const host = await world.addHost({ id: 'DEV-1', name: 'Front desk', code: '123456789' });
//   const agent = await world.startProgram();
//   ...
//   await world.stop();
//
// Ctrl+C, SIGTERM or SIGHUP to this process (alone or with its process group)
// stops every world it has, processes and temporary folders, and then ends
// it: a test or demo that is interrupted leaves nothing behind.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { constants, tmpdir } from 'node:os';
import { join } from 'node:path';

import { installedFolders, makePki, startSignalingServer } from '../../e2e/console.mjs';
import { startAgent } from '../../e2e/program.mjs';
import { serveFakeHost } from '../../session/lib/fake-host.mjs';
import { startTurn } from '../../session/lib/turn.mjs';

const require = createRequire(import.meta.url);
const { launchChromium } = require('../../page/support/browser.js');

const worlds = new Set();
let ending = false;

// Stops every world, then ends the process as the signal would have. A second
// signal while they stop changes nothing: the folders must still go.
function endOnSignal(signal) {
  if (ending) return;
  ending = true;
  Promise.allSettled([...worlds].map((w) => w.stop())).then(() => process.exit(128 + constants.signals[signal]));
}

function stopOnSignals() {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    if (!process.listeners(signal).includes(endOnSignal)) process.on(signal, endOnSignal);
  }
}

export async function startWorld({ user = 'tech', password = 'demo', relayOnlyHosts = true } = {}) {
  const cleanups = [];
  let stopped;
  const world = {
    user,
    password,
    // Every call waits for the one stop.
    stop() {
      stopped ??= (async () => {
        for (const f of cleanups.splice(0).reverse()) await f().catch(() => {});
        worlds.delete(world);
      })();
      return stopped;
    },
  };
  stopOnSignals();
  worlds.add(world);
  try {
    const pki = makePki();
    cleanups.push(async () => pki.remove());
    world.scratch = mkdtempSync(join(tmpdir(), 'kavro-scratch-'));
    cleanups.push(async () => rmSync(world.scratch, { recursive: true, force: true }));

    const turn = await startTurn();
    cleanups.push(() => turn.stop());
    world.turn = turn;

    const server = await startSignalingServer(pki, ['--user', user, '--password', password, '--hosts', JSON.stringify(turn.iceServers)]);
    world.server = server;
    world.stopServer = () => server.stop();
    cleanups.push(() => server.stop());

    const pages = await serveFakeHost();
    cleanups.push(() => pages.close());
    // The browser goes with the world, not on its own at a signal.
    const chromium = await launchChromium({ handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false });
    cleanups.push(() => chromium.close());
    // The test PKI's root is not the browser's: trust it for this browser only.
    const context = await chromium.browser.newContext({ ignoreHTTPSErrors: true });

    // A fake host enrolled on the server: one session at a time, any number
    // of them one after another.
    world.addHost = async ({ id, name, code = '' }) => {
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      // Keeps the host's signaling socket at hand, so the host can end its session.
      await page.addInitScript(() => {
        const Socket = window.WebSocket;
        window.WebSocket = class extends Socket {
          constructor(...args) {
            super(...args);
            window.signalingSocket = this;
          }
        };
      });
      const signal = `wss://127.0.0.1:${server.port}/ws/host?` + new URLSearchParams({ id, name, code });
      const query = new URLSearchParams({
        signal,
        session: id,
        ice: JSON.stringify(turn.iceServers),
        ...(relayOnlyHosts ? { relay: '1' } : {}),
      });
      await page.goto(`${pages.url}?${query}`);
      await page.waitForFunction(() => !!window.host);
      return {
        id,
        name,
        code,
        page,
        errors,
        // The host's user ends the session.
        end: (reason = 'ended_by_host') =>
          page.evaluate((r) => window.signalingSocket.send(JSON.stringify({ t: 'end', reason: r })), reason),
        // The host closes its connection first, so that the relay hears its
        // allocation released rather than holding the port for its lifetime.
        leave: async () => {
          await page.evaluate(() => window.host.close()).catch(() => {});
          await page.close();
        },
      };
    };

    // The program with its own folders holding agent.json and the PKI.
    world.startProgram = async () => {
      const dirs = installedFolders(pki, server.address, { prefix: 'kavro-system-', ownerOnly: true });
      const agent = await startAgent({ dirs });
      cleanups.push(() => agent.stop());
      return agent;
    };
    return world;
  } catch (e) {
    await world.stop();
    throw e;
  }
}
