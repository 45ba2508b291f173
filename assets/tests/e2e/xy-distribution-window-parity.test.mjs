// The XY window envelope (dots and both heatmaps) and the distribution window payload of a
// two-log session (plus an attached SW2 v4 log) are the same bytes natively and through
// CoreSessionWasmHost, refusals included.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeHostAnswers, nativeProbeLines, recordWasmHostCalls } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';

const env = useBrowserAndServer();

test('XY and distribution window payloads answer as the native host', async () => {
  const snapshot = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
  const hexOf = (text) => Buffer.from(text, 'utf8').toString('hex');
  const [fileHex] = nativeProbeLines([`sw2v4_fixture ${hexOf('Attached log')}`]);
  const xy = (extra) => JSON.stringify({ contractName: 'TillerwiseXyWindowRequest', contractVersion: 2,
    xMetricKey: 'v00', yMetricKey: 'V01', ...extra });
  const distribution = (extra) => JSON.stringify({ contractName: 'TillerwiseDistributionWindowRequest',
    contractVersion: 3, metricKey: 'v00', resolutionMode: 'auto', ...extra });
  const hidden = { contractName: 'TillerwiseFleetRoleScope', contractVersion: 1, revision: 4,
    assignments: [{ logId: 'log-a', role: 'hidden' }], watchOrder: [], focusOrder: [] };
  const requests = [
    ['prepareXyWindowPayloadPacked', xy({})],
    ['prepareXyWindowPayloadPacked', xy({ renderCadenceHz: 0, maxPoints: 1000, xDisplayScale: 2.5 })],
    ['prepareXyWindowPayloadPacked', xy({ displayMode: ' HeatMap', yMetricKey: 'vmg', speedUnit: 'm/s' })],
    ['prepareXyWindowPayloadPacked', xy({ displayMode: 'boat_heatmap', fleetRoleScope: hidden })],
    ['prepareXyWindowPayloadPacked', xy({ contractVersion: 1, displayMode: 'lines', maxPoints: 5 })],
    ['prepareXyWindowPayloadPacked', '["TillerwiseXyWindowRequest",2,"v00"]'],
    ['buildDistributionWindowPayloadJson', distribution({})],
    ['buildDistributionWindowPayloadJson', distribution({ seriesMode: 'fleetCombined', cropLowPct: 0, cropHighPct: 100,
      resolutionMode: { manual: null }, manualGridPoints: 60, speedUnit: 'kmh' })],
    ['buildDistributionWindowPayloadJson', distribution({ layoutMode: 'portStarboard', fleetRoleScope: hidden })],
    ['buildDistributionWindowPayloadJson', distribution({ metricKey: 'heel_deg', bandwidthMultiplier: 0.5 })],
    ['buildDistributionWindowPayloadJson', distribution({ contractVersion: 2, layoutMode: 'portStarboard',
      bearingReference: 'True', manualGridPoints: 55 })],
    ['buildDistributionWindowPayloadJson', distribution({ resolutionMode: 'Auto' })],
  ];
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await recordWasmHostCalls(page, { modulePath: MODULE_PATH, snapshotText: snapshot, file: fileHex, wire: requests });
  assert.deepEqual(errors, []);
  const expected = nativeHostAnswers('session', recorded);
  recorded.forEach((c, i) => assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`));

  const at = (method, n) => recorded.filter((c) => c.method === method)[n];
  const envelopeOf = (n) => {
    const envelope = Buffer.from(at('prepareXyWindowPayloadPacked', n).answer, 'hex');
    assert.equal(envelope.subarray(0, 8).toString('latin1'), 'TWXYW002');
    const metadataLength = envelope.readUInt32LE(8);
    const payloadLength = envelope.readUInt32LE(12);
    assert.equal(envelope.length, 16 + metadataLength + payloadLength);  // alignment 1: no padding
    const metadata = JSON.parse(envelope.subarray(16, 16 + metadataLength).toString('utf8'));
    assert.equal(payloadLength, metadata.packedByteLength);
    return metadata;
  };
  const dots = envelopeOf(0);
  assert.equal(dots.contractName, 'TillerwiseXyWindowPayload');
  assert.equal(dots.packedKind, 'xy-f32');
  assert.ok(dots.series.length >= 2);
  assert.equal(dots.yAxis.key, 'v01');
  const heat = envelopeOf(2);
  assert.equal(heat.packedKind, 'fleet-density-f32');
  assert.equal(heat.packedByteLength, 224 * 192 * 4);
  const boats = envelopeOf(3);
  assert.equal(boats.packedKind, 'boat-density-f32');
  assert.ok(boats.series.every((s) => s.logId !== 'log-a'));
  assert.equal(boats.packedByteLength, boats.series.length * 224 * 192 * 4);
  assert.equal(at('prepareXyWindowPayloadPacked', 4).code, 'core_rejected');
  assert.equal(at('prepareXyWindowPayloadPacked', 5).code, 'invalid_json');

  const payload = (n) => JSON.parse(Buffer.from(at('buildDistributionWindowPayloadJson', n).answer, 'hex').toString('utf8'));
  const first = payload(0);
  assert.equal(first.contractName, 'TillerwiseDistributionWindowPayload');
  assert.ok(first.series.length >= 2);
  assert.equal(first.series[0].densityValues.length, first.gridPoints);
  const fleet = payload(1);
  assert.equal(fleet.series[0].logId, '__fleet__');
  assert.equal(fleet.gridPoints, 60);
  assert.equal(at('buildDistributionWindowPayloadJson', 4).code, 'core_rejected');
  assert.equal(at('buildDistributionWindowPayloadJson', 5).code, 'invalid_json');
  await page.close();
});
