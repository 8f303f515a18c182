// A test process that is stopping what it started when Ctrl+C comes (for
// interrupted_suites.test.mjs): the virtual display, a browser and the relay
// are each being stopped, and no longer wait for a signal of their own, when
// SIGINT reaches the process group. The process still ends only once they
// are gone, with their folders.
import { createRequire } from 'node:module';

import { startTurn } from '../session/lib/turn.mjs';
import { startVirtualDisplay } from './lib/virtual_display.mjs';

const require = createRequire(import.meta.url);
const { launchChromium } = require('../page/support/browser.js');

const display = await startVirtualDisplay();
const browser = await launchChromium();
const relay = await startTurn();
display.stop();
browser.close();
relay.stop();
process.kill(0, 'SIGINT'); // to the whole group, as Ctrl+C
setInterval(() => {}, 1000); // until the signal ends it
