import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createTrackFrameEvent, TillerwiseTrackFrameEventContract as FRAMES } from '../../js/shared/contracts/frame-event-contract.js';
import { createTrackViewStateRuntime, buildTrackBoundsHintFromProjection } from '../../js/windows/track-new/view-state-runtime.js';
import { createTrackFeatureSettingsRuntime, createTrackOptionsRuntime, TRACK_SETTINGS_STORAGE_KEY } from '../../js/windows/track-new/feature-settings-runtime.js';
import {
  createTrackCorePayloadRuntime, decodeTrackWindowPayload, isTrackPayloadReleased, releaseTrackPayload, TRACK_CORE_PAYLOAD_SUPERSEDED,
  trackPayloadEmptyReason,
} from '../../js/services/track-scene/core-payload.js';
import { createTrackWindowCoreSceneRuntime } from '../../js/services/track-scene/core-scene-runtime.js';
import { createTrackNewCameraRenderRuntime, normalizeTrackCameraReason } from '../../js/windows/track-new/camera-render-runtime.js';
import { trackPayloadEnvelope, trackPayloadMetadata } from './support/track-payload-envelope-fixture.mjs';
import { memoryStorage } from './support/memory-storage.mjs';


test('frame events: normalised records, refused statuses and foreign objects', () => {
  const event = createTrackFrameEvent({ status: ' Presented ', pass: 'FAST', token: 3.9, pipelineToken: -2, drawnLogCount: Infinity,
    reason: '  newer  ', retainedLastValidFrame: 'yes' });
  assert.deepEqual({ ...event }, { contractName: 'TillerwiseTrackFrameEvent', contractVersion: 1, status: 'presented', pass: 'fast', token: 3,
    pipelineToken: 0, interactionRevision: 0, eventType: 'settled', drawnLogCount: 0, reason: 'newer', retainedLastValidFrame: false });
  assert.ok(Object.isFrozen(event));
  assert.throws(() => createTrackFrameEvent({}), { message: 'Invalid TillerwiseTrackFrameEvent/v1 status: missing' });
  assert.throws(() => createTrackFrameEvent({ status: 'done' }), { message: 'Invalid TillerwiseTrackFrameEvent/v1 status: done' });
  assert.throws(() => FRAMES.assert(null), { message: 'TillerwiseTrackFrameEvent/v1 must be an object' });
  assert.throws(() => FRAMES.assert({ status: 'presented' }), { message: 'Expected TillerwiseTrackFrameEvent/v1' });
  assert.equal(FRAMES.is(event), true);
  assert.equal(FRAMES.is({ ...event, contractVersion: 2 }), false);
});

test('view state: snapshots, zoom about a point, the minimum view span and panning', () => {
  const view = createTrackViewStateRuntime();
  assert.equal(view.setSnapshot({ zoom: 3, centerXM: 5 }).autoFit, true, 'autoFit missing is automatic');
  assert.equal(view.setSnapshot({ zoom: 3, centerXM: 5 }).centerXM, null);
  assert.equal(view.setSnapshot({ autoFit: false, zoom: 0 }).zoom, 1);
  assert.equal(view.setSnapshot({ autoFit: false, zoom: 1000 }).zoom, 64);
  assert.equal(view.setSnapshot({ autoFit: false, centerX: 7, centerY: 8 }).centerYM, 8, 'old centre keys');

  const projection = { width: 500, height: 300, scale: 4, xOffset: 10, yOffset: 10, minX: 0, minY: 0, maxX: 120, maxY: 70,
    camera: { centerXM: 60, centerYM: 35, pixelsPerMeter: 4, minimumViewSpanM: 0 } };
  view.setAutoZoom();
  const centre = view.applyZoomAtPoint(2, { width: 500, height: 300 }, null, projection);
  assert.equal(centre.autoFit, false);
  assert.equal(centre.pixelsPerMeter, 8);
  assert.deepEqual([centre.centerXM, centre.centerYM], [60, 35], 'the centre stays in metres');
  // A corner: the world point under the pointer stays put.
  const before = view.getSnapshot();
  const world = (s) => [s.centerXM + (0 - 250) / s.pixelsPerMeter, s.centerYM - (0 - 150) / s.pixelsPerMeter];
  const corner = view.applyZoomAtPoint(1.5, { width: 500, height: 300 }, { x: 0, y: 0 }, projection);
  assert.deepEqual(world(corner).map((v) => v.toFixed(9)), world(before).map((v) => v.toFixed(9)));

  view.setAutoZoom();
  const limited = view.applyZoomAtPoint(10, { width: 500, height: 300 }, null, { ...projection, camera: { ...projection.camera, minimumViewSpanM: 50 } });
  assert.ok(Math.abs(limited.pixelsPerMeter - 6) < 1e-9, `stops at 6 px/m, got ${limited.pixelsPerMeter}`);

  view.setAutoZoom();
  view.beginPan(10, 10);
  assert.equal(view.movePan(10.5, 10.5, projection).autoFit, true, 'less than a pixel neither freezes nor moves');
  const moved = view.movePan(30, 10, projection);
  assert.equal(moved.autoFit, false);
  assert.equal(moved.centerXM, 60 - 20 / 4);
  assert.equal(view.endPan().moved, true);
  assert.deepEqual(buildTrackBoundsHintFromProjection({ width: 100, height: 80, scale: 2, xOffset: 10, yOffset: 5, minX: 1, minY: 2, maxX: 1, maxY: 9 }),
    { explicitBounds: { minX: 1, maxX: 41, minY: 2, maxY: 37 } }, 'maxX = minX falls back to the used area');
});

