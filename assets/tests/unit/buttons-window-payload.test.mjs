import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildButtonsWindowPayload, buttonGroupLabel, createButtonsWindowPayloadBuilder, projectButtonKey, readMarkerToggle,
} from '../../js/windows/buttons/buttons-payload.js';

test('button keys are projected onto the tack', () => {
  for (const [key, value, starboard, expected] of [
    ['but_hlm_trim_s', 1, 1, 'but_hlm_trim_ww'],
    ['but_hlm_trim_s', 1, -1, 'but_hlm_trim_lw'],
    ['but_hlm_trim_p', 1, 1, 'but_hlm_trim_lw'],
    ['but_hlm_trim_p', 1, Number.NaN, 'but_hlm_trim_ww'],
    ['fb_fc_x_s_unk', 12, 1, 'fb_fc_x_4_ww'],
    ['fb_fc_x_p_unk', 1, 1, 'fb_fc_x_1_lw'],
    ['fb_fc_x_s_unk', 0.2, 1, ''],
    ['g3k_wt_s_up', 1, 0, 'g3k_wt_lw_up'],
    ['but_gd_p_s_mode', 1, 1, 'but_gd_lw_s_mode'],
    ['but_cadi_mode', 1, 1, 'but_cadi_mode'],
    [' BUT HLM  Trim-S ', 1, 1, 'but_hlm_trim_ww'],
    ['___', 1, 1, ''],
  ]) assert.equal(projectButtonKey(key, value, starboard), expected, `${key} ${value} ${starboard}`);
  assert.equal(buttonGroupLabel('but_hlm_trim_ww'), 'HLM Trim WW');
  assert.equal(buttonGroupLabel('fb_fc_rideheight_3_lw'), 'FC Rideheight 3 LW');
  for (const [value, on] of [[false, false], [0, false], [' Off ', false], ['NO', false], ['0', false], ['false', false],
    [true, true], ['1', true], [undefined, true], ['yes', true]]) assert.equal(readMarkerToggle(value), on, String(value));
});

// Two SailGP boats and a normal log: rows every second from t = 1000 s.
function fixture() {
  const ts = Float64Array.from({ length: 10 }, (_, i) => 1_000_000 + i * 1000);
  const logs = {
    usa: { logId: 'usa', logName: 'USA', length: 10, meta: { isSailGpCsv: true },
      columns: { but_hlm_trim_s: [0, 1, 0, 0, 2, 0, 0, 0, 1, 0], but_fc_mode: [1, 0, 0, 0, 0, 0, 0, 0, 0, 1], starboard: [1, 1, 1, 1, -1, -1, -1, -1, 1, 1] } },
    gbr: { logId: 'gbr', logName: 'GBR', length: 10, meta: { raceType: 'SailGP race' },
      columns: { but_hlm_trim_s: [0, 0, 1, 0, 0, 0, 0, 0, 0, 0], starboard: [1, 1, 1, 1, 1, 1, 1, 1, 1, 1] },
      subsets: { fb_hlm_drop: { rowIndexes: [3, 7], timestamps: [1_003_000, 1_007_000], values: [1, 1] } } },
    aus: { logId: 'aus', logName: 'AUS', length: 10, meta: { isSailGp: true }, columns: { but_hlm_trim_s: Array(10).fill(1) } },
    fra: { logId: 'fra', logName: 'FRA', length: 10, meta: { sailGp: true }, noTs: true, columns: { but_hlm_x_s: Array(10).fill(1) } },
    nor: { logId: 'nor', logName: 'NOR', length: 10, meta: { logType: 'SAILGP' }, columns: { sog: Array(10).fill(1) } },
    club: { logId: 'club', logName: 'Club', length: 10, meta: {}, columns: { but_hlm_trim_s: Array(10).fill(1) } },
  };
  const reader = {
    getTs: (log) => (log.noTs ? null : ts),
    listColumns: (log) => [...Object.keys(log.columns).map((key) => ({ key, sourceKind: 'value' })),
      ...Object.keys(log.subsets ?? {}).map((key) => ({ key, sourceKind: 'subset' }))],
    getColumn: (log, key) => (log.columns[key] ? { values: log.columns[key] } : log.subsets?.[key] ?? null),
  };
  const roles = { aus: 'hidden', gbr: 'focus', usa: 'watch' };
  const fleetRoles = {
    revision: 3,
    getRoleForLogId: (id) => roles[id] ?? 'normal',
    getPainterOrderForLogId: (id) => ({ usa: 1, gbr: 2 })[id] ?? 0,
    getScope() { return { revision: this.revision }; },
  };
  return { logs, reader, fleetRoles, ts, roles };
}

