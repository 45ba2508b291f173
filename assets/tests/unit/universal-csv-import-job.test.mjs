// The import job's universal CSV branch over a fake desktop bridge: a "ready" file imports under
// the inspection's proposed mapping without the review, the review's mapping is sent to the import
// and remembered only when asked and when the import gave a log, and an unsupported file fails
// with the inspection's reasons.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createPageImportPipeline } from '../../js/imports/core/page-import-pipeline.js';
import { createFakeBridge, createFakeHostApplication, fileOf } from './support/import-fakes.mjs';

const MAPPING = { contractVersion: 1, layoutFingerprint: 'L', timestamp: { columns: [0], format: 'unix-s' } };

function pipelineWith(inspect, review) {
  const fake = createFakeBridge();
  const host = createFakeHostApplication();
  const stored = [];
  host.readFeatureSettings = () => ({ profiles: stored.slice() });
  host.updateFeatureSettings = async (name, contract, version, update) => {
    stored.splice(0, stored.length, ...update({ profiles: stored.slice() }).profiles);
  };
  const inspections = [];
  fake.bridge.imports.inspectUniversalCsv = async (request) => {
    inspections.push(request);
    return inspect(request);
  };
  const imported = [];
  const parse = fake.bridge.imports.parseSource;
  fake.bridge.imports.parseSource = async (request) => {
    imported.push(request);
    return parse(request);
  };
  const failures = [];
  const reviews = [];
  const pipeline = createPageImportPipeline({
    bridge: fake.bridge, hostApplication: host, indexedDb: null, reportFileFailure: (label, message) => failures.push([label, message]),
    createWorker: () => { throw new Error('no worker in this test'); },
    dialogs: {
      meta: { open: async () => ({}) },
      csvMapping: { open: async (inspection, options) => { reviews.push([inspection.state, options.fileName]); return review(inspection, options); } },
    },
  });
  return { pipeline, inspections, imported, failures, reviews, stored };
}

const csv = (name) => fileOf(name, 'alpha,beta,gamma\n1,2,3\n4,5,6\n');

test('a ready CSV imports under the proposed mapping; a reviewed one under the chosen mapping, remembered once', async () => {
  let state = 'ready';
  const run = pipelineWith(() => ({ state, proposedMapping: MAPPING, reasons: [] }), async () => ({ mapping: { ...MAPPING, chosen: true }, remember: true }));
  const ready = await run.pipeline.importFiles([csv('ready.csv')]);
  assert.equal(ready.added, 1, JSON.stringify(ready));
  assert.deepEqual(run.reviews, []);
  assert.deepEqual(run.imported.at(-1).csvMapping, MAPPING);
  assert.equal(run.imported.at(-1).providerId, 'universal-csv');
  assert.deepEqual(run.inspections.at(-1).savedMappings, []);
  assert.deepEqual(run.stored, []);

  state = 'needs-resolution';
  const reviewed = await run.pipeline.importFiles([fileOf('other.csv', 'alpha,beta,gamma\n7,8,9\n1,1,1\n')]);
  assert.equal(reviewed.added, 1, JSON.stringify(reviewed));
  assert.deepEqual(run.reviews, [['needs-resolution', 'other.csv']]);
  assert.equal(run.imported.at(-1).csvMapping.chosen, true);
  assert.deepEqual(run.stored, [{ ...MAPPING, chosen: true }]);
  // The next inspection is given the remembered mapping.
  await run.pipeline.importFiles([fileOf('third.csv', 'alpha,beta,gamma\n2,2,2\n3,3,3\n')]);
  assert.deepEqual(run.inspections.at(-1).savedMappings, [{ ...MAPPING, chosen: true }]);
});

