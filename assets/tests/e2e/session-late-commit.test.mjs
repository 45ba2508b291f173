// A mutation that the resident session commits after the page has moved on (a newer generation of
// its channel began while it ran), in Chromium against `tillerwise-beta --serve`: the page queues
// it, brings its read projection up to the session in the next batch and stays ready for the next
// edit.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { after, test } from 'node:test';

import { startServedApp } from './support/harness.mjs';
import { importAndOpenLogs, openMainWindow, REAL_LOGS } from './support/library-page.mjs';

const LOG = 'irene-2014-06-11.nmea';

let app;
after(() => app?.stop());

test('a late commit is reconciled into the page and the session stays ready', async () => {
  app = await startServedApp('session-late-commit');
  const { page, errors } = await openMainWindow(app.context, app.server.url);
  await importAndOpenLogs(page, [{ name: LOG, bytes: readFileSync(resolve(REAL_LOGS, 'sailing-nmea', LOG)) }], { timeout: 180000 });
  const seen = await page.evaluate(async () => {
    const s = globalThis.__TW_APP__.session;
    const logId = s.getOpenLogIds()[0];
    const runtime = s.mutationRuntime;
    const generation = runtime.beginGeneration('edit');
    const pending = runtime.dispatch('updateMeta', { logId, metadataPatch: { comments: 'late note' } }, { generation });
    runtime.beginGeneration('edit');
    const late = await pending;
    const until = Date.now() + 20000;
    while (s.logStore.getMeta(logId)?.comments !== 'late note' && Date.now() < until) await new Promise((done) => setTimeout(done, 50));
    const caughtUp = s.logStore.getMeta(logId)?.comments;
    const next = await runtime.dispatch('updateMeta', { logId, metadataPatch: { comments: 'next note' } }, { generationChannel: 'edit' });
    return {
      delivery: late.delivery, caughtUp, phase: s.model.coordinator.snapshotState().phase,
      next: next.delivery, nextMeta: s.logStore.getMeta(logId)?.comments,
    };
  });
  assert.deepEqual(seen.delivery, { acceptedForUi: false, lateCommit: true, canceledBeforeDispatch: false });
  assert.equal(seen.caughtUp, 'late note');
  assert.equal(seen.phase, 'ready');
  assert.deepEqual(seen.next, { acceptedForUi: true, lateCommit: false, canceledBeforeDispatch: false });
  assert.equal(seen.nextMeta, 'next note');
  assert.deepEqual(errors, []);
});
