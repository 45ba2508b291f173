// The boat window: its panel layouts, the payload adapter's checks and rows, the speed panel's
// downwind mode and the panel cameras.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  adaptBoatCorePayload, boatCameraTransform, boatColorForSlot, boatPanelLayout, boatPitchTicks, boatSpeedPoints, buildBoatWindowRequest,
  changeBoatCamera, createBoatCamera, resetBoatCamera,
} from '../../js/windows/boat/core-presentation.js';
import { createBoatWindowState } from '../../js/windows/boat/state.js';

const kinds = (panels) => panels.map((p) => p.kind);
const round = (panel) => [panel.kind, Math.round(panel.x), Math.round(panel.y), Math.round(panel.width), Math.round(panel.height)];

test('panel layouts: wide, two side by side, one filling the content, and the compact stack', () => {
  const all = { showPitch: true, showHeel: true, showVmg: true };
  // 600 x 400: content 564 x 364; pitch takes (364 - 8) * 0.32 of the height, heel 0.38 of (564 - 8).
  assert.deepEqual(boatPanelLayout(600, 400, all).map(round), [['pitch', 18, 18, 564, 114], ['heel', 18, 140, 211, 242], ['vmg', 237, 140, 345, 242]]);
  assert.deepEqual(boatPanelLayout(600, 400, { ...all, showPitch: false }).map(round), [['heel', 18, 18, 278, 364], ['vmg', 304, 18, 278, 364]]);
  assert.deepEqual(boatPanelLayout(600, 400, { showPitch: false, showHeel: false, showVmg: true }).map(round), [['vmg', 18, 18, 564, 364]]);
  assert.deepEqual(kinds(boatPanelLayout(600, 400, { ...all, showVmg: false })), ['pitch', 'heel']);
  assert.equal(boatPanelLayout(600, 400, { ...all, showVmg: false })[0].width, 564);
  // Narrower than 300 px: three equal rows in the fixed order, even with pitch hidden.
  const compact = boatPanelLayout(280, 500, all);
  assert.deepEqual(kinds(compact), ['pitch', 'heel', 'vmg']);
  assert.ok(compact.every((p) => Math.abs(p.height - compact[0].height) < 1e-9 && p.width === 244));
  assert.deepEqual(kinds(boatPanelLayout(280, 500, { ...all, showPitch: false })), ['heel', 'vmg']);
});

const PREP = { pitchBounds: [-1, 1, -1, 1], heelBounds: [-0.44, 0.64, -1.245, 0.495], pitchTicks: [0, 0.5, 1, 1.5, 2], heelMinimumDeg: -5, heelMaximumDeg: 30, heelGuideStepDeg: 5 };
const DEPS = { resolveColor: (n, i, surface) => `${surface}:${n ?? `i${i}`}`, getColorSurface: () => 'light' };

test('the adapter refuses a bad chart preparation or a missing colour owner, and sorts rows by fleet order', () => {
  for (const chartPreparation of [undefined, { ...PREP, pitchBounds: [0, 1, 2] }, { ...PREP, heelBounds: [0, 1, 2, NaN] }, { ...PREP, pitchTicks: [0, 'x'] }]) {
    assert.throws(() => adaptBoatCorePayload({ rows: [], chartPreparation }, DEPS), /^Error: Boat Core chart preparation is missing or invalid$/);
  }
  assert.throws(() => adaptBoatCorePayload({ rows: [], chartPreparation: PREP }, { getColorSurface: () => 'dark' }), /canonical color owner/);
  const adapted = adaptBoatCorePayload({ chartPreparation: PREP, rows: [
    { logId: 'a', teamName: '  Alpha ', boatNumber: 2, fleetRole: 'focus', fleetRoleOrder: 2, avgHeelDeg: 12, avgPitchDeg: null, avgSogKn: '7.5' },
    { logId: 'b', teamName: '', boatNumber: null, fleetRoleOrder: 0, avgAtwDeg: 40 },
    { logId: 'c', teamName: 'Charlie', fleetRole: 'watch', fleetRoleOrder: 1 },
  ] }, DEPS);
  assert.deepEqual(adapted.rows.map((r) => [r.logId, r.boatKey, r.team, r.fleetRole, r.color]),
    [['b', 'b', 'Unnamed', 'normal', 'light:i1'], ['c', 'Charlie', 'Charlie', 'watch', 'light:i2'], ['a', 'Alpha', 'Alpha', 'focus', 'light:2']]);
  assert.deepEqual([adapted.rows[2].avgHeel, adapted.rows[2].avgPitch, adapted.rows[2].avgSog], [12, null, 7.5]);
  assert.deepEqual(adapted.rows[0].spec, { shape: 'monohull' });
});

