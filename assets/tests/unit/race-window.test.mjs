// The race window's page side: metric keys, stored settings, the applied number weight, the
// payload adapter's clock cells and texts, boat order and collapse memory in the rendered tables,
// the export check, the runtime's required parts, and the race window's place in the draw pass.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createFakeDocument } from './support/fake-dom.mjs';

import { createRaceWindowState, cleanRaceMetricKey } from '../../js/windows/race/race-window-state.js';
import { createRacePrefsRuntime, normalizeRacePrefs, appliedRaceNumberWeight } from '../../js/windows/race/race-prefs.js';
import { adaptRaceCorePayload, adaptRaceExportDocument, buildRaceRequest, formatRaceClock, safeCssColor, splitRaceClock } from '../../js/windows/race/race-payload.js';
import { createRaceUi, raceSectionBoatOrder } from '../../js/windows/race/race-ui.js';
import { createRaceWindowRuntime } from '../../js/windows/race/race-window.js';
import { createDrawPipelineRuntime } from '../../js/services/render/draw-pipeline.mjs';

const memoryStorage = (entries = {}) => {
  const map = new Map(Object.entries(entries));
  return { map, getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)) };
};

test('metric keys are cleaned, special, divider and repeated keys dropped, and an empty choice falls back', () => {
  const state = createRaceWindowState({ cleanKey: cleanRaceMetricKey, isSpecialKey: (k) => k.startsWith('!') || k === 'time', isDividerKey: (k) => k === 'divider' });
  const cases = [
    [['VMG', 'vmg', ' Boat Speed (kn) '], ['vmg', 'boat_speed_kn']],
    [[], ['sog', 'vmg', 'atw']],
    [['!Time', 'Time', '--divider--', '  '], ['sog', 'vmg', 'atw']],
  ];
  for (const [input, expected] of cases) assert.deepEqual(state.setMetricKeys(input), expected, JSON.stringify(input));
  assert.deepEqual(state.normalizeMetricKeys([], { fallback: false }), []);
  assert.equal(cleanRaceMetricKey('__a--b__'), 'a_b');
  assert.deepEqual(createRaceWindowState().setMetricKeys([' VMG ', 'vmg', 'Boat Speed']), ['vmg', 'boat speed']);
});

test('stored settings are read clamped; unreadable ones change nothing; a failed write reports false', () => {
  const storage = memoryStorage({ tillerwise_race_prefs_v1: JSON.stringify({ fontSize: 40, numberWeight: 1234.4, textColorMode: 'neon' }) });
  const prefs = createRacePrefsRuntime({ storage });
  assert.deepEqual(prefs.restore(), { fontSize: 24, numberWeight: 1200, textColorMode: 'boat' });
  assert.deepEqual(normalizeRacePrefs({ fontSize: '12.6', numberWeight: null, textColorMode: 'monochrome' }), { fontSize: 13, numberWeight: 520, textColorMode: 'monochrome' });
  const broken = createRacePrefsRuntime({ storage: memoryStorage({ tillerwise_race_prefs_v1: '{' }) });
  assert.deepEqual(broken.restore(), { fontSize: 14, numberWeight: 520, textColorMode: 'boat' });
  const full = createRacePrefsRuntime({ storage: { getItem: () => null, setItem: () => { throw new Error('full'); } } });
  assert.equal(full.persist(), false);
  prefs.applySnapshot({ fontSize: 15 });
  assert.equal(prefs.persist(), true);
  assert.equal(JSON.parse(storage.map.get('tillerwise_race_prefs_v1')).fontSize, 15);
  // The stored weight keeps its range; the page never applies more than 1,000.
  assert.deepEqual([appliedRaceNumberWeight(1200), appliedRaceNumberWeight(520)], [1000, 520]);
});

test('the request names each log with its leg columns; SailGP logs with SailGP legs take them while that source is chosen', () => {
  const logs = [{ logId: 'usa', isSailGp: true, hasSailGpLegs: true }, { logId: 'boat' }];
  const request = buildRaceRequest({ logs, metricKeys: ['sog'], windDegrees: null });
  assert.deepEqual(request, {
    contractName: 'TillerwiseRaceWindowRequest', contractVersion: 2,
    logs: [{ logId: 'usa', legKey: 'sailgp_leg', legKindKey: 'sailgp_leg_kind' }, { logId: 'boat', legKey: 'leg', legKindKey: 'leg_kind' }],
    metricKeys: ['sog'], raceFilter: 'all', windDegrees: 0, speedUnit: 'kn', bearingReference: 'true',
  });
  assert.equal(buildRaceRequest({ logs, legSource: 'leg', metricKeys: [] }).logs[0].legKey, 'leg');
  // Without its own SailGP leg column the log is asked for the legs the wind settlement wrote.
  assert.equal(buildRaceRequest({ logs: [{ logId: 'usa', isSailGp: true }], metricKeys: [] }).logs[0].legKey, 'leg');
});