test('settings store: page rules, restore statuses and the save that removes legacy keys', () => {
  const owner = createTrackFeatureSettingsRuntime();
  const n = owner.normalizeFeatureSettings;
  assert.equal(n({ showTeamNames: false }).teamNameMode, 'hidden');
  assert.equal(n({ gateBiasMode: 'ON' }).gateBiasMode, 'show');
  assert.equal(n({ podiumHaloStyle: 'subtle_halo' }).podiumHaloStyle, 'subtle', 'no alias: the default');
  assert.equal(n({ podiumStyle: 'strong_halo' }).podiumHaloStyle, 'strong', 'the old podium style halo');
  assert.equal(n({ teamNameAbbreviationMinChars: 9, teamNameAbbreviationMaxChars: 5 }).teamNameAbbreviationMinChars, 5);
  assert.equal(n({ valuesAlongTrackDensity: 'DENSE' }).valuesAlongTrackDensity, 'dense');
  assert.equal(n({ showBoats: false }).showBoatShapes, false);
  assert.equal(n({ lineThickness: 99 }).lineThickness, 8);
  assert.equal(n({ enabled: true, steps: 4.6 }).percentileShades, 5);
  assert.equal(n({ percentileColoringEnabled: false, enabled: true }).percentileColoringEnabled, false);
  assert.equal(n({}).showOffsetMarks, undefined);
  assert.equal(owner.normalizeView({ autoFit: false, zoom: 100 }).zoom, 64);
  assert.equal(owner.normalizeView({ autoFit: false, pixelsPerMeter: -1 }).pixelsPerMeter, null);
  assert.equal(owner.normalizeView({ autoFit: false, manualFitScalePct: 'x' }).manualFitScalePct, 0.94);

  const cases = [
    [null, { status: 'unavailable', reason: 'canonical_storage_unavailable' }],
    [memoryStorage(), { status: 'defaulted' }],
    [memoryStorage({ [TRACK_SETTINGS_STORAGE_KEY]: '{' }), { status: 'rejected', reason: 'canonical_snapshot_invalid_json' }],
    [memoryStorage({ [TRACK_SETTINGS_STORAGE_KEY]: JSON.stringify({ contractName: 'TillerwiseTrackWindowFeatureSettings', contractVersion: 4, featureSettings: {} }) }),
      { status: 'rejected', reason: 'canonical_snapshot_invalid_contract', sourceVersion: 4 }],
    [{ getItem() { throw new Error('denied'); } }, { status: 'failed', reason: 'canonical_read_failed' }],
  ];
  for (const [storage, expected] of cases) {
    const result = createTrackFeatureSettingsRuntime({ storage }).restorePersistenceState();
    for (const [key, value] of Object.entries(expected)) assert.equal(result[key], value, `${JSON.stringify(expected)} ${key}`);
  }

  const storage = memoryStorage({ 'tiw:trackNewColor:v1': '{"enabled":true}' });
  const saver = createTrackFeatureSettingsRuntime({ storage });
  saver.setFeatureSettings({ lineThickness: 3.5 }, { persist: true });
  assert.equal(storage.map.has('tiw:trackNewColor:v1'), false);
  const reread = createTrackFeatureSettingsRuntime({ storage });
  assert.equal(reread.restorePersistenceState().status, 'restored');
  assert.equal(reread.getFeatureSettings().lineThickness, 3.5);
  assert.equal(createTrackFeatureSettingsRuntime().persist(), false, 'no storage');
  assert.equal(createTrackFeatureSettingsRuntime({ storage: { setItem() { throw new Error('full'); } } }).persist(), false);
});

