// The maneuver windows' page modules: special-moment definitions and their signatures, type
// specifications, the projection and policy keys, the graph and track adapters, the payload
// coordinator's stale answers and export gate, and the settings document with its migration.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createSpecialMomentDefinitionUtils } from '../../js/windows/maneuvers/special-moment-definition-runtime.js';
import { createManeuverTypeSpecsUtils } from '../../js/windows/maneuvers/maneuver-type-specs.js';
import { createManeuverProjectionRuntimeUtils, isSailGpLog } from '../../js/windows/maneuvers/projection-runtime.js';
import { createManeuverAppPolicyRuntime } from '../../js/windows/maneuvers/app-policy-runtime.mjs';
import {
  adaptManeuverGraph, adaptManeuverTrack, buildManeuverTrackRequest, decodeManeuverEnvelope, decodeManeuverRanges,
} from '../../js/windows/maneuvers/core-payload.js';
import { buildManeuverGraphPaneLayout } from '../../js/windows/maneuvers/render.js';
import { maneuverDirectionText, maneuverEventId } from '../../js/windows/maneuvers/list-runtime.js';
import { createManeuverWindowsState } from '../../js/windows/maneuvers/state.js';
import {
  canCloseManeuverGraphValue, createManeuverWindowsCoordinator, SETTINGS_KEY_V1, SETTINGS_KEY_V2,
} from '../../js/windows/maneuvers/runtime.js';

const moments = createSpecialMomentDefinitionUtils();
const specs = createManeuverTypeSpecsUtils();

test('special-moment definitions normalise as the core does them', () => {
  const list = moments.normalizeDefinitions([
    { metricKey: 'heel', threshold: 5, direction: 'rising' },
    { threshold: 3 },
    { metricKey: 'sog', kind: 'travel', startValue: 12, endValue: 8, travelDirection: 'rising', timeoutSec: 4 },
    { metricKey: 'sog', kind: 'travel', startValue: 8, endValue: 12, timeoutSec: 0 },
    { metricKey: 'sog', kind: 'travel', startValue: 8, endValue: 8, timeoutSec: 3 },
    { id: 'SM_1', metricKey: 'bsp' },
  ]);
  assert.deepEqual(list.map((d) => d.id), ['sm_1', 'sm_3']);
  const [threshold, travel] = list;
  assert.equal(threshold.enabled, true);
  assert.equal(threshold.guardEnabled, false);
  assert.equal(threshold.label, 'Heel>5 cross');
  assert.deepEqual([travel.startValue, travel.endValue, travel.label], [8, 12, 'Sog 8->12 travel']);
  assert.deepEqual(travel.typeSpec.listColumnOrder, ['time', 'boat', 'transition', 'sog', 'traveldurationsec', 'traveltimeoutsec']);
  const cases = [
    [{ metricKey: 'heel_windward', compareMode: 'normal' }, 'heel', 'stable'],
    [{ metricKey: 'twa_ww', compareMode: 'normal' }, 'twa_ww', 'dependent'],
    [{ metricKey: ' Heel_Windward ' }, 'heel_windward', 'dependent'],
    [{ metricKey: 'bsp', compareMode: 'absolute', threshold: 123.456 }, 'bsp', 'stable'],
  ];
  for (const [raw, compareKey, dependency] of cases) {
    const d = moments.normalizeDefinition(raw, {}, 0);
    assert.deepEqual([d.compareKey, d.windDependency], [compareKey, dependency], JSON.stringify(raw));
  }
  assert.equal(moments.normalizeDefinition({ metricKey: 'bsp', compareMode: 'absolute', threshold: 123.456 }).label, 'Bsp abs@123.5 cross');
  assert.equal(moments.normalizeId(' Peak <b>1</b> ', 0), 'peak_b_1_b');
});