const PAYLOAD = {
  contractName: 'TillerwiseRaceWindowPayload', contractVersion: 2, modelRevision: 3, selectionRevision: 4, fleetRoleRevision: 0,
  summaryText: '2 boats, 2 sections',
  logs: [{ logId: 'a', shortName: 'ALP', teamName: 'Alpha', boatNumber: 2, timeZone: 'Europe/Paris' }, { logId: 'b', shortName: '', teamName: '', timeZone: '' }],
  sections: [
    { id: 'race', title: 'Race', logIds: ['b'], rows: [
      { key: 'start', label: 'Start:', format: 'time_delta', cells: [
        { logId: 'b', value: Date.UTC(2025, 0, 19, 3, 8, 0), baseline: true, displayValue: 'ignored', sign: 'neutral' },
        { logId: 'a', value: Date.UTC(2025, 0, 19, 3, 8, 20), delta: 20000, baseline: false, displayValue: '+20.0 s', sign: 'negative' },
      ] },
      { key: 'distance', label: 'Dist:', format: 'meters', cells: [{ logId: 'b', value: 12, displayValue: '', sign: 'neutral', baseline: true }, { logId: 'a', value: null, displayValue: '', sign: 'empty' }] },
    ] },
    { id: 'leg:1', title: 'Leg 1 upwind', logIds: ['a', 'b'], rows: [] },
  ],
};
const adapt = (payload = PAYLOAD) => adaptRaceCorePayload(payload, {
  resolveBoatColor: (number) => (number === 2 ? '#ff0000' : 'url(javascript:alert(1))'),
  formatTime: (value, log) => formatRaceClock(value, log?.timeZone),
});

test('adapter: the baseline start cell is the clock in its boat\'s zone, other cells keep the core text, empty cells stay blank', () => {
  assert.throws(() => adaptRaceCorePayload(PAYLOAD, { formatTime: () => '' }), { message: 'Race presentation requires the canonical boat-color owner' });
  assert.throws(() => adaptRaceCorePayload(PAYLOAD, { resolveBoatColor: () => '' }), { message: 'Race presentation requires the canonical time-zone formatter' });
  const adapted = adapt();
  assert.deepEqual(adapted.logs.map((l) => l.color), ['#ff0000', '']);
  const [start, distance] = adapted.sections[0].rows;
  assert.deepEqual(start.cells.map((c) => [c.displayValue, c.title]), [['03:08:00 UTC', '03:08:00 UTC'], ['+20.0 s', '+20.0 s']]);
  assert.deepEqual(distance.cells.map((c) => [c.displayValue, c.title]), [['12', '12'], ['', '']]);
  assert.match(formatRaceClock(Date.UTC(2025, 0, 19, 3, 8, 0), 'Europe/Paris'), /^04:08:00 (CET|GMT\+1)$/);
  assert.equal(formatRaceClock(0, 'Not/AZone'), '-');
  assert.deepEqual(splitRaceClock('4:08:00 GMT+1'), { clock: '4:08:00', rest: 'GMT+1' });
  assert.equal(splitRaceClock('+20.0 s'), null);
  assert.deepEqual(['#abc', 'rgba(1,2,3,0.5)', 'hsl(1 2% 3%)', 'red', 'url(x)', '#12'].map(safeCssColor), ['#abc', 'rgba(1,2,3,0.5)', 'hsl(1 2% 3%)', '', '', '']);
  assert.deepEqual(adaptRaceCorePayload('x', { resolveBoatColor: () => '', formatTime: () => '' }).sections, []);
});

function mountUi(state = createRaceWindowState({ prefs: createRacePrefsRuntime({ storage: memoryStorage() }) })) {
  const doc = createFakeDocument();
  const root = doc.createElement('div');
  doc.body.append(root);
  const ui = createRaceUi({ root, documentRef: doc, state, listeners: { on: (t, type, fn) => t.addEventListener(type, fn) }, readableTextColor: (c) => c });
  ui.mount();
  return { ui, root, state };
}

