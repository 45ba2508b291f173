// Registration of an online race's recording: the prepared file must carry the race identity
// the output was made for, and its Library entry is saved on its own or given up again (the file
// then stays in the cache, where the Library's refresh finds it).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createParsedSw2CatalogImportRuntime, ONLINE_RACE_ENTRY_UNSAVED, ONLINE_RACE_UNVERIFIED, sameOnlineEventIdentity,
} from '../../js/imports/catalog/parsed-sw2-catalog-import-runtime.js';
import { createMemoryImportCatalog } from '../../js/imports/core/page-import-pipeline.js';
import { createFakeBridge } from './support/import-fakes.mjs';

const SOURCE = { version: 1, provider: 'vakaros', eventId: 'e1', raceId: 'r2', classId: 'c', trackId: 't9', trackFingerprint: 'f', trackCount: 4, role: 'boat' };

function register({ preparedSource, persist = async () => ({ ok: true }) }) {
  const { bridge, entries } = createFakeBridge();
  const stage = bridge.cache.stageSw2V4Import;
  bridge.cache.stageSw2V4Import = async (bytes) => {
    const staged = await stage(bytes);
    return { ...staged, meta: { ...staged.meta, onlineEventSource: preparedSource } };
  };
  const catalog = { ...createMemoryImportCatalog(), persist };
  const runtime = createParsedSw2CatalogImportRuntime({ cache: bridge.cache, catalog });
  const bytes = new TextEncoder().encode(JSON.stringify({ meta: { rowsCount: 5, tiwVersion: 4, firstTs: 1, lastTs: 5 } }));
  return runtime.registerImportedParsedOutput({
    fileMeta: { name: 'race.sw2', cacheEntryName: 'import-race.sw2' }, sw2BytesOverride: bytes, summaryOverride: { rows: 5 },
    parsedMetaOverride: { onlineEventSource: SOURCE },
  }).then((result) => ({ result, entries, catalog }));
}

test('an online race output is kept only when the prepared file names the same race and its entry is saved', async () => {
  assert.equal(sameOnlineEventIdentity(SOURCE, { ...SOURCE, extra: 1 }), true);
  assert.equal(sameOnlineEventIdentity(SOURCE, { ...SOURCE, trackCount: 5 }), false);
  assert.equal(sameOnlineEventIdentity(null, null), true, 'no online race, nothing to verify');

  const kept = await register({ preparedSource: JSON.stringify(SOURCE) });
  assert.equal(kept.result.ok, true, JSON.stringify(kept.result));
  assert.equal(kept.catalog.listLogs().length, 1);

  const other = await register({ preparedSource: { ...SOURCE, raceId: 'r3' } });
  assert.deepEqual([other.result.ok, other.result.error], [false, ONLINE_RACE_UNVERIFIED]);
  assert.equal(other.entries.size, 0, 'nothing is left in the cache');

  const unsaved = await register({ preparedSource: SOURCE, persist: async () => ({ ok: false }) });
  assert.deepEqual([unsaved.result.ok, unsaved.result.error], [false, ONLINE_RACE_ENTRY_UNSAVED]);
  assert.equal(unsaved.catalog.listLogs().length, 0, 'the entry is removed again');
  assert.equal(unsaved.entries.size, 1, 'the saved file stays for the Library\'s recovery');
});