test('the dataset key signs the special moments: only the wind-dependent part follows the wind', () => {
  const settings = { maneuverSpecialMoments: [{ metricKey: 'heel', threshold: 20 }, { metricKey: 'twa_ww', compareMode: 'normal', threshold: 90 }], maneuverGybeEnabled: false };
  const projection = createManeuverProjectionRuntimeUtils({
    portstarboardSourceUtils: { resolveSailGpPortStarboardSource: () => 'auto' }, geoUtils: { createLocalProjection: () => null }, typeSpecsUtils: specs,
  });
  const policy = createManeuverAppPolicyRuntime({
    projectionUtils: projection, typeSpecsUtils: specs, specialMomentUtils: moments,
    actions: { normalizePortStarboardSource: () => 'auto', getSettings: () => settings },
  });
  const part = (key, name) => key.split('|').find((p) => p.startsWith(`${name}:`));
  const at200 = policy.buildDatasetKey(200);
  const at210 = policy.buildDatasetKey(210);
  assert.equal(part(at200, 'ge'), 'ge:0');
  assert.equal(part(at200, 'sms'), part(at210, 'sms'));
  assert.notEqual(at200.slice(at200.indexOf('smd:')), at210.slice(at210.indexOf('smd:')));
  assert.match(at200, /^w:200\.00\|/);
  assert.match(policy.buildDatasetKey(359.996), /^w:0\.00\|/);
  const config = policy.buildDetectionConfig(200, { generation: 3.4 });
  assert.equal(config.generation, 3);
  assert.equal(config.gybe.enabled, false);
  assert.deepEqual(config.specialMoments.map((d) => d.id), ['sm_1', 'sm_2']);
  assert.ok(config.specialMoments.every((d) => !('startValue' in d)), 'numbers that are not finite stay out of the request');
  // Windows: the projection reads the contract's focus window, the policy the rounding settings.
  const stored = { roundup: { family: 'rounding', defaultWindowSec: { start: -10, end: 20, focusStart: -5, focusEnd: 10 } } };
  assert.deepEqual(projection.getManeuverWindowSecForType('roundup', {}, stored), { pre: 5, post: 10 });
  assert.deepEqual(policy.getWindowSecForType('roundup'), { pre: 10, post: 10 });
  assert.deepEqual(projection.getManeuverWindowSecForType('tack', { maneuverTackPreSec: 0, maneuverTackPostSec: 75 }), { pre: 5, post: 60 });
  const prepared = policy.buildPreparedKey({ activeType: 'tack', windAngle: 201.4, selectionPayload: { logs: [] } });
  assert.match(prepared, /\|sel:logs:0\|payload:logs:0\|w:201\|/);
  assert.match(prepared, /\|tgm2min:1\.0\|tgm2:3\.0\|tgm3exit:5\.0\|tgforgive:1\.0\|/);
  assert.equal(isSailGpLog({ sourceType: ' Influx ' }), true);
  assert.equal(isSailGpLog({ isSailGpCsv: 'yes' }), true);
  assert.equal(isSailGpLog({ isSailGpCsv: 'no' }), false);
});

test('type specifications: normalising, fallbacks, run-time specs and patches', () => {
  assert.equal(specs.normalizeType(' Moment:Peak_1 '), 'moment:peak_1');
  assert.equal(specs.normalizeType('spinnaker'), 'tack');
  assert.equal(specs.normalizeType('spinnaker', 'GYBE'), 'gybe');
  assert.equal(specs.normalizeType('spinnaker', 'nothing'), 'tack');
  assert.equal('crossLabel' in specs.getSpec('h2f'), false);
  assert.equal(specs.getSpec('roundup').crossLabel, '');
  assert.equal('effect' in specs.getSpec('tack'), false);
  const moment = specs.getSpec('moment:x');
  assert.deepEqual([moment.label, moment.family, moment.listColumnOrder], ['Special Moment', 'special_moment', ['time', 'boat', 'transition', 'sog']]);
  const runtime = { 'Moment:X': { label: 'Peak', defaultWindowSec: { start: -8, end: 12 } }, tack: { label: 'Stored tacks' } };
  assert.deepEqual(specs.getSpec('moment:x', runtime).defaultWindowSec, { start: -8, end: 12, focusStart: -8, focusEnd: 12 });
  assert.equal(specs.getSpec('tack', runtime).label, 'Stored tacks');
  assert.equal(specs.isSideChangeType('GYBE'), true);
  assert.equal(specs.isSideChangeType('h1f'), false);
  const patched = specs.getSpec('tack', undefined, { type: 'gybe', label: 'T' });
  assert.deepEqual([patched.type, patched.label], ['tack', 'T']);
  const copy = specs.getSpec('tack');
  copy.defaultGraphValues.push('x');
  assert.equal(specs.getSpec('tack').defaultGraphValues.includes('x'), false);
});

function envelope(magic, metadata, packed) {
  const meta = new TextEncoder().encode(JSON.stringify(metadata));
  const out = new Uint8Array(16 + meta.length + packed.byteLength);
  out.set(new TextEncoder().encode(magic), 0);
  const view = new DataView(out.buffer);
  view.setUint32(8, meta.length, true);
  view.setUint32(12, packed.byteLength, true);
  out.set(meta, 16);
  out.set(new Uint8Array(packed.buffer, packed.byteOffset, packed.byteLength), 16 + meta.length);
  return out;
}

