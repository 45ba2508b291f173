// The desktop update runtime over a fake updater and a recording view: check outcomes, the
// offered update, download progress, install failure and retry, dismissal and disposal.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createDesktopUpdateRuntime, createDesktopUpdateView } from '../../js/runtime/desktop-update-runtime.mjs';
import { createFakeDocument } from './support/fake-dom.mjs';

function recordingView() {
  const calls = [];
  return {
    calls,
    create: () => ({
      showAvailable: (info) => calls.push(['available', info.currentVersion, info.version]),
      showProgress: (message, percent) => calls.push(['progress', message, Number.isFinite(percent) ? Math.round(percent) : 'indeterminate']),
      showInstallError: (message) => calls.push(['error', message]),
      hide: () => calls.push(['hide']),
      dispose: () => calls.push(['dispose']),
    }),
  };
}

function offer({ events = [], fail = null } = {}) {
  const closed = [];
  return {
    closed,
    update: {
      currentVersion: '1.0.0', version: '1.1.0', date: null, body: 'Fixes',
      async downloadAndInstall(onEvent) {
        for (const event of events) onEvent(event);
        if (fail) throw new Error(fail);
      },
      close: () => closed.push(true),
    },
  };
}

test('outside the packaged application no check runs', async () => {
  let asked = 0;
  const runtime = createDesktopUpdateRuntime({ isPackaged: false, checkForUpdate: () => { asked += 1; } });
  assert.equal((await runtime.start()).phase, 'browser_skipped');
  assert.equal(asked, 0);
  const noBridge = createDesktopUpdateRuntime({ isPackaged: true, bridge: null });
  const failed = await noBridge.checkNow();
  assert.deepEqual([failed.phase, failed.error], ['check_failed', 'Tillerwise desktop bridge updater capability is unavailable']);
});

test('an offered update downloads with progress, fails, and installs on retry', async () => {
  const view = recordingView();
  const logs = [];
  const first = offer({
    events: [{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 10 } }],
    fail: 'disk full',
  });
  let relaunched = 0;
  const runtime = createDesktopUpdateRuntime({
    isPackaged: true,
    checkForUpdate: async ({ timeout }) => {
      assert.equal(timeout, 8000);
      return first.update;
    },
    relaunch: async () => { relaunched += 1; },
    createView: view.create,
    debugLog: (line, level) => logs.push([level, line]),
  });
  const offered = await runtime.start();
  assert.deepEqual([offered.phase, offered.currentVersion, offered.availableVersion], ['available', '1.0.0', '1.1.0']);
  assert.equal((await runtime.start()).phase, 'available', 'start runs once');
  assert.equal((await runtime.checkNow()).phase, 'available', 'no new check while an update is offered');
  const failed = await runtime.install();
  assert.deepEqual([failed.phase, failed.error], ['install_failed', 'disk full']);
  assert.deepEqual(view.calls, [
    ['available', '1.0.0', '1.1.0'],
    ['progress', 'Downloading update\u2026', 'indeterminate'],
    ['progress', 'Downloading update\u2026', 0],
    ['progress', 'Downloading update\u2026', 'indeterminate'],
    ['error', 'Update failed: disk full'],
  ]);
  first.update.downloadAndInstall = async (onEvent) => {
    onEvent({ event: 'Started', data: { contentLength: 40 } });
    onEvent({ event: 'Progress', data: { chunkLength: 10 } });
    onEvent({ event: 'Finished' });
  };
  view.calls.length = 0;
  const done = await runtime.install();
  assert.equal(done.phase, 'restarting');
  assert.equal(relaunched, 1);
  assert.deepEqual(view.calls.slice(1), [
    ['progress', 'Downloading update\u2026', 0],
    ['progress', 'Downloading update\u2026', 25],
    ['progress', 'Installing update\u2026', 100],
    ['progress', 'Update installed. Restarting Tillerwise\u2026', 100],
  ]);
  assert.equal(runtime.dismiss(), false, 'no dismissal while restarting');
  assert.ok(logs.some(([level, line]) => level === 'ERROR' && line === 'install_failed version=1.1.0 err=disk full'));
  runtime.dispose();
  assert.equal(runtime.getSnapshot().phase, 'disposed');
});

test('dismissal closes the offer, and a later check offers it again; failures are only logged', async () => {
  const view = recordingView();
  const first = offer();
  let answers = [first.update, null, Promise.reject(new Error('offline'))];
  const runtime = createDesktopUpdateRuntime({ isPackaged: true, checkForUpdate: () => answers.shift(), createView: view.create });
  await runtime.checkNow();
  assert.equal(runtime.dismiss(), true);
  await Promise.resolve();
  assert.deepEqual(first.closed, [true]);
  assert.equal(runtime.getSnapshot().phase, 'dismissed');
  assert.equal((await runtime.checkNow()).phase, 'no_update');
  const failed = await runtime.checkNow();
  assert.deepEqual([failed.phase, failed.error], ['check_failed', 'offline']);
  answers = [{ version: '', close() {} }];
  assert.equal((await runtime.checkNow()).error, 'Updater returned an incomplete update contract');
});

test('the update dialog shows versions, notes as text, progress and the retry button', () => {
  const doc = createFakeDocument();
  let installs = 0;
  const view = createDesktopUpdateView({ documentRef: doc, onInstall: () => { installs += 1; } });
  const dialog = doc.body.querySelectorAll('dialog')[0];
  assert.equal(dialog.id, 'desktopUpdateModal');
  view.showAvailable({ currentVersion: '', version: '2.0.0', notes: '<b>bold</b>' });
  const [title, versions, notes] = dialog.childNodes[0].childNodes;
  assert.equal(title.textContent, 'A newer Tillerwise is available');
  assert.equal(versions.textContent, 'Installed unknown \u00B7 Available 2.0.0');
  assert.equal(notes.textContent, '<b>bold</b>');
  const [install, later] = dialog.querySelectorAll('button');
  view.showProgress('Downloading update\u2026', 150);
  assert.deepEqual([install.disabled, later.disabled], [true, true]);
  view.showInstallError('');
  assert.equal(install.textContent, 'Try again');
  install.click();
  assert.equal(installs, 1);
});
