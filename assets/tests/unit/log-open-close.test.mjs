// Opening and closing Library logs: the packed preparation's checks, log ids, the batch open's
// host preflight and application operation, the atomic close batch and pending edits.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLibraryCatalogRuntime } from '../../js/app/catalog/library-catalog-runtime.mjs';
import { createLogCloseRuntime, mergePendingEdit } from '../../js/app/open/log-close-runtime.mjs';
import { attachIdentityPatch, createLogOpenRuntime, createOpenLoadState, hasOwnBoatNumber, OPEN_MESSAGES, readSavedLogPreparation } from '../../js/app/open/log-open-runtime.mjs';
import { estimateLogOpenBytes } from '../../js/app/open/open-memory-budget.mjs';
import { resolveOpenKeepKeys } from '../../js/app/open/sailgp-keep-keys.mjs';
import { createPageSession, exportResidentLogColumnar, formatOpenStatistics } from '../../js/services/session/page-session-layer.js';
import { buildSw2EncodeColumnarRequest } from '../../js/imports/catalog/parsed-sw2-catalog-import-runtime.js';

function packed(header, payload = [1, 2, 3]) {
  const json = new TextEncoder().encode(JSON.stringify(header));
  const out = new Uint8Array(4 + json.length + payload.length);
  new DataView(out.buffer).setUint32(0, json.length, true);
  out.set(json, 4);
  out.set(payload, 4 + json.length);
  return out;
}
const HEADER = { contractName: 'TillerwiseSavedLogOpenPreparation', contractVersion: 1, summary: { startTs: 10, endTs: 20, rowCount: 3 } };

test('the packed saved-log preparation is checked before its payload is used', () => {
  assert.throws(() => readSavedLogPreparation(new Uint8Array(3)), /^Error: Invalid saved-log preparation envelope\.$/);
  const long = packed(HEADER);
  new DataView(long.buffer).setUint32(0, long.length, true);
  assert.throws(() => readSavedLogPreparation(long), /^Error: Invalid saved-log metadata length\.$/);
  assert.throws(() => readSavedLogPreparation(packed({ ...HEADER, contractVersion: 2 })), /^Error: Unsupported saved-log preparation contract\.$/);
  const { header, payload } = readSavedLogPreparation(packed(HEADER, [9, 8]));
  assert.equal(header.summary.rowCount, 3);
  assert.deepEqual(Array.from(payload), [9, 8]);
});

test('a free preferred log id is kept and raises the counter', () => {
  const state = createOpenLoadState();
  assert.equal(state.claimLogId('log-7'), 'log-7');
  assert.equal(state.nextLogId(), 'log-8');
  assert.equal(state.claimLogId('log-7'), 'log-9', 'a claimed id gives a new one');
  state.resetRuntimeIdentity();
  assert.equal(state.nextLogId(), 'log-1');
});

function fakeSession() {
  const open = new Set();
  const calls = [];
  const keepKeys = new Map();
  const metas = new Map();
  const sources = new Map();
  // The holds of the session's notifications and their releases, beside the attaches.
  const notices = [];
  return {
    calls,
    keepKeys,
    metas,
    sources,
    notices,
    holdNotifications() {
      notices.push('hold');
      return () => notices.push('release');
    },
    logStore: {
      getMeta: (logId) => (open.has(logId) ? { boatNumber: 1, ...(metas.get(logId) ?? {}) } : null),
      listMetricSourceDescriptors: (logId) => (sources.get(logId) ?? []).map((key) => ({ key, sourceKind: 'value' })),
    },
    async updateOpenLogMeta(logId, patch) {
      calls.push(['meta', logId, patch]);
      metas.set(logId, { ...(metas.get(logId) ?? {}), ...patch });
    },
    getOpenLogIds: () => [...open].sort(),
    hasOpenLogs: () => open.size > 0,
    openSummaries: () => [...open].map((logId) => ({ logId, startTs: 1, endTs: 2, points: 3 })),
    statisticsText: () => (open.size ? 'open' : 'No log loaded'),
    async attachSavedLog({ logId, bytes, keepKeys: keys }) {
      calls.push(['attach', logId, bytes.length]);
      notices.push(logId);
      keepKeys.set(logId, keys);
      open.add(logId);
      return { logId, rowCount: 3, mutation: { changed: true }, delivery: { acceptedForUi: true }, sourceCount: 16,
        initialResidentSourceCount: Array.isArray(keys) && keys.length > 0 ? 9 : 16, deferredSourceCount: Array.isArray(keys) && keys.length > 0 ? 7 : 0,
        matchedKeepKeyCount: Array.isArray(keys) ? Math.min(3, keys.length) : 0 };
    },
    async finalizeOpenProjection() {
      calls.push(['finalize-projection', [...open].sort()]);
    },
    async removeLog(logId) {
      calls.push(['remove', logId]);
      open.delete(logId);
      metas.delete(logId);
    },
    async closeLogs(ids, { transactionId }) {
      calls.push(['close', ids, transactionId]);
      for (const id of ids) open.delete(id);
      return { closedLogIds: ids };
    },
  };
}