test('graph and track answers decode into panes and layers; ranges never read past the packed bytes', () => {
  const graphPoints = new Float32Array([-1, 5, 1, 0, 6, 1, 1, 7, 2]);
  const bytes = new Uint8Array(graphPoints.buffer);
  assert.deepEqual(decodeManeuverRanges([{ pointOffset: -3, pointCount: 2 }, { pointOffset: 1, pointCount: 0 }], bytes, 12).map((r) => r.map((p) => p.v)), [[5, 6]]);
  assert.throws(() => decodeManeuverRanges([{ pointOffset: 2, pointCount: 2 }], bytes, 12), /Maneuver Core series directory exceeds packed data/);
  const metadata = {
    contractName: 'TillerwiseManeuverGraphWindowPayload', contractVersion: 1, maneuverCount: 1, activeTypePresentation: { label: 'Tacks', crossLabel: 'HTW' },
    panes: [{ metricKey: 'sog', label: 'SOG', available: true, minimum: 4, maximum: 8, ticks: [4, 6, 8] }, { metricKey: 'heel', available: false, minimum: 1, maximum: 2 }],
    series: [
      { seriesKind: 'thin', paneIndex: 0, key: 'a|1', eventId: 'a|1', logId: 'a', colorSlot: 1, ranges: [{ pointOffset: 0, pointCount: 3 }] },
      { seriesKind: 'per_boat_typical', paneIndex: 0, key: 'boat', logId: 'a', alternateColor: true, ranges: [{ pointOffset: 0, pointCount: 3 }] },
      { seriesKind: 'thin', paneIndex: 5, key: 'lost', ranges: [] },
    ],
  };
  const graph = adaptManeuverGraph(decodeManeuverEnvelope('graph', envelope('TWMGW001', metadata, graphPoints)), (slot) => `slot${slot}`);
  assert.deepEqual(graph.activeKeys, ['sog', 'heel']);
  assert.equal(graph.panes[0].thinSeries[0].color, 'slot1');
  assert.equal(graph.panes[0].typicalSeries[0].color, '#FF8C42');
  assert.deepEqual(graph.panes[0].typicalSeries[0].samples[2], { xSec: 1, v: 7, support: 2 });
  assert.ok(Number.isNaN(graph.panes[1].minV), 'a pane that is not available has no range');
  assert.equal(graph.preparedEventCount, 1);
  assert.deepEqual(graph.eventDescriptors.map((d) => d.eventId), ['a|1']);
  assert.throws(() => decodeManeuverEnvelope('graph', envelope('TWMTW001', metadata, graphPoints)), /Unexpected TillerwiseManeuverGraphWindowPayload envelope TWMTW001/);
  const overflowing = { ...metadata, series: [{ seriesKind: 'thin', paneIndex: 0, key: 'x', ranges: [{ pointOffset: 1, pointCount: 3 }] }] };
  assert.throws(() => adaptManeuverGraph(decodeManeuverEnvelope('graph', envelope('TWMGW001', overflowing, graphPoints))), /exceeds packed data/);

  const trackPoints = new Float32Array([0, 0, 0, 1, 1, 2, 3, 1]);
  const track = adaptManeuverTrack(decodeManeuverEnvelope('track', envelope('TWMTW001', {
    contractName: 'TillerwiseManeuverTrackWindowPayload', contractVersion: 1,
    series: [
      { seriesKind: 'thin', key: 'a|1', eventId: 'a|1', direction: 'P->S', ranges: [{ pointOffset: 0, pointCount: 2 }] },
      { seriesKind: 'fleet_typical', key: 'f', ranges: [{ pointOffset: 1, pointCount: 1 }] },
      { seriesKind: 'mystery', key: 'm', ranges: [{ pointOffset: 0, pointCount: 1 }] },
    ],
  }, trackPoints)));
  assert.deepEqual(track.series.map((s) => [s.id, s.dir, s.pts.length]), [['a|1', 'P->S', 2]]);
  assert.equal(track.typicalLayers.fleet.length, 1);
  assert.deepEqual(track.fitPts, [{ sec: 1, x: 2, y: 3, support: 1 }]);
  const request = buildManeuverTrackRequest({ trackState: { typicalSmoothSec: 'abc', thinSmoothSec: -2, showTypicalTrack: false } });
  assert.deepEqual([request.thinSmoothingSeconds, request.typicalSmoothingSeconds], [0, 0]);
  assert.deepEqual([request.includePerBoatTypical, request.includeFleetTypical, request.includeCheckedTypical], [false, false, false]);
});

