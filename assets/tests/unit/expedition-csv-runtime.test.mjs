// The page's Expedition reader: detection before every other CSV profile, the row parser of the
// import worker with its differences from the native reader, and the worker's split outputs.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createExpeditionCsvRuntime } from '../../js/imports/providers/csv/expedition-csv-runtime.js';
import { createCsvFormatSignatureRuntime } from '../../js/imports/providers/csv/csv-format-signature-runtime.js';
import { createCsvFormatRegistryRuntime } from '../../js/imports/providers/csv/csv-format-registry-runtime.js';
import { splitCsvLine } from '../../js/shared/import-normalization-runtime.js';
import { createCsvImportRuntime } from '../../js/imports/providers/csv/csv-import-runtime.js';
import { runImportWorkerJob, transferablesOfOutputs } from '../../js/imports/worker/import-worker-core.js';

const signatureRuntime = createCsvFormatSignatureRuntime();
const expedition = createExpeditionCsvRuntime({ cleanCsvHeader: signatureRuntime.cleanCsvHeader, splitCsvLine });
const bytes = (text) => new TextEncoder().encode(text);
const csvImport = createCsvImportRuntime({
  csvFormatRegistry: createCsvFormatRegistryRuntime({ signatureRuntime, expeditionSignature: expedition, splitCsvLine }), expeditionRuntime: expedition,
});
const csvParser = (data, options) => csvImport.parseBuffer(data, options);

const NOON = 1577880000000;  // 2020-01-01T12:00:00Z
const ticks = (ms) => String(BigInt(ms) * 10000n + 116444736000000000n);
// Codes 1 BSP, 18 Heel, 48 Lat, 49 Lon, 50 COG, 51 SOG, 204 TmToGun.
const KEYED_HEAD = '!Boat,Utc,BSP,Heel,Lat,Lon,COG,SOG,TmToGun\n!boat,!utc,1,18,48,49,50,51,204\n!v11.4.2\n!Log=V3\n';
const keyedLine = (boat, ms, pairs) => `${boat},${ticks(ms)},${pairs}\n`;

test('detection: header, channel, version and log lines, with the page\'s differences', () => {
  const cases = [
    ['Utc,Lat,Lon,BSP\n1,2,3,4\n', { subtype: 'expedition_flat_csv', version: 'unversioned', logVersion: null, utcIndex: 0 }],
    ['Boat,Utc,BSP,Lat\n', null],
    ['!boat,Utc,Lat,Lon\n', null],
    ['!Boat,Utc,BSP\n!BOAT,!UTC,1\n', { subtype: 'expedition_keyed_csv', version: 'unversioned', logVersion: null }],
    ['!V10.3,extra\r\nBoat,Utc,Lat,Lon\r\n', { subtype: 'expedition_flat_csv', version: 'V10.3', logVersion: null, utcIndex: 1 }],
    ['!v\nUtc,Lat,Lon\n!Log= V3 \n', { subtype: 'expedition_flat_csv', version: 'v', logVersion: 'v3', utcIndex: 0 }],
    // White space before the comma: a header for the page, not for the native reader.
    ['!Boat ,Utc,Lat,Lon\n!boat ,x,48,49\n', { subtype: 'expedition_keyed_csv', version: 'unversioned', logVersion: null }],
  ];
  for (const [text, expected] of cases) {
    const sig = expedition.detectFromText(text);
    if (expected === null) {
      assert.equal(sig, null, text);
      continue;
    }
    for (const [key, value] of Object.entries(expected)) assert.equal(sig[key], value, `${text}: ${key}`);
  }
  const keyed = expedition.detectFromText('!Boat,Utc,TWD+90\n!boat,!utc,7\n!v2\n');
  assert.deepEqual(keyed.normalizedHeaders, ['boat', 'utc', 'twd_plus_90']);
  assert.equal(keyed.mappingLine, '!boat,!utc,7');
  assert.equal(expedition.buildExpeditionFileSource(keyed), 'Expedition Keyed CSV v2');
  assert.equal(expedition.buildExpeditionFileSource({ subtype: 'expedition_flat_csv', version: '' }), 'Expedition Flat CSV');
  assert.equal(expedition.isExpeditionSubtype(' Expedition_Keyed_CSV '), true);
  assert.equal(expedition.isExpeditionSubtype('expedition_csv'), false);
});

