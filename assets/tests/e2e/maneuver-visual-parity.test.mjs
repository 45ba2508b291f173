// The maneuver graph and maneuver track window envelopes over a real sailing log (plus the
// two-log fixture session) after maneuver detection are the same bytes natively and through
// CoreSessionWasmHost, and the page's envelope readers decode them with every series range
// inside the packed points.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { readManeuverGraphPayloadEnvelope, readManeuverTrackPayloadEnvelope } from '../../js/shared/core-payload-envelope.js';
import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeHostAnswers, nativeProbeLines, recordWasmHostCalls } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';
const LOG_DIR = resolve(process.env.TW_REAL_LOGS ?? resolve(ASSETS_ROOT, '../test-data/real-logs'), 'sailing-nmea');
// The fixture session with "cog" registered as a bearing, as the page's registry has it.
const SNAPSHOT = (() => {
  const snapshot = JSON.parse(readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8'));
  const rows = snapshot.valueRegistry.rows;
  rows.push({ ...rows.find((r) => r.key === 'twd'), key: 'cog', showName: 'COG' });
  rows.sort((a, b) => (a.key < b.key ? -1 : 1));
  return JSON.stringify(snapshot);
})();
const WIND = 35;

const env = useBrowserAndServer();
const text = (hex) => Buffer.from(hex, 'hex').toString('utf8');

test('maneuver graph and track payloads answer as the native host', async () => {
  const [fileHex] = nativeProbeLines([`nmea_sw2v4 ${readFileSync(resolve(LOG_DIR, 'irene-2014-06-11.nmea')).toString('hex')}`]);
  assert.ok(!fileHex.startsWith('!'), fileHex);
  const intent = JSON.stringify({
    contractName: 'TillerwiseAnalysisControlIntent', contractVersion: 1, reason: 'parity', windDeg: WIND, commitWind: true,
  });
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const record = (wire) => recordWasmHostCalls(page, { modulePath: MODULE_PATH, snapshotText: SNAPSHOT, file: fileHex, wire });

  // The session after the wind commit, to name its logs and revision in the detection request.
  const first = await record([['applyAnalysisControlIntentJson', intent], ['sessionInfoJson', '']]);
  const info = JSON.parse(text(first.at(-1).answer));
  const detect = JSON.stringify({
    contractName: 'TillerwiseManeuverRecomputeRequest', contractVersion: 1, reason: 'parity', windDeg: WIND,
    logHandles: info.openLogHandles, datasetKey: 'parity', windKey: '35.000', generation: 1, updatedAtMs: 1,
    expectedModelRevision: info.revisions.modelRevision,
  });
  const graph = (extra) => JSON.stringify({
    contractName: 'TillerwiseManeuverGraphWindowRequest', contractVersion: 1, activeType: 'tack', windAngleDeg: WIND,
    metricEntries: ['!divider:speed', 'sog', 'divider:heading', 'cog', 'missing'], ...extra,
  });
  const track = (extra) => JSON.stringify({
    contractName: 'TillerwiseManeuverTrackWindowRequest', contractVersion: 1, activeType: 'tack', windAngleDeg: WIND,
    ...extra,
  });
  const wire = [
    ['applyAnalysisControlIntentJson', intent],
    ['recomputeManeuversV1Json', detect],
    ['prepareManeuverGraphWindowPayloadPacked', graph({})],
    ['prepareManeuverGraphWindowPayloadPacked', graph({ speedUnit: 'KMH', bearingReference: 'magnetic',
      thinSmoothingSeconds: 2, typicalSmoothingSeconds: 3, includeThin: false, axisTickCount: 4 })],
    ['prepareManeuverGraphWindowPayloadPacked', graph({ contractVersion: 2, axisTickCount: 1, metricEntries: ['divider:x'] })],
    ['prepareManeuverGraphWindowPayloadPacked', '{"contractName":"TillerwiseManeuverGraphWindowRequest"'],
    ['prepareManeuverTrackWindowPayloadPacked', track({})],
    ['prepareManeuverTrackWindowPayloadPacked', track({ sameSide: true, thinSmoothingSeconds: 1.5, typicalSmoothingSeconds: 2,
      fleetRoleScope: { contractName: 'TillerwiseFleetRoleScope', contractVersion: 1, revision: 3,
        assignments: [{ logId: 'log-a', role: 'hidden' }], watchOrder: [], focusOrder: [] } })],
    ['prepareManeuverTrackWindowPayloadPacked', track({ activeType: 'gybe', boatFilterLogId: 'log-a' })],
    ['prepareManeuverTrackWindowPayloadPacked', track({ thinSmoothingSeconds: 31, contractName: 'x' })],
  ];
  const recorded = await record(wire);
  assert.deepEqual(errors, []);
  const expected = nativeHostAnswers('session', recorded);
  // The set-up calls carry measured timings (their own parity tests compare them); the window
  // payloads must be the same bytes.
  const setUp = new Set(['applyAnalysisControlIntentJson', 'recomputeManeuversV1Json']);
  recorded.forEach((c, i) => {
    if (setUp.has(c.method)) assert.equal(expected[i][0], c.status, `call ${i}: ${c.method}`);
    else assert.deepEqual([c.status, c.answer], expected[i], `call ${i}: ${c.method}`);
  });

  // Known answers, read with the page's envelope readers; `at(i)` is the call of wire[i].
  const at = (i) => recorded[i + 2];
  const envelope = (i, read, stride) => {
    assert.equal(at(i).status, 0, text(at(i).answer));
    const { metadata, payload } = read(Buffer.from(at(i).answer, 'hex'));
    assert.equal(metadata.packedPointStrideBytes, stride);
    assert.equal(payload.byteLength, metadata.packedByteLength);
    assert.equal(payload.byteLength % stride, 0);
    for (const series of metadata.series) {
      for (const range of series.ranges) assert.ok((range.pointOffset + range.pointCount) * stride <= payload.byteLength);
    }
    return { metadata, payload };
  };
  const tacks = JSON.parse(text(at(1).answer)).summaries.reduce((n, s) => n + (s.eventCounts.tack ?? 0), 0);
  assert.ok(tacks >= 3, `${tacks} tacks`);
  const { metadata: g } = envelope(2, readManeuverGraphPayloadEnvelope, 12);
  assert.equal(g.state.kind, 'ready');
  assert.deepEqual(g.panes.map((p) => p.metricKey), ['sog', 'cog']);
  assert.deepEqual(g.sections.map((s) => s.title), ['Speed', 'Heading']);
  assert.deepEqual(g.panes[1].ticks, [0, 90, 180, 270, 360]);
  assert.ok(g.maneuverCount > 0 && g.maneuverCount <= tacks);
  const { metadata: typical } = envelope(3, readManeuverGraphPayloadEnvelope, 12);
  assert.equal(typical.speedUnit, 'kmh');
  assert.equal(typical.diagnostics.cacheHit, true);
  assert.ok(typical.series.every((s) => s.seriesKind === 'per_boat_typical'));
  assert.equal(at(4).code, 'core_rejected');
  assert.deepEqual(JSON.parse(text(at(4).answer)).diagnostics.map((d) => d.code),
    ['maneuver_visual_request_contract_version', 'maneuver_graph_tick_count', 'maneuver_graph_metric_keys']);
  assert.equal(at(5).code, 'invalid_json');
  const { metadata: t, payload } = envelope(6, readManeuverTrackPayloadEnvelope, 16);
  assert.equal(t.state.kind, 'ready');
  assert.equal(t.diagnostics.cacheHit, true);
  // Every path passes through the maneuver point at its reference time.
  const points = new DataView(payload.buffer, payload.byteOffset, payload.byteLength);
  for (const series of t.series.filter((s) => s.seriesKind === 'thin')) {
    let origin = false;
    for (const range of series.ranges) {
      for (let k = range.pointOffset; k < range.pointOffset + range.pointCount; k += 1) {
        if (points.getFloat32(k * 16, true) === 0) origin = points.getFloat32(k * 16 + 4, true) === 0 && points.getFloat32(k * 16 + 8, true) === 0;
      }
    }
    assert.ok(origin, series.key);
  }
  const { metadata: same } = envelope(7, readManeuverTrackPayloadEnvelope, 16);
  assert.equal(same.sameSide, true);
  assert.ok(same.series.every((s) => s.direction === 'Same side'));
  const { metadata: empty } = envelope(8, readManeuverTrackPayloadEnvelope, 16);
  assert.equal(empty.state.kind, 'empty');
  assert.equal(empty.contentBounds, null);
  assert.equal(at(9).code, 'core_rejected');
  assert.deepEqual(JSON.parse(text(at(9).answer)).diagnostics.map((d) => d.code), ['maneuver_track_smoothing']);
  await page.close();
});