test('six graph panes in a 600 px host are 180 px each and the canvas grows', () => {
  const layout = buildManeuverGraphPaneLayout(Array.from({ length: 6 }, (_, i) => ({ key: `m${i}`, sectionTitle: '' })), 600);
  assert.ok(layout.panes.every((p) => p.y1 - p.y0 === 180));
  assert.ok(layout.canvasHeight > 600);
  assert.equal(buildManeuverGraphPaneLayout([{ key: 'a' }, { key: 'b' }], 600).paneHeight, (600 - 20 - 8 - 6) / 2);
});

test('tack direction reads from-tack first, with the fallbacks', () => {
  const cases = [
    [{ fromTack: 'p', toTack: ' S ' }, 'P->S'],
    [{ fromTack: 'S', toTack: 'P' }, 'S->P'],
    [{ fromTack: 'L', toTack: 'W', transitionLabel: 'H2->H1' }, 'H2->H1'],
    [{ fromTack: 'L' }, 'L->?'],
  ];
  for (const [event, text] of cases) assert.equal(maneuverDirectionText(event), text);
  assert.equal(maneuverEventId({ logId: 'a', eventTs: 1000.5 }), 'a|1001');
  assert.equal(maneuverEventId({ htwTs: 7.2 }), '|7');
});

function fakeStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)), removeItem: (k) => map.delete(k), map };
}

