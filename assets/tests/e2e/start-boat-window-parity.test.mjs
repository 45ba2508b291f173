// The start window envelope and the boat window payload of a two-log session (plus an attached
// SW2 v4 log), with a start line selected through the lines request, are the same bytes natively
// and through CoreSessionWasmHost.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeHostAnswers, nativeProbeLines, recordWasmHostCalls } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';
const GUN = 1700000000250;

const env = useBrowserAndServer();

function observation(id, kind, side, tsMs, lat, lon) {
  return {
    contractName: 'TillerwiseLineObservation', contractVersion: 1, id, kind, side, tsMs, lat, lon,
    createdAtMs: tsMs, updatedAtMs: tsMs, revision: 1,
  };
}

const select = (observationId, selectionSlot, observations) => JSON.stringify({
  contractName: 'TillerwiseLinesRequest', contractVersion: 1, action: 'select', observationId, selectionSlot,
  ...(observations ? { observations } : {}),
});

test('start and boat window payloads answer as the native host', async () => {
  const snapshot = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
  const hexOf = (text) => Buffer.from(text, 'utf8').toString('hex');
  const [fileHex] = nativeProbeLines([`sw2v4_fixture ${hexOf('Attached log')}`]);
  const start = (extra) => JSON.stringify({ contractName: 'TillerwiseStartWindowRequest', contractVersion: 1,
    windAngleDeg: 30, ...extra });
  const boat = (extra) => JSON.stringify({ contractName: 'TillerwiseBoatWindowRequest', contractVersion: 1,
    windAngleDeg: 30, ...extra });
  const observations = [
    observation('00000000-0000-4000-8000-0000000000b1', 'start_line_end', 'port', GUN - 60000, 52.00002, 3.999),
    observation('00000000-0000-4000-8000-0000000000b2', 'start_line_end', 'starboard', GUN - 50000, 52.00002, 4.001),
    observation('00000000-0000-4000-8000-0000000000b3', 'start_signal', null, GUN, null, null),
  ];
  const requests = [
    ['prepareStartWindowPayloadPacked', start({})],
    ['prepareStartWindowPayloadPacked', start({ contractVersion: 2, maxPathPoints: 0 })],
    ['prepareStartWindowPayloadPacked', '{"contractName":"TillerwiseStartWindowRequest"'],
    ['applyLinesRequestJson', select('00000000-0000-4000-8000-0000000000b1', 'startPort', observations)],
    ['applyLinesRequestJson', select('00000000-0000-4000-8000-0000000000b2', 'startStarboard')],
    ['applyLinesRequestJson', select('00000000-0000-4000-8000-0000000000b3', 'startTime')],
    ['prepareStartWindowPayloadPacked', start({ pathFromGunSeconds: -0.2, pathToGunSeconds: 0.3 })],
    ['prepareStartWindowPayloadPacked', start({ bearingReference: 'magnetic', speedUnit: 'kmh', sortKey: 'team',
      sortDirection: 'desc', maxPathPoints: 3, fleetRoleScope: { contractName: 'TillerwiseFleetRoleScope',
        contractVersion: 1, revision: 4, assignments: [{ logId: 'log-a', role: 'hidden' }], watchOrder: [],
        focusOrder: [] } })],
    ['buildBoatWindowPayloadJson', boat({})],
    ['buildBoatWindowPayloadJson', boat({ speedUnit: 'KM/H' })],
    ['buildBoatWindowPayloadJson', boat({ contractVersion: 2, speedUnit: 'mph' })],
  ];
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await recordWasmHostCalls(page, { modulePath: MODULE_PATH, snapshotText: snapshot, file: fileHex, wire: requests });
  assert.deepEqual(errors, []);
  const expected = nativeHostAnswers('session', recorded);
  recorded.forEach((c, i) => assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`));

  const envelopeOf = (i) => {
    const envelope = Buffer.from(recorded[i].answer, 'hex');
    assert.equal(envelope.subarray(0, 8).toString('latin1'), 'TWSTA001');
    const metadataLength = envelope.readUInt32LE(8);
    const payloadLength = envelope.readUInt32LE(12);
    assert.equal(envelope.length, 16 + metadataLength + payloadLength);  // alignment 1: no padding
    const metadata = JSON.parse(envelope.subarray(16, 16 + metadataLength).toString('utf8'));
    assert.equal(payloadLength, metadata.packedByteLength);
    return metadata;
  };
  const missing = envelopeOf(2);
  assert.equal(missing.status, 'missing_start_reference');
  assert.equal(missing.windLabel, '30°T');
  assert.equal(recorded[3].code, 'core_rejected');
  assert.equal(recorded[4].code, 'invalid_json');
  const ready = envelopeOf(8);
  assert.equal(ready.status, 'ready');
  // The gun of the selection the lines request made, to the millisecond.
  const lines = JSON.parse(Buffer.from(recorded[7].answer, 'hex').toString('utf8'));
  assert.equal(ready.reference.startTimeMs, Math.round(lines.persistedSelection.startTime.value.tsMs));
  assert.deepEqual(ready.reference.availableLogIds, ['log-a', 'log-b', 'attached']);
  assert.ok(ready.rows.length >= 2);
  assert.deepEqual(ready.rows.map((r) => r.rank), ready.rows.map((_, i) => i + 1));
  assert.ok(ready.series.every((s) => s.path.pointCount > 0));
  const hidden = envelopeOf(9);
  assert.ok(hidden.rows.every((r) => r.logId !== 'log-a'));
  const boatPayload = JSON.parse(Buffer.from(recorded[10].answer, 'hex').toString('utf8'));
  assert.equal(boatPayload.contractName, 'TillerwiseBoatWindowPayload');
  assert.ok(boatPayload.rows.length >= 2);
  assert.equal(JSON.parse(Buffer.from(recorded[11].answer, 'hex').toString('utf8')).speedUnits, 'km/h');
  assert.equal(recorded[12].code, 'core_rejected');
  await page.close();
});
