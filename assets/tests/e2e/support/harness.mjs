// The static server and the browser of a test file: started before its tests, stopped after.
import { after, before } from 'node:test';

import { launchBrowser } from './browser.mjs';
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
