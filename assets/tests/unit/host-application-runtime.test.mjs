// The page's host runtime over a fake host capability: loading and the refused stored snapshot,
// the one-at-a-time command queue, snapshot persistence, and the projection between the window
// shell's percentages and the host's normalised frames.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  createHostApplicationRuntime,
  planLayoutSync,
  webLayoutFromSnapshot,
} from '../../js/app/window-shell/host-application-runtime.mjs';

const REGISTRY_TEXT = readFileSync(new URL('../../js/app/window-shell/workspace-host-projection-v7.json', import.meta.url), 'utf8');

function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    writes: 0,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem(key, value) {
      this.writes += 1;
      map.set(key, String(value));
    },
    removeItem: (key) => map.delete(key),
  };
}

function snapshotWith(panels = {}) {
  return {
    contractName: 'TillerwiseHostSnapshot',
    contractVersion: 4,
    activeProfile: 'desktop-freeform',
    workspace: { profiles: { 'desktop-freeform': { panels } } },
    featureSettings: { entries: {} },
    pickerState: { revision: 0 },
  };
}

// A host that keeps panels and answers every command with a transition; `refuse` decides which
// commands it rejects.
function fakeHost({ refuseSnapshot = false, refuse = () => null } = {}) {
  const commands = [];
  const loads = [];
  let state = snapshotWith({
    polar: { isVisible: true, frame: { x: 0.35, y: 0.02, width: 0.31, height: 0.31 }, zIndex: 3 },
    graph: { isVisible: true, frame: { x: 0.68, y: 0.02, width: 0.3, height: 0.35 }, zIndex: 4 },
  });
  const runtimeState = { contractName: 'TillerwiseHostRuntimeState', contractVersion: 1, fleetRoles: { revision: 0 } };
  const capability = {
    async load(registry, stored) {
      loads.push(stored);
      assert.equal(registry, REGISTRY_TEXT);
      if (stored !== null && refuseSnapshot) throw new Error('stored snapshot is not a TillerwiseHostSnapshot');
      if (stored !== null) state = JSON.parse(stored);
      return JSON.stringify(state);
    },
    async dispatch(text) {
      const command = JSON.parse(text);
      commands.push(command);
      const refusal = refuse(command);
      if (refusal) throw new Error(refusal);
      const panels = state.workspace.profiles['desktop-freeform'].panels;
      if (command.type === 'apply-workspace-profile') {
        for (const [surface, patch] of Object.entries(command.panels)) panels[surface] = { ...(panels[surface] || {}), ...patch };
      } else if (command.type === 'commit-final-workspace-frame') {
        panels[command.surfaceId] = { ...(panels[command.surfaceId] || {}), frame: command.proposedNormalizedFrame };
      } else if (command.type === 'commit-feature-settings') {
        state.featureSettings.entries[command.featureId] = { applied: true, value: command.value };
      }
      return JSON.stringify({
        contractName: 'TillerwiseHostTransition', contractVersion: 4, state, runtimeState, changedSurfaceIds: [],
        effects: [{ type: 'persist-snapshot' }],
      });
    },
    async snapshot() {
      return JSON.stringify(state);
    },
    async runtimeState() {
      return JSON.stringify(runtimeState);
    },
  };
  return { capability, commands, loads, get state() { return state; } };
}

const fetchImpl = async () => ({ ok: true, status: 200, text: async () => REGISTRY_TEXT });

test('a first start loads with no snapshot, sends nothing and stores the snapshot once', async () => {
  const host = fakeHost();
  const storage = memoryStorage();
  const runtime = await createHostApplicationRuntime({ capability: host.capability, storage, fetchImpl });
  assert.deepEqual(host.loads, [null]);
  assert.deepEqual(host.commands, []);
  assert.equal(storage.writes, 1);
  assert.equal(JSON.parse(storage.getItem('tiw:hostSnapshot:v1')).contractName, 'TillerwiseHostSnapshot');
  assert.equal(runtime.hadStoredSnapshot, false);
  const layout = runtime.readCurrentState();
  assert.deepEqual(layout.windows.polarWindow, { left: 35, top: 2, width: 31, height: 31, zIndex: 3 });
  assert.deepEqual(layout.toggles, { showPolar: true, showGraph: true });
  assert.deepEqual(layout.zOrder, ['polarWindow', 'graphWindow']);
});

