// Exploration driver (not a test): keeps a served app and page alive; POST JS to eval.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServedApp } from './support/harness.mjs';
import * as lib from './support/library-page.mjs';
import * as win from './support/window-page.mjs';
import { closedLoopbackPort } from './support/tile-server.mjs';

const tilePort = await closedLoopbackPort();
const app = await startServedApp('p126drv', { serveArgs: [`--map-tile-origin=http://127.0.0.1:${tilePort}`] });
const { page, errors } = await lib.openMainWindow(app.context, app.server.url);
const logs = [];
page.on('console', (m) => { logs.push(`${m.type()}: ${m.text()}`); if (logs.length > 2000) logs.shift(); });
const ctx = { app, page, errors, lib, win, readFileSync, join, logs };
const server = createServer(async (req, res) => {
  let body = '';
  for await (const c of req) body += c;
  try {
    const fn = new Function('ctx', `return (async () => { const { app, page, errors, lib, win, readFileSync, join, logs } = ctx; ${body} })();`);
    const out = await fn(ctx);
    res.end(JSON.stringify(out, null, 1) ?? 'undefined');
  } catch (e) {
    res.end(`ERROR: ${e.stack}`);
  }
});
server.listen(47999, '127.0.0.1', () => console.log('driver ready', app.home));
process.on('SIGTERM', async () => { await app.stop(); process.exit(0); });