// A host that plans the preflight (asking once when `ask`) and walks attach, analysis, refresh;
// with `displays`, each attach is followed by the basic display (shown after the first and the last);
// with `persists`, the catalogue is persisted after the analysis.
function fakeHost({ ask = false, choice = 'keep', displays = false, persists = false } = {}) {
  const sent = [];
  let detachOnFinish = [];
  const plan = (phase, extra = {}) => ({ effects: [{ type: 'open-preflight-planned', plan: { phase, revision: 1, incomingLogIds: extra.ids ?? null,
    detachLogIds: extra.detach ?? [], presentation: phase === 'confirmation' ? { title: 'Open', message: 'Overlap', choices: [{ id: 'keep', label: 'Keep', role: 'confirm' }] } : undefined } }] });
  let incoming = [];
  return {
    sent,
    detachOnFinish: (ids) => { detachOnFinish = ids; },
    async dispatchOpenPreflight(command) {
      sent.push([command.type, command.choice]);
      if (command.type === 'begin-open-preflight') {
        incoming = command.incoming.map((i) => i.logId);
        return ask ? plan('confirmation') : plan('ready', { ids: incoming });
      }
      if (command.type === 'resolve-open-preflight') return command.choice === 'cancel' ? plan('cancelled') : plan('ready', { ids: incoming });
      if (command.type === 'finish-open-preflight') return plan('complete', { ids: incoming, detach: detachOnFinish });
      if (command.type === 'abort-open-preflight') return plan('rollback', { ids: incoming, detach: incoming });
      return { effects: [] };
    },
    async executeApplicationOperation(request, adapter) {
      sent.push(['begin-application-operation', request.operationType, request.itemIds.length]);
      const failures = [];
      const total = request.itemIds.length;
      const effects = [...request.itemIds.flatMap((itemId, i) => [{ type: 'core-attach', itemId },
        ...(displays ? [{ type: 'present-basic-display', firstDisplay: i === 0, completed: i + 1, total }] : [])]),
      { type: 'initialize-analysis', operationType: 'open' }, ...(persists ? [{ type: 'persist-catalogue' }] : []), { type: 'refresh-workspace' }];
      for (const effect of effects) {
        try {
          await adapter(effect);
          sent.push(['advance', effect.type]);
        } catch (error) {
          failures.push({ itemId: effect.itemId, message: error.message, code: error.code ?? 'adapter-failed' });
        }
      }
      return { operation: { failures } };
    },
    choice,
  };
}

function setup(hostOptions, openOptions = {}, closeOptions = {}, catalogDeps = {}) {
  const session = fakeSession();
  const catalog = createLibraryCatalogRuntime(catalogDeps);
  catalog.upsert([{ cacheEntryName: 'a.sw2', fileName: 'a.sw2', logName: 'Alpha', sourceType: 'file' },
    { cacheEntryName: 'b.sw2', fileName: 'b.sw2', logName: 'Beta', sourceType: 'file' }]);
  const host = fakeHost(hostOptions);
  // Each entry's preparation: its header metadata from `openOptions.metaOf`, held while `hold` names it.
  const held = new Map();
  const cache = {
    readEntryBinary: async () => new Uint8Array([7, 7]),
    prepareSavedLogOpenPacked: async (name) => {
      if (openOptions.hold?.has(name)) await new Promise((resolve) => { held.set(name, resolve); openOptions.onHeld?.(name); });
      const meta = openOptions.metaOf?.(name);
      return packed(meta ? { ...HEADER, meta } : HEADER, [1, 2, 3, 4]);
    },
  };
  let open = null;
  const close = createLogCloseRuntime({ session, catalog, cancelOpenWork: () => open?.abort(), ...closeOptions, hostRuntime: {
    executeApplicationOperation: async (request, adapter) => {
      for (const itemId of request.itemIds) await adapter({ type: 'core-detach', itemId });
      await adapter({ type: 'refresh-workspace' });
      return {};
    },
  } });
  const statuses = [];
  open = createLogOpenRuntime({ cache, session, catalog, hostRuntime: host, closeLogIds: close.closeLogIds,
    closeDetachedLogs: close.closeDetachedLogs, confirmChoice: async () => host.choice, setStatus: (t) => statuses.push(t), ...openOptions });
  return { session, catalog, host, cache, open, close, statuses, release: (name) => held.get(name)?.() };
}

test('a batch open stages, plans the preflight, attaches each log and settles the preflight once', async () => {
  const { session, catalog, host, open } = setup();
  const result = await open.openTargets([catalog.get('a.sw2'), catalog.get('a.sw2'), catalog.get('b.sw2')]);
  assert.equal(result.ok, true);
  assert.deepEqual(result.opened, ['log-1', 'log-2']);
  assert.deepEqual(session.calls, [['attach', 'log-1', 4], ['attach', 'log-2', 4], ['finalize-projection', ['log-1', 'log-2']]],
    'the open set is brought to one projection once every log is attached');
  assert.deepEqual(host.sent.map(([type]) => type), ['begin-open-preflight', 'begin-application-operation', 'advance', 'advance',
    'finish-open-preflight', 'settle-open-preflight', 'advance', 'advance']);
  assert.equal(catalog.get('a.sw2').isOpen, true);
  assert.equal(catalog.get('a.sw2').logId, 'log-1');
  assert.equal(catalog.get('a.sw2').everOpened, true);
  // Opening a log that is already open does nothing.
  assert.deepEqual((await open.openTargets([catalog.get('a.sw2')])).opened, []);
  assert.equal(session.calls.length, 3);
});

test('a batch persists its first opens once, when it persists the catalogue; a cancelled batch persists none', async () => {
  const persisted = [];
  const persistence = { persistCatalogMutation: (type, records, { reason }) => persisted.push([reason, records.map((r) => [r.fileName, r.everOpened])]),
    persistCatalogRecordSnapshot: () => {} };
  const { session, catalog, host, open } = setup({ persists: true }, {}, {}, { persistence });
  catalog.upsert([{ cacheEntryName: 'c.sw2', fileName: 'c.sw2', logName: 'Gamma', sourceType: 'file', everOpened: true }]);
  persisted.length = 0;
  const attach = session.attachSavedLog;
  const persistedAtAttach = [];
  session.attachSavedLog = async (request) => {
    persistedAtAttach.push(persisted.length);
    return attach(request);
  };
  const result = await open.openTargets(['a.sw2', 'b.sw2', 'c.sw2'].map((key) => catalog.get(key)));
  assert.deepEqual(result.opened, ['log-1', 'log-2', 'log-3']);
  assert.deepEqual(persistedAtAttach, [0, 0, 0], 'nothing is persisted while the logs attach');
  assert.deepEqual(persisted, [['log_opened', [['a.sw2', true], ['b.sw2', true]]]], 'one update of the logs opened for the first time');
  assert.deepEqual(host.sent.map(([type]) => type).slice(-2), ['advance', 'advance'], 'persisted at the catalogue step, before the refresh');

  // An open cancelled after an attach leaves the stored records unopened, as they were.
  const held = setup({ persists: true }, { hold: new Set(['b.sw2']),
    savedLogPreflight: async () => ({ contractName: 'TillerwiseSavedLogOpenPreflight', contractVersion: 1, verified: false,
      requiresFullPreparationForPlanning: false }) }, {}, { persistence });
  persisted.length = 0;
  const opening = held.open.openTargets([held.catalog.get('a.sw2'), held.catalog.get('b.sw2')]);
  while (!held.session.calls.some(([kind]) => kind === 'attach')) await new Promise((resolve) => { setImmediate(resolve); });
  const aborted = held.open.abort();
  held.release('b.sw2');
  await aborted;
  const canceled = await opening;
  assert.equal(canceled.canceled, true);
  assert.ok(!persisted.some(([reason, records]) => reason === 'log_opened' || records.some(([, everOpened]) => everOpened === true)),
    JSON.stringify(persisted));
  assert.equal(held.catalog.get('a.sw2').everOpened, false);
});