test('a stored snapshot the host refuses is discarded with one WARN line and replaced', async () => {
  const host = fakeHost({ refuseSnapshot: true });
  const storage = memoryStorage({ 'tiw:hostSnapshot:v1': '{"contractName":"Old"}' });
  const lines = [];
  const runtime = await createHostApplicationRuntime({
    capability: host.capability, storage, fetchImpl, debugLog: (message, level) => lines.push([level, message]),
  });
  assert.deepEqual(host.loads, ['{"contractName":"Old"}', null]);
  assert.deepEqual(lines, [['WARN', '[host-application] discarded incompatible persisted snapshot error=stored snapshot is not a TillerwiseHostSnapshot']]);
  assert.equal(JSON.parse(storage.getItem('tiw:hostSnapshot:v1')).contractVersion, 4);
  assert.equal(runtime.hadStoredSnapshot, false);
});

test('loading refuses an incomplete capability, a missing registry and foreign contracts', async () => {
  const host = fakeHost();
  await assert.rejects(createHostApplicationRuntime({ capability: { load() {} }, fetchImpl }),
    /Host application capability is unavailable or incomplete/);
  await assert.rejects(createHostApplicationRuntime({ capability: host.capability, fetchImpl: async () => ({ ok: false, status: 404 }) }),
    /Host application registry failed to load \(404\)/);
  await assert.rejects(createHostApplicationRuntime({
    capability: host.capability, fetchImpl: async () => ({ ok: true, text: async () => '{"contractName":"X","contractVersion":9}' }),
  }), /Host application registry contract is incompatible/);
  const foreign = { ...host.capability, load: async () => '{"contractName":"TillerwiseHostSnapshot","contractVersion":3}' };
  await assert.rejects(createHostApplicationRuntime({ capability: foreign, fetchImpl }), /Host application returned an incompatible snapshot/);
  const stateless = { ...host.capability, runtimeState: async () => '{}' };
  await assert.rejects(createHostApplicationRuntime({ capability: stateless, fetchImpl }), /incompatible runtime state/);
});

test('commands run one at a time in order; a refused one neither blocks nor reorders the next', async () => {
  const host = fakeHost({ refuse: (command) => (command.type === 'bad' ? 'unknown host command bad' : null) });
  const lines = [];
  const runtime = await createHostApplicationRuntime({
    capability: host.capability, fetchImpl, storage: memoryStorage(), debugLog: (message, level) => lines.push([level, message]),
  });
  const first = runtime.dispatch({ type: 'close-all-surfaces' });
  const bad = runtime.dispatch({ type: 'bad' });
  const third = runtime.dispatch({ type: 'reset-profile' });
  await first;
  await assert.rejects(bad, /unknown host command bad/);
  await third;
  assert.deepEqual(host.commands.map((c) => c.type), ['close-all-surfaces', 'bad', 'reset-profile']);
  assert.ok(host.commands.every((c) => c.contractName === 'TillerwiseHostCommand' && c.contractVersion === 4));
  await runtime.flush();
  assert.deepEqual(lines, [['WARN', '[host-application] command failed type=bad error=unknown host command bad']]);
});

test('two feature-settings updates issued together compose', async () => {
  const host = fakeHost();
  const runtime = await createHostApplicationRuntime({ capability: host.capability, fetchImpl, storage: memoryStorage() });
  const a = runtime.updateFeatureSettings('display', 'TillerwiseDisplayPreferences', 1, (value) => ({ ...value, a: 1 }));
  const b = runtime.updateFeatureSettings('display', 'TillerwiseDisplayPreferences', 1, (value) => ({ ...value, b: 2 }));
  await Promise.all([a, b]);
  assert.deepEqual(runtime.readFeatureSettings('display'), { a: 1, b: 2 });
  await assert.rejects(runtime.updateFeatureSettings('display', 'X', 1, null), /Feature settings updater is required/);
});

test('layout writes coalesce: a burst costs one profile patch per distinct latest layout', async () => {
  const host = fakeHost();
  const storage = memoryStorage();
  const runtime = await createHostApplicationRuntime({ capability: host.capability, fetchImpl, storage, viewportSize: () => ({ width: 1400, height: 900 }) });
  const base = runtime.readCurrentState();
  for (let i = 0; i < 10; i += 1) {
    assert.equal(runtime.writeCurrentState({ ...base, windows: { ...base.windows, polarWindow: { ...base.windows.polarWindow, left: 10 + i } } }), true);
  }
  assert.equal(runtime.readCurrentState().windows.polarWindow.left, 19, 'readable before the host has it');
  assert.equal(runtime.writeCurrentState('nope'), false);
  await runtime.flush();
  const types = host.commands.map((c) => c.type);
  assert.ok(types.filter((t) => t === 'apply-workspace-profile').length <= 2, types.join());
  const last = host.commands.filter((c) => c.type === 'commit-final-workspace-frame').pop();
  assert.equal(last.operationType, 'move');
  assert.deepEqual(last.hostMeasuredViewportSize, { width: 1400, height: 900 });
  assert.ok(Math.abs(last.proposedNormalizedFrame.x - 0.19) < 1e-12);
  assert.ok(Math.abs(JSON.parse(storage.getItem('tiw:hostSnapshot:v1')).workspace.profiles['desktop-freeform'].panels.polar.frame.x - 0.19) < 1e-12);
});

