// The page debug log: topics and folders from bracket tokens, the normalisation of older lines,
// the ring of 3,000 lines, folder and level visibility, pause, the ERROR forwarding, the export
// text and the stored settings of the Debug window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createDebugTopicEmitter, DEBUG_TOPIC_ENTRIES, emitDebugTopic, formatDebugTopicMessage, getDebugTopic, getDebugTopicByPath, getDebugTopics,
  normalizeDebugMessage,
} from '../../js/shared/debug-topics.js';
import { createDebugLogRuntime, withOperationProgress } from '../../js/runtime/debug-log-runtime.mjs';
import { createdebugController, DEBUG_SETTINGS_KEY, LEGACY_DEBUG_LOG_KEY } from '../../js/windows/debug/controller.js';
import { createLegacyOfflineSettingsRuntime } from '../../js/app/persistence/restore-coordinator.mjs';

function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
  };
}

// Timers run only when the test says so.
function manualScheduler() {
  let id = 0;
  const timers = new Map();
  return {
    setTimeout: (fn) => (timers.set(++id, fn), id),
    clearTimeout: (handle) => timers.delete(handle),
    setInterval: (fn) => (timers.set(++id, fn), id),
    clearInterval: (handle) => timers.delete(handle),
    runAll() {
      for (const [handle, fn] of [...timers]) {
        timers.delete(handle);
        fn();
      }
    },
  };
}

function controllerWith(options = {}) {
  const scheduler = manualScheduler();
  const errors = [];
  const renders = [];
  const controller = createdebugController({
    storage: memoryStorage(), scheduler, onError: (report) => errors.push(report), logConsole: { info() {} },
    view: { render: (model) => renders.push(model), renderStatus() {} }, ...options,
  });
  return { controller, scheduler, errors, renders };
}

test('the registry holds 149 entries under 148 keys, the later system.help replacing the earlier', () => {
  assert.equal(DEBUG_TOPIC_ENTRIES.length, 149);
  assert.equal(getDebugTopics().length, 148);
  assert.equal(new Set(getDebugTopics().map((t) => t.displayPath)).size, 148);
  assert.equal(getDebugTopic('system.help').path, 'SYSTEM/HELP');
  const rows = [
    ['system.observability', ['Observability'], 'SYSTEM/OBSERVABILITY', 'Observability'],
    ['system.observability.remote', ['Observability', 'Remote'], 'SYSTEM/OBSERVABILITY/REMOTE', 'Remote'],
    ['system.observability.stall', ['Observability', 'Stall'], 'SYSTEM/OBSERVABILITY/STALL', 'Stall'],
    ['system.observability.privacy', ['Observability', 'Privacy'], 'SYSTEM/OBSERVABILITY/PRIVACY', 'Privacy'],
    ['system.untagged', ['UNTAGGED'], 'SYSTEM/UNTAGGED', 'Untagged'],
    ['system.bench', ['BENCH'], 'SYSTEM/BENCH', 'Bench'],
    ['model.coreSession', ['MODEL', 'CORE_SESSION'], 'MODEL/CORE_SESSION', 'Core Session'],
    ['render.draw', ['DRAWSTAGE'], 'RENDER/DRAW_STAGE', 'Draw Stage'],
  ];
  for (const [key, tokens, displayPath, label] of rows) {
    const topic = getDebugTopic(key);
    assert.deepEqual([[...topic.tokens], topic.displayPath, topic.label, topic.path], [tokens, displayPath, label, tokens.join('/')], key);
    assert.equal(getDebugTopicByPath(topic.path), topic);
  }
  for (const topic of getDebugTopics()) assert.ok(topic.defaultVisible && topic.label && topic.description, topic.key);
});