test('tables: listed boats first then the others, clock cells on two lines, "No rows." and collapse memory', () => {
  const { ui, root, state } = mountUi();
  ui.update(adapt());
  const section = (id) => root.querySelector(`[data-race-section="${id}"]`);
  const race = section('race');
  assert.deepEqual(race.querySelector('thead').querySelectorAll('th[data-log-id]').map((th) => [th.textContent, th.title]), [['Unnamed', ''], ['ALP', 'Alpha']]);
  const startCells = race.querySelector('tr[data-race-row="start"]').querySelectorAll('td');
  assert.deepEqual(startCells[0].querySelectorAll('span').map((s) => s.textContent), ['03:08:00', 'UTC']);
  assert.deepEqual(['race-value-cell', 'race-cell-neutral', 'race-cell-baseline'].map((c) => startCells[0].classList.contains(c)), [true, true, true]);
  assert.equal(startCells[1].classList.contains('race-cell-baseline'), false);
  assert.equal(startCells[1].textContent, '+20.0 s');
  assert.equal(startCells[1].style.borderLeftColor, '#ff0000');
  assert.equal(section('leg:1').querySelector('.race-no-rows').textContent, 'No rows.');
  assert.equal(root.querySelector('[data-race="values"]').textContent, 'Values 3');
  // A section title folds its section; "Expand All" unfolds all; an id that disappears is forgotten.
  race.querySelector('.race-section-toggle').click();
  assert.equal(section('race').querySelector('table'), null);
  assert.match(section('race').querySelector('.race-section-toggle').textContent, /^\u203A Race$/);
  root.querySelector('[data-race="compact-all"]').click();
  assert.deepEqual(['race', 'leg:1'].map((id) => state.isSectionCollapsed(id)), [true, true]);
  root.querySelector('[data-race="expand-all"]').click();
  assert.match(section('race').querySelector('.race-section-toggle').textContent, /^\u2304 Race$/);
  state.setSectionCollapsed('leg:1', true);
  ui.update({ ...adapt(), sections: [adapt().sections[0]] });
  assert.equal(state.isSectionCollapsed('leg:1'), false);
  // Settings become the table's variables; monochrome drops the boat text colour.
  state.setFeatureSettings({ fontSize: 18, numberWeight: 1200, textColorMode: 'monochrome' });
  ui.render();
  assert.equal(root.style['--race-font-size'], '18px');
  assert.equal(root.style['--race-number-weight'], '1000');
  assert.equal(root.querySelector('tr[data-race-row="start"]').querySelectorAll('td')[1].style.color, undefined);
});

test('messages: a core error, an empty payload and no payload at all', () => {
  const { ui, root } = mountUi();
  const message = () => root.querySelector('[data-race="message"]').textContent;
  ui.update({ coreError: true, errorMessage: '' });
  assert.equal(message(), 'Race Core is unavailable.');
  ui.update({ logs: [], sections: [], emptyReason: 'No legs yet.' });
  assert.equal(message(), 'No legs yet.');
  ui.update(null);
  assert.equal(message(), 'No race data.');
  assert.equal(root.querySelector('[data-race="summary"]').textContent, 'No race data.');
});

test('an export document of another revision is refused; otherwise boats take their shown names and every cell its shown text', () => {
  const shown = adapt();
  const doc = { modelRevision: 3, selectionRevision: 4, fleetRoleRevision: 0, sections: [{ id: 'race',
    columns: [{ key: 'metric', label: 'Metric' }, { key: 'b', label: 'b-team' }, { key: 'a', label: 'Alpha' }],
    rows: [
      { kind: 'data', cells: [{ text: 'Start:', token: 'label' }, { text: '03:08', sortValue: Date.UTC(2025, 0, 19, 3, 8, 0), token: 'baseline' }, { text: '+20.0 s', sortValue: 1, token: 'negative' }] },
      { kind: 'data', cells: [{ text: 'Dist:', token: 'label' }, { text: '12 m', sortValue: 12, token: 'baseline' }, { text: '-', token: 'metric' }] },
    ] }] };
  assert.throws(() => adaptRaceExportDocument({ ...doc, selectionRevision: 5 }, { payload: shown }), { message: 'Race presentation changed. Wait for the table to update and export again.' });
  const out = adaptRaceExportDocument(doc, { payload: shown });
  // The names the table heads its columns with ("Unnamed" for a boat without a name).
  assert.deepEqual(out.sections[0].columns.map((c) => c.label), ['', 'Unnamed', 'ALP']);
  // The baseline's reference value as the table shows it, and a blank where the table shows none.
  assert.deepEqual(out.sections[0].rows.map((r) => r.cells.map((c) => c.text)), [['Start:', '03:08:00\nUTC', '+20.0 s'], ['Dist:', '12', '']]);
});