test('settings migrations from the version 1 to 4 documents', () => {
  const doc = (version, featureSettings, view) => JSON.stringify({ contractName: 'TillerwiseTrackWindowFeatureSettings', contractVersion: version, featureSettings, view });
  for (const version of [2, 3, 4]) {
    const storage = memoryStorage({ [`tiw:trackWindowSettings:v${version}`]: doc(version, { lineThickness: version, showMap: false }, { autoFit: false, zoom: 2 }) });
    const owner = createTrackFeatureSettingsRuntime({ storage });
    assert.equal(owner.restorePersistenceState().status, 'defaulted');
    const result = owner.migrateLegacyState();
    assert.equal(result.status, 'migrated', `v${version}`);
    assert.equal(owner.getFeatureSettings().lineThickness, version);
    assert.equal(owner.getFeatureSettings().showMap, false);
    assert.equal(owner.getView().zoom, 2);
    assert.equal(storage.map.has(`tiw:trackWindowSettings:v${version}`), false);
    assert.equal(JSON.parse(storage.map.get(TRACK_SETTINGS_STORAGE_KEY)).contractVersion, 5);
  }
  // Version 4 wins over version 2 when both exist.
  const both = memoryStorage({ 'tiw:trackWindowSettings:v4': doc(4, { lineThickness: 4 }), 'tiw:trackWindowSettings:v2': doc(2, { lineThickness: 2 }) });
  const owner4 = createTrackFeatureSettingsRuntime({ storage: both });
  owner4.migrateLegacyState();
  assert.equal(owner4.getFeatureSettings().lineThickness, 4);
  // Version 1: the core overlay, the colour and distance documents and the old map style.
  const v1 = memoryStorage({
    'tiw:trackNewSettings:v1': JSON.stringify({ coreOverlay: { showTeamNames: false, showBoats: false }, view: { autoFit: false, zoom: 3 } }),
    'tiw:trackNewColor:v1': JSON.stringify({ enabled: true, palette: 'green_red', steps: 30, identityMode: 'circles' }),
    'tiw:trackDistance:v1': JSON.stringify({ showLegPodium: true, podiumStyle: 'rank_badges', gateBiasMode: 'on' }),
    'tiw:mapStyle:v1': 'satellite',
  });
  const owner1 = createTrackFeatureSettingsRuntime({ storage: v1 });
  assert.deepEqual(owner1.migrateLegacyState(), { storageKey: TRACK_SETTINGS_STORAGE_KEY, targetVersion: 5, sourceVersion: 1, status: 'migrated' });
  const s = owner1.getFeatureSettings();
  assert.deepEqual([s.teamNameMode, s.showBoatShapes, s.percentileColoringEnabled, s.percentilePalette, s.percentileShades, s.percentileIdentityMode],
    ['hidden', false, true, 'green_red', 20, 'dots']);
  assert.deepEqual([s.showLegPodium, s.podiumHaloStyle, s.gateBiasMode, s.mapStyle], [true, 'none', 'show', 'satellite']);
  assert.equal(owner1.getView().zoom, 3);
  assert.deepEqual([...v1.map.keys()], [TRACK_SETTINGS_STORAGE_KEY]);
  assert.equal(owner1.migrateLegacyState().reason, 'canonical_snapshot_present');
  assert.equal(createTrackFeatureSettingsRuntime({ storage: memoryStorage() }).migrateLegacyState().status, 'defaulted');
  const failing = memoryStorage({ 'tiw:trackNewColor:v1': '{"enabled":true}' });
  failing.setItem = () => { throw new Error('full'); };
  assert.equal(createTrackFeatureSettingsRuntime({ storage: failing }).migrateLegacyState().reason, 'canonical_write_failed');
  // A current document with an old map style key merges it and saves.
  const styled = memoryStorage({ [TRACK_SETTINGS_STORAGE_KEY]: doc(5, { mapStyle: 'normal' }), 'tiw:mapStyle:v1': 'land_sea' });
  const ownerStyled = createTrackFeatureSettingsRuntime({ storage: styled });
  assert.equal(ownerStyled.restorePersistenceState().status, 'migrated');
  assert.equal(ownerStyled.getFeatureSettings().mapStyle, 'land_sea');
  assert.equal(styled.map.has('tiw:mapStyle:v1'), false);

  const colors = createTrackOptionsRuntime({ owner: ownerStyled });
  const config = colors.setColorConfig({ enabled: true, steps: 2, smoothing: 101.4, identityMode: 'x', metricKey: ' BSP ' });
  assert.deepEqual(config, { enabled: true, metricKey: 'bsp', palette: 'white_black', percentileScope: 'fleet', rankDirection: 'higher_better',
    steps: 3, smoothing: 100, identityMode: 'outline' });
});

