// The import worker's job protocol: progress, result and error messages, the formats the worker
// leaves to the native import, the columnar handoff, and the page-side client's crash and
// cancel handling.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { answerSailGpRaceColumns, requestBytes, runImportWorkerJob, transferablesOfOutputs } from '../../js/imports/worker/import-worker-core.js';
import { readSailGpCsvRaceColumns } from '../../js/imports/providers/sailgp/sailgp-csv-race-import-runtime.js';
import { createImportWorkerClient } from '../../js/imports/worker/import-worker-client.js';

const rows = [
  { ts: 1000, lat: 46.5, lon: 6.6, sog: 5, Latitude: 1 },
  { ts: 2000, lat: 46.6, lon: 6.7, sog: 6, x: 3 },
];

async function run(payload, parsers) {
  const posted = [];
  await runImportWorkerJob(7, payload, { post: (message, transfer) => posted.push([message, transfer]), parsers, transfer: transferablesOfOutputs });
  return posted;
}

test('a job reports its stages in order and answers columnar outputs, never SW2 bytes', async () => {
  const posted = await run(
    { buffer: new Uint8Array([1, 2, 3]).buffer, fileMeta: { name: 'BLUE-3.vkx', size: 3 }, parseName: 'BLUE-3.vkx', fileIndex: 0, fileCount: 1, importPipelineMode: 'columnar_shadow' },
    { vkx: async () => ({ rows, headerTitle: 'Parsed', schemaColumns: [] }) },
  );
  const stages = posted.filter(([m]) => m.type === 'progress').map(([m]) => [m.stage, m.ratio]);
  assert.deepEqual(stages, [['scan', 0], ['parse', 0.08], ['validate', 0.22], ['normalize', 0.36], ['derive_outputs', 0.48], ['encode_sw2', 0.58]]);
  const [result, transfer] = posted.at(-1);
  assert.equal(result.type, 'result');
  assert.equal(result.requestId, 7);
  const [output] = result.payload.outputs;
  assert.equal(output.sw2Bytes, null);
  assert.equal(output.nativeSw2EncodePending, true);
  assert.equal(output.logName, 'Parsed');
  assert.equal(output.parsedMeta.teamName, 'BLUE');
  assert.equal(output.parsedMeta.boatNumber, 3);
  assert.deepEqual(Object.keys(output.columnarSw2.valueColumnsByKey), ['sog'], 'Latitude is a core key and x is dropped');
  assert.deepEqual(Array.from(output.columnarSw2.columns.ts), [1000, 2000]);
  assert.equal(output.summary.rows, 2);
  assert.equal(output.batchMergeParsed, undefined, 'parsed rows are not sent back unless asked');
  assert.ok(transfer.length >= 4, 'the output buffers are moved');
});

test('the RaceSense mark logs of a VKX parse become further outputs with their own title, team and boat number', async () => {
  const markRows = [{ ts: 1000, lat: 46.5, lon: 6.6, sog: null, cog: null, racesense_start_time: null, racesense_start_index: null },
    { ts: 2000, lat: 46.5, lon: 6.6001, sog: 0.2, cog: 90, racesense_start_time: 2500, racesense_start_index: 1 }];
  const posted = await run(
    { buffer: new Uint8Array([1]).buffer, fileMeta: { name: 'BLUE-3.vkx' }, parseName: 'BLUE-3.vkx', teamName: 'Blue', eventName: ' Worlds ', sequentialIdentityStart: 4 },
    { vkx: async () => ({ rows, raceSenseMarkLogs: [
      { side: 'port', endpointType: 'port_end', teamName: 'PIN', boatNumber: 1, headerTitle: 'RaceSense Start Line PIN', rows: markRows },
      { side: 'stbd', endpointType: 'stbd_end', teamName: 'RC', boatNumber: 2, headerTitle: 'RaceSense Start Line RC', rows: markRows },
      { side: 'stbd', teamName: 'EMPTY', rows: [] },
    ] }) },
  );
  const { outputs, sequenceConsumed } = posted.at(-1)[0].payload;
  assert.deepEqual(outputs.map((o) => [o.logName, o.parsedMeta.teamName, o.parsedMeta.boatNumber, o.splitKind]), [
    ['BLUE-3.vkx', 'Blue', 3, undefined],
    ['RaceSense Start Line PIN', 'PIN', 1, 'vakaros_vkx_racesense_mark_split'],
    ['RaceSense Start Line RC', 'RC', 2, 'vakaros_vkx_racesense_mark_split'],
  ]);
  assert.equal(outputs[0].raceSenseMarkLogs.length, 3, 'the boat output keeps the parse\'s mark logs');
  const pin = outputs[1];
  assert.equal(pin.raceSenseMarkLogs, null);
  assert.equal(pin.parsedMeta.eventName, 'Worlds');
  assert.equal(pin.parsedMeta.isVkxRaceSenseMark, true);
  assert.equal(pin.parsedMeta.vkxRaceSenseMarkSide, 'port');
  assert.equal(pin.parsedMeta.sailingClass, 'RaceSense Mark');
  assert.match(pin.comments, /^RaceSense mark movement \| Source: BLUE-3\.vkx \| Mark: PIN \|/);
  assert.deepEqual(Object.keys(pin.columnarSw2.valueColumnsByKey).sort(), ['cog', 'racesense_start_index', 'racesense_start_time', 'sog']);
  assert.equal(pin.summary.rows, 2);
  assert.equal(sequenceConsumed, 0);
});

