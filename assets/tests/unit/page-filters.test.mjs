// The page's filter state and leg picker model: every filter normalised to its accepted values and
// defaults, R keeping the chosen leg, the digit keys, the shared-day chooser rows, and the session
// layer sending the filters in its selection requests with a leg change going through the leg
// time view.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  applyShortcutPatch, createFilterStateRuntime, featureValueWithFilters, normalizeAdvancedFilters, normalizeLegFilter, normalizeMetricKey,
} from '../../js/app/filters/filter-state.js';
import { collectLegOptions, createLegDigitEntry, dayChooserRows } from '../../js/app/filters/leg-options.js';
import { createPageSession } from '../../js/services/session/page-session-layer.js';

const DEFAULTS = {
  legs: 'both', tacks: 'both', maneuvers: 'nofilter', roundings: 'nofilter', roundingMode: 'individual', roundingSide: 'both', sailGpMode: 'none',
  logMoments: [], sailGpTransitions: [], valueFilters: [],
  commonPolar: { mode: 'top_percentage', grouping: 'boat', sliderPct: 25, enabled: false },
  roundBeforeM: 100, roundAfterM: 100, roundTimeSec: 20, sailGpInRaceOnly: false,
};

test('stored filter documents of any shape read as the defaults', () => {
  for (const raw of [undefined, null, 7, 'upwind', [], { legs: 3, commonPolar: 'on' }, { tacks: null, roundBeforeM: '12' }]) {
    assert.deepEqual(normalizeAdvancedFilters(raw), DEFAULTS, JSON.stringify(raw));
  }
});

test('each filter keeps only its accepted values', () => {
  const cases = [
    [{ legs: 'UPWIND' }, 'legs', 'upwind'],
    [{ legs: ' upwind' }, 'legs', 'both'],
    [{ tacks: 'Port' }, 'tacks', 'port'],
    [{ maneuvers: 'remove' }, 'maneuvers', 'remove'],
    [{ roundings: 'ONLY' }, 'roundings', 'only'],
    [{ roundings: ' only' }, 'roundings', 'nofilter'],
    [{ roundingMode: 'overall' }, 'roundingMode', 'overall'],
    [{ roundingSide: 'gate' }, 'roundingSide', 'both'],
    [{ sailGpMode: 'Foiling' }, 'sailGpMode', 'foiling'],
    [{ roundBeforeM: -5 }, 'roundBeforeM', 0],
    [{ roundAfterM: 12.5 }, 'roundAfterM', 13],
    [{ roundTimeSec: Number.NaN }, 'roundTimeSec', 20],
    [{ roundBeforeM: '40' }, 'roundBeforeM', 100],
    [{ sailGpInRaceOnly: 'true' }, 'sailGpInRaceOnly', false],
    [{ logMoments: [' Moment:Start ', 'moment:start', 'gun', 3, 'moment:a'] }, 'logMoments', ['moment:a', 'moment:start']],
    [{ sailGpTransitions: ['H2H1', 'h1f', 'x', 'h1f'] }, 'sailGpTransitions', ['h1f', 'h2h1']],
    [{ commonPolar: { sliderPct: 150, mode: 'TOP_PERCENTAGE', grouping: 'boat', enabled: true } }, 'commonPolar',
      { mode: 'top_percentage', grouping: 'boat', sliderPct: 100, enabled: true }],
    [{ commonPolar: { sliderPct: -3, enabled: 1 } }, 'commonPolar', { mode: 'top_percentage', grouping: 'boat', sliderPct: 0, enabled: false }],
    [{ valueFilters: [
      { key: 'Boat Speed', mode: 'between', min: 12, max: 8 },
      { key: 'sog', mode: 'range', min: 5 },
      { key: '!!', mode: 'above', min: 1 },
      { key: 'heel', mode: 'below', min: 20 },
      { key: 'twa', mode: 'between', min: 1 },
      { key: 'tws', min: Infinity },
      'sog',
    ] }, 'valueFilters', [
      { min: 8, max: 12, key: 'boat_speed', mode: 'between' },
      { min: 5, key: 'sog', mode: 'above' },
      { max: 20, key: 'heel', mode: 'below' },
    ]],
  ];
  for (const [raw, field, expected] of cases) assert.deepEqual(normalizeAdvancedFilters(raw)[field], expected, JSON.stringify(raw));
  assert.equal(normalizeMetricKey('  TWS (kn) '), 'tws_kn');
  assert.deepEqual(['', ' ALL ', 'all', ' 3 ', 'day:ep1', null].map(normalizeLegFilter), ['all', 'all', 'all', '3', 'day:ep1', 'all']);
});