test('payload decoding: typed views in place and the envelope, column and frame-plan checks', () => {
  const metadata = trackPayloadMetadata();
  const payload = decodeTrackWindowPayload(trackPayloadEnvelope(metadata));
  const level = payload.logs[0].lods[0];
  assert.ok(level.columns.x instanceof Float32Array && level.columns.ts instanceof Float64Array && level.columns.colorRank instanceof Uint8Array);
  assert.equal(level.columns.x.length, 3);
  assert.equal(level.columns.x.buffer, payload.packedBytes.buffer, 'no copy');
  assert.ok(level.bounds.finiteCount instanceof Uint32Array);
  assert.equal(metadata.logs[0].lods[0].bounds.minX.bytes.offset % 4, 0);
  assert.equal(metadata.logs[0].lods[0].bounds.minX.bytes.offset, metadata.logs[0].lods[0].columns.colorRank.bytes.offset + 4, 'one zero byte after three ranks');
  assert.equal(trackPayloadEmptyReason(payload), 'none');
  assert.equal(trackPayloadEmptyReason({ logs: [] }), 'no_visible_logs');
  assert.equal(trackPayloadEmptyReason({ logs: [{ selectedSourcePointCount: 0 }] }), 'no_selected_points');

  const mutate = (edit) => {
    const copy = structuredClone(metadata);
    edit(copy);
    return trackPayloadEnvelope(copy, { packedLength: metadata.packedByteLength });
  };
  const refusals = [
    [new Uint8Array(8), 'Track Core payload envelope is truncated'],
    [trackPayloadEnvelope(metadata, { lie: 1 }), 'Track Core payload envelope lengths are invalid'],
    [mutate((m) => { m.packedByteLength += 1; }), 'Track Core payload packed length does not match its directory'],
    [mutate((m) => { m.contractVersion = 3; }), 'Unsupported Track Core payload contract'],
    [mutate((m) => { m.sceneSourceContract = 'TillerwiseTrackSceneSource/v2'; }), 'Unsupported Track Core scene-source contract'],
    [mutate((m) => { m.logs[0].lods[0].columns.y.type = 'float16'; }), 'Track Core logs[0].lods[0].columns.y has unsupported column type float16'],
    [mutate((m) => { m.logs[0].lods[0].columns.x.bytes.offset = 2; }), 'Track Core logs[0].lods[0].columns.x column is not 4-byte aligned'],
    [mutate((m) => { m.logs[0].lods[0].columns.ts.bytes.offset = m.packedByteLength; }), 'Track Core logs[0].lods[0].columns.ts column directory exceeds packed data'],
    [mutate((m) => { m.logs[0].lods[0].pointCount = 4; }), 'Track Core logs[0].lods[0].columns.x column lengths do not match pointCount'],
    [mutate((m) => { m.logs[0].lods[0].bounds.nodeCount = 3; }), 'Track Core logs[0].lods[0].bounds.minX bounds column lengths do not match nodeCount'],
    [mutate((m) => { m.logs[0].lods[0].selectedRuns[0].pointCount = 4; }), 'Track Core logs[0].lods[0].selectedRuns[0] exceeds pointCount'],
    [mutate((m) => { m.framePlan.contractVersion = 2; }), 'Unsupported Track Core frame-plan contract'],
    [mutate((m) => { m.framePlan.layers.reverse(); }), 'Track Core frame-plan layer order is unsupported'],
  ];
  for (const [bytes, message] of refusals) assert.throws(() => decodeTrackWindowPayload(bytes), { message });
  const noBounds = decodeTrackWindowPayload(mutate((m) => { delete m.logs[0].lods[0].bounds; }));
  assert.equal(noBounds.logs[0].lods[0].bounds, null);
});

