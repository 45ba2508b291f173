// The two roads of the track window: the native host's packed payload and the payload that the
// page's track scene worker cuts in the WebAssembly core from the scene source are the same bytes;
// a repeat request sends no geometry.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { runNativeProbe } from './support/native-probe.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const MODULE_PATH = '/js/wasm/tillerwise/tillerwise_wasm.js';
const RUNTIME_PATH = '/js/windows/track-new/scene-worker-runtime.js';
const ENVELOPE_PATH = '/js/shared/core-payload-envelope.js';
const SNAPSHOT = readFileSync(resolve(ASSETS_ROOT, 'tests/e2e/fixtures/session-snapshot.json'), 'utf8').trim();
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

// The fixture with legs: an upwind and a downwind stretch per log, and a stored gate rounding.
function racedSnapshot() {
  const snapshot = JSON.parse(SNAPSHOT);
  const f64Hex = (values) => Buffer.from(new Float64Array(values).buffer).toString('hex');
  for (const log of snapshot.logs) {
    const n = log.length;
    const columns = { leg: Array.from({ length: n }, (_, i) => (i < n / 2 ? 1 : 2)),
      leg_kind: Array.from({ length: n }, (_, i) => (i < n / 2 ? 1 : -1)) };
    const firstValue = log.metricSources.findIndex((m) => m.sourceKind === 'value');
    for (const [offset, [key, values]] of Object.entries(columns).entries()) {
      const id = `value:${key}:values`;
      log.valueKeys.push(key);
      log.metricSources.splice(firstValue + offset, 0, { contractName: 'TillerwiseMetricSourceDescriptor', contractVersion: 1, key, sourceKind: 'value',
        storageMode: 'dense', rowCount: n, sampleCount: n, buffers: { values: id, indexes: null, timestamps: null }, metadata: null });
      log.buffers.push({ contractName: 'TillerwisePackedBuffer', contractVersion: 1, id, scalarType: 'f64', byteOrder: 'little',
        length: n, byteLength: 8 * n, ownership: 'owned_copy', encoding: 'hex', dataHex: f64Hex(values) });
    }
    log.valueKeys.sort();
    log.buffers.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    log.auxiliaryState.annotations.unshift({ key: 'gateDetection', value: { events: [{ eventId: 'g1', clusterTs: 1700000000250,
      portMark: { x: 1, y: 2 }, starboardMark: { x: 3, y: 4 } }] } });
  }
  return JSON.stringify(snapshot);
}

const env = useBrowserAndServer();