test('the projection between percentages and normalised frames', () => {
  const descriptors = [
    { surfaceId: 'track', windowId: 'trackNewWindow', toggleId: 'showTrackNew' },
    { surfaceId: 'lines', windowId: 'linesWindow', toggleId: 'showLines' },
    { surfaceId: 'polar', windowId: 'polarWindow', toggleId: 'showPolar' },
    { surfaceId: 'table', windowId: 'tableWindow', toggleId: 'showTable' },
  ];
  const snapshot = snapshotWith({
    polar: { isVisible: true, frame: { x: 0.35, y: 0.02, width: 0.31, height: 0.31 }, zIndex: 3 },
    table: { isVisible: false, frame: { x: 0.1, y: 0.1, width: 0.2, height: 0.2 }, zIndex: 1 },
  });
  const plan = planLayoutSync({
    windows: {
      trackNewWindow: { left: 95, top: 10, width: 10, height: 0 },
      eventsWindow: { left: 5, top: 5, width: 20, height: 20 },
      polarWindow: { left: 20, top: 2, width: 31, height: 31 },
      tableWindow: { left: 10, top: 10, width: 20, height: 20 },
    },
    toggles: { showTrackNew: true, showEvents: true, showPolar: 'yes' },
    zOrder: ['eventsWindow', 'polarWindow'],
  }, snapshot, descriptors, 'desktop-freeform', { width: 1000, height: 1000 });
  assert.deepEqual(plan.profileCommand.panels, {
    track: { isVisible: true, zIndex: 1 },
    lines: { isVisible: true, zIndex: 1 },
    polar: { isVisible: false, zIndex: 2 },
    table: { zIndex: 1 },
  });
  const frames = Object.fromEntries(plan.frameCommands.map((c) => [c.surfaceId, c]));
  assert.deepEqual(frames.track.proposedNormalizedFrame, { x: 0.9, y: 0, width: 0.1, height: 1 });
  assert.equal(frames.track.operationType, 'resize');
  assert.equal(frames.lines.operationType, 'resize');
  assert.equal(frames.polar.operationType, 'move');
  assert.equal(frames.table, undefined, 'an unchanged frame sends no commit');
  assert.deepEqual(plan.frameCommands.map((c) => c.surfaceId), ['track', 'lines', 'polar']);
  assert.deepEqual(frames.polar.hostMeasuredNormalizedSafeBounds, { x: 0, y: 0, width: 1, height: 1 });
  assert.equal(frames.polar.hostMeasuredChromeHeight, 0);

  const layout = webLayoutFromSnapshot(snapshot, descriptors, 9);
  assert.deepEqual(layout.zOrder, ['tableWindow', 'polarWindow']);
  assert.deepEqual(layout.toggles, { showPolar: true, showTable: false });
});