test('formatting and emitting a topic line', () => {
  assert.equal(formatDebugTopicMessage('system.observability.stall', '  waited 5 s  '), '[Observability][Stall] waited 5 s');
  assert.equal(formatDebugTopicMessage('no.such.topic', 'plain'), 'plain');
  assert.equal(formatDebugTopicMessage('system.bench', '   '), '');
  const seen = [];
  assert.equal(emitDebugTopic('system.bench', (...args) => seen.push(args), 'x=1', 'WARN', { a: 1 }), '[BENCH] x=1');
  assert.equal(emitDebugTopic('system.bench', () => { throw new Error('sink down'); }, 'y'), '[BENCH] y');
  createDebugTopicEmitter('render.draw', (...args) => seen.push(args))('stage=grid');
  assert.deepEqual(seen, [['[BENCH] x=1', 'WARN', { a: 1 }], ['[DRAWSTAGE] stage=grid', 'DEBUG', undefined]]);
});

test('old lines are normalised to their topics and the noisy WARN lines lowered', () => {
  const cases = [
    [['[Observability][Stall] x', 'WARN'], ['[Observability][Stall] x', 'WARN', 'system.observability.stall']],
    [['[OBSERVABILITY][STALL][WARN] x', 'WARN'], ['[Observability][Stall] x', 'WARN', 'system.observability.stall']],
    [['[SYSTEM][OBSERVABILITY][STALL] x', 'DEBUG'], ['[Observability][Stall] x', 'DEBUG', 'system.observability.stall']],
    [['[model.coreSession] call', 'DEBUG'], ['[MODEL][CORE_SESSION] call', 'DEBUG', 'model.coreSession']],
    [['[IMPORT][FOO][BAR] y', 'DEBUG'], ['[IMPORT] tag=FOO/BAR y', 'DEBUG', 'import.general']],
    [['[LIVE][sog] payload failed: timeout 5s', 'WARN'], ['[LIVE][METRIC] metric=SOG payload_failed reason=timeout 5s', 'WARN', 'live.metric']],
    [['Draw stage failed [grid]: no canvas', 'WARN'], ['[DRAWSTAGE] stage=grid reason=no canvas', 'WARN', 'render.draw']],
    [['POLARPERF total=3', 'DEBUG'], ['[POLAR][PERF] total=3', 'DEBUG', 'polar.perf']],
    [['[OPENRUNTIMEPERF] saved_open_preflight {}', 'DEBUG'], ['[OPEN][RUNTIME_PERF] saved_open_preflight {}', 'DEBUG', 'open.runtimePerf']],
    [['WINDAPPLY ms=4', 'WARN'], ['[WIND][APPLY_PERF] ms=4', 'WARN', 'wind.applyPerf']],
    [['[TRACK][PERF] slow frame', 'WARN'], ['[TRACK][PERF] slow frame', 'DEBUG', 'track.perf']],
    [['[MANEUVERS][PERF] x', 'WARN'], ['[MANEUVERS][PERF] x', 'DEBUG', 'maneuvers.perf']],
    [['[TRACK][NEW] drop stale bitmap gen=3', 'WARN'], ['[TRACK][NEW] drop stale bitmap gen=3', 'DEBUG', 'track.new']],
    [['[TRACK][NEW] other', 'WARN'], ['[TRACK][NEW] other', 'WARN', 'track.new']],
    [['[XML][TRACK] stage=load enabled=0', 'WARN'], ['[XML][TRACK] stage=load enabled=0', 'DEBUG', 'xml.track']],
    [['[MANEUVERS][DEBUG] list_events n=3', 'WARN'], ['[MANEUVERS][DEBUG] list_events n=3', 'DEBUG', 'maneuvers.debug']],
    [['TSCPERF total=900ms', 'WARN'], ['TSCPERF total=900ms', 'DEBUG', null]],
    [['Time coordinator cancel token=3', 'WARN'], ['Time coordinator cancel token=3', 'DEBUG', null]],
    [['[mystery] thing', 'WARN'], ['[mystery] thing', 'WARN', null]],
    [['no tokens at all', 'ERROR'], ['no tokens at all', 'ERROR', null]],
  ];
  for (const [[message, level], [line, out, key]] of cases) {
    assert.deepEqual(normalizeDebugMessage(message, level), { message: line, level: out, key }, message);
  }
});