const colors = { usa: '#1f77b4', gbr: '#d62728', fra: '#2ca02c', nor: '#9467bd' };
const base = (f, extra = {}) => ({
  openLogs: Object.values(f.logs), columnReader: f.reader, fleetRoles: f.fleetRoles, resolveColor: (log) => colors[log.logId],
  crewGroup: 'helm', revision: 1, reason: 'test', ...extra,
});

test('the payload: helm presses per key and boat, hidden boats skipped, skipped logs named', () => {
  const f = fixture();
  const payload = buildButtonsWindowPayload(base(f));
  assert.equal(payload.summary.status, 'ok');
  assert.equal(payload.summary.sailGpLogCount, 4, 'the hidden boat and the club log do not count');
  assert.deepEqual(payload.summary.skippedLogs, [{ logId: 'fra', reason: 'missing_ts' }, { logId: 'nor', reason: 'no_button_sources' }]);
  assert.deepEqual(payload.groups.map((g) => [g.key, g.label, g.logs.map((l) => `${l.logId}:${l.count}`)]), [
    ['but_hlm_trim_lw', 'HLM Trim LW', ['usa:1']],
    ['but_hlm_trim_ww', 'HLM Trim WW', ['usa:2', 'gbr:1']],
    ['fb_hlm_drop', 'HLM Drop', ['gbr:2']],
  ]);
  const usaWw = payload.groups[1].logs[0];
  assert.deepEqual(usaWw.events, [{ ts: 1_001_000, rowIdx: 1, value: 1 }, { ts: 1_008_000, rowIdx: 8, value: 1 }]);
  assert.deepEqual([usaWw.fleetRole, usaWw.fleetRoleOrder, usaWw.color], ['watch', 1, '#1f77b4']);
  assert.deepEqual(payload.availableValues, ['but_fc_mode', 'but_hlm_trim_lw', 'but_hlm_trim_ww', 'fb_hlm_drop']);
  assert.deepEqual(payload.logOptions.map((l) => l.logId), ['usa', 'gbr']);
  assert.equal(payload.summary.eventCount, 6);
  assert.equal(payload.summary.buttonSourceCount, 4);
  assert.equal(payload.crewGroups.length, 8);
  assert.equal(payload.fleetRoleRevision, 3);
  assert.ok(payload.groups.every((g) => g.logs.every((l) => l.logId !== 'aus')));
});

test('the payload over selected rows, a time range, custom values and markers', () => {
  const f = fixture();
  const intervals = { usa: [{ idxArr: Int32Array.from([3, 4, 5]), i0: 0, i1: 3 }], gbr: [{ fromIdx: 6, toIdx: 20 }] };
  const selected = buildButtonsWindowPayload(base(f, { intervalsByLog: intervals }));
  assert.deepEqual(selected.groups.map((g) => [g.key, g.logs.map((l) => `${l.logId}:${l.count}`)]),
    [['but_hlm_trim_lw', ['usa:1']], ['fb_hlm_drop', ['gbr:1']]]);
  // A run named by its bounds selects the same rows without its row list being read.
  const run = { contiguous: true, startIndex: 3, endIndexExclusive: 6, i0: 0, i1: 3, get idxArr() { throw new Error('row list read'); } };
  assert.deepEqual(buildButtonsWindowPayload(base(f, { intervalsByLog: { ...intervals, usa: [run] } })).groups, selected.groups);
  const ranged = buildButtonsWindowPayload(base(f, { fromTs: 1_002_000, toTs: 1_004_000 }));
  assert.deepEqual(ranged.groups.map((g) => [g.key, g.logs.map((l) => `${l.logId}:${l.count}`)]),
    [['but_hlm_trim_lw', ['usa:1']], ['but_hlm_trim_ww', ['gbr:1']], ['fb_hlm_drop', ['gbr:1']]]);
  assert.deepEqual(ranged.summary.markerHelpersMissing, ['core-markers']);
  const custom = buildButtonsWindowPayload(base(f, { crewGroup: 'custom', selectedValues: [' but_fc_mode', 'but_fc_mode'] }));
  assert.deepEqual(custom.groups.map((g) => g.key), ['but_fc_mode']);
  assert.deepEqual(custom.selectedValues, ['but_fc_mode']);
  assert.equal(buildButtonsWindowPayload(base(f, { crewGroup: 'custom' })).groups.length, 4);
  assert.equal(buildButtonsWindowPayload(base(f, { crewGroup: 'nonsense' })).crewGroup, 'helm');
  assert.equal(buildButtonsWindowPayload(base(f, { crewGroup: 'grinder' })).summary.status, 'no_presses');
  const markers = buildButtonsWindowPayload(base(f, { fromTs: 1_000_000, toTs: 1_009_000, showRoundingMarkers: '0', analysisMarkers: {
    usa: [{ kind: 'maneuver', timestampMs: 1_002_000.2 }, { kind: 'maneuver', timestampMs: 1_002_000.4 }, { kind: 'rounding', timestampMs: 1_003_000 },
      { kind: 'maneuver', timestampMs: 5 }],
    aus: [{ kind: 'maneuver', timestampMs: 1_002_000 }],
  } }));
  assert.equal(markers.summary.maneuverMarkerCount, 1);
  assert.equal(markers.summary.roundingMarkerCount, 0);
  assert.deepEqual(markers.groups[1].logs[0].markers, [{ kind: 'maneuver', timestampMs: 1_002_000.2, color: '#1f77b4' }]);
  assert.equal(markers.groups[1].logs[1].markers, undefined);
});