test('payload decoding: a level at its log\'s own times views the page\'s time column from its first row', async () => {
  const metadata = trackPayloadMetadata({ logs: 2 });
  const atLogTimes = (m, from) => {
    m.logs[0].lods[0].logTimeFromRow = from;
    m.logs[0].lods[0].columns.ts = { type: 'float64', bytes: { offset: 0, byteLength: 0 }, length: 0 };
  };
  const bytes = (edit) => {
    const copy = structuredClone(metadata);
    edit(copy);
    return trackPayloadEnvelope(copy, { packedLength: metadata.packedByteLength });
  };
  const times = Float64Array.from({ length: 6 }, (_, i) => 1000 + i);
  const asked = [];
  const logTimes = (logId) => {
    asked.push(logId);
    return logId === 'log-0' ? times : null;
  };
  const payload = decodeTrackWindowPayload(bytes((m) => atLogTimes(m, 2)), { logTimes });
  const ts = payload.logs[0].lods[0].columns.ts;
  assert.deepEqual([...ts], [1002, 1003, 1004]);
  assert.equal(ts.buffer, times.buffer, 'a view of the page\'s column, no copy');
  assert.equal(payload.logs[1].lods[0].columns.ts.buffer, payload.packedBytes.buffer, 'a level with its own ts column reads it');
  assert.deepEqual(asked, ['log-0'], 'only the logs with such a level are asked');
  // Released bytes leave the times readable but the payload reads as released.
  releaseTrackPayload(payload);
  assert.equal(isTrackPayloadReleased(payload), true);
  assert.equal(payload.logs[0].lods[0].columns.x.length, 0);

  const refusals = [
    [(m) => atLogTimes(m, 4), 'Track Core logs[0].lods[0].logTimeFromRow exceeds its log\'s rows'],
    [(m) => atLogTimes(m, -1), 'Track Core logs[0].lods[0].logTimeFromRow exceeds its log\'s rows'],
    [(m) => atLogTimes(m, 0.5), 'Track Core logs[0].lods[0].logTimeFromRow exceeds its log\'s rows'],
    [(m) => { atLogTimes(m, 0); m.logs[0].identity.logId = 'gone'; }, 'Track Core logs[0].lods[0] reads its log\'s times, which the page does not hold'],
  ];
  for (const [edit, message] of refusals) assert.throws(() => decodeTrackWindowPayload(bytes(edit), { logTimes }), { message });
  assert.throws(() => decodeTrackWindowPayload(bytes((m) => atLogTimes(m, 0))), { message: /which the page does not hold/ });
  // The payload runtime decodes with the page's time columns.
  const runtime = createTrackCorePayloadRuntime({ transport: async () => bytes((m) => atLogTimes(m, 1)), getLogTimes: logTimes });
  assert.deepEqual([...(await runtime.prepare({})).logs[0].lods[0].columns.ts], [1001, 1002, 1003]);
});

test('payload decoding: a level whose rows count on from one it names views the shared counted rows', () => {
  const metadata = trackPayloadMetadata({ logs: 2 });
  const counting = (m, log, from, rows = 6) => {
    m.logs[log].sourcePointCount = rows;
    m.logs[log].lods[0].sourceIndexFromRow = from;
    m.logs[log].lods[0].columns.sourceIndex = { type: 'int32', bytes: { offset: 0, byteLength: 0 }, length: 0 };
  };
  const bytes = (edit) => {
    const copy = structuredClone(metadata);
    edit(copy);
    return trackPayloadEnvelope(copy, { packedLength: metadata.packedByteLength });
  };
  const payload = decodeTrackWindowPayload(bytes((m) => { counting(m, 0, 2); counting(m, 1, 0, 3); }));
  const [first, second] = payload.logs.map((log) => log.lods[0].columns.sourceIndex);
  assert.ok(first instanceof Int32Array);
  assert.deepEqual([...first], [2, 3, 4]);
  assert.deepEqual([...second], [0, 1, 2]);
  assert.equal(first.buffer, second.buffer, 'one array of counted rows for every log');
  assert.notEqual(first.buffer, payload.packedBytes.buffer);
  // A longer level later grows the shared rows; the views made before read the same numbers.
  const longer = decodeTrackWindowPayload(bytes((m) => { m.logs[0].lods[0].pointCount = 3; counting(m, 0, 9000, 9003); }));
  assert.deepEqual([...longer.logs[0].lods[0].columns.sourceIndex], [9000, 9001, 9002]);
  assert.equal(longer.logs[1].lods[0].columns.sourceIndex.buffer, longer.packedBytes.buffer, 'a level with its own column reads it');
  assert.deepEqual([...first], [2, 3, 4]);
  // Released bytes leave the shared rows as they were.
  releaseTrackPayload(payload);
  assert.equal(isTrackPayloadReleased(payload), true);
  assert.deepEqual([...longer.logs[0].lods[0].columns.sourceIndex], [9000, 9001, 9002]);
  // A later log's longer level grows the rows before any level of the payload views them.
  const grown = decodeTrackWindowPayload(bytes((m) => { counting(m, 0, 0, 3); counting(m, 1, 20000, 20003); }));
  const [short, long] = grown.logs.map((log) => log.lods[0].columns.sourceIndex);
  assert.equal(short.buffer, long.buffer, 'one array of counted rows for every log of a payload');
  assert.deepEqual([...short, ...long], [0, 1, 2, 20000, 20001, 20002]);

  const message = 'Track Core logs[0].lods[0].sourceIndexFromRow exceeds its log\'s rows';
  const refusals = [(m) => counting(m, 0, 4), (m) => counting(m, 0, -1), (m) => counting(m, 0, 0.5), (m) => counting(m, 0, '1x'),
    (m) => counting(m, 0, 0, 2), (m) => counting(m, 0, 2 ** 31 - 2, 2 ** 40)];
  for (const edit of refusals) assert.throws(() => decodeTrackWindowPayload(bytes(edit)), { message });
});