test('detectFromBuffer reads only the first 64 KiB, and the registry asks the Expedition module first', () => {
  const padded = `${'x'.repeat(70000)}\nUtc,Lat,Lon\n`;
  assert.equal(expedition.detectFromBuffer(bytes(padded)), null);
  assert.notEqual(expedition.detectFromBuffer(bytes(padded), 80000), null);
  assert.equal(expedition.detectFromBuffer(null), null);

  const registry = createCsvFormatRegistryRuntime({ signatureRuntime, expeditionSignature: expedition });
  // Columns that another profile would also claim: the Expedition answer wins.
  const found = registry.detectFromBuffer(bytes(`${KEYED_HEAD}1,${ticks(NOON)},48,45,49,5\n`), 'race.csv');
  assert.equal(found.providerId, 'expedition-csv');
  assert.equal(found.subtype, 'expedition_keyed_csv');
  assert.equal(found.label, 'Expedition CSV');
  assert.equal(found.confidence, 0.95);
  assert.equal(found.version, 'v11.4.2');
  assert.deepEqual(found.columns, []);
  assert.equal(found.diagnostics.expeditionSignature.subtype, 'expedition_keyed_csv');
  const plain = registry.detectFromBuffer(bytes('timestamp,lat,lon\n2024-05-01T10:00:00Z,45,5\n'), 'track.csv');
  assert.notEqual(plain.providerId, 'expedition-csv');
});

test('the row parser: messages, carried values, signs, angles, gains and counters', () => {
  assert.equal(expedition.parseBuffer(bytes('Utc,Lat\n')).parseError, 'Expedition CSV signature not found.');
  const unsupported = expedition.parseBuffer(bytes('!Log=v2\nUtc,Lat,Lon\n'));
  assert.deepEqual(unsupported, { parseError: 'Unsupported Expedition log version: v2.', rows: [], headerLines: [], timeZone: 'UTC' });

  const stages = [];
  const progress = [];
  const parsed = expedition.parseBuffer(bytes(KEYED_HEAD
    + keyedLine('7', NOON, '48,45,49,5,50,-10,51,6,18,5,204,60')
    + keyedLine('7', NOON + 800, '1,9,999,4')                // BSP (named by the channel line); 999 unknown
    + keyedLine('7', NOON + 1000, '48,45.0001,49,5,50,370')
    + keyedLine('7', NOON + 2000, '48,91,49,5')               // out of bounds
    + '7,-5,48,45,49,5\n'                                     // a signed v3 time is no time
    + keyedLine('7', NOON + 400000, '48,45,49,5')),           // carried SOG and COG dropped by the gap
  { addGainByKey: { bsp: 2 }, onStage: (s) => stages.push(s), onProgress: (p) => progress.push(p) });
  assert.deepEqual(stages, ['expedition_signature']);
  assert.equal(progress.at(-1).ratio, 1);
  assert.equal(parsed.parseError, undefined);
  assert.deepEqual(parsed.rows.map((r) => r.ts), [NOON, NOON + 1000]);
  const [first, second] = parsed.rows;
  assert.equal(first.heel, -5);
  assert.equal(first.cog, 350);
  assert.equal(second.cog, 10);
  assert.equal(second.bsp, 18, 'the gain applies to the row, the carried value stays 9');
  assert.equal(second.sog, 6);
  assert.equal(first.tm_to_gun, undefined);
  assert.equal(parsed.raceStartTime, NOON + 60000);
  assert.equal(parsed.fileSource, 'Expedition Keyed CSV v11.4.2');
  assert.equal(parsed.expeditionLogVersion, 'v3');
  assert.deepEqual(parsed.headerLines, ['!Boat,Utc,BSP,Heel,Lat,Lon,COG,SOG,TmToGun', '!boat,!utc,1,18,48,49,50,51,204', '!v11.4.2']);
  assert.deepEqual(parsed.parseDiagnostics, {
    sourceDataRows: 6, skippedInvalidCoreRows: 2, skippedOutOfBoundsRows: 1, metadataRows: 1, splitBoats: 1, boatId: 7,
  });
  assert.deepEqual(parsed.splitOutputs, []);
  assert.equal(parsed.replaceMainOutputWithSplitOutputs, false);
});