test('a stage rewritten ahead with its reviewed metadata is committed as it stands; one whose output changed since is rewritten at its commit', async () => {
  const { bridge, entries, calls } = createFakeBridge({ rewriteOnCommit: true, rewriteStages: true });
  const commits = [];
  const commit = bridge.cache.commitSw2V4ImportStage;
  bridge.cache.commitSw2V4ImportStage = async (...args) => {
    commits.push(args.length > 2 ? 'with metadata' : 'as it stands');
    return commit(...args);
  };
  const runtime = createParsedSw2CatalogImportRuntime({ cache: bridge.cache, catalog: createMemoryImportCatalog() });
  const output = async (name, extra = {}) => {
    const bytes = new TextEncoder().encode(JSON.stringify({ meta: { rowsCount: 5, tiwVersion: 4, teamName: 'Red', boatNumber: 1, headerTitle: name } }));
    const staged = await runtime.stageOutput({ sw2BytesOverride: bytes }, name);
    const args = { fileMeta: { name, cacheEntryName: `import-${name}.sw2` }, summaryOverride: { rows: 5 }, reviewedBoatIdentity: { teamName: 'Red', boatNumber: 7 } };
    const ahead = await runtime.rewriteStageAhead({ ...args, stagedSw2: staged });
    return runtime.registerImportedParsedOutput({ ...args, ...extra, stagedSw2: ahead });
  };
  const saved = await output('red');
  assert.equal(saved.ok, true, JSON.stringify(saved));
  assert.deepEqual([entries.get('import-red.sw2').boatNumber, saved.logRef.boatNumber], [7, 7]);
  assert.deepEqual(commits, ['as it stands']);
  // Renamed after its rewrite (a duplicate's new name): the commit writes the name too.
  const renamed = await output('blue', { logName: 'Blue (2)', applyTitle: true });
  assert.equal(renamed.ok, true, JSON.stringify(renamed));
  assert.deepEqual(commits, ['as it stands', 'with metadata']);
  assert.deepEqual([entries.get('import-blue.sw2').headerTitle, entries.get('import-blue.sw2').boatNumber], ['Blue (2)', 7]);
  assert.equal(calls.filter((c) => c[0] === 'rewriteStage').length, 2);
  assert.deepEqual(calls.filter((c) => c[0] === 'rewrite'), [], 'no entry is rewritten after its commit');
});

test('the reviewed identity goes with the commit; a rewrite that fails there fails the output and keeps nothing', async () => {
  // `commitWith(commit)` stands in for the fake program's commit.
  const run = async (commitWith) => {
    const { bridge, entries, stages, calls } = createFakeBridge({ rewriteOnCommit: true });
    if (commitWith) bridge.cache.commitSw2V4ImportStage = commitWith(bridge.cache.commitSw2V4ImportStage);
    const runtime = createParsedSw2CatalogImportRuntime({ cache: bridge.cache, catalog: createMemoryImportCatalog() });
    const bytes = new TextEncoder().encode(JSON.stringify({ meta: { rowsCount: 5, tiwVersion: 4, teamName: 'Red', boatNumber: 1 } }));
    const result = await runtime.registerImportedParsedOutput({
      fileMeta: { name: 'red.gpx', cacheEntryName: 'import-red.sw2' }, sw2BytesOverride: bytes, summaryOverride: { rows: 5 },
      reviewedBoatIdentity: { teamName: 'Red', boatNumber: 7 },
    });
    return { result, entries, stages, calls };
  };
  const saved = await run(null);
  assert.equal(saved.result.ok, true, JSON.stringify(saved.result));
  assert.equal(saved.entries.get('import-red.sw2').boatNumber, 7);
  assert.equal(saved.result.logRef.boatNumber, 7);
  assert.deepEqual(saved.calls.filter((c) => c[0] === 'rewrite' || c[0] === 'statEntry'), []);

  const refused = await run(() => async () => {
    throw new Error('Failed to rewrite staged SW2 metadata: metadata is not an object');
  });
  assert.deepEqual([refused.result.ok, refused.result.error], [false, 'Import review metadata rewrite failed: metadata is not an object']);
  assert.equal(refused.entries.size, 0);
  assert.equal(refused.stages.size, 0, 'the stage is aborted');

  // A commit that wrote other metadata than the review confirmed is caught.
  const wrong = await run((commit) => async (stageId, entryName) => ({
    ...(await commit(stageId, entryName)), meta: { rowsCount: 5, teamName: 'Red', boatNumber: 2 },
  }));
  assert.equal(wrong.result.error, 'Saved boat identity does not match the confirmed import review.');
  // A SailGP log's saved number is its team's, whatever number the review held ("Bravo-02.csv").
  const sailGp = await run((commit) => async (stageId, entryName) => ({
    ...(await commit(stageId, entryName)), meta: { rowsCount: 5, teamName: 'Red', boatNumber: 1, isSailGpCsv: true },
  }));
  assert.equal(sailGp.result.ok, true, JSON.stringify(sailGp.result));
  assert.equal(sailGp.result.logRef.boatNumber, 1);
});