test('opening starts the analysis of the opened logs, with the stored wind only when the session was empty', async () => {
  const started = [];
  const { catalog, open, statuses } = setup({}, { initializeAnalysis: async (logIds, options) => { started.push([logIds, options]); } });
  await open.openTargets([catalog.get('a.sw2')]);
  await open.openTargets([catalog.get('b.sw2')]);
  assert.deepEqual(started, [[['log-1'], { useStoredWind: true, reason: 'application-session:open' }],
    [['log-2'], { useStoredWind: false, reason: 'application-session:open' }]]);
  // A failed start is coded for the host and told to the user; the saved logs stay.
  const second = setup({}, { initializeAnalysis: async () => { throw new Error('core down'); } });
  const result = await second.open.openTargets([second.catalog.get('a.sw2')]);
  assert.equal(result.ok, false);
  assert.deepEqual(result.failures.map((f) => [f.code, f.message]), [['analysis-initialization-failed', 'core down']]);
  assert.equal(second.statuses.at(-1), 'Analysis could not start. Reload Tillerwise, then try again. Your saved logs are unchanged.');
  const third = setup({}, { initializeAnalysis: async () => { throw Object.assign(new Error('refused'), { code: 'core_rejected' }); } });
  assert.deepEqual((await third.open.openTargets([third.catalog.get('a.sw2')])).failures.map((f) => f.code), ['core_rejected'],
    'an error keeps its own code');
  assert.equal(statuses.at(-1), '');
});

test("the time slider's settled redraws after the last display are left to an analysis that redraws every window", async () => {
  const run = async (initializeAnalysis) => {
    const resumed = [];
    const order = [];
    const { catalog, open } = setup({ displays: true }, {
      initializeAnalysis: async (...args) => { order.push('analysis'); return initializeAnalysis(...args); },
      yieldSettledRedraws: () => { order.push('yield'); return (redrawn) => resumed.push(redrawn); },
    });
    await open.openTargets([catalog.get('a.sw2'), catalog.get('b.sw2')]);
    return { resumed, order };
  };
  assert.deepEqual(await run(async () => ({ status: 'settled' })), { resumed: [true], order: ['yield', 'analysis'] });
  assert.deepEqual((await run(async () => ({ status: 'fallback' }))).resumed, [true]);
  // Given back when the analysis did not redraw: cancelled, without an outcome, or failed.
  assert.deepEqual((await run(async () => ({ status: 'cancelled' }))).resumed, [false]);
  assert.deepEqual((await run(async () => undefined)).resumed, [false]);
  assert.deepEqual((await run(async () => { throw new Error('core down'); })).resumed, [false]);
});

test('a SailGP log attaches with its keep keys, others and the "all" mode with every value; the counts are logged', async () => {
  const storage = new Map();
  const lines = [];
  const { session, catalog, open } = setup({}, {
    debugLog: (line) => lines.push(line),
    resolveKeepKeys: (record) => resolveOpenKeepKeys(record, { storage: { getItem: (k) => storage.get(k) ?? null },
      readSelections: () => ({ graphValues: ['length_rh_bow_mm'] }) }),
  });
  catalog.upsert([{ cacheEntryName: 'usa.sw2', fileName: 'usa.sw2', logName: 'USA', sourceType: 'file', isSailGpCsv: true }]);
  await open.openTargets([catalog.get('usa.sw2')]);
  await open.openTargets([catalog.get('a.sw2')]);
  const sailGp = session.keepKeys.get('log-1');
  assert.ok(sailGp.includes('trk_leg_num_unk') && sailGp.includes('length_rh_bow_mm') && !sailGp.includes('pc_dtb_m'), sailGp.join());
  assert.deepEqual(session.keepKeys.get('log-2'), []);
  assert.match(lines.find((l) => l.includes('open_commit_v4_attached logId=log-1')),
    new RegExp(`storedValues=10 openedValues=3 deferredValues=7 keepKeysRequested=${sailGp.length} keepKeysMatched=3`));

  storage.set('tiw:sailgpOpenValueMode:v1', '{"mode":"all"}');
  await open.openTargets([catalog.get('b.sw2')]);
  catalog.upsert([{ cacheEntryName: 'gbr.sw2', fileName: 'gbr.sw2', logName: 'GBR', sourceType: 'influx', sailingClass: 'F50' }]);
  await open.openTargets([catalog.get('gbr.sw2')]);
  assert.deepEqual(session.keepKeys.get('log-3'), []);
  assert.equal(session.keepKeys.get('log-4'), null, 'the "all" mode sends no keep list');
  assert.match(lines.find((l) => l.includes('open_commit_v4_attached logId=log-4')), /keepKeysRequested=all/);
});