test('keyed code 1 reads only when the channel line names it; a flat log with roll, trim and start-line ends', () => {
  const unnamed = expedition.parseBuffer(bytes('!Boat,Utc,Lat,Lon\n!boat,!utc,48,49\n'
    + `1,43831.5,48,45,49,5,1,7,50,90,51,5\n`));
  assert.equal(unnamed.rows.length, 1);
  assert.equal(unnamed.rows[0].bsp, undefined);
  assert.equal(unnamed.rows[0].ts, NOON);

  const flat = expedition.parseBuffer(bytes('Utc,Lat,Lon,SOG,COG,Roll,Trim,Port lat,Port lon,Stbd lat\n'
    + '43831.5,45,5,6,90,3,2,45.1,5.1,45.2\n'
    + '43831.6,0,0,6,90\n'));
  assert.equal(flat.rows.length, 1);
  assert.equal(flat.rows[0].heel, -3);
  assert.equal(flat.rows[0].pitch, 2);
  assert.equal(flat.portStartLat, 45.1);
  assert.equal(flat.portStartLon, 5.1);
  assert.equal(flat.stbdStartLat, null, 'an end needs both of its values');
  assert.equal(flat.parseDiagnostics.skippedOutOfBoundsRows, 1);
  assert.equal(flat.parseDiagnostics.boatId, undefined);
  assert.deepEqual(flat.headerLines, ['Utc,Lat,Lon,SOG,COG,Roll,Trim,Port lat,Port lon,Stbd lat']);

  const none = expedition.parseBuffer(bytes('Utc,Lat,Lon\n43831.5,45,5\n'));
  assert.equal(none.parseError, 'No valid Expedition telemetry rows found.', 'no carried SOG and COG');
  assert.deepEqual(none.rows, []);
  assert.equal(none.parseDiagnostics.skippedInvalidCoreRows, 1);
});

const TWO_BOATS = KEYED_HEAD
  + keyedLine('3', NOON, '48,46,49,6,50,90,51,5')
  + keyedLine('1', NOON, '48,45,49,5,50,90,51,6,1,7')
  + keyedLine('1', NOON + 1000, '48,45.0001,49,5')
  + keyedLine('3', NOON + 1000, '48,46.0001,49,6');

test('a keyed log of two boats gives one split output per boat in order of first appearance', () => {
  const parsed = expedition.parseBuffer(bytes(TWO_BOATS));
  assert.equal(parsed.replaceMainOutputWithSplitOutputs, true);
  assert.equal(parsed.rows.length, 4);
  assert.deepEqual(parsed.splitOutputs.map((s) => [s.boatId, s.logName, s.parsed.rows.length, s.parsed.parseDiagnostics.boatId]),
    [['3', '', 2, 3], ['1', '', 2, 1]]);
  assert.equal(parsed.splitOutputs[1].parsed.parseDiagnostics.splitRowCount, 2);
  assert.equal(parsed.splitOutputs[1].parsed.rows[0].bsp, 7);
  assert.equal(parsed.parseDiagnostics.splitBoats, 2);
  assert.equal(parsed.parseDiagnostics.boatId, undefined);
});

test('the import worker parses an Expedition file itself and answers one output per boat', async () => {
  const posted = [];
  await runImportWorkerJob(3, {
    buffer: bytes(TWO_BOATS).buffer, fileMeta: { name: 'Race 4.csv', size: 10 }, parseName: 'Race 4.csv', logName: 'Race 4',
    importPipelineMode: 'columnar_shadow',
  }, {
    post: (message) => posted.push(message),
    parsers: { csv: csvParser },
    transfer: transferablesOfOutputs,
  });
  const result = posted.at(-1);
  assert.equal(result.type, 'result', JSON.stringify(result));
  assert.deepEqual(result.payload.outputs.map((o) => [o.logName, o.splitKind, o.parsedMeta.boatNumber, o.summary.rows]), [
    ['Race 4 - Boat 3', 'provider_split', 3, 2],
    ['Race 4 - Boat 1', 'provider_split', 1, 2],
  ]);

  const refused = [];
  await runImportWorkerJob(4, { buffer: bytes('timestamp,lat,lon\n').buffer, parseName: 'x.csv' }, {
    post: (message) => refused.push(message), parsers: { csv: csvParser },
  });
  assert.equal(refused.at(-1).type, 'error');
  assert.equal(refused.at(-1).error, 'The page has no CSV parser for Generic Track CSV (generic-track-csv); CSV logs are read by the native import.');
  assert.throws(() => createCsvImportRuntime({ expeditionRuntime: expedition }), /CSV import runtime requires the canonical CSV Format Registry/);
});