test('R resets every filter but the chosen leg; C clears maneuvers and roundings; the feature keeps its own members', () => {
  const reset = { commonPolarEnabled: false, commonPolarSliderPct: 25, legs: 'both', logMoments: [], maneuvers: 'nofilter', polarSpeedFilters: [],
    polarStateKey: 'off', raceLegsOnly: false, roundingSide: 'both', roundings: 'nofilter', sailGpInRaceOnly: false, sailGpMode: 'none',
    selectedRace: 'all', tacks: 'both', valueFilters: [] };
  const changes = [];
  const written = [];
  const filters = createFilterStateRuntime({ readStored: () => ({ legs: 'upwind', commonPolar: { enabled: true, sliderPct: 60 } }),
    writeStored: (advanced) => written.push(advanced), onChange: (change) => changes.push(change) });
  filters.restore();
  assert.equal(filters.getAdvancedFilters().legs, 'upwind');
  filters.setSelectedLeg('3');
  filters.setAdvanced({ tacks: 'port', maneuvers: 'remove' }, { reason: 'filter:tacks' });
  assert.equal(filters.applyPatch(reset, { reason: 'wind:filters_reset' }), true);
  assert.equal(filters.getSelectedLegFilter(), '3');
  assert.deepEqual(filters.getAdvancedFilters(), { ...DEFAULTS, commonPolar: { ...DEFAULTS.commonPolar, sliderPct: 25, enabled: false } });
  assert.deepEqual(changes.map((c) => [c.reason, c.previousSelectedLeg]), [['filter:leg', 'all'], ['filter:tacks', undefined], ['wind:filters_reset', undefined]]);
  assert.equal(written.length, 2, 'the leg choice is not written to the feature');
  assert.equal(filters.applyPatch(reset), false, 'a reset of a reset state changes nothing');

  const cleared = applyShortcutPatch({ selectedRace: 'all', selectedLeg: '2', raceLegsOnly: false,
    advanced: normalizeAdvancedFilters({ maneuvers: 'only', roundings: 'remove', legs: 'downwind' }) }, { maneuvers: 'nofilter', roundings: 'nofilter' });
  assert.deepEqual([cleared.selectedLeg, cleared.advanced.maneuvers, cleared.advanced.roundings, cleared.advanced.legs], ['2', 'nofilter', 'nofilter', 'downwind']);
  assert.deepEqual(featureValueWithFilters({ polar: { filters: [1] }, commonPolar: { mode: 'top_percentage', enabled: false }, commonPolarDefaults: { mode: 'x' } },
    normalizeAdvancedFilters({ legs: 'upwind' })).polar, { filters: [1] });
});

test('digits type a leg: 1 then 2 choose leg 12; an unknown number chooses nothing; a lone prefix waits', () => {
  const timers = [];
  const scheduler = { setTimeout: (fn) => { timers.push(fn); return timers.length; }, clearTimeout: (id) => { timers[id - 1] = null; } };
  const chosen = [];
  const entry = createLegDigitEntry({ getLegNumbers: () => [1, 2, 3, 10, 11, 12], choose: (v) => chosen.push(v), scheduler });
  assert.equal(entry.type('1').status, 'waiting');
  assert.deepEqual(entry.type('2'), { status: 'chosen', typed: '12' });
  assert.deepEqual(chosen, ['12']);
  assert.deepEqual(entry.type('9'), { status: 'none', typed: '9' });
  assert.deepEqual(chosen, ['12']);
  assert.equal(entry.type('1').status, 'waiting');
  timers.filter(Boolean).at(-1)();
  assert.deepEqual(chosen, ['12', '1'], 'the wait ends with the leg typed so far');
  assert.equal(entry.type('3').status, 'chosen');
  assert.equal(entry.type('x').status, 'ignored');
  const none = createLegDigitEntry({ getLegNumbers: () => [], choose: (v) => chosen.push(v), scheduler });
  assert.equal(none.type('1').status, 'none');
});