test('older picker and settings keys move into the shared feature settings once', async () => {
  const host = fakeHost();
  const storage = memoryStorage({
    'tiw:pickerState:v1': JSON.stringify({ selected: ['bsp'] }),
    'tiw:speedUnit:v1': JSON.stringify({ userSpeedUnit: 'kmh' }),
    'tiw:bearingReference:v1': JSON.stringify({ bearingReference: 'magnetic' }),
    'tiw:exportScreenshots:v1': JSON.stringify({ lightMode: 'yes' }),
    tillerwise_leg_calc_prefs_v1: JSON.stringify({ minLegDistM: 200, sharedDayLegs: true, unknown: 1 }),
    'tiw:maneuverAnalysis:v1': JSON.stringify({
      maneuverMinGapSec: 12, maneuverGybeMinGapSec: 20, maneuverTackMinAngleDeg: 70, tack: { preSec: 9, minAngleDeg: 50 },
      gybe: { postSec: 11 }, gybeEnabled: false, maneuverRoundingPreSec: 30, specialMoments: ['mark'], maneuverType: 'tack',
    }),
    'tiw:polarSettings:v1': JSON.stringify({ polarDisplayMode: 'lines', dotSizePx: 'big', speedFilter: { circleRadius: 2, filters: [{ id: 'f1' }] } }),
    'tiw:filterPrefs:v1': JSON.stringify({
      commonPolarDefaultMode: 'density_threshold', commonPolarDefaultGrouping: 'fleet', keep: 1,
      advancedFilters: { commonPolar: { enabled: true, mode: 'odd', grouping: 'boat' }, other: 2 },
    }),
  });
  const lines = [];
  const runtime = await createHostApplicationRuntime({
    capability: host.capability, storage, fetchImpl, debugLog: (message, level) => lines.push([level, message]),
  });
  assert.deepEqual(host.commands.map((c) => [c.type, c.featureId, c.settingsContractName, c.settingsContractVersion]), [
    ['commit-feature-settings', 'picker', 'TillerwisePickerState', 1],
    ['commit-feature-settings', 'display', 'TillerwiseDisplayPreferences', 1],
    ['commit-feature-settings', 'race_setup', 'TillerwiseRaceCalculationSettings', 1],
    ['commit-feature-settings', 'maneuver_detection', 'TillerwiseManeuverDetectionSettings', 1],
    ['commit-feature-settings', 'polar', 'TillerwisePolarWindowFeatureSettings', 2],
    ['commit-feature-settings', 'filters', 'TillerwiseAnalysisFiltersFeatureSettings', 2],
  ]);
  assert.deepEqual(runtime.readFeatureSettings('display'), { speedUnit: 'kmh', bearingReference: 'magnetic', screenshotLightMode: false });
  assert.deepEqual(runtime.readFeatureSettings('race_setup'), { windAngleSource: 'atw', sharedDayLegs: true, minLegDistM: 200 });
  assert.deepEqual(runtime.readFeatureSettings('maneuver_detection'), {
    minTimeBetweenTacksSec: 12, minTimeBetweenGybesSec: 20, gybeEnabled: false,
    tack: { minAngleDeg: 70, preSec: 9 }, gybe: { postSec: 11 }, roundingPreSec: 30, specialMoments: ['mark'], maneuverType: 'tack',
  });
  assert.deepEqual(runtime.readFeatureSettings('polar'), {
    displayMode: 'lines', dotSizePx: 3.2, dotAlpha: 0.32, lowSpeedCutoffPercent: 5, targetDotsEnabled: false, circleRadiusKn: 2,
  });
  assert.deepEqual(runtime.readFeatureSettings('filters'), {
    polar: { filters: [{ id: 'f1' }] },
    commonPolar: { enabled: true, mode: 'top_percentage', grouping: 'boat', sliderPct: 25 },
    commonPolarDefaults: { mode: 'density_threshold', grouping: 'boat' },
  });
  for (const key of ['tiw:pickerState:v1', 'tiw:speedUnit:v1', 'tiw:bearingReference:v1', 'tiw:exportScreenshots:v1',
    'tillerwise_leg_calc_prefs_v1', 'tiw:maneuverAnalysis:v1', 'tiw:polarSettings:v1']) assert.equal(storage.getItem(key), null, key);
  assert.deepEqual(JSON.parse(storage.getItem('tiw:filterPrefs:v1')), { keep: 1, advancedFilters: { other: 2 } });
  assert.deepEqual(lines.filter(([level]) => level === 'INFO').map(([, line]) => line), [
    '[host-application] migrated picker state into the shared snapshot',
    '[host-application] migrated shared app settings owners=display,race_setup,maneuver_detection',
    '[host-application] migrated Polar and Common Polar settings into shared feature settings',
  ]);
  // The stored snapshot now carries the settings: the next start sends nothing.
  const again = await createHostApplicationRuntime({ capability: host.capability, storage, fetchImpl });
  assert.equal(host.commands.length, 6);
  assert.equal(again.readFeatureSettings('polar').displayMode, 'lines');
});

test('a settings migration the host refuses fails loading and keeps the older key', async () => {
  const host = fakeHost({ refuse: (command) => (command.featureId === 'maneuver_detection' ? 'settings value is invalid' : null) });
  const storage = memoryStorage({
    'tiw:maneuverAnalysis:v1': JSON.stringify({ maneuverType: 'tack' }),
    'tiw:pickerState:v1': JSON.stringify({ selected: [] }),
  });
  host.state.pickerState.revision = 3;
  await assert.rejects(createHostApplicationRuntime({ capability: host.capability, storage, fetchImpl }), /settings value is invalid/);
  assert.deepEqual(host.commands.map((c) => c.featureId), ['maneuver_detection']);
  assert.notEqual(storage.getItem('tiw:maneuverAnalysis:v1'), null);
  assert.notEqual(storage.getItem('tiw:pickerState:v1'), null);
});