test('a batch is planned from previews of the saved files; only verified sources are attached', async () => {
  const session = fakeSession();
  const catalog = createLibraryCatalogRuntime({});
  catalog.upsert([{ cacheEntryName: 'a.sw2', fileName: 'a.sw2', logName: 'Alpha', sourceType: 'file' },
    { cacheEntryName: 'b.sw2', fileName: 'b.sw2', logName: 'Beta', sourceType: 'file' }]);
  const calls = [];
  const cache = {
    readEntryBinary: async (name) => {
      calls.push(['read', name]);
      return new Uint8Array([7, 7]);
    },
    prepareSavedLogOpenPacked: async (name) => {
      calls.push(['prepare', name]);
      return packed(HEADER, [1, 2, 3, 4]);
    },
  };
  const preflight = { contractName: 'TillerwiseSavedLogOpenPreflight', contractVersion: 1, verified: false,
    requiresFullPreparationForPlanning: false, sourceVersion: 4, coverage: { startTs: 1, endTs: 2 } };
  const begun = [];
  const host = fakeHost();
  const dispatch = host.dispatchOpenPreflight;
  host.dispatchOpenPreflight = async (command) => {
    if (command.type === 'begin-open-preflight') begun.push(command);
    return dispatch(command);
  };
  const open = createLogOpenRuntime({ cache, session, catalog, hostRuntime: host, savedLogPreflight: async () => JSON.stringify(preflight) });
  const result = await open.openTargets([catalog.get('a.sw2'), catalog.get('b.sw2')]);
  assert.equal(result.ok, true);
  assert.deepEqual(calls, [['read', 'a.sw2'], ['read', 'b.sw2'], ['prepare', 'a.sw2'], ['prepare', 'b.sw2']]);
  assert.equal(begun[0].verifyIncomingEvidence, true);
  assert.deepEqual(begun[0].incoming.map((i) => i.coverage), [{ startTs: 1, endTs: 2 }, { startTs: 1, endTs: 2 }]);
  assert.deepEqual(session.calls.filter(([kind]) => kind === 'attach'), [['attach', 'log-1', 4], ['attach', 'log-2', 4]], 'the preview bytes never attach');

  // An unknown preflight answer fails the staging; a preview never reaches the session.
  const stale = createLogOpenRuntime({ cache, session, catalog, hostRuntime: host, savedLogPreflight: async () => ({ ...preflight, verified: true }) });
  await assert.rejects(stale.stageImportedLog(catalog.get('a.sw2'), { previewOnly: true }), /^Error: Unsupported saved-log preflight result\.$/);
  await assert.rejects(open.openSw2V4CacheEntry({ targetImport: catalog.get('a.sw2'), stagedSource: { preparation: 'preview', bytes: new Uint8Array(2) } }),
    /^Error: Saved-log preflight cannot authorize attachment; full verification is required\.$/);
});

test('where the program inspects saved files in place, a batch is planned without reading them into the page', async () => {
  const { catalog, cache, open, host, statuses } = setup();
  const calls = [];
  cache.readEntryBinary = async (name) => {
    calls.push(['read', name]);
    return new Uint8Array([7, 7]);
  };
  const prepare = cache.prepareSavedLogOpenPacked;
  cache.prepareSavedLogOpenPacked = (name) => {
    calls.push(['prepare', name]);
    return prepare(name);
  };
  // "b.sw2" is an older file: its coverage needs the full preparation even for planning.
  cache.inspectSavedLogEntry = async (name) => {
    calls.push(['inspect', name]);
    return { contractName: 'TillerwiseSavedLogOpenPreflight', contractVersion: 1, verified: false, sourceVersion: name === 'a.sw2' ? 4 : 3,
      requiresFullPreparationForPlanning: name !== 'a.sw2', coverage: name === 'a.sw2' ? { startTs: 5, endTs: 8 } : null };
  };
  const begun = [];
  const dispatch = host.dispatchOpenPreflight;
  host.dispatchOpenPreflight = async (command) => {
    if (command.type === 'begin-open-preflight') begun.push(command);
    return dispatch(command);
  };
  const result = await open.openTargets([catalog.get('a.sw2'), catalog.get('b.sw2')]);
  assert.equal(result.ok, true);
  assert.deepEqual(calls, [['inspect', 'a.sw2'], ['inspect', 'b.sw2'], ['prepare', 'b.sw2'], ['prepare', 'a.sw2']]);
  assert.deepEqual(begun[0].incoming.map((i) => i.coverage), [{ startTs: 5, endTs: 8 }, { startTs: 10, endTs: 20 }]);
  assert.equal(begun[0].verifyIncomingEvidence, true);

  // A file the program cannot inspect fails the staging; nothing is attached.
  const failing = setup();
  failing.cache.inspectSavedLogEntry = async () => {
    throw new Error('Invalid SW2 v4 section table');
  };
  const refused = await failing.open.openTargets([failing.catalog.get('a.sw2'), failing.catalog.get('b.sw2')]);
  assert.deepEqual([refused.ok, refused.failures[0].code], [false, 'stage-failed']);
  assert.deepEqual(failing.session.calls, []);
  assert.equal(failing.statuses.at(-1), 'Could not open the saved log. Import the original file again if its saved copy is missing.');
  assert.equal(statuses.at(-1), '');
});

test('a batch reads its previews a few at a time, prepares the first log while it plans and the next ones while one attaches, and tells the windows at its displays', async () => {
  const { session, catalog, cache, open, host } = setup({ displays: true }, { savedLogPreflight: async () => ({ contractName: 'TillerwiseSavedLogOpenPreflight',
    contractVersion: 1, verified: false, requiresFullPreparationForPlanning: false, coverage: { startTs: 1, endTs: 2 } }) });
  const names = ['a.sw2', 'b.sw2', 'c.sw2', 'd.sw2', 'e.sw2', 'f.sw2'];
  catalog.upsert(names.slice(2).map((name) => ({ cacheEntryName: name, fileName: name, logName: name, sourceType: 'file' })));
  const turns = async (n) => { for (let i = 0; i < n; i += 1) await new Promise((resolve) => { setImmediate(resolve); }); };
  let reading = 0;
  let mostReading = 0;
  cache.readEntryBinary = async () => {
    reading += 1;
    mostReading = Math.max(mostReading, reading);
    await turns(2);
    reading -= 1;
    return new Uint8Array([7, 7]);
  };
  const prepared = [];
  const prepare = cache.prepareSavedLogOpenPacked;
  cache.prepareSavedLogOpenPacked = (name) => {
    prepared.push(name);
    return name === 'c.sw2' ? Promise.reject(new Error('The saved log could not be read.')) : prepare(name);
  };
  const dispatch = host.dispatchOpenPreflight;
  let preparedAtPlan = null;
  host.dispatchOpenPreflight = async (command) => {
    if (command.type === 'begin-open-preflight') preparedAtPlan = [...prepared];
    return dispatch(command);
  };
  // While a log attaches, the next ones' preparations are under way.
  const attach = session.attachSavedLog;
  const preparedAtAttach = [];
  session.attachSavedLog = async (request) => {
    await turns(5);
    preparedAtAttach.push(prepared.length);
    return attach(request);
  };
  const result = await open.openTargets(names.map((name) => catalog.get(name)));
  assert.equal(mostReading, 3, 'three previews are read at once');
  assert.deepEqual(preparedAtPlan, ['a.sw2'], 'the first log is prepared while the batch is planned');
  assert.deepEqual(prepared, names, 'each log is prepared once');
  assert.deepEqual(preparedAtAttach, [4, 5, 6, 6, 6], 'three logs are prepared ahead of the one attaching');
  assert.deepEqual(result.opened, ['log-1', 'log-2', 'log-4', 'log-5', 'log-6']);
  assert.deepEqual(result.failures.map((f) => [f.itemId, f.message]), [['log-3', 'The saved log could not be read.']],
    'a preparation made ahead fails the attach of its own log');
  assert.deepEqual(session.notices, ['hold', 'log-1', 'release', 'hold', 'log-2', 'log-4', 'log-5', 'log-6', 'release'],
    'the windows hear of the first log and then of the whole batch');
});