test('payload runtime: generations, gated developer flags, late answers and refusals', async () => {
  const sent = [];
  const gates = [];
  const logs = [];
  const transport = (request) => {
    sent.push(request);
    return new Promise((resolve) => gates.push(() => resolve(trackPayloadEnvelope(trackPayloadMetadata()))));
  };
  let state = 'a';
  const runtime = createTrackCorePayloadRuntime({ transport, getRequestState: () => state, debugLog: (line) => logs.push(line) });
  const first = runtime.prepare({ purpose: 'snapshot', sourceRangeScope: ' Full-Log ', developerOverlay: { enabled: true, boardMovementsEnabled: true } });
  const second = runtime.prepare({ purpose: 'interactive-time', generation: 41.7, developerOverlay: { enabled: true } });
  assert.deepEqual(sent.map((r) => [r.contractName, r.contractVersion, r.generation, r.sourceRangeScope, r.developerOverlay.enabled]),
    [['TillerwiseTrackWindowRequest', 4, 1, 'full-log', false], ['TillerwiseTrackWindowRequest', 4, 41, 'filtered', true]]);
  gates[0]();
  gates[1]();
  await assert.rejects(first, { message: TRACK_CORE_PAYLOAD_SUPERSEDED });
  const payload = await second;
  assert.ok(Object.isFrozen(payload));
  assert.equal(payload.ownedByCore, true);
  assert.equal(Object.keys(payload).includes('ownedByCore'), false);
  const changed = runtime.prepare({});
  state = 'b';
  runtime.prepare({}).catch(() => {});
  gates[2]();
  await assert.rejects(changed, { message: TRACK_CORE_PAYLOAD_SUPERSEDED });
  await assert.rejects(runtime.prepare({ sourceRangeScope: 'all' }), { message: 'Track Core sourceRangeScope must be filtered or full-log' });
  await assert.rejects(createTrackCorePayloadRuntime({}).prepare({}), { message: 'Resident Track Core payload service is unavailable' });
  const broken = createTrackCorePayloadRuntime({ transport: async () => new Uint8Array(4), debugLog: (line) => logs.push(line) });
  await assert.rejects(broken.prepare({}), { message: 'Track Core payload envelope is truncated' });
  assert.ok(logs.some((l) => l.includes('code=track.prepare.failed stage=decode')));
  runtime.dispose();
  await assert.rejects(runtime.prepare({}), { message: '__track_core_payload_disposed__' });
});

function fakePayloadRuntime({ failFirst = 0 } = {}) {
  const requests = [];
  let failures = failFirst;
  const pending = [];
  return {
    requests, pending,
    requestContract: { name: 'TillerwiseTrackWindowRequest', version: 4 },
    prepare(request) {
      requests.push(request);
      if (failures > 0) {
        failures -= 1;
        return Promise.reject(new Error(TRACK_CORE_PAYLOAD_SUPERSEDED));
      }
      return new Promise((resolve) => pending.push(() => resolve({ logs: [{ selectedSourcePointCount: 2 }], timeWindow: null, camera: {}, overlays: {}, settings: { a: 1 } })));
    },
    invalidate() {},
  };
}
const fakePainter = () => {
  const paints = [];
  return { paints, paint: (payload, options) => { paints.push({ payload, options }); return { projection: { width: 1, height: 1 } }; } };
};
const tick = () => new Promise((r) => setImmediate(r));