test('picker rows: legs of the open logs by number, and the shared-day chooser rows in their two orders', () => {
  const legList = (rows) => ({ auxiliaryAnnotations: [{ key: 'wind', value: null }, { key: 'legList', value: rows }] });
  const options = collectLegOptions([
    { logId: 'b', projection: legList([{ legNo: 0, kind: 'Prestart' }, { legNo: 2, kind: 'Downwind', startTsMs: 50, endTsMs: 90 },
      { legNo: 1, kind: 'Upwind', startTsMs: 10, endTsMs: 40 }]) },
    { logId: 'a', projection: legList([{ legNo: 1, kind: 'Upwind', startTsMs: 5, endTsMs: 30 }]) },
    { logId: 'c', projection: { subsets: { leg: { val: Float32Array.from([0, 3, NaN]) } } } },
    { logId: 'd', projection: null },
  ]);
  assert.deepEqual(options.map((o) => [o.value, o.label, o.logIds, o.startTsMs, o.endTsMs]), [
    ['1', 'Leg 1 \u00b7 Upwind', ['a', 'b'], 5, 40], ['2', 'Leg 2 \u00b7 Downwind', ['b'], 50, 90], ['3', 'Leg 3', ['c'], null, null]]);

  // A chooser as the core writes it.
  const chooser = {
    contractVersion: 1,
    entries: [
      { id: 'day-context:1:a:40c3880000000000:40c38a0000000000', category: 'unclassified', kind: 'Unclassified', participantCount: 1,
        startTsMs: 10000, endTsMs: 10100, logId: 'a', coSailingMs: 0 },
      { id: 'day:up:1', episodeId: 'day:up:1', category: 'sustained_shared', kind: 'Upwind', legNo: 1, participantCount: 3,
        startTsMs: 10000, endTsMs: 20000, coSailingMs: 200000 },
      { id: 'day:down:2', episodeId: 'day:down:2', category: 'solo', kind: 'Downwind', legNo: 2, participantCount: 1,
        startTsMs: 21000, endTsMs: 25000, coSailingMs: 0 },
    ],
    sharedOrder: ['day:up:1'],
    activityOrder: ['day-context:1:a:40c3880000000000:40c38a0000000000', 'day:up:1', 'day:down:2', 'day:gone'],
    boats: [{ logId: 'a', name: 'Boat 7', recording: [], physicalLegs: [], unclassified: [] }],
  };
  const day = dayChooserRows(chooser);
  assert.deepEqual(day.rows.map((r) => r.label), ['Unclassified \u00b7 a', 'Upwind 1 \u00b7 3 boats', 'Downwind 2 \u00b7 1 boat']);
  assert.deepEqual(day.sharedOrder, ['day:up:1']);
  assert.deepEqual(day.activityOrder, day.rows.map((r) => r.id));
  assert.deepEqual(dayChooserRows(null), { rows: [], sharedOrder: [], activityOrder: [] });
});

test('the session sends the filters, and a leg change asks for the leg time view before its refresh', async () => {
  const requests = [];
  const intents = [];
  const log = { length: 3, derivedRevision: 0, columns: { ts: Float64Array.from([100, 200, 300]) } };
  const coordinator = {
    beginGeneration: (channel) => ({ channel }),
    isCurrentGeneration: () => true,
    getCommittedSelection: () => null,
    runConsistentRead: (fn) => Promise.resolve().then(() => fn({ lease: true })),
    async requestSelection(request) {
      requests.push(request);
      const intervalsByLog = [{ logId: 'a', intervals: [{ startIndex: 0, endIndexExclusive: 2 }] }];
      return { accepted: true, result: { request, changed: true, selectedKey: 'k', filterKey: 'f', intervalsByLog, effects: [] },
        filterProjection: { filterKey: 'f', intervalsByLog } };
    },
    async applyAnalysisControlIntent(intent) {
      intents.push(intent);
      return { accepted: true, result: { timeViewDirective: { action: 'fit_leg', fromTsMs: 150, toTsMs: 250 } } };
    },
  };
  const model = { coordinator, mutationRuntime: { initialize: async () => {}, refreshProjection: async () => 1 },
    logStore: { getOpenLogIds: () => ['a'], get: () => log, getMeta: () => ({}) }, host: {}, release: async () => {} };
  let session = null;
  const filters = createFilterStateRuntime({ onChange: (change) => session.applyFilterChange(change) });
  const views = [];
  const view = { setPercents: (start, end, reason) => views.push([start, end, reason]) };
  const redraws = [];
  session = createPageSession({ model, filters, timeSlider: { getSelectedTimeRange: () => ({ fromTs: 100, toTs: 300 }), getView: () => view },
    onAnalysisChanged: (reason) => redraws.push(reason) });
  filters.setAdvanced({ legs: 'upwind' }, { reason: 'filter:legs' });
  await new Promise((resolve) => setTimeout(resolve, 0));
  filters.setSelectedLeg('2');
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(requests.at(-1).filters.selectedLeg, '2');
  assert.equal(requests.at(-1).filters.advanced.legs, 'upwind');
  assert.equal(requests[0].filters.selectedLeg, 'all');
  assert.deepEqual(intents.map((i) => [i.reason, i.previousSelectedLeg, i.detached, i.filters.selectedLeg]), [['filter:leg:leg-time-view', 'all', true, '2']]);
  assert.deepEqual(views, [[25, 75, 'time:leg-view']]);
  assert.deepEqual(redraws, ['filter:legs', 'filter:leg']);

  // R and C as the host plans them; C toggles the track colouring away from the panel.
  let coloring = false;
  const colorSession = createPageSession({ model, filters, trackColoring: { isEnabled: () => coloring, setEnabled: (on) => { coloring = on; } } });
  assert.equal(colorSession.applyAnalysisShortcutPlan({ handled: true, filterPatch: {}, percentileColoringEnabled: true }), true);
  assert.equal(colorSession.isPercentileColoringEnabled(), true);
  assert.equal(colorSession.applyAnalysisShortcutPlan({ handled: false }), false);
});