test('a preflight the user cancels attaches nothing and leaves the open logs untouched', async () => {
  const { session, catalog, host, open } = setup({ ask: true, choice: 'cancel' });
  const result = await open.openTargets([catalog.get('a.sw2')]);
  assert.deepEqual([result.ok, result.canceled], [false, true]);
  assert.deepEqual(session.calls, []);
  assert.deepEqual(host.sent, [['begin-open-preflight', undefined], ['resolve-open-preflight', 'cancel']]);
  assert.equal(catalog.get('a.sw2').isOpen, false);
  assert.equal(catalog.get('a.sw2').isOpening, false);
});

test('a staging failure stops the open before any host command with its status', async () => {
  const { catalog, host, statuses, session } = setup();
  const failing = createLogOpenRuntime({ cache: { prepareSavedLogOpenPacked: async () => { throw new Error('Saved log is missing'); } },
    session, catalog, hostRuntime: host, setStatus: (t) => statuses.push(t) });
  const result = await failing.openTargets([catalog.get('b.sw2')]);
  assert.equal(result.ok, false);
  assert.deepEqual(host.sent, []);
  assert.equal(statuses.at(-1), 'Could not open the saved log. Import the original file again if its saved copy is missing.');
});

test('a batch that does not fit in memory is refused before anything is read, marked or attached', async () => {
  let budget = { machineBytes: 0, wasmBytes: null };
  const reads = [];
  const { session, catalog, host, open, close, statuses } = setup({}, { readMemoryBudget: async () => budget,
    resolveKeepKeys: (record) => { reads.push(record.fileName); return []; } });
  catalog.upsert([{ cacheEntryName: 'a.sw2', rowsCount: 1000, valueCount: 10 }, { cacheEntryName: 'b.sw2', rowsCount: 1000, valueCount: 10 }]);
  const one = estimateLogOpenBytes(catalog.get('a.sw2'), []).totalBytes;
  budget = { machineBytes: one, wasmBytes: null };
  assert.deepEqual(await open.openTargets([catalog.get('a.sw2')]).then((r) => r.opened), ['log-1'], 'a log that fits opens');
  const before = catalog.get('b.sw2');
  budget = { machineBytes: one - 1, wasmBytes: null };
  const refused = await open.openTargets([catalog.get('b.sw2')]);
  assert.deepEqual([refused.ok, refused.canceled, refused.refused, refused.failures.map((f) => f.code)],
    [false, false, { fit: 0, total: 1 }, ['not-enough-memory']]);
  assert.equal(statuses.at(-1), 'There is not enough memory to open this log: close other logs first.');
  assert.deepEqual(session.getOpenLogIds(), ['log-1'], 'what was open stays open');
  assert.deepEqual(catalog.get('b.sw2'), before, 'the refused record is as it was');
  assert.equal(open.isLocked(), false);
  assert.deepEqual(host.sent.filter(([type]) => type === 'begin-open-preflight').length, 1, 'the refused batch never reached the host');
  assert.deepEqual(session.calls.filter(([call]) => call === 'attach').length, 1);
  // Room for one of two: the whole batch is refused, naming the one.
  await close.closeLogIds(['log-1']);
  budget = { machineBytes: one * 1.5, wasmBytes: null };
  const batch = await open.openTargets([catalog.get('a.sw2'), catalog.get('b.sw2')]);
  assert.deepEqual(batch.refused, { fit: 1, total: 2 });
  assert.equal(statuses.at(-1), 'There is not enough memory to open 2 logs: only 1 of them can be opened now.');
  // A budget that cannot be read does not stop the open.
  const unread = setup({}, { readMemoryBudget: async () => { throw new Error('no figures'); } });
  assert.deepEqual((await unread.open.openTargets([unread.catalog.get('a.sw2')])).opened, ['log-1']);
  assert.ok(reads.length > 0);
});

test('closing runs the host close operation over one atomic batch and marks the records closed', async () => {
  const { session, catalog, open, close } = setup();
  await open.openTargets([catalog.get('a.sw2'), catalog.get('b.sw2')]);
  const one = await close.closeImportedLog(catalog.get('a.sw2'));
  assert.deepEqual(one, { ok: true, closed: ['log-1'], failed: [] });
  assert.deepEqual(session.calls.at(-1), ['close', ['log-1'], 'close-log:log-1']);
  assert.equal(catalog.get('a.sw2').isOpen, false);
  const rest = await close.closeImportedLogsBatch([catalog.get('b.sw2'), catalog.get('a.sw2')]);
  assert.deepEqual(rest.closed, ['log-2']);
  assert.equal(session.hasOpenLogs(), false);
});