test('folders come from the line\'s tokens; a line without any is untagged', () => {
  const { controller } = controllerWith();
  const stall = controller.appendLog('[Observability][Stall] waited', 'WARN');
  const plain = controller.appendLog('[DEBUG] just text', 'DEBUG');
  const runtime = controller.appendLog('[app][thing] x');
  assert.deepEqual([stall.displayPath, plain.displayPath, runtime.displayPath], ['SYSTEM/OBSERVABILITY/STALL', 'SYSTEM/UNTAGGED', 'APP/THING']);
  assert.deepEqual(plain.segments, ['UNTAGGED']);
  assert.match(stall.raw, /^\d\d:\d\d:\d\d\.\d\d\d \[WARN\] \[Observability\]\[Stall\] waited$/);
  assert.match(plain.raw, /\[DEBUG\] just text$/);
  const tree = controller.getFolderTree();
  const runtimeNode = tree.find((node) => node.path === 'APP/THING');
  assert.equal(runtimeNode.runtime, true);
  assert.equal(tree.find((node) => node.path === 'APP').runtime, false);
  const untagged = tree.find((node) => node.path === 'SYSTEM/UNTAGGED');
  assert.equal(untagged.countText, '1 line');
  assert.equal(tree.find((node) => node.path === 'SYSTEM').subfolders > 10, true);
});

test('the 3,001st line evicts the first without copying, and the export reports 1 evicted', () => {
  const { controller } = controllerWith({ downloadTextFile: async () => ({}) });
  for (let i = 1; i <= 3001; i += 1) controller.appendLog(`[IMPORT] line ${i}`, 'WARN');
  const snapshot = controller.getLogSnapshot();
  assert.equal(snapshot.entries.length, 3000);
  assert.equal(snapshot.firstRetainedSeq, 2);
  assert.equal(snapshot.nextSeq, 3002);
  assert.match(snapshot.entries[0].raw, /line 2$/);
  assert.match(snapshot.entries[2999].raw, /line 3001$/);
  assert.equal(controller.getLogSnapshot({ afterSeq: 2999 }).entries.length, 2);
  const text = controller.getExportText('all');
  assert.match(text, /^Tillerwise Debug\nApp\/system context: unavailable\nCore activity: idle\nScope: all retained messages\n/);
  assert.match(text, /Included: 3000; retained: 3000 of 3000; evicted: 1\n/);
  assert.equal(controller.getFolderTree().find((node) => node.path === 'IMPORT').count, 3000);
});

test('a debug line of a hidden folder is hidden while an error line of the same folder shows', () => {
  const { controller } = controllerWith();
  controller.setCategory('debug', true);
  controller.appendLog('[IMPORT][CATALOG] reconcile', 'DEBUG');
  controller.appendLog('[IMPORT][CATALOG] broke', 'ERROR', { report: false });
  controller.appendLog('[OPEN] opened', 'DEBUG');
  controller.setFolderShown('IMPORT', false);
  const shown = () => controller.getVisibleEntries().map((entry) => entry.message);
  assert.deepEqual(shown(), ['[IMPORT][CATALOG] broke', '[OPEN] opened']);
  // A child setting is cleared when its parent is chosen again.
  controller.setFolderShown('IMPORT/CATALOG', true);
  assert.deepEqual(shown(), ['[IMPORT][CATALOG] reconcile', '[IMPORT][CATALOG] broke', '[OPEN] opened']);
  assert.equal(controller.getFolderTree().find((node) => node.path === 'IMPORT').indeterminate, true);
  controller.setFolderShown('IMPORT', false);
  assert.deepEqual(controller.getSnapshot().debugFolderTreeSelection, { IMPORT: false });
  controller.ensureFolderVisible('IMPORT/CATALOG');
  assert.deepEqual(shown(), ['[IMPORT][CATALOG] reconcile', '[IMPORT][CATALOG] broke', '[OPEN] opened']);
  controller.setCategory('debug', false);
  controller.setTextFilter('BROKE');
  assert.deepEqual(shown(), ['[IMPORT][CATALOG] broke']);
});