test('empty reasons, the colour resolver and the one-entry cache', () => {
  const f = fixture();
  assert.equal(buildButtonsWindowPayload({ openLogs: [f.logs.club], columnReader: f.reader }).summary.status, 'no_sailgp');
  f.roles.usa = 'hidden';
  f.roles.gbr = 'hidden';
  const onlyNor = buildButtonsWindowPayload(base(f, { openLogs: [f.logs.nor, f.logs.usa] }));
  assert.equal(onlyNor.summary.emptyReason, 'no_button_columns');
  f.roles.usa = 'watch';
  f.roles.gbr = 'focus';
  assert.throws(() => buildButtonsWindowPayload({ ...base(f), resolveColor: undefined }), { message: 'Buttons payload requires a canonical log color resolver' });
  assert.throws(() => buildButtonsWindowPayload({ ...base(f), resolveColor: () => '' }), { message: 'Buttons payload could not resolve boat color for usa' });

  const builder = createButtonsWindowPayloadBuilder();
  const first = builder.build(base(f, { revision: 1 }));
  const again = builder.build(base(f, { revision: 2, reason: 'again' }));
  assert.equal(first.cacheHit, false);
  assert.deepEqual([again.cacheHit, again.revision, again.reason], [true, 2, 'again']);
  assert.equal(again.groups, first.groups);
  f.fleetRoles.revision = 4;
  assert.equal(builder.build(base(f, { revision: 3 })).cacheHit, false, 'a fleet-role change rebuilds');
  assert.equal(builder.build(base(f, { revision: 4, flatten: true })).cacheHit, false);
});

test('the window\'s texts: lane labels, the summary line, empty messages and the time grid', async () => {
  const { laneLabel, summaryLine, emptyMessageFor, chooseTimeGridStep } = await import('../../js/windows/buttons/buttons-window.js');
  assert.equal(laneLabel({ logName: 'GBR', fleetRole: 'focus', count: 3 }), 'GBR \u25CE Focus 3');
  assert.equal(laneLabel({ logName: 'USA', fleetRole: 'watch', count: 1 }), 'USA \u25C9 Watch 1');
  assert.equal(laneLabel({ logName: 'NZL', fleetRole: 'normal', count: 0 }), 'NZL 0');
  assert.equal(laneLabel({ logName: 'All', count: 9 }, true), 'All 9 total');
  const summary = { eventCount: 6, groupCount: 3, buttonSourceCount: 4, emptyReason: '' };
  assert.equal(summaryLine({ summary, cacheHit: false }), '6 presses | 3 rows | 4 sources');
  assert.equal(summaryLine({ summary, cacheHit: true }), '6 presses | 3 rows | 4 sources | cache');
  for (const [reason, state, text] of [['no_sailgp', undefined, 'No SailGP button data'], ['no_button_columns', undefined, 'No button columns found'],
    ['no_presses', undefined, 'No presses in selection'], ['', 'loading', 'Maneuver markers are not available for the current selection'],
    ['', 'unavailable', 'Maneuver markers unavailable'], ['', undefined, 'No button data']]) {
    assert.equal(emptyMessageFor({ groups: [], summary: { emptyReason: reason } }, { maneuverDetailState: state }), text);
  }
  assert.equal(emptyMessageFor({ groups: [{}], summary: { emptyReason: '' } }), '');
  for (const [span, step] of [[60_000, 10_000], [3_600_000, 600_000], [90_000, 15_000], [5_000, 1_000]]) {
    const lines = Math.floor(span / chooseTimeGridStep(span));
    assert.equal(chooseTimeGridStep(span), step, String(span));
    assert.ok(lines >= 4 && lines <= 8);
  }
});