test('the session closes the last log with closeLog and reconcileProjection in one batch', async () => {
  const batches = [];
  let openIds = ['log-1', 'log-2'];
  const model = {
    mutationRuntime: {
      async dispatchAtomic(list, options) {
        batches.push([list.map((m) => m.command), options.transactionId]);
        const closed = list.filter((m) => m.command === 'closeLog').map((m) => m.request.logId);
        openIds = openIds.filter((id) => !closed.includes(id));
        return { mutationResults: list.map(() => ({ changed: true })) };
      },
      initialize: async () => {},
    },
    logStore: { getOpenLogIds: () => openIds, get: () => null, getMeta: () => null },
    coordinator: { requestSelection: async () => null, beginGeneration: () => ({}), getCommittedSelection: () => null, runConsistentRead: (fn) => fn({}) },
    host: {},
    release: async () => {},
  };
  const session = createPageSession({ model });
  await session.closeLogs(['log-1'], { transactionId: 'close-log:log-1' });
  await session.closeLogs(['log-2', 'unknown'], { transactionId: 't2' });
  assert.deepEqual(batches, [[['closeLog'], 'close-log:log-1'], [['closeLog', 'reconcileProjection'], 't2']]);
  model.mutationRuntime.dispatchAtomic = async () => ({ mutationResults: [] });
  openIds = ['log-3'];
  await assert.rejects(session.closeLogs(['log-3']), /^Error: Atomic close returned 0\/2 mutation results$/);
  assert.equal(formatOpenStatistics([]), 'No log loaded');
  assert.equal(formatOpenStatistics([{ title: 'Race', points: 12345, startTs: 0, endTs: 5400000, distanceNm: 10.26 }]),
    'Race \u00b7 12,345 points \u00b7 1 h 30 min \u00b7 10.3 NM');
});

test('the open projection is finalised again only when the open logs or their positions changed', async () => {
  let openIds = ['log-1', 'log-2'];
  const projections = new Map();
  const project = (id, revision) => projections.set(id, { projectionRevision: revision, logHandle: 1, columns: { ts: new Float64Array(2) } });
  project('log-1', 1);
  project('log-2', 1);
  const sent = [];
  let applied = true;
  const model = {
    mutationRuntime: {
      async dispatch(command, request) {
        sent.push(request.logIds.join(','));
        if (!applied) return { changed: false };
        for (const id of request.logIds) projections.set(id, { ...projections.get(id), projectionRevision: projections.get(id).projectionRevision + 1 });
        return { changed: true };
      },
      initialize: async () => {},
    },
    logStore: { getOpenLogIds: () => openIds, get: (id) => projections.get(id) ?? null, getMeta: () => null },
    coordinator: { requestSelection: async () => null, beginGeneration: () => ({}), getCommittedSelection: () => null, runConsistentRead: (fn) => fn({}) },
    host: {},
    release: async () => {},
  };
  const session = createPageSession({ model });
  let told = 0;
  session.subscribe(() => { told += 1; });
  await session.finalizeOpenProjection();
  assert.deepEqual(await session.finalizeOpenProjection(), { changed: false, current: true }, 'the same logs where they were: nothing is sent');
  assert.deepEqual([sent, told], [['log-1,log-2'], 1]);
  // A log opened, a log's positions read anew, a projection stamped elsewhere: each is projected again.
  openIds = ['log-1', 'log-2', 'log-3'];
  project('log-3', 0);
  await session.finalizeOpenProjection();
  projections.set('log-2', { ...projections.get('log-2'), columns: { ts: new Float64Array(2) } });
  await session.finalizeOpenProjection();
  projections.set('log-1', { ...projections.get('log-1'), projectionRevision: 9 });
  await session.finalizeOpenProjection();
  await session.finalizeOpenProjection();
  assert.deepEqual([sent.length, told], [4, 4]);
  // A finalisation that did not apply leaves the next one to be sent.
  openIds = ['log-1'];
  applied = false;
  await session.finalizeOpenProjection();
  await session.finalizeOpenProjection();
  assert.deepEqual([sent.slice(4), told], [['log-1', 'log-1'], 4]);
});

test('pending edits normalise each field as they merge', () => {
  let edits = mergePendingEdit(null, { timeOffsetMs: 2000, boatNumber: 7.6, raceNumber: 0, logName: '  Race 1 ', gpsDeviceOffsetFromBowM: 1.234 });
  assert.deepEqual(edits, { timeOffsetMs: 2000, boatNumber: 8, raceNumber: null, logName: 'Race 1', gpsDeviceOffsetFromBowM: 1.23 });
  edits = mergePendingEdit(edits, { timeOffsetMs: -2000, valueColumnChangedKeys: ['sog'], gpsDeviceOffsetFromBowM: -1 });
  edits = mergePendingEdit(edits, { valueColumnChangedKeys: ['sog', 'cog'] });
  assert.equal('timeOffsetMs' in edits, false);
  assert.deepEqual(edits.valueColumnChangedKeys, ['sog', 'cog']);
  assert.equal(edits.gpsDeviceOffsetFromBowM, null);
});