test('formats only the native import reads, missing bytes and empty parses fail with their messages', async () => {
  const cases = [
    [{ buffer: new Uint8Array([1]).buffer, parseName: 'a.gpx' }, 'GPX importer unavailable', 'parse'],
    [{ buffer: new Uint8Array([1]).buffer, parseName: 'a.kml' }, 'TracTrac KML importer unavailable', 'parse'],
    [{ buffer: new Uint8Array([1]).buffer, parseName: 'a.nmea' }, 'NMEA importer unavailable', 'parse'],
    [{ buffer: new Uint8Array([1]).buffer, parseName: 'a.xyz' }, 'Unsupported import type for a.xyz', 'parse'],
    [{ parseName: 'a.vkx' }, 'Missing import buffer', 'scan'],
    [{ buffer: new Uint8Array([1]).buffer, parseName: 'a.vkx' }, 'No valid rows found', 'validate'],
    [{ buffer: new Uint8Array([1]).buffer, parseName: 'b.csv' }, 'bad header in b.csv', 'validate'],
  ];
  for (const [payload, message, stage] of cases) {
    const posted = await run({ ...payload, fileIndex: 2 }, {
      vkx: async () => ({ rows: [] }),
      csv: async () => ({ rows: [], error: 'bad header in b.csv' }),
    });
    const [error] = posted.at(-1);
    assert.deepEqual([error.type, error.error, error.stage, error.fileIndex], ['error', message, stage, 2], message);
  }
});

test('a job asked to keep its parsed form for an append returns it beside the output', async () => {
  const posted = await run({ buffer: new Uint8Array([1]).buffer, parseName: 'a.vkx', keepParsedForBatchMerge: true }, { vkx: async () => ({ rows }) });
  assert.equal(posted.at(-1)[0].payload.outputs[0].batchMergeParsed.rows.length, 2);
});

function fakeWorkerFactory() {
  const workers = [];
  const create = () => {
    const worker = {
      posted: [], terminated: false, onmessage: null, onerror: null,
      postMessage(message) { this.posted.push(message); },
      terminate() { this.terminated = true; },
      reply(message) { this.onmessage({ data: message }); },
    };
    workers.push(worker);
    return worker;
  };
  return { workers, create };
}