test('an unsupported CSV fails with its reasons; a cancelled review is passed over', async () => {
  let answer = { state: 'unsupported', reasons: ['CSV contains multiple boats or tracks. Split it into one file per boat before importing.'] };
  const run = pipelineWith(() => answer, async () => null);
  const refused = await run.pipeline.importFiles([csv('boats.csv')]);
  assert.equal(refused.failed, 1);
  assert.match(run.failures[0][1], /CSV contains multiple boats or tracks\. Split it into one file per boat before importing\./);
  answer = { state: 'unsupported', reasons: [] };
  await run.pipeline.importFiles([fileOf('empty.csv', 'x\n')]);
  assert.match(run.failures[1][1], /This CSV structure is unsupported/);
  answer = { state: 'needs-resolution', proposedMapping: MAPPING, reasons: [] };
  const cancelled = await run.pipeline.importFiles([fileOf('later.csv', 'alpha,beta,gamma\n4,4,4\n5,5,5\n')]);
  assert.deepEqual([cancelled.added, cancelled.failed], [0, 0]);
  assert.equal(run.imported.length, 0);
});

test('the inspection falls back to the in-page runtime when the desktop has none or answers nothing', async () => {
  const { createNativeImportBridge } = await import('../../js/imports/base/native-import-bridge-runtime.js');
  const page = { offers: () => false, inspectUniversalCsv: async () => ({ state: 'ready', from: 'page' }) };
  const silent = { present: true, offers: () => false, inspectUniversalCsv: async () => null };
  assert.deepEqual(await createNativeImportBridge({ desktopRuntime: silent, fallbackRuntime: page }).inspectUniversalCsv({}), { state: 'ready', from: 'page' });
  const absent = { present: false, offers: () => false, inspectUniversalCsv: async () => null };
  assert.equal((await createNativeImportBridge({ desktopRuntime: absent, fallbackRuntime: page }).inspectUniversalCsv({})).from, 'page');
  const desktop = { present: true, offers: () => false, inspectUniversalCsv: async () => ({ state: 'needs-resolution', from: 'desktop' }) };
  assert.equal((await createNativeImportBridge({ desktopRuntime: desktop, fallbackRuntime: page }).inspectUniversalCsv({})).from, 'desktop');
  const old = { offers: () => false };
  await assert.rejects(createNativeImportBridge({ desktopRuntime: absent, fallbackRuntime: old }).inspectUniversalCsv({}),
    /^Error: CSV inspection is unavailable\. Please update Tillerwise\.$/);
});

test('text that does not decode is refused on the first 64 KiB without an inspection or an import', async () => {
  const run = pipelineWith(() => ({ state: 'ready', proposedMapping: MAPPING, reasons: [] }), async () => null);
  // Random bytes from a fixed seed, named .csv.
  let seed = 7;
  const random = Uint8Array.from({ length: 200000 }, () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 24));
  const refused = await run.pipeline.importFiles([fileOf('random.csv', random)]);
  assert.equal(refused.failed, 1, JSON.stringify(refused));
  assert.equal(run.failures[0][1], 'Convert this file to UTF-8 or UTF-16.');
  assert.equal(run.inspections.length, 0);
  assert.equal(run.imported.length, 0);
});

test('the encoding check reads the detection bytes only: a sequence cut at their end is no fault while the file goes on', async () => {
  const { csvPreviewEncodingFault } = await import('../../js/imports/providers/csv/csv-format-registry-runtime.js');
  const MESSAGE = 'Convert this file to UTF-8 or UTF-16.';
  const text = (n, tail) => Uint8Array.from([...new TextEncoder().encode('a'.repeat(n)), ...tail]);
  const cases = [
    ['plain text', text(100, []), ''],
    ['a Latin-1 byte', text(100, [0xE9, 0x0A]), MESSAGE],
    ['a two-byte letter cut at 64 KiB, more after', text(65535, [0xC3, 0xA9, 0x41]), ''],
    ['a two-byte letter cut at the end of the file', text(65535, [0xC3]), MESSAGE],
    ['a bad byte after the first 64 KiB', text(65536, [0xFF]), ''],
    ['a UTF-16 byte order mark', Uint8Array.from([0xFF, 0xFE, 0x41, 0x00, 0x00, 0xD8]), ''],
  ];
  for (const [label, bytes, expected] of cases) assert.equal(csvPreviewEncodingFault(bytes), expected, label);
  assert.equal(csvPreviewEncodingFault(null), '');
});