test('saving edited values re-encodes the whole resident log over its saved copy with the edited metadata', async () => {
  const { session, catalog, open } = setup();
  await open.openTargets([catalog.get('a.sw2')]);
  const written = [];
  let encoded = null;
  const savedMeta = { tiwVersion: 4, rowsCount: 3, headerTitle: 'Alpha', teamName: 'Blue', thumbnailPoints: '0,0 1,1', firstTs: 1, eventName: 'Cup' };
  let fileMeta = savedMeta;
  const cache = {
    scanEntryMeta: async () => fileMeta,
    encodeSw2Columnar: async (request) => {
      encoded = request;
      return { formatVersion: 4, bytes: [1, 2, 3, 4, 5] };
    },
    writeEntryBinary: async (name, bytes) => {
      written.push([name, bytes.length]);
      fileMeta = { ...savedMeta, ...encoded.meta, rowsCount: 3 };
    },
  };
  const columnar = { rowCount: 3, columns: { ts: Float64Array.of(1, 2, 3), lat: Float64Array.of(1, 1, 1), lon: Float64Array.of(2, 2, 2) },
    valueColumnsByKey: { sog: Float32Array.of(8, 9, 10) }, changeOnlySeriesByKey: {}, schemaColumns: ['sog'], storageModeByKey: { sog: 'dense' } };
  let exportOptions = null;
  const exportLogColumnar = async (logId, options) => {
    exportOptions = options;
    return columnar;
  };
  const close = createLogCloseRuntime({ session: { ...session, exportLogColumnar }, catalog, cache, hostRuntime: {} });
  const record = catalog.get('a.sw2');
  close.recordPendingEdit(record, { valueColumnChangedKeys: ['sog'], logName: 'Alpha edited', timeOffsetMs: 500 });
  assert.deepEqual(await close.saveEditedLogToCache(record), { ok: true, saved: true });
  assert.equal(exportOptions?.includeStoredSubsets, true, "the file's change-only series are exported with the values");
  assert.deepEqual(written, [['a.sw2', 5]]);
  assert.equal(encoded.payloadMode, 'raw');
  assert.equal(encoded.rowCount, 3);
  assert.deepEqual(encoded.meta, { headerTitle: 'Alpha edited', logName: 'Alpha edited', teamName: 'Blue', eventName: 'Cup' },
    'the saved metadata without its payload summary, with the edits; the time offset is no metadata');
  assert.deepEqual(encoded.valueColumns.map((c) => [c.key, c.length]), [['sog', 3]]);
  assert.equal(catalog.get('a.sw2').logName, 'Alpha edited');
  assert.equal(close.getPendingEdit(record), null);

  // A key that the export does not hold, or an encoder answering another version, saves nothing.
  close.recordPendingEdit(record, { valueColumnChangedKeys: ['awa'] });
  assert.deepEqual(await close.saveEditedLogToCache(record), { ok: false, reason: 'edited_value_missing_from_export' });
  assert.deepEqual(close.getPendingEdit(record).valueColumnChangedKeys, ['awa'], 'a failed save keeps the edits');
  close.discardEditedLogFromCache(record);
  close.recordPendingEdit(record, { valueColumnChangedKeys: ['sog'] });
  cache.encodeSw2Columnar = async () => ({ formatVersion: 3, bytes: [1] });
  assert.deepEqual(await close.saveEditedLogToCache(record), { ok: false, reason: 'resident_value_encode_failed' });
  assert.equal(written.length, 1);
});

test('the export for a re-encode keeps the change-only series of the file, not those the session made', async () => {
  const block = (scalarType, values) => ({ scalarType, values, validity: null });
  const series = { leg: { idx: Int32Array.of(0, 2), ts: Float64Array.of(1, 3), val: Float32Array.of(1, 2) },
    flag: { idx: Int32Array.of(1), ts: Float64Array.of(2), val: Float32Array.of(1) } };
  const source = (key, sourceKind) => ({ key, sourceKind, storageMode: sourceKind === 'subset' ? 'piecewise_constant' : 'dense', residency: 'resident' });
  const coordinator = {
    readIncrementalProjection: async () => ({ accepted: true, modelRevision: 4, result: { logs: [{ logId: 'a', logHandle: 1, length: 3, metadata: {},
      valueKeys: ['leg', 'sog'],
      metricSources: [source('ts', 'core'), source('lat', 'core'), source('lon', 'core'), source('sog', 'value'), source('leg', 'subset'), source('flag', 'subset')] }] } }),
    readProjectionSources: async ({ queries }) => ({ accepted: true, modelRevision: 4, result: { results: queries.map((q) => {
      if (q.sourceKind === 'core') return { queryId: q.queryId, values: block('f64', Float64Array.of(1, 2, 3)) };
      if (q.sourceKind === 'value') return { queryId: q.queryId, values: block('f32', Float32Array.of(5, 6, 7)) };
      const s = series[q.key];
      return { queryId: q.queryId, values: block('f32', s.val), indexes: block('i32', s.idx), timestamps: block('f64', s.ts) };
    }) } }),
  };
  const plain = await exportResidentLogColumnar(coordinator, 'a');
  assert.deepEqual(Object.keys(plain.changeOnlySeriesByKey), []);
  const whole = await exportResidentLogColumnar(coordinator, 'a', { includeStoredSubsets: true });
  assert.deepEqual(Object.keys(whole.changeOnlySeriesByKey), ['leg']);
  assert.deepEqual(whole.schemaColumns, ['sog', 'leg']);
  assert.deepEqual(whole.storageModeByKey, { sog: 'dense', leg: 'change' });
  const request = buildSw2EncodeColumnarRequest(whole, {}, 'raw');
  assert.deepEqual(request.changeSeries.map((c) => [c.key, c.length]), [['leg', 3]]);
  assert.deepEqual(Object.keys((await exportResidentLogColumnar(coordinator, 'a', { includeSubsets: true })).changeOnlySeriesByKey), ['leg', 'flag']);
});


test('an open that detaches an edited log asks about its edits first; edits left unsaved stop the open and keep the session', async () => {
  for (const [answer, outcome] of [[null, 'kept'], [true, 'kept'], [false, 'replaced']]) {
    const asked = [];
    const { catalog, open, close, host } = setup({}, {}, { confirm: async (message) => { asked.push(message); return answer; } });
    await open.openTargets([catalog.get('a.sw2')]);
    close.recordPendingEdit(catalog.get('a.sw2'), { logName: 'Alpha edited' });
    host.detachOnFinish([catalog.get('a.sw2').logId]);
    const result = await open.openTargets([catalog.get('b.sw2')]).catch((error) => ({ ok: false, error }));
    assert.deepEqual(asked, ['Save log changes for "Alpha" before closing?'], `answer ${answer}`);
    if (outcome === 'kept') {
      assert.equal(result.ok, false);
      assert.deepEqual(result.failures.map((f) => f.message), ['Existing log edits could not be saved; the current session was kept.']);
      assert.equal(catalog.get('a.sw2').isOpen, true, 'the edited log stays open');
      assert.notEqual(close.getPendingEdit(catalog.get('a.sw2')), null, 'with its edits');
      assert.notEqual(catalog.get('b.sw2').isOpen, true);
    } else {
      assert.equal(catalog.get('a.sw2').isOpen, false);
      assert.equal(catalog.get('b.sw2').isOpen, true);
    }
  }
});

