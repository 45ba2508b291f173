import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  adaptPolarPayload, buildPolarRequest, createPolarCorePayloadRuntime, decodePolarWindowEnvelope, polarSampleLimit, POLAR_STALE_FLEET_ROLES, POLAR_SUPERSEDED,
} from '../../js/windows/polar/polar-core-payload.js';
import { createPolarFilterActions, createPolarFilterState, polarFilterLabel, polarFilterStateKey } from '../../js/services/selection/polar-filter-state.js';
import { buildDotsRaster, formatRingLabels, pickPolarPoint, windPreviewRotation } from '../../js/windows/polar/polar-render.js';
import { createPolarSettingsStore, POLAR_STORAGE_KEY } from '../../js/windows/polar/polar-settings.js';
import { heatmapAlphaScale, heatmapPixels } from '../../js/shared/render/heatmap-utils.js';
import { TillerwisePolarPresentationContract } from '../../js/windows/polar/polar-presentation-contract.js';
import { memoryStorage } from './support/memory-storage.mjs';

const golden = JSON.parse(readFileSync(new URL('./fixtures/polar-window-golden.json', import.meta.url), 'utf8'));
const bytesOf = (name) => new Uint8Array(Buffer.from(golden.envelopes[name].envelopeHex, 'hex'));


test('core-written envelopes decode and adapt: dots in knots, rings in the display unit, both heatmaps', () => {
  const dots = adaptPolarPayload(decodePolarWindowEnvelope(bytesOf('dots')), { width: 600, height: 400 });
  assert.equal(dots.payload.contractVersion, 2);
  assert.equal(dots.pointCount, 12);
  assert.deepEqual(dots.ringValues, [2, 4, 6, 8, 10, 12, 14]);
  assert.equal(dots.topScale, 14);
  assert.equal(dots.plotSize, 400);
  assert.equal(dots.cx, 300);
  assert.equal(dots.maxR, 200 - 16);
  // Both logs' speeds as the snapshot holds them, in knots.
  assert.deepEqual([...dots.pointLayer.speed].sort((a, b) => a - b).slice(0, 3).map((v) => Math.round(v * 10) / 10), [5.5, 6, 6.8]);
  assert.equal(dots.exportLegend.length, 2);
  assert.ok(dots.exportLegend.every((entry) => entry.pointCount === 6 && /^#[0-9A-F]{6}$/.test(entry.color)));

  // km/h: labels keep the payload's km/h numbers, radii and speeds are knots.
  const kmh = adaptPolarPayload(decodePolarWindowEnvelope(bytesOf('kmh')), { width: 600, height: 400 });
  assert.deepEqual(kmh.ringValues, [5, 10, 15, 20, 25]);
  assert.ok(Math.abs(kmh.topScale - 25 / 1.852) < 1e-9);
  assert.ok(Math.abs(kmh.ringValuesKn[0] - 5 / 1.852) < 1e-9);
  const sorted = (layer) => [...layer.speed].sort((a, b) => a - b);
  sorted(kmh.pointLayer).forEach((v, i) => assert.ok(Math.abs(v - sorted(dots.pointLayer)[i]) < 1e-3));

  const fleet = adaptPolarPayload(decodePolarWindowEnvelope(bytesOf('heatmap')), { width: 300, height: 300 });
  assert.equal(fleet.heatmap.width, 128);
  assert.equal(fleet.heatmap.sampleCount, 12);
  assert.equal(fleet.pointCount, 0);
  const boat = adaptPolarPayload(decodePolarWindowEnvelope(bytesOf('boatHeatmap')), { width: 300, height: 300 });
  assert.ok(boat.heatmap.red && boat.heatmap.green && boat.heatmap.blue);
  // The boat grids add up to the fleet grid.
  let worst = 0;
  for (let i = 0; i < fleet.heatmap.density.length; i += 1) worst = Math.max(worst, Math.abs(fleet.heatmap.density[i] - boat.heatmap.density[i]));
  assert.ok(worst < 1e-5);
});

test('bad envelopes are refused before their bytes are read', () => {
  const good = bytesOf('dots');
  const meta = new DataView(good.buffer, good.byteOffset).getUint32(8, true);
  const relabel = (version) => {
    const text = Buffer.from(good.subarray(16, 16 + meta)).toString('utf8').replace('"contractVersion":2', `"contractVersion":${version}`);
    const m = Buffer.from(text);
    const out = new Uint8Array(16 + m.length + (good.length - 16 - meta));
    out.set(good.subarray(0, 16));
    new DataView(out.buffer).setUint32(8, m.length, true);
    out.set(m, 16);
    out.set(good.subarray(16 + meta), 16 + m.length);
    return out;
  };
  const wrongMagic = good.slice();
  wrongMagic.set(Buffer.from('TWXYW002'));
  const cases = [
    [good.subarray(0, 15), /^Polar Core payload envelope is truncated$/],
    [wrongMagic, /^Unexpected Polar Core payload envelope TWXYW002$/],
    [good.subarray(0, good.length - 1), /^Polar Core payload envelope lengths are invalid$/],
    [relabel(1), /^Unsupported Polar Core payload contract$/],
  ];
  for (const [bytes, message] of cases) assert.throws(() => decodePolarWindowEnvelope(bytes), { message });

  // A directory beyond the packed bytes, and a boat grid of the wrong size.
  const dots = decodePolarWindowEnvelope(good);
  const far = { ...dots, metadata: { ...dots.metadata, series: dots.metadata.series.map((s) => ({ ...s, pointOffset: 11 })) } };
  assert.throws(() => adaptPolarPayload(far, { width: 100, height: 100 }), { message: /^Polar point directory exceeds packed data$/ });
  const boat = decodePolarWindowEnvelope(bytesOf('boatHeatmap'));
  const small = { ...boat, metadata: { ...boat.metadata, series: boat.metadata.series.map((s) => ({ ...s, densityCount: 16383 })) } };
  assert.throws(() => adaptPolarPayload(small, { width: 100, height: 100 }), { message: /^Polar boat heatmap directory exceeds packed data$/ });
});

test('request fields and the sample limit of a canvas', () => {
  assert.deepEqual(buildPolarRequest({}), {
    contractName: 'TillerwisePolarWindowRequest', contractVersion: 2, angleSource: 'atw', displayMode: 'dots', speedUnit: 'kn', windAngleDeg: 0,
    renderCadenceHz: 2, maxPoints: 60000, lowSpeedCutoffPercent: 0, targetDotsEnabled: false, targetFallbackFileName: null,
  });
  const r = buildPolarRequest({ purpose: ' report ', renderCadenceHz: -3, maxPoints: 700, lowSpeedCutoffPercent: 40, targetDotsEnabled: 'yes', targetFallbackFileName: 'a.csv' });
  assert.equal(r.purpose, 'report');
  assert.equal(r.renderCadenceHz, 0);
  assert.equal(r.maxPoints, 1000);
  assert.equal(r.lowSpeedCutoffPercent, 25);
  assert.equal(r.targetDotsEnabled, false);
  assert.equal(r.targetFallbackFileName, 'a.csv');
  assert.equal(polarSampleLimit(600, 400), 1412);
  assert.equal(polarSampleLimit(600, 400, 2), 1400);
  assert.equal(polarSampleLimit(200, 200), 700);
  assert.equal(buildPolarRequest({ maxPoints: polarSampleLimit(200, 200) }).maxPoints, 1000);
  assert.equal(polarSampleLimit(2000, 2000), 4200);
});

test('the payload runtime drops superseded answers and stale fleet roles', async () => {
  const waits = [];
  const runtime = createPolarCorePayloadRuntime({ preparePolarWindowPayloadPacked: () => new Promise((resolve) => waits.push(resolve)) });
  const first = runtime.prepare({});
  const second = runtime.prepare({});
  waits[0](bytesOf('dots'));
  waits[1](bytesOf('dots'));
  await assert.rejects(first, new RegExp(POLAR_SUPERSEDED));
  assert.equal((await second).metadata.series.length, 2);
  const stale = runtime.prepare({}, { fleetRoleScope: { revision: 3 } });
  waits[2](bytesOf('dots'));
  await assert.rejects(stale, new RegExp(POLAR_STALE_FLEET_ROLES));
  await assert.rejects(createPolarCorePayloadRuntime({}).prepare({}), /^Error: Resident Polar Core payload service is unavailable$/);
});

test('rings, picks and the wind preview rotation', () => {
  assert.deepEqual(formatRingLabels([2, 4, 6], 2), ['2', '4', '6']);
  assert.deepEqual(formatRingLabels([0.5, 1, 1.5], 0.5), ['0.5', '1.0', '1.5']);
  assert.deepEqual(formatRingLabels([0.2, 0.4], 0.2), ['0.2', '0.4']);
  assert.deepEqual(formatRingLabels([0.05, 0.1], 0.05), ['0.05', '0.10']);
  assert.deepEqual(formatRingLabels([-0, 2], 1), ['0', '2']);
  const g = { cx: 100, cy: 100, maxR: 80, topScale: 16 };
  const cases = [[0, -40, 0, 8], [40, 0, 90, 8], [-40, 0, -90, 8], [0, 40, 180, 8], [0, -200, 0, 16]];
  for (const [dx, dy, atw, sog] of cases) {
    const p = pickPolarPoint(g, dx, dy);
    assert.ok(Math.abs(p.atw - atw) < 1e-9, `${dx},${dy}`);
    assert.ok(Math.abs(p.sog - sog) < 1e-9, `${dx},${dy}`);
  }
  assert.equal(windPreviewRotation(10, 0, -1), -10);
  assert.equal(windPreviewRotation(350, 0, -1), 10);
  assert.equal(windPreviewRotation(10, 0, 0), 0);
});

test('the dots raster composites boat colours over a clear surface', () => {
  const prepared = adaptPolarPayload(decodePolarWindowEnvelope(bytesOf('dots')), { width: 120, height: 120 });
  const image = buildDotsRaster(prepared, { width: 120, height: 120, scale: 1, dotSizePx: 6, dotAlpha: 1, surfaceHex: '#0F1720' });
  const colours = new Set();
  let covered = 0;
  for (let i = 0; i < image.data.length; i += 4) {
    if (image.data[i + 3] === 0) continue;
    covered += 1;
    if (image.data[i + 3] === 255) colours.add(`${image.data[i]},${image.data[i + 1]},${image.data[i + 2]}`);
  }
  assert.ok(covered > 12 * 9, `covered ${covered}`);
  const expected = prepared.seriesColors.map((hex) => [1, 3, 5].map((o) => Number.parseInt(hex.slice(o, o + 2), 16)).join(','));
  for (const colour of expected) assert.ok(colours.has(colour), `${colour} in ${[...colours].slice(0, 5)}`);
});

test('heatmap intensity and colour', () => {
  assert.equal(heatmapAlphaScale(220, 0.32, false), 176);
  assert.equal(heatmapAlphaScale(220, 1, true), 255);
  const grid = { width: 2, height: 1, density: new Float32Array([1, 0.25]), maxDensity: 1 };
  const fleet = heatmapPixels(grid, { baseColor: '#2ADAFF', baseAlpha: 220, dotAlpha: 0.4 });
  assert.deepEqual([...fleet], [42, 218, 255, 220, 42, 218, 255, 110]);
  const boat = heatmapPixels({ ...grid, red: new Float32Array([255, 0]), green: new Float32Array([0, 0]), blue: new Float32Array([0, 0.25 * 255]) },
    { baseColor: '#2ADAFF', baseAlpha: 200, dotAlpha: 0.4, surface: 'dark' });
  assert.equal(boat[0], 255);
  assert.equal(boat[1], 0);
  assert.equal(boat[3], 255); // 200 × 1.35 capped
  assert.ok(boat[6] === 255 && boat[4] === 0);
});

test('filter actions go through the reducer one at a time; labels and state keys', async () => {
  const state = createPolarFilterState();
  const seen = [];
  const answers = golden.reductions;
  const reduce = async (s, a) => {
    seen.push([s.filters.length, a.actionId]);
    if (a.actionId === 'sog-above') return answers.sogAbove.answer;
    if (a.actionId === 'clear') return answers.clear.answer;
    if (a.actionId === 'inspect') return answers.inspect.answer;
    return { contractName: 'TillerwisePolarFilterResult', contractVersion: 1, state: { filters: [] }, diagnostics: [] };
  };
  const actions = createPolarFilterActions({ filterState: state, reduce });
  const [first, second] = await Promise.all([actions.applyPolarFilterAction({ actionId: 'sog-above', sogKn: 12 }), actions.applyPolarFilterAction({ actionId: 'atw-below', atwDeg: 30 })]);
  assert.equal(first.ok, true);
  assert.equal(second.ok, false); // an answer of another version is refused
  assert.deepEqual(seen, [[0, 'sog-above'], [1, 'atw-below']]);
  assert.deepEqual(state.getFilters(), [{ type: 'sog', mode: 'strict_above', thresholdKn: 12 }]);
  assert.equal(state.getStateKey(), answers.sogAbove.answer.stateKey);
  assert.equal(polarFilterLabel(state.getSnapshot()), 'Polar filter: SOG above 12.00 kn');
  assert.equal(polarFilterLabel(state.getSnapshot(), { unitLabel: 'km/h', unitPerKnot: 1.852 }), 'Polar filter: SOG above 22.22 km/h');
  assert.equal((await actions.inspectPolarPoint(10, 120)).vmg < 0, true);
  assert.equal((await actions.applyPolarFilterAction({ actionId: 'clear' })).ok, true);
  assert.equal(state.getStateKey(), 'off');
  assert.equal(polarFilterLabel(state.getSnapshot()), 'Polar filter: off');
  // The reducer's keys are the page's keys.
  assert.equal(polarFilterStateKey(answers.circle.answer.state.filters), answers.circle.answer.stateKey);
  const label = polarFilterLabel({ filters: [{ type: 'atw', mode: 'below', thresholdAbsDeg: 40 }, { type: 'vmg', mode: 'above', thresholdKn: 3 }] }, { angleLabel: 'ATW' });
  assert.equal(label, 'Polar filter: ATW at or below 40.00° + VMG at or above 3.00 kn');
});

test('restored filter snapshots: page normalisation, legacy single filters, radius limits', () => {
  const state = createPolarFilterState();
  state.applySnapshot({ filters: [{ type: 'circle', centerAbsAtwDeg: -40, centerSogKn: 8, radiusKn: 50 }, { type: 'nope' }], circleRadius: 44 });
  assert.deepEqual(state.getFilters(), [{ type: 'circle', centerAbsAtwDeg: 40, centerSogKn: 8, radiusKn: 50 }]);
  assert.equal(state.getPersistedSnapshot().circleRadius, 30);
  state.applySnapshot({ enabled: true, kind: 'sog', threshold: 9 });
  assert.deepEqual(state.getFilters(), [{ type: 'sog', mode: 'above', thresholdKn: 9 }]);
  state.applySnapshot({ enabled: true, kind: 'circle', circleAtw: -20, circleSog: 5, circleRadius: 0.01 });
  assert.deepEqual(state.getFilters(), [{ type: 'circle', centerAbsAtwDeg: 20, centerSogKn: 5, radiusKn: 0.2 }]);
  state.applySnapshot({ enabled: false, kind: 'sog', threshold: 9 });
  assert.equal(state.hasActiveFilters(), false);
});

test('older page settings are taken over only while no snapshot is stored', () => {
  const legacy = { polarDisplayMode: 'heatmap', polarDotSizePx: 4, polarAngleSource: 'metric:x', speedFilter: { enabled: true, kind: 'sog', threshold: 9 }, unrelated: 1 };
  const storage = memoryStorage();
  const store = createPolarSettingsStore({ storage });
  const migrated = store.migrateLegacyState(legacy);
  assert.equal(migrated.status, 'migrated');
  assert.deepEqual([migrated.settings.displayMode, migrated.settings.dotSizePx], ['heatmap', 4]);
  assert.deepEqual(migrated.filterSnapshot, legacy.speedFilter);
  const written = JSON.parse(storage.map.get(POLAR_STORAGE_KEY));
  assert.deepEqual(Object.keys(written).sort(), ['polarDisplayMode', 'polarDotSizePx', 'speedFilter', 'v']);
  // The same store's restore reads what was taken over; a stored snapshot keeps older settings out.
  assert.equal(createPolarSettingsStore({ storage }).restore().settings.displayMode, 'heatmap');
  const again = createPolarSettingsStore({ storage });
  assert.deepEqual([again.migrateLegacyState({ polarDisplayMode: 'dots' }).status, again.get().displayMode], ['skipped', 'dots']);
  assert.equal(createPolarSettingsStore({ storage: memoryStorage() }).migrateLegacyState({ unrelated: 1 }).status, 'skipped');
});

test('settings restore from page storage and from the host application', () => {
  const cases = [
    [null, 'unavailable'],
    [memoryStorage(), 'defaulted'],
    [memoryStorage({ [POLAR_STORAGE_KEY]: '[1]' }), 'rejected'],
    [memoryStorage({ [POLAR_STORAGE_KEY]: '{oops' }), 'rejected'],
  ];
  for (const [storage, status] of cases) assert.equal(createPolarSettingsStore({ storage }).restore().status, status);
  const storage = memoryStorage({ [POLAR_STORAGE_KEY]: JSON.stringify({ v: 1, polarDotSizePx: 30, polarDisplayMode: 'Heat Map', polarAngleSource: 'metric:x', polarDotAlpha: 'x' }) });
  const store = createPolarSettingsStore({ storage });
  const restored = store.restore();
  assert.equal(restored.status, 'restored');
  assert.equal(restored.settings.dotSizePx, 12);
  assert.equal(restored.settings.displayMode, 'dots');
  assert.equal(restored.settings.dotAlpha, 0.32);
  assert.equal('polarAngleSource' in JSON.parse(storage.map.get(POLAR_STORAGE_KEY)), false);

  const documents = { polar: { displayMode: 'boat_heatmap', dotSizePx: '5', circleRadiusKn: 2 }, filters: { polar: { filters: [{ type: 'sog', mode: 'strict_above', thresholdKn: 7 }] }, other: 1 } };
  const writes = [];
  const hostRuntime = {
    readFeatureSettings: (id) => documents[id] ?? null,
    updateFeatureSettings: (id, name, version, update) => writes.push([id, name, version, update(documents[id])]),
  };
  const hosted = createPolarSettingsStore({ hostRuntime });
  const fromHost = hosted.restore();
  assert.equal(fromHost.settings.displayMode, 'boat_heatmap');
  assert.equal(fromHost.settings.dotSizePx, 3.2); // a text is not a number
  assert.deepEqual(fromHost.filterSnapshot, { filters: documents.filters.polar.filters, circleRadius: 2 });
  hosted.schedulePersist(() => ({ filters: [], circleRadius: 1.5 }), { now: true });
  assert.deepEqual(writes.map((w) => [w[0], w[1], w[2]]), [['polar', 'TillerwisePolarWindowFeatureSettings', 2], ['filters', 'TillerwiseAnalysisFiltersFeatureSettings', 2]]);
  assert.equal(writes[0][3].circleRadiusKn, 1.5);
  assert.deepEqual(writes[1][3], { polar: { filters: [] }, other: 1 });
  assert.equal(Object.isFrozen(TillerwisePolarPresentationContract.defaults), true);
});