test('lines appended while paused are not kept and counted; an ERROR line is forwarded even then', () => {
  const { controller, errors, renders, scheduler } = controllerWith({ isWindowOpen: () => true });
  controller.mount();
  controller.show();
  controller.appendLog('[OPEN] before', 'WARN');
  controller.setPaused(true);
  const retained = controller.getRetainedCount();
  for (let i = 0; i < 4; i += 1) controller.appendLog(`[OPEN] during ${i}`, 'WARN');
  controller.appendLog('[IMPORT][CATALOG] failed hard', 'ERROR');
  assert.equal(controller.getRetainedCount(), retained);
  assert.ok(controller.getLogSnapshot().entries.every((entry) => !/during|failed hard/.test(entry.raw)));
  assert.equal(controller.getPausedDroppedCount(), 5);
  scheduler.runAll();
  const last = renders[renders.length - 1];
  assert.deepEqual([last.status.paused, last.status.pausedDropped], [true, 5]);
  assert.deepEqual(errors.map((report) => [report.message, report.topic]), [['[IMPORT][CATALOG] failed hard', 'import.catalog']]);
  controller.appendLog('[quiet] not reported', 'ERROR', { report: false });
  assert.equal(errors.length, 1);
  controller.setPaused(false);
  assert.equal(controller.getPausedDroppedCount(), 0);
});

test('the ERROR of a page error is logged with its place; a rejection with its message', () => {
  const listeners = new Map();
  const root = { addEventListener: (type, fn) => listeners.set(type, fn), removeEventListener: (type) => listeners.delete(type) };
  let owned = false;
  const { controller, errors } = controllerWith({ root, globalErrorsReported: () => owned });
  const remove = controller.installGlobalHooks();
  listeners.get('error')({ message: 'Uncaught TypeError: x', filename: 'http://h/js/app.js', lineno: 3, colno: 9 });
  owned = true;
  listeners.get('unhandledrejection')({ reason: new Error('lost promise') });
  const lines = controller.getLogSnapshot().entries.map((entry) => entry.raw.slice(13));
  assert.deepEqual(lines, ['[ERROR] Uncaught TypeError: x @ http://h/js/app.js:3:9', '[ERROR] lost promise']);
  assert.equal(errors.length, 1, 'reported only while the observability runtime does not own the listeners');
  remove();
  assert.equal(listeners.size, 0);
});