for (const [name, snapshotText] of [['plain fixture', SNAPSHOT], ['raced fixture', racedSnapshot()]])
test(`the track scene worker cuts the native payload from the scene source (${name})`, async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const recorded = await page.evaluate(async ({ modulePath, runtimePath, envelopePath, snapshot }) => {
    const core = await import(modulePath);
    await core.default();
    const { createTrackWindowSceneWorkerRuntime } = await import(runtimePath);
    const { readTrackPayloadEnvelope, readTrackSceneSourceEnvelope } = await import(envelopePath);
    const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const host = new core.CoreSessionWasmHost();
    host.loadSnapshotJson(snapshot);
    const info = JSON.parse(host.sessionInfoJson());
    const sources = [];
    const requests = [];
    const runtime = createTrackWindowSceneWorkerRuntime({
      residentHost: {
        prepareTrackWindowSceneSourcePacked(text) {
          const bytes = host.prepareTrackWindowSceneSourcePacked(text).slice();
          const { metadata } = readTrackSceneSourceEnvelope(bytes);
          sources.push({ known: JSON.parse(text).knownGeometryIdentity, reused: metadata.geometryReused, byteLength: bytes.length,
            packedByteLength: metadata.packedByteLength });
          return bytes;
        },
      },
      adaptRequest: (request) => { requests.push(JSON.stringify(request)); return request; },
      getSourceState: () => ({ session: 'fixture' }),
    });
    const base = {
      purpose: 'settled', viewport: { widthPx: 1000, heightPx: 700, scaleFactor: 1 },
      revisions: { sessionRevision: info.revisions?.modelRevision ?? 1, selectionRevision: info.revisions?.selectionRevision ?? 8 },
      valueMetricKey: 'boat_speed', colorMetricKey: 'boat_speed', speedUnit: 'kn', bearingReference: 'true',
      settings: { showSegmentWinners: true, showValuesAlongTrack: true },
    };
    const first = readTrackSceneSourceEnvelope(host.prepareTrackWindowSceneSourcePacked(JSON.stringify({ ...base,
      contractName: 'TillerwiseTrackWindowRequest', contractVersion: 4, generation: 1, windAngleDeg: 0 })).slice()).metadata;
    const phases = first.context.logs.map((log) => log.segmentWinnerContext);
    const payloads = [];
    for (const windAngleDeg of [0, 225]) {
      const bytes = await runtime.preparePacked({ ...base, windAngleDeg });
      const { metadata } = readTrackPayloadEnvelope(bytes);
      payloads.push({ hex: toHex(bytes), logs: metadata.logs.length, wind: metadata.windAngleDeg,
        podium: metadata.overlays.podiumBasis });
    }
    // The same source key with another viewport: no new scene source.
    const again = await runtime.preparePacked({ ...base, windAngleDeg: 225, viewport: { widthPx: 800, heightPx: 600, scaleFactor: 1 } });
    payloads.push({ hex: toHex(again), logs: readTrackPayloadEnvelope(again).metadata.logs.length });
    runtime.dispose();
    host.free();
    return { payloads, sources, requests, phases };
  }, { modulePath: MODULE_PATH, runtimePath: RUNTIME_PATH, envelopePath: ENVELOPE_PATH, snapshot: snapshotText });
  assert.deepEqual(errors, []);

  assert.equal(recorded.payloads.length, 3);
  if (name === 'raced fixture') {
    // Two stretches per log and the gate rounding with the turn between them travel in the scene source.
    assert.deepEqual(recorded.phases[0].phaseSpans.map((s) => [s.legId, s.legKind, s.sourceStart, s.sourceEnd]),
      [['all|1', 'upwind', 0, 3], ['all|2', 'downwind', 3, 6]]);
    assert.deepEqual(recorded.phases[0].gateTransitions.map((t) => [t.eventId, t.incoming]),
      [['g1', true], ['g1', false], ['transition:all|1>all|2|windward', true], ['transition:all|1>all|2|windward', false]]);
  }
  assert.equal(recorded.payloads[0].logs, 2);
  assert.equal(recorded.payloads[1].wind, 225);
  // Two installs (the wind turns the geometry); the second knows the geometry and gets none.
  assert.equal(recorded.sources.length, 2);
  assert.equal(recorded.sources[0].known, null);
  assert.equal(recorded.sources[0].reused, false);
  assert.equal(typeof recorded.sources[1].known, 'string');
  assert.equal(recorded.sources[1].reused, true);
  assert.ok(recorded.sources[1].packedByteLength < recorded.sources[0].packedByteLength);

  // The native host, given the same requests, answers the same bytes.
  const lines = [`session loadSnapshotJson ${hex(snapshotText)} -`,
    ...recorded.requests.map((r) => `session prepareTrackWindowPayloadPacked ${hex(r)} -`)];
  const answers = runNativeProbe(lines.map((l) => `${l}\n`).join(''));
  assert.equal(answers.length, lines.length);
  recorded.payloads.forEach((p, i) => {
    const answer = answers[i + 1];
    assert.equal(answer.slice(0, 2), '00', `native payload ${i} failed: ${Buffer.from(answer.slice(2), 'hex').toString()}`);
    assert.equal(answer.slice(2), p.hex, `payload ${i}: the two roads differ`);
  });
});
