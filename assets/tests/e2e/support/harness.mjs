// The static server and the browser of a test file: started before its tests, stopped after.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';

import { launchBrowser, launchPersistentBrowser } from './browser.mjs';
import { openMainWindow } from './library-page.mjs';
import { restartablePort, startServe } from './program.mjs';
import { startStaticServer } from './static-server.mjs';

// The returned object holds `server` and `browser` once the file's tests run.
export function useBrowserAndServer() {
  const held = {};
  before(async () => {
    held.server = await startStaticServer();
    held.browser = await launchBrowser();
  });
  after(async () => {
    await held.browser?.close();
    await held.server?.close();
  });
  return held;
}

// A fresh home and browser profile, `tillerwise-beta --serve` on that home and a persistent
// Chromium on that profile; `shots` is made as the screenshot folder and `open` also opens the
// main window (`page`, `errors`); `serveArgs` go to the serve command; `webgl` gives Chromium WebGL; `restartable` serves on
// a port the program can be started on again. `stop()` closes both and removes the folders.
export async function startServedApp(name, { shots = null, open = false, serveArgs = [], webgl = false, restartable = false } = {}) {
  const app = {
    home: mkdtempSync(join(tmpdir(), `tw-${name}-home-`)),
    profile: mkdtempSync(join(tmpdir(), `tw-${name}-profile-`)),
  };
  app.stop = async () => {
    await app.context?.close();
    await app.server?.stop();
    rmSync(app.home, { recursive: true, force: true });
    rmSync(app.profile, { recursive: true, force: true });
  };
  if (shots) mkdirSync(shots, { recursive: true });
  app.server = await startServe({ home: app.home, port: restartable ? await restartablePort() : 0, args: serveArgs });
  app.context = await launchPersistentBrowser(app.profile, { webgl });
  if (open) Object.assign(app, await openMainWindow(app.context, app.server.url));
  return app;
}

// Records in `foreign` the address of every request that leaves 127.0.0.1 (data: and blob: URLs
// aside). The browsers of these tests resolve no other host (`LOOPBACK_ONLY` in browser.mjs), so
// such a request fails as an aborted one would, without the cost of intercepting every request.
export async function keepRequestsOnLoopback(context, foreign) {
  context.on('request', (request) => {
    const url = new URL(request.url());
    if (url.protocol === 'data:' || url.protocol === 'blob:' || url.hostname === '127.0.0.1') return;
    foreign.push(url.href);
  });
}