test('scene runtime: requests, superseded frames, unstable generations and previews', async () => {
  assert.throws(() => createTrackWindowCoreSceneRuntime({ payloadRuntime: { requestContract: { version: 3 } } }),
    { message: 'Canonical Track Core request contract is unavailable' });
  const payloads = fakePayloadRuntime();
  const painter = fakePainter();
  const runtime = createTrackWindowCoreSceneRuntime({ payloadRuntime: payloads, painter, getRevisions: () => ({ modelRevision: 5, selectionRevision: 'x' }) });
  const request = runtime.createDetachedRequest({ pointBudget: 1, width: 0, height: 0, scaleFactor: 0.2, segmentWinnerMode: ' LEG ',
    visibleLogIds: ['a', '', 3], timeWindow: { fromTsMs: 1, toTsMs: null }, viewState: { mode: 'Manual', zoom: 99, centerX: 4 } }, 9);
  assert.deepEqual([request.pointBudget, request.viewport, request.segmentWinnerMode, request.visibleLogIds, request.timeWindow],
    [2, { widthPx: 1, heightPx: 1, scaleFactor: 0.5 }, 'leg', ['a', '3'], null]);
  assert.deepEqual(request.viewState, { mode: 'manual', zoom: 64, centerXM: 4, centerYM: null, pixelsPerMeter: null });
  assert.deepEqual(request.revisions, { sessionRevision: 5, selectionRevision: null, windRevision: null, settingsRevision: null });
  assert.equal(runtime.createDetachedRequest({ segmentWinnerMode: 'best' }, 1).segmentWinnerMode, undefined);
  assert.throws(() => runtime.createDetachedRequest({ sourceRangeScope: 'x' }, 1), TypeError);
  assert.deepEqual(runtime.renderPreview({}), { token: 0, status: 'awaiting_settled_scene' });

  const a = runtime.renderSettled({ purpose: 'settled' });
  const b = runtime.renderSettled({ purpose: 'settled' });
  assert.equal(a.status, 'preparing');
  await tick();
  payloads.pending.splice(0).forEach((go) => go());
  assert.equal((await a.promise).status, 'superseded');
  assert.equal((await b.promise).status, 'presented');
  assert.equal(painter.paints.length, 1, 'only the second paints');

  // An invalidation during preparation tries again; three changing attempts give an error with the frame kept.
  const c = runtime.renderSettled({});
  for (let i = 0; i < 3; i += 1) {
    await tick();
    runtime.invalidate();
    payloads.pending.splice(0).forEach((go) => go());
    await tick();
  }
  const failed = await c.promise;
  assert.equal(failed.status, 'error');
  assert.equal(failed.retainedLastValidFrame, true);
  assert.equal(failed.error.message, 'Track settled scene did not reach a stable generation');

  const preview = runtime.render({ purpose: 'interactive-time', timeWindow: { fromTsMs: 2, toTsMs: 3 } });
  assert.equal(preview.status, 'presented');
  assert.deepEqual(painter.paints.at(-1).options.timeWindow, { fromTsMs: 2, toTsMs: 3 });
  assert.equal(painter.paints.at(-1).options.transient, true);
  runtime.repaint({ settings: { a: 2 } });
  assert.deepEqual(painter.paints.at(-1).payload.settings, { a: 2 });

  const retried = createTrackWindowCoreSceneRuntime({ payloadRuntime: fakePayloadRuntime({ failFirst: 1 }), painter: fakePainter() });
  const r = retried.renderSettled({});
  await tick();
  await tick();
  assert.equal(r.status, 'preparing');
  runtime.dispose();
  assert.equal(runtime.getLastPayload(), null);
});

test('payload release: the bytes detached at once, the metadata kept; shared memory refused', () => {
  const payload = decodeTrackWindowPayload(trackPayloadEnvelope(trackPayloadMetadata()));
  const level = payload.logs[0].lods[0];
  assert.equal(isTrackPayloadReleased(payload), false);
  assert.equal(releaseTrackPayload(payload), true);
  assert.equal(isTrackPayloadReleased(payload), true);
  assert.deepEqual([payload.packedBytes.byteLength, level.columns.x.length, level.bounds.minX.length], [0, 0, 0]);
  assert.deepEqual([level.pointCount, payload.camera.pixelsPerMeter, payload.logs[0].identity.logId], [3, 2, 'log-0']);
  assert.equal(releaseTrackPayload(payload), false, 'once');
  for (const other of [null, {}, { packedBytes: new Uint8Array(new SharedArrayBuffer(8)) }]) {
    assert.equal(releaseTrackPayload(other), false);
    assert.equal(isTrackPayloadReleased(other), false);
  }
});

// A payload runtime over real envelopes: each answer is a decoded payload of its own bytes.
function envelopePayloadRuntime() {
  const pending = [];
  const answers = [];
  const runtime = createTrackCorePayloadRuntime({
    transport: () => new Promise((resolve) => pending.push(() => {
      answers.push(trackPayloadEnvelope(trackPayloadMetadata()));
      resolve(answers.at(-1));
    })),
  });
  return { runtime, pending, answers };
}
const answerAll = async (pending) => {
  await tick();
  pending.splice(0).forEach((go) => go());
  await tick();
};

