// The main window's session route in Chromium against `tillerwise-beta --serve`: the resident
// session runs in the page's WebAssembly build, in a worker when the address asks for one
// (testPlatform=1&coreWorker=1), and the desktop bridge's native session group stays guarded.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { after, test } from 'node:test';

import { startServedApp } from './support/harness.mjs';
import { importAndOpenLogs, openMainWindow, REAL_LOGS } from './support/library-page.mjs';

const LOG = 'irene-2014-06-11.nmea';

let app;
after(() => app?.stop());

test('with coreWorker=1 the session runs in a worker and a log opens onto the track map; native session calls are blocked', async () => {
  app = await startServedApp('session-worker-route');
  // The served address leads to the build's entry page, which is opened again with the query.
  const first = await openMainWindow(app.context, app.server.url);
  const entry = await first.page.evaluate(() => location.href.split(/[?#]/)[0]);
  const { page, errors } = await openMainWindow(app.context, `${entry}?testPlatform=1&coreWorker=1#token=${app.server.token}`);
  await importAndOpenLogs(page, [{ name: LOG, bytes: readFileSync(resolve(REAL_LOGS, 'sailing-nmea', LOG)) }], { timeout: 180000 });
  await page.evaluate(() => globalThis.__TW_APP__.windowShell.setVisible('trackNewWindow', true, { reason: 'test' }));
  await page.waitForFunction(() => globalThis.__TW_APP__.trackWindow?.controller?.hasPayloadOnScreen?.() === true, null, { timeout: 120000 });
  const seen = await page.evaluate(() => {
    const tw = globalThis.__TW_APP__;
    let blocked = '';
    try {
      tw.nativeSessionGuard.capability?.sessionInfoJson?.();
    } catch (error) {
      blocked = error.message;
    }
    return { route: { ...tw.route }, transport: tw.session.model.transportKind, open: tw.session.getOpenLogIds().length, blocked,
      guard: { ...tw.nativeSessionGuard.snapshot() } };
  });
  assert.equal(seen.route.transportKind, 'wasm');
  assert.equal(seen.transport, 'wasm-worker');
  assert.equal(seen.open, 1);
  assert.equal(seen.guard.packaged, true);
  assert.equal(seen.blocked, 'Inactive desktop-native-core-session operation sessionInfoJson was blocked (desktop_wasm_release_route)');
  assert.equal(seen.guard.callCount, 1);
  assert.deepEqual(errors, []);
});