test('settings restore statuses, the older fields and the legacy offline migration', () => {
  const storage = memoryStorage();
  const restored = (value) => {
    storage.map.clear();
    if (value !== undefined) storage.setItem(DEBUG_SETTINGS_KEY, value);
    return createdebugController({ storage, scheduler: manualScheduler() }).restorePersistenceState();
  };
  assert.deepEqual(restored(undefined), { status: 'defaulted' });
  assert.deepEqual(restored('{not json'), { status: 'rejected', reason: 'canonical_snapshot_invalid_json' });
  for (const bad of ['[]', '"x"', '{"debugPaused":"yes"}', '{"debugCategoryFilters":{"error":1}}', '{"debugFolderTreeSelection":{"A":"no"}}']) {
    assert.deepEqual(restored(bad), { status: 'rejected', reason: 'canonical_snapshot_invalid_shape' }, bad);
  }
  assert.deepEqual(restored(JSON.stringify({ v: 1, debugPaused: true })), { status: 'restored', sourceVersion: 1 });
  const unavailable = createdebugController({ storage: null }).restorePersistenceState();
  assert.deepEqual(unavailable, { status: 'unavailable', reason: 'canonical_storage_unavailable' });

  // Older field names map folder paths to display paths; the old log record is removed.
  storage.map.clear();
  storage.setItem(LEGACY_DEBUG_LOG_KEY, '["old lines"]');
  storage.setItem(DEBUG_SETTINGS_KEY, JSON.stringify({ debugFolderSelection: { 'Observability/Stall': false }, debugSecondaryPrefixDefaultVisible: false }));
  const scheduler = manualScheduler();
  const controller = createdebugController({ storage, scheduler });
  assert.equal(controller.restorePersistenceState().status, 'restored');
  assert.equal(storage.getItem(LEGACY_DEBUG_LOG_KEY), null);
  assert.deepEqual(controller.getSnapshot().debugFolderTreeSelection, { 'SYSTEM/OBSERVABILITY/STALL': false });
  assert.equal(controller.getSnapshot().debugFolderDefaultVisible, false);
  // A change is written 40 ms later, or at once on a flush.
  controller.setTextFilter('gps');
  assert.equal(JSON.parse(storage.getItem(DEBUG_SETTINGS_KEY)).debugTextFilterQuery, undefined);
  controller.flushPendingPersist();
  assert.equal(JSON.parse(storage.getItem(DEBUG_SETTINGS_KEY)).debugTextFilterQuery, 'gps');

  const legacyStore = memoryStorage({ 'tiw:offlineSettingsSnapshot:v1': JSON.stringify({ v: 3, savedAt: 1, debugPaused: true, debugTextFilterQuery: 'wind', showGraph: true }) });
  const migrating = createdebugController({ storage: legacyStore, scheduler: manualScheduler() });
  const result = migrating.migrateLegacyState({ legacyOffline: createLegacyOfflineSettingsRuntime({ storage: legacyStore }) });
  assert.equal(result.status, 'migrated');
  assert.equal(result.sourceVersion, 3);
  assert.deepEqual(JSON.parse(legacyStore.getItem('tiw:offlineSettingsSnapshot:v1')), { v: 3, savedAt: 1, showGraph: true });
  assert.equal(JSON.parse(legacyStore.getItem(DEBUG_SETTINGS_KEY)).debugTextFilterQuery, 'wind');
  assert.deepEqual(migrating.migrateLegacyState({}), { status: 'unavailable', reason: 'legacy_offline_runtime_unavailable' });
});

test('appendDebugLog keeps three levels, drops empty lines and reports core calls as operations', async () => {
  const lines = [];
  const { appendDebugLog } = createDebugLogRuntime({ appendLog: (...args) => lines.push(args) });
  appendDebugLog('[import] started', 'INFO');
  appendDebugLog('   ', 'WARN');
  appendDebugLog('[TRACK][PERF] x', 'WARN');
  assert.deepEqual(lines, [['[IMPORT] started', 'DEBUG', {}], ['[TRACK][PERF] x', 'DEBUG', {}]]);

  let dragging = true;
  const kept = [];
  const drag = createDebugLogRuntime({ appendLog: (message) => kept.push(message), isTimeDragging: () => dragging });
  drag.appendDebugLog('[TRACK][PERF] paint ms=3');
  drag.appendDebugLog('[TRACK][PERF] section=present ms=3');
  drag.appendDebugLog('[IMPORT] during drag');
  dragging = false;
  drag.appendDebugLog('[TRACK][PERF] paint ms=4');
  assert.deepEqual(kept, ['[TRACK][PERF] section=present ms=3', '[IMPORT] during drag', '[TRACK][PERF] paint ms=4']);

  const { controller, renders, scheduler } = controllerWith({ isWindowOpen: () => true });
  controller.mount();
  controller.show();
  const transport = withOperationProgress({ kind: 'wasm', attach: async () => 'ok', broken: async () => { throw new Error('bad bytes'); }, sync: () => 7 },
    (event) => controller.setOperationProgress(event), { source: 'core-session' });
  assert.equal(transport.kind, 'wasm');
  assert.equal(transport.sync(), 7);
  const attaching = transport.attach();
  assert.match(controller.getStatusText(), /^attach: running/);
  await attaching;
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(controller.getStatusText(), 'attach: completed');
  await transport.broken().catch(() => {});
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(controller.getStatusText(), 'broken: failed bad bytes');
  scheduler.runAll();
  assert.ok(renders.length > 0);
});