test('scene runtime owns its payloads: a replaced, dropped or snapshot payload is forgotten, then its bytes go', async () => {
  const { runtime: payloadRuntime, pending, answers } = envelopePayloadRuntime();
  const forgotten = [];
  const heard = [];
  const paints = [];
  const painter = {
    paint: (payload, options) => {
      paints.push({ payload, options, released: isTrackPayloadReleased(payload) });
      return { projection: { width: 1, height: 1 } };
    },
    forget: (payload) => forgotten.push([payload, isTrackPayloadReleased(payload)]),
  };
  const snapshotPainter = { paint: (payload) => ({ projection: { pixelsPerMeter: payload.camera.pixelsPerMeter } }) };
  const scene = createTrackWindowCoreSceneRuntime({ payloadRuntime, painter, createSnapshotCanvas: () => ({}),
    createSnapshotPainter: () => snapshotPainter });
  const stop = scene.onPayloadReleased((payload) => heard.push([payload, isTrackPayloadReleased(payload)]));

  const first = scene.renderSettled({});
  await answerAll(pending);
  const a = (await first.promise).payload;
  const second = scene.renderSettled({});
  await answerAll(pending);
  const b = (await second.promise).payload;
  assert.equal(scene.getLastPayload(), b);
  assert.equal(isTrackPayloadReleased(a), true, 'the replaced payload is released');
  assert.deepEqual(forgotten, [[a, false]], 'the painter forgets it while its bytes are still there');
  assert.deepEqual(heard, [[a, false]]);
  assert.equal(paints.some((p) => p.released), false, 'nothing paints released bytes');

  // The answers that lose to a newer request or to a change of state go at once, undecoded.
  const lost = scene.renderSettled({});
  await tick();
  const winner = scene.renderSettled({});
  await answerAll(pending);
  assert.equal((await lost.promise).status, 'superseded');
  const c = (await winner.promise).payload;
  assert.deepEqual([answers[2].byteLength, isTrackPayloadReleased(b), forgotten.length], [0, true, 2]);
  const unstable = scene.renderSettled({});
  await tick();
  scene.invalidate();
  await answerAll(pending);
  await answerAll(pending);
  assert.equal((await unstable.promise).status, 'presented');
  const d = scene.getLastPayload();
  assert.deepEqual([answers[4].byteLength, isTrackPayloadReleased(c), forgotten.length], [0, true, 3]);

  // A snapshot's payload goes once painted; its metadata stays.
  const snap = scene.renderSnapshot({ width: 4, height: 3 });
  await answerAll(pending);
  const shot = await snap;
  assert.deepEqual([shot.projection.pixelsPerMeter, shot.payload.camera.pixelsPerMeter, isTrackPayloadReleased(shot.payload)], [2, 2, true]);
  assert.equal(scene.getLastPayload(), d, 'the kept payload stays');

  // A kept payload whose bytes went elsewhere is no payload: previews and repaints wait for the next.
  stop();
  releaseTrackPayload(d);
  const paintCount = paints.length;
  assert.deepEqual([scene.getLastPayload(), scene.renderPreview({}).status, scene.repaint({})], [null, 'awaiting_settled_scene', null]);
  assert.equal(paints.length, paintCount);
  const heardCount = heard.length;
  const next = scene.renderSettled({});
  await answerAll(pending);
  assert.equal((await next.promise).status, 'presented');
  assert.equal(heard.length, heardCount, 'no listener once stopped');
  scene.dispose();
  assert.equal(isTrackPayloadReleased((await next.promise).payload), true, 'disposing releases the kept payload');
});

test('camera render runtime: one settled dispatch per frame and reason tags', () => {
  assert.equal(normalizeTrackCameraReason('Zoom In!'), 'track:camera:zoom_in_');
  assert.equal(normalizeTrackCameraReason(''), 'track:camera:change');
  assert.equal(normalizeTrackCameraReason('track:camera:pan'), 'track:camera:pan');
  assert.throws(() => createTrackNewCameraRenderRuntime({}), { message: 'Track camera render runtime dependencies are unavailable' });
  const frames = [];
  const dispatched = [];
  let context = { canvas: {}, canDraw: true };
  const runtime = createTrackNewCameraRenderRuntime({
    platformServices: { requestAnimationFrame: (fn) => frames.push(fn), cancelAnimationFrame: () => {} },
    getDispatchContext: () => context,
    dispatchSettled: (args) => dispatched.push(args),
  });
  runtime.request('wheel');
  runtime.request('pan');
  assert.equal(frames.length, 1);
  frames.shift()();
  assert.deepEqual(dispatched.map((d) => [d.reasonTag, d.forceDispatch, d.eventType, d.mode]), [['track:camera:pan', false, 'time-change', 'settled']]);
  runtime.flush('zoom_in');
  assert.equal(dispatched.at(-1).forceDispatch, true);
  context = { canvas: null };
  assert.equal(runtime.flush('x'), false);
});