test('the request carries the wind (0 when missing) and the fleet scope; the neutral slot follows the surface', () => {
  assert.deepEqual(buildBoatWindowRequest({ windAngleDeg: 'x' }), { contractName: 'TillerwiseBoatWindowRequest', contractVersion: 1, windAngleDeg: 0, speedUnit: 'kn' });
  assert.equal(buildBoatWindowRequest({ windAngleDeg: 225, fleetRoleScope: { contractName: 'TillerwiseFleetRoleScope' } }).fleetRoleScope.contractName, 'TillerwiseFleetRoleScope');
  assert.equal(boatColorForSlot(0, 'dark'), '#FF2222');
  assert.notEqual(boatColorForSlot(3, 'dark'), boatColorForSlot(3, 'light'));
});

test('one row with |ATW| 120 turns the speed panel downwind and plots it at 60 degrees', () => {
  const rows = [{ avgVmg: 5, avgAtw: 40, avgSog: 8 }, { avgVmg: 6, avgAtw: -120, avgSog: 10 }, { avgVmg: null, avgAtw: 30, avgSog: 9 }];
  const { downwind, points } = boatSpeedPoints(rows);
  assert.equal(downwind, true);
  // Downwind, 40 degrees reads as 140 and is held at 89.9.
  assert.deepEqual(points.map((p) => p.angle), [89.9, 60]);
  assert.ok(points[1].y > 0 && Math.abs(points[1].y - 10 * Math.cos(Math.PI / 3)) < 1e-9);
  assert.equal(boatSpeedPoints([{ avgVmg: 5, avgAtw: 40, avgSog: 8 }]).points[0].y < 0, true);
});

test('cameras: zoom stops at 16, Fit restores zoom 1 and the offered bounds, the anchor stays put; ticks at detail 1 are the payload\'s', () => {
  const panel = { x: 0, y: 0, width: 300, height: 200 };
  const camera = createBoatCamera('heel');
  assert.equal(camera.zoom, 4);
  boatCameraTransform(camera, panel, [-1, 1, -1, 1]);
  const anchor = { x: 200, y: 60 };
  const before = boatCameraTransform(camera, panel, [-1, 1, -1, 1]);
  const world = { x: (anchor.x - before.originX) / before.scale, y: (anchor.y - before.originY) / before.scale };
  changeBoatCamera(camera, panel, 2, 0, 0, anchor);
  const after = boatCameraTransform(camera, panel, [-5, 5, -5, 5]);
  assert.deepEqual(after.bounds, [-1, 1, -1, 1], 'a moved camera keeps its frozen fit');
  assert.ok(Math.abs(after.originX + world.x * after.scale - anchor.x) < 1e-6 && Math.abs(after.originY + world.y * after.scale - anchor.y) < 1e-6);
  changeBoatCamera(camera, panel, 100);
  assert.equal(camera.zoom, 16);
  resetBoatCamera(camera);
  assert.deepEqual([camera.zoom, camera.panX, camera.panY, camera.fit], [1, 0, 0, null]);
  assert.deepEqual(boatCameraTransform(camera, panel, [-5, 5, -5, 5]).bounds, [-5, 5, -5, 5]);
  assert.deepEqual(boatPitchTicks(PREP.pitchTicks, 1), PREP.pitchTicks);
  assert.ok(boatPitchTicks(PREP.pitchTicks, 3).length > PREP.pitchTicks.length);
});

test('settings live in the host application under the feature "boat"; legacy keys are removed', async () => {
  assert.throws(() => createBoatWindowState({}), /^Error: Boat settings require HostApplication$/);
  const stored = new Map();
  const calls = [];
  const host = {
    readFeatureSettings: (id) => stored.get(id) ?? null,
    updateFeatureSettings: async (id, name, version, update) => {
      calls.push([id, name, version]);
      stored.set(id, update(stored.get(id) ?? {}));
    },
  };
  const removed = [];
  const state = createBoatWindowState({ hostApplication: host, storage: { removeItem: (k) => removed.push(k) } });
  assert.deepEqual(state.getSnapshot(), { showHeel: true, showPitch: true, showVmg: true });
  await state.setState({ showPitch: false, bogus: 1 });
  assert.deepEqual(calls, [['boat', 'TillerwiseBoatWindowFeatureSettings', 2]]);
  assert.deepEqual(state.getSnapshot(), { showHeel: true, showPitch: false, showVmg: true });
  assert.deepEqual(state.migrateLegacyState(), { status: 'migrated', sourceVersion: 2, targetVersion: 2 });
  assert.deepEqual(removed, ['tiw:boatScreen:v1', 'tiw:boatScreen:v2']);
});