test('the runtime names each missing part, and a redraw without a payload shows the core error', async () => {
  const base = { createLifecycle: (n, hooks) => ({ mount: hooks.mount, show: hooks.show, hide: hooks.hide, invalidate: hooks.invalidate, dispose: hooks.dispose }),
    createUi: () => ({ mount() {}, update(p) { this.p = p; }, getPayload() { return this.p; }, unmount() {}, getExportSnapshot: () => ({}) }),
    client: { request: async () => null }, createListenerRegistry: () => ({ on() {}, release() {} }), state: createRaceWindowState() };
  for (const [key, name] of [['createLifecycle', 'feature lifecycle runtime'], ['createUi', 'UI'], ['client', 'resident Core client'], ['createListenerRegistry', 'listener registry'], ['state', 'canonical state owner']]) {
    assert.throws(() => createRaceWindowRuntime({ ...base, [key]: undefined }), { message: `Race window requires ${name}` });
  }
  assert.throws(() => createRaceWindowRuntime({ ...base, state: {} }), { message: 'Race window requires its canonical metric state owner' });
  const lines = [];
  const runtime = createRaceWindowRuntime({ ...base, debugLog: (line) => lines.push(line) });
  const shown = await runtime.redraw({ reason: 'race:redraw', revision: 7 });
  assert.equal(shown.errorMessage, 'Race Core returned no payload');
  assert.equal(lines.at(-1), '[race.window] redraw reason=race:redraw rev=7 applied=1 logs=0 sections=0 nextMarkTargets=0 missingNextMarkTargets=0');
  // The picker with no values at all says so.
  const statuses = [];
  const bare = createRaceWindowRuntime({ ...base, state: createRaceWindowState({ defaultKeys: [], isSpecialKey: () => true }), setStatus: (t, k) => statuses.push([t, k]) });
  assert.equal(bare.openMetricPicker(), false);
  assert.deepEqual(statuses, [['No Race values available.', 'error']]);
});

test('an export refused because the table is behind the session redraws the table, and the next export goes through', async () => {
  let revision = 3;
  const payload = () => ({ modelRevision: revision, selectionRevision: 1, fleetRoleRevision: 0, logs: [], sections: [] });
  let requests = 0;
  const runtime = createRaceWindowRuntime({
    createLifecycle: (n, hooks) => ({ mount: hooks.mount, show: hooks.show, hide: hooks.hide, invalidate: hooks.invalidate, dispose: hooks.dispose }),
    createUi: () => ({ mount() {}, update(p) { this.p = p; }, getPayload() { return this.p; }, unmount() {}, getExportSnapshot() { return { payload: this.p }; } }),
    client: { request: async () => { requests += 1; return payload(); } },
    createListenerRegistry: () => ({ on() {}, release() {} }),
    state: createRaceWindowState(),
  });
  await runtime.redraw();
  revision = 4;
  const document = { modelRevision: 4, selectionRevision: 1, fleetRoleRevision: 0, sections: [] };
  assert.throws(() => runtime.adaptExportDocument(document), { message: 'Race presentation changed. Wait for the table to update and export again.' });
  assert.equal(requests, 2);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(runtime.getPayload().modelRevision, 4);
  assert.deepEqual(runtime.adaptExportDocument(document).sections, []);
  assert.equal(requests, 2);
});

test('the draw pass draws the race window after the video, never in low latency, time-only or skipped passes', () => {
  const order = [];
  const reads = { read: (operation, { keys }) => ({ phases: Object.fromEntries(keys.map((k) => [k, k === 'track' ? 'interactive-primary' : 'settled-secondary'])) }) };
  const pipeline = createDrawPipelineRuntime({ isWindowVisible: () => true, applicationReads: reads });
  for (const key of ['table', 'video', 'buttons']) pipeline.registerWindowRenderer(key, () => { order.push(key); });
  pipeline.registerPassWindow('race', { isVisible: () => true, render: () => { order.push('race'); } });
  pipeline.registerPassWindow('values', { isVisible: () => true, render: () => { order.push('values'); } });
  pipeline.draw({ reason: 'test' });
  assert.deepEqual(order, ['table', 'values', 'video', 'race', 'buttons']);
  for (const options of [{ reason: 'time:slider' }, { reason: 'x', interactionFastPreview: true }, { reason: 'x', skipRace: true }]) {
    order.length = 0;
    pipeline.draw(options);
    assert.equal(order.includes('race'), false, JSON.stringify(options));
  }
});