// A coordinator over a fake session whose graph answers resolve when the test says so.
function coordinatorFixture() {
  const state = createManeuverWindowsState();
  const calls = [];
  const drawn = [];
  const logs = [];
  let viewKey = 'v1';
  const coordinator = createManeuverWindowsCoordinator({
    state, storage: fakeStorage(),
    isVisible: (kind) => kind === 'graph',
    getContext: () => ({ preparedKey: 'p', viewKey }),
    prepare: () => new Promise((resolve, reject) => calls.push({ resolve, reject })),
    draw: (kind, payload) => drawn.push(payload),
    appendDebugLog: (line) => logs.push(line),
  });
  return { state, calls, drawn, logs, coordinator, setViewKey: (k) => { viewKey = k; } };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test('a view change cancels the pending graph request and drops its late answer', async () => {
  const f = coordinatorFixture();
  f.coordinator.renderCommitted();
  await settle();
  assert.equal(f.calls.length, 1);
  f.state.graph.thinSmoothSec = 3;
  f.setViewKey('v2');
  f.coordinator.renderCommitted();
  await settle();
  assert.equal(f.calls.length, 2);
  f.calls[0].resolve({ state: { kind: 'ready' }, tag: 'late' });
  await settle();
  assert.ok(f.logs.some((l) => l.includes('reason=superseded')));
  assert.ok(!f.drawn.some((p) => p && p.tag === 'late'));
  f.calls[1].resolve({ state: { kind: 'ready' }, tag: 'fresh' });
  await settle();
  assert.equal(f.drawn.at(-1).tag, 'fresh');
  f.coordinator.assertExportReady('graph');
  await assert.rejects(f.coordinator.prepareExport('polar'), /Unknown maneuver export/);
});

test('a failed current request shows the failure and blocks the export with its message', async () => {
  const f = coordinatorFixture();
  f.coordinator.renderCommitted();
  await settle();
  assert.throws(() => f.coordinator.assertExportReady('graph'), /Maneuvers are still updating\. Wait for the plot before exporting\./);
  f.calls[0].reject(new Error('boom'));
  await settle();
  assert.deepEqual(f.drawn.at(-1).state, { kind: 'unavailable', reason: 'prepare_failed' });
  assert.throws(() => f.coordinator.assertExportReady('graph'), /Maneuver preparation failed\. Change the selection to try again before exporting\./);
});

test('only one configured metric cannot be closed', () => {
  assert.equal(canCloseManeuverGraphValue(['sog'], 'sog'), false);
  assert.equal(canCloseManeuverGraphValue(['sog', '!divider'], 'sog'), false);
  assert.equal(canCloseManeuverGraphValue(['sog', 'vmg'], 'vmg'), true);
  assert.equal(canCloseManeuverGraphValue(['sog', 'vmg'], 'heel'), false);
});

test('settings: version 1 migrates to version 2 with clamps; unreadable documents leave the defaults', () => {
  const storage = fakeStorage({ [SETTINGS_KEY_V1]: JSON.stringify({
    maneuverGraphSmoothSec: 31.6, maneuverTrackLineThickness: 9, maneuverThinTrackOpacity: 0, maneuverTableFontSizePx: 40,
    maneuverSelectedDrawMode: 'selected', maneuverThinTracksClipTravelSpan: true, maneuverTrackShowFleetTypical: false, maneuverType: 'GYBE',
  }) });
  const state = createManeuverWindowsState();
  let type = 'tack';
  const coordinator = createManeuverWindowsCoordinator({ state, storage, isVisible: () => false, getContext: () => null, prepare: () => null, draw: () => {},
    getActiveType: () => type, setActiveType: (t) => { type = t; } });
  assert.equal(coordinator.restorePersistenceState().status, 'migrated');
  assert.deepEqual([state.graph.thinSmoothSec, state.track.lineThickness, state.track.thinTrackOpacity, state.list.fontSizePx], [30, 8, 0.45, 22]);
  assert.deepEqual([state.list.selectedDrawMode, state.graph.thinTracksClipTravelSpan, state.track.showFleetTypical, type], ['selected_only', true, false, 'gybe']);
  assert.equal(storage.getItem(SETTINGS_KEY_V1), null);
  const stored = JSON.parse(storage.getItem(SETTINGS_KEY_V2));
  assert.deepEqual([stored.contractName, stored.contractVersion, stored.graph.thinSmoothingSeconds, stored.activeType], ['TillerwiseManeuversWindowFeatureSettings', 2, 30, 'gybe']);
  // The version-2 document comes back as it was written.
  const again = createManeuverWindowsState();
  const restored = createManeuverWindowsCoordinator({ state: again, storage, isVisible: () => false, getContext: () => null, prepare: () => null, draw: () => {} });
  assert.equal(restored.restorePersistenceState().status, 'restored');
  assert.equal(again.track.lineThickness, 8);

  const broken = createManeuverWindowsState();
  const rejected = createManeuverWindowsCoordinator({ state: broken, storage: fakeStorage({ [SETTINGS_KEY_V2]: '{not json' }), isVisible: () => false, getContext: () => null, prepare: () => null, draw: () => {} });
  assert.deepEqual(rejected.restorePersistenceState(), { status: 'rejected', reason: 'canonical_snapshot_invalid_json' });
  assert.equal(broken.graph.thinSmoothSec, 0);
  assert.equal(createManeuverWindowsCoordinator({ state: broken, storage: fakeStorage({ [SETTINGS_KEY_V2]: '[1]' }), isVisible: () => false, getContext: () => null })
    .restorePersistenceState().reason, 'canonical_snapshot_invalid_shape');
});

test('PNG exports keep within 12,000 px on the long edge and 48 Mpx', async () => {
  const { fitManeuverExportSize } = await import('../../js/windows/maneuvers/export.js');
  const cases = [
    [[600, 400, 2], { width: 1200, height: 800 }],
    [[10000, 3000, 2], { width: 12000, height: 3600 }],
  ];
  for (const [[w, h, s], size] of cases) {
    const fit = fitManeuverExportSize(w, h, s);
    assert.deepEqual({ width: fit.width, height: fit.height }, size);
  }
  const square = fitManeuverExportSize(6000, 6000, 2);
  assert.ok(square.width * square.height <= 48000000 && square.width <= 12000, JSON.stringify(square));
  assert.ok(square.width * square.height > 47000000, 'as large as the limit allows');
});

test('the SailGP invert report reads the tack filter of the stored detection settings', async () => {
  const { sailGpTackFilterOfDetection } = await import('../../js/windows/maneuvers/maneuvers-window.js');
  assert.deepEqual(sailGpTackFilterOfDetection(null), {
    mode: 'off',
    settings: { mode: 'off', mode2AfterHtwOnly: true, mode2MinSeconds: 1, mode2MaxSeconds: 3, mode3ExitSeconds: 5, quickChangeForgivenessSeconds: 1 },
  });
  const stored = sailGpTackFilterOfDetection({ maneuverSailGpSideChangeFilterMode: 'touch_and_go', maneuverTouchAndGoMode2MaxSec: 4, maneuverSailGpGybeFilterMode: 'mode3_only' });
  assert.equal(stored.mode, 'touch_and_go');
  assert.equal(stored.settings.mode2MaxSeconds, 4);
  assert.equal(sailGpTackFilterOfDetection({ maneuverSailGpSideChangeFilterMode: 'bogus' }).mode, 'off');
});