test('lane markers come from the stored maneuver datasets through the projection store', async () => {
  const { readManeuverMarkers, createButtonsWindowDataSource } = await import('../../js/windows/buttons/buttons-window.js');
  const prepared = new Map();
  const asked = [];
  const summaries = { a: { residentIdentity: 'r-a', maneuverRevision: 2 }, b: { residentIdentity: 'r-b', maneuverRevision: 1 } };
  const items = [{ type: 'tack', eventTs: 1000 }, { type: 'roundup', eventTs: 2000 }, { type: 'h2h1', eventTs: 3000 },
    { type: 'gybe', eventTs: null }];
  let answer = { ready: true, reason: 'prepared' };
  const store = {
    get: (logId) => ({ maneuverSummary: summaries[logId] ?? null, length: 0, meta: {} }),
    getManeuverDetail: ({ logId, kind, types }) => {
      assert.equal(kind, 'intervals');
      assert.deepEqual(types, ['tack', 'gybe', 'roundup', 'bearaway', 'reachtodw']);
      if (!summaries[logId]) return { ready: false, reason: 'summary_unavailable' };
      return prepared.has(logId) ? { ready: true, detail: { items } } : { ready: false, reason: 'detail_unprepared' };
    },
    prepareManeuverDetail: async ({ logId }) => {
      asked.push(logId);
      if (answer.ready) prepared.set(logId, true);
      return answer;
    },
  };
  let renders = 0;
  const requestRender = () => { renders += 1; };
  const first = readManeuverMarkers({ leanLogStore: store, logIds: ['a', 'c'], requestRender });
  assert.equal(first.state, 'loading');
  assert.equal(readManeuverMarkers({ leanLogStore: store, logIds: ['a'], requestRender }).state, 'loading');
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(asked, ['a']);  // one read while it runs
  assert.equal(renders, 1);
  const ready = readManeuverMarkers({ leanLogStore: store, logIds: ['a', 'c'], requestRender });
  assert.equal(ready.state, 'ready');
  assert.deepEqual(ready.markers.get('a'), [{ kind: 'maneuver', timestampMs: 1000 }, { kind: 'rounding', timestampMs: 2000 }]);
  assert.notEqual(ready.key, first.key);
  assert.equal(readManeuverMarkers({ leanLogStore: store, logIds: ['c'] }).state, 'not_ready');
  answer = { ready: false, reason: 'detail_rejected' };
  readManeuverMarkers({ leanLogStore: store, logIds: ['b'], requestRender });
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(readManeuverMarkers({ leanLogStore: store, logIds: ['b'], requestRender }).state, 'unavailable');
  assert.deepEqual(asked, ['a', 'b']);  // a failed read is not repeated
  assert.equal(readManeuverMarkers({ leanLogStore: {}, logIds: ['a'] }), null);

  // The data source hands them to the payload builder with their key and state.
  const data = createButtonsWindowDataSource({ getOpenRuntimeEntries: () => ['a'], leanLogStore: store, requestRender })();
  assert.deepEqual(data.analysisMarkers.get('a').map((m) => m.kind), ['maneuver', 'rounding']);
  assert.equal(data.maneuverDetailState, 'ready');
  assert.equal(data.maneuverDetailKey, 'a@r-a#2:ready');
});

test('the data source reads the projection store\'s typed columns and piecewise-constant subsets', async () => {
  const { createButtonsWindowDataSource } = await import('../../js/windows/buttons/buttons-window.js');
  const lean = {
    length: 6, meta: { isSailGpCsv: true }, columns: { ts: Float64Array.from([0, 1, 2, 3, 4, 5]) },
    values: { but_hlm_trim_s: Float32Array.from([0, 1, 0, 1, 0, 1]) },
    subsets: {
      starboard: { key: 'starboard', mode: 'piecewise_constant', idx: Int32Array.from([1, 3]), ts: Float64Array.from([1, 3]),
        val: Float32Array.from([1, -1]), length: 2 },
      but_hlm_mode: { key: 'but_hlm_mode', idx: Int32Array.from([2]), ts: Float64Array.from([2]), val: Float32Array.from([1]), length: 1 },
    },
  };
  const data = createButtonsWindowDataSource({ getOpenRuntimeEntries: () => ['a'], leanLogStore: { get: () => lean } })();
  const log = data.openLogs[0];
  assert.deepEqual([...data.columnReader.getColumn(log, 'but_hlm_trim_s').values], [0, 1, 0, 1, 0, 1]);
  assert.deepEqual([...data.columnReader.getDenseValues(log, 'starboard')], [Number.NaN, 1, 1, -1, -1, -1]);
  assert.deepEqual([...data.columnReader.getColumn(log, 'but_hlm_mode').rowIndexes], [2]);
  const payload = buildButtonsWindowPayload({ ...data, resolveColor: () => '#123456' });
  // Row 1 lies on starboard, rows 3 and 5 on port; the subset press at row 2 counts once.
  assert.deepEqual(payload.groups.map((g) => [g.key, g.logs[0].count]),
    [['but_hlm_mode', 1], ['but_hlm_trim_lw', 2], ['but_hlm_trim_ww', 1]]);
});