test('the client keeps one worker, forwards progress, restarts after a crash, reads race columns beside it and stops on cancel', async () => {
  const { workers, create } = fakeWorkerFactory();
  const client = createImportWorkerClient({ createWorker: create });
  const progress = [];
  const first = client.runJob({ buffer: new ArrayBuffer(4) }, { onProgress: (m) => progress.push(m.stage) });
  const second = client.runJob({ buffer: new ArrayBuffer(4) });
  assert.equal(workers.length, 1);
  const [a, b] = workers[0].posted;
  assert.deepEqual([a.type, a.requestId, b.requestId], ['run_import_job', 1, 2]);
  workers[0].reply({ type: 'progress', requestId: 1, stage: 'parse' });
  workers[0].reply({ type: 'result', requestId: 1, payload: { outputs: [1] } });
  assert.deepEqual(await first, { outputs: [1] });
  assert.deepEqual(progress, ['parse']);
  workers[0].onerror({ message: 'boom', preventDefault() {} });
  await assert.rejects(second, { message: 'boom' });
  assert.equal(workers[0].terminated, true);
  const third = client.runJob({ buffer: new ArrayBuffer(1) });
  assert.equal(workers.length, 2, 'a new worker for the next job');
  workers[1].reply({ type: 'error', requestId: 3, error: 'GPX importer unavailable', stage: 'parse' });
  await assert.rejects(third, { message: 'GPX importer unavailable' });
  // Race columns are read by workers of their own: a read while another waits goes to a second
  // one (where the machine has the cores); a reader stops once it has nothing left to read.
  const columns = client.readSailGpRaceColumns(new Uint8Array([116, 115]));
  const beside = client.readSailGpRaceColumns(new Uint8Array([1]));
  const several = (Number(globalThis.navigator?.hardwareConcurrency) || 2) >= 3;
  assert.equal(workers.length, several ? 4 : 3);
  const asked = workers[2].posted[0];
  assert.deepEqual([asked.type, Array.from(asked.bytes)], ['read_sailgp_race_columns', [116, 115]]);
  workers[2].reply({ type: 'result', requestId: asked.requestId, payload: { columns: {}, rowCount: 0 } });
  assert.deepEqual(await columns, { columns: {}, rowCount: 0 });
  const other = workers.at(-1);
  other.reply({ type: 'result', requestId: other.posted.at(-1).requestId, payload: { columns: { ts: [1] }, rowCount: 1 } });
  assert.deepEqual(await beside, { columns: { ts: [1] }, rowCount: 1 });
  await Promise.resolve();
  assert.ok(workers.slice(2).every((w) => w.terminated), 'a reader with nothing left to read stops');
  const waiting = client.readSailGpRaceColumns(new Uint8Array([2]));
  assert.equal(workers.length, several ? 5 : 4, 'the next read starts a reader');
  const fourth = client.runJob({ buffer: new ArrayBuffer(1) });
  client.cancelAll();
  await assert.rejects(fourth, (error) => error.message === '__import_aborted__' && error.importAborted === true);
  await assert.rejects(waiting, { message: '__import_aborted__' });
  assert.ok(workers.slice(1).every((w) => w.terminated), 'the readers stop too');
  client.dispose();
  await assert.rejects(client.runJob({}), { message: 'Import worker is disposed' });
});

test('the worker reads a SailGP CSV\'s race columns as the page does, one handed-over Float64Array a column', async () => {
  const bytes = readFileSync(new URL('../../../test-data/real-logs/sailgp/USA.csv', import.meta.url));
  const expected = readSailGpCsvRaceColumns(bytes);
  const posted = [];
  answerSailGpRaceColumns(4, bytes, (message, transfer) => posted.push([message, transfer]));
  const [[reply, transfer]] = posted;
  assert.equal(reply.type, 'result');
  assert.equal(reply.requestId, 4);
  assert.equal(reply.payload.rowCount, expected.rowCount);
  assert.ok(expected.rowCount > 1000);
  assert.deepEqual(Object.keys(reply.payload.columns), Object.keys(expected.columns));
  for (const [name, values] of Object.entries(expected.columns)) {
    assert.ok(reply.payload.columns[name] instanceof Float64Array, name);
    assert.deepEqual(Array.from(reply.payload.columns[name]), values, name);
  }
  assert.deepEqual(transfer, Object.values(reply.payload.columns).map((c) => c.buffer));
  // A dropped file is handed over as the file, which the worker reads.
  assert.deepEqual(await requestBytes(new Blob([bytes])), new Uint8Array(bytes));
  assert.equal(await requestBytes(bytes), bytes);
  const failed = [];
  answerSailGpRaceColumns(5, 42, (message) => failed.push(message));
  assert.equal(failed[0].type, 'error');
  assert.equal(failed[0].requestId, 5);
});