test('logs without a boat number are numbered by open order, clear of the numbers the open boats have', async () => {
  // A file's metadata names its number unless the boat-number rule filled it in.
  for (const [meta, own] of [[{ boatNumber: 1, boatNumberSource: 'fallback' }, false], [{ boatNumber: 1, teamName: 'Mtk Logger M241', logName: 'track-1' }, false],
    [{ logName: 'Track' }, false], [{ boatNumber: 0 }, false], [{ boatNumber: 2.5 }, false], [{ boatNumber: 7 }, true],
    [{ boatNumber: 1, boatNumberSource: 'manual' }, true], [{ boatNumber: 1, teamName: 'Boat 12' }, true], [null, true]]) {
    assert.equal(hasOwnBoatNumber(meta), own, JSON.stringify(meta));
  }
  const unnumbered = { boatNumberSource: 'fallback', logName: 'Track' };
  const { session, catalog, open } = setup({}, { metaOf: (name) => (name === 'c.sw2' ? { boatNumber: 2, boatNumberSource: 'manual' } : unnumbered) });
  catalog.upsert([{ cacheEntryName: 'c.sw2', fileName: 'c.sw2', logName: 'Gamma', sourceType: 'file' },
    { cacheEntryName: 'd.sw2', fileName: 'd.sw2', logName: 'Delta', sourceType: 'file' }]);
  await open.openTargets([catalog.get('a.sw2'), catalog.get('b.sw2')]);
  session.metas.set('log-1', { boatNumber: 1 });
  await open.openTargets([catalog.get('c.sw2')]);
  session.metas.set('log-3', { boatNumber: 2 });
  await open.openTargets([catalog.get('d.sw2')]);
  assert.deepEqual(session.calls.filter(([kind]) => kind === 'meta').map(([, logId, patch]) => [logId, patch.boatNumber, patch.boatNumberSource]),
    [['log-1', 1, 'open-sequence'], ['log-2', 2, 'open-sequence'], ['log-4', 4, 'open-sequence']],
    'the fourth log opened takes 4; the numbered log keeps its own');
  assert.deepEqual(attachIdentityPatch({ ownBoatNumber: false, position: 2, taken: new Set([2, 3]), meta: {}, sourceKeys: [] }),
    { boatNumber: 4, boatNumberSource: 'open-sequence' });
});

test('a log with race and leg tracking sources is marked SailGP at attach, with the F50 class when it has none', async () => {
  assert.deepEqual(attachIdentityPatch({ ownBoatNumber: true, meta: { sailingClass: '' }, sourceKeys: ['sog', 'TRK_LEG_NUM_unk'] }),
    { isSailGpCsv: true, sailingClass: 'F50' });
  assert.deepEqual(attachIdentityPatch({ ownBoatNumber: true, meta: { sailingClass: 'AC40' }, sourceKeys: ['sailgp_race'] }), { isSailGpCsv: true });
  assert.equal(attachIdentityPatch({ ownBoatNumber: true, meta: { isSailGpCsv: true }, sourceKeys: ['trk_race_num_unk'] }), null);
  assert.equal(attachIdentityPatch({ ownBoatNumber: true, meta: {}, sourceKeys: ['trk_race_num'] }), null);
  const { session, catalog, open } = setup();
  session.sources.set('log-1', ['ts', 'trk_race_num_unk']);
  await open.openTargets([catalog.get('a.sw2')]);
  assert.deepEqual(session.calls.find(([kind]) => kind === 'meta'), ['meta', 'log-1', { isSailGpCsv: true, sailingClass: 'F50' }]);
});

test('a close during an open cancels it: the attached logs go again and the Library is as before', async () => {
  const lines = [];
  let heldName = null;
  // The batch is planned from previews, so each log is prepared as it attaches: Beta is held there.
  const preflight = { contractName: 'TillerwiseSavedLogOpenPreflight', contractVersion: 1, verified: false, requiresFullPreparationForPlanning: false };
  const { session, catalog, open, close, statuses, release } = setup({}, { hold: new Set(['b.sw2']), onHeld: (name) => { heldName = name; },
    debugLog: (line) => lines.push(line), savedLogPreflight: async () => preflight });
  catalog.upsert([{ cacheEntryName: 'c.sw2', fileName: 'c.sw2', logName: 'Gamma', sourceType: 'file', everOpened: true }]);
  const opening = open.openTargets([catalog.get('a.sw2'), catalog.get('b.sw2'), catalog.get('c.sw2')]);
  while (heldName === null) await new Promise((resolve) => { setImmediate(resolve); });
  assert.equal(open.isLocked(), true);
  // Meanwhile a second open is refused and the opening records read as opening.
  const second = await open.openTargets([catalog.get('c.sw2')]);
  assert.equal(second.busy, undefined, 'a record of the open in flight is skipped');
  catalog.upsert([{ cacheEntryName: 'd.sw2', fileName: 'd.sw2', logName: 'Delta', sourceType: 'file' }]);
  const busy = await open.openTargets([catalog.get('d.sw2')]);
  assert.deepEqual([busy.ok, busy.busy, statuses.at(-1)], [false, true, OPEN_MESSAGES.busy]);
  assert.equal(catalog.get('b.sw2').isOpening, true);

  const closing = close.closeImportedLog(catalog.get('b.sw2'));
  release('b.sw2');
  const [result, closed] = await Promise.all([opening, closing]);
  assert.deepEqual([result.ok, result.canceled, result.opened], [false, true, []]);
  assert.deepEqual(closed, { ok: true, closed: [], failed: [] });
  assert.deepEqual(session.getOpenLogIds(), []);
  assert.deepEqual(session.calls.filter(([kind]) => kind === 'attach' || kind === 'remove').map(([kind, id]) => `${kind} ${id}`),
    ['attach log-1', 'remove log-1'], 'Alpha attached before the close and went again; Gamma never attached');
  for (const key of ['a.sw2', 'b.sw2', 'c.sw2']) {
    const record = catalog.get(key);
    assert.deepEqual([record.isOpen, record.isOpening, record.logId], [false, false, undefined], key);
  }
  assert.equal(catalog.get('a.sw2').everOpened, false, 'a first open cancelled leaves the record never opened');
  assert.equal(catalog.get('c.sw2').everOpened, true);
  assert.equal(open.isLocked(), false);
  assert.ok(!statuses.some((t) => /^Failed to reopen/.test(t)), statuses.join(' | '));
  assert.match(lines.find((l) => l.includes('open_batch_total')), /"canceled":true/);
  // The next open runs normally.
  const again = await open.openTargets([catalog.get('a.sw2')]);
  assert.deepEqual([again.ok, again.opened.length, session.getOpenLogIds().length], [true, 1, 1]);
});
