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
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { installedFolders, makePkiOwned, startSignalingServer } from '../../e2e/console.mjs';
import { startAgent } from '../../e2e/program.mjs';
import { serveFakeHost } from '../../session/lib/fake-host.mjs';
import { startTurn } from '../../session/lib/turn.mjs';

const require = createRequire(import.meta.url);
const { launchChromium } = require('../../page/support/browser.js');
const { onInterrupt, signalStatus } = require('../../page/support/interrupt.js');

// The status a signal ends this process with, once one came (else null).
export { signalStatus };

export async function startWorld({ user = 'tech', password = 'demo', relayOnlyHosts = true } = {}) {
  const cleanups = [];
  let stopping = false;
  let cleaning = false;
  let stopped;
  let starting = Promise.resolve();
  const world = {
    user,
    password,
    // Every call waits for the one stop. A stop during the start-up waits for
    // the step under way, which ends the start-up, and then cleans up.
    stop() {
      stopping = true;
      const clean = async () => {
        cleaning = true;
        for (const f of cleanups.splice(0).reverse()) await f().catch(() => {});
        forget();
      };
      stopped ??= starting.then(clean, clean);
      return stopped;
    },
  };
  // Keeps what a step started for the stop; once the world is stopping, no
  // further step begins.
  const own = async (cleanup) => {
    if (cleaning) await cleanup().catch(() => {});
    else cleanups.push(cleanup);
    if (stopping) throw new Error('the world was stopped');
  };
  const forget = onInterrupt(() => world.stop());
  starting = start();
  try {
    await starting;
    return world;
  } catch (e) {
    await world.stop();
    throw e;
  }

  async function start() {
    const pki = await makePkiOwned(own);
    world.scratch = mkdtempSync(join(tmpdir(), 'kavro-scratch-'));
    await own(async () => rmSync(world.scratch, { recursive: true, force: true }));

    const turn = await startTurn();
    await own(() => turn.stop());
    world.turn = turn;

    const server = await startSignalingServer(pki, ['--user', user, '--password', password, '--hosts', JSON.stringify(turn.iceServers)]);
    world.server = server;
    world.stopServer = () => server.stop();
    await own(() => server.stop());

    const pages = await serveFakeHost();
    await own(() => pages.close());
    // The browser goes with the world, not on its own at a signal.
    const chromium = await launchChromium({ handleSIGINT: false, handleSIGTERM: false, handleSIGHUP: false });
    await own(() => chromium.close());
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
      await own(() => agent.stop());
      return agent;
    };
  }
}
