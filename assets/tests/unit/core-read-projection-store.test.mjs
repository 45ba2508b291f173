import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCoreReadProjectionStore } from '../../js/services/session/core-read-projection-store.js';

const CORE = { ts: ['f64', Float64Array], lat: ['f64', Float64Array], lon: ['f64', Float64Array], x: ['f32', Float32Array],
  y: ['f32', Float32Array], seq: ['i32', Int32Array] };

// A coordinator over an in-memory session of logs {logId: {handle, length, values: {key: number},
// subsets: {key: [[row, value]...]}, derivedRevision}}.
function fakeSession(logs) {
  const session = { model: 1, valueRevision: 1, logs, reads: [], beforeSourceRead: null, validityOverride: null };
  let generation = 0;
  const latest = new Map();
  const revisions = () => ({ modelRevision: session.model, valueRevision: session.valueRevision });
  const descriptor = (logId, log, known) => ({
    contractName: 'TillerwiseCoreIncrementalLogReadDescriptor', contractVersion: 2, logHandle: log.handle, logId, length: log.length,
    metadata: { logId }, revisions: { derivedRevision: log.derivedRevision ?? 0, projectionRevision: log.projectionRevision ?? 1 }, createdAtMs: 5,
    valueKeys: Object.keys(log.values), derivedGroups: {}, multiscale: [],
    metricSources: [
      ...Object.keys(CORE).map((key) => ({ key, sourceKind: 'core', storageMode: 'dense', residency: 'resident', rowCount: log.length,
        sampleCount: log.length, metadata: null })),
      ...Object.keys(log.values).map((key) => ({ key, sourceKind: 'value', storageMode: 'dense', residency: 'resident',
        rowCount: log.length, sampleCount: log.length, metadata: null })),
      ...Object.entries(log.subsets ?? {}).map(([key, changes]) => ({ key, sourceKind: 'subset', storageMode: 'change', residency: 'resident',
        rowCount: log.length, sampleCount: changes.length, metadata: null })),
    ],
    auxiliaryTransfer: { residentIdentity: `r-${log.handle}`, annotations: known.some((k) => k.logId === logId && k.residentIdentity === `r-${log.handle}`) ? { mode: 'reuse', revision: 1 } : { mode: 'full', revision: 1, data: [] } },
  });
  const coordinator = {
    beginGeneration: (channel) => { generation += 1; latest.set(channel, generation); return { channel, value: generation }; },
    isCurrentGeneration: (token) => latest.get(token.channel) === token.value,
    snapshotState: () => ({ revisions: revisions() }),
    readManeuverDetailV1: async () => ({ accepted: false, reason: 'none' }),
    readIncrementalProjection: async (request) => {
      session.reads.push(request);
      const result = { contractName: 'TillerwiseCoreSessionIncrementalReadProjection', contractVersion: 2, revisions: revisions(),
        commonOrigin: { lat: 1, lon: 2 }, logs: Object.entries(session.logs).map(([id, log]) => descriptor(id, log, request.knownAuxiliary)) };
      return { accepted: true, modelRevision: session.model, result };
    },
    readProjectionSources: async (request, options) => {
      session.sourceBatches = [...(session.sourceBatches ?? []), request.queries.map((q) => `${q.logHandle}:${q.key}`)];
      session.beforeSourceRead?.();
      const modelRevision = session.model;
      const results = request.queries.map((q) => {
        const log = Object.values(session.logs).find((l) => l.handle === q.logHandle);
        if (q.sourceKind === 'subset') {
          const changes = log.subsets[q.key];
          const block = (scalarType, values) => ({ scalarType, values, validity: null });
          return { queryId: q.queryId, logHandle: q.logHandle, sourceKind: q.sourceKind, key: q.key, levelId: null, storageMode: 'change',
            metadata: null, values: block('f32', Float32Array.from(changes, (c) => c[1])), indexes: block('i32', Int32Array.from(changes, (c) => c[0])),
            timestamps: block('f64', Float64Array.from(changes, (c) => c[0] * 100)), rowIndexes: null };
        }
        const [scalarType, ArrayType] = q.sourceKind === 'core' ? CORE[q.key] : ['f32', Float32Array];
        const values = ArrayType.from({ length: log.length }, (_, i) => (q.sourceKind === 'core' ? i : log.values[q.key]));
        return { queryId: q.queryId, logHandle: q.logHandle, sourceKind: q.sourceKind, key: q.key, levelId: null, storageMode: 'dense',
          metadata: null, values: { scalarType, values, validity: session.validityOverride?.(q) ?? null }, indexes: null, timestamps: null, rowIndexes: null };
      });
      session.answered = [...(session.answered ?? []), ...results.map((r) => r.values.values)];
      const result = { contractName: 'TillerwiseCoreProjectionSourceBatchReadResult', contractVersion: 1, results, diagnostics: [] };
      // As the adapter does: the store's consumer reads the answer before it is handed on.
      return { accepted: true, modelRevision, result: typeof options?.consume === 'function' ? options.consume(result) : result };
    },
  };
  return { session, coordinator };
}

test('a refresh after one value column changed fetches only that column and reuses the other log whole', async () => {
  const { session, coordinator } = fakeSession({ a: { handle: 1, length: 4, values: { sog: 5, awa: 30 } }, b: { handle: 2, length: 3, values: { sog: 7 } } });
  const store = createCoreReadProjectionStore({ coordinator });
  const phases = [];
  const first = await store.refresh({ onPhase: (p) => phases.push(p) });
  assert.deepEqual({ ...first }, { accepted: true, reason: 'accepted', modelRevision: 1, openLogIds: ['a', 'b'] });
  assert.deepEqual(session.sourceBatches[0].length, 6 + 2 + 6 + 1);
  assert.deepEqual(phases, ['descriptor_begin', 'descriptor_done', 'sources_begin', 'source_batch_done', 'sources_done', 'log_built', 'log_built']);
  const logB = store.get('b');
  assert.ok(store.get('a').columns.seq instanceof Int32Array);
  assert.deepEqual([...store.get('a').values.sog], [5, 5, 5, 5]);
  // The store's arrays are its own: the answer's arrays may be overwritten once the read ends.
  for (const answered of session.answered) answered.fill(-1);
  assert.deepEqual([...store.get('a').values.sog], [5, 5, 5, 5]);
  assert.deepEqual([...store.get('a').columns.ts], [0, 1, 2, 3]);

  session.logs.a.values.sog = 6;
  session.logs.a.derivedRevision = 1;
  session.model = 2;
  session.valueRevision = 2;
  const second = await store.refresh({ sourceInvalidations: { a: { groups: { values: ['sog'] } } }, sourceInvalidationModelRevision: 2 });
  assert.equal(second.accepted, true);
  assert.deepEqual(session.sourceBatches[1], ['1:sog']);
  assert.equal(store.get('b'), logB);
  assert.deepEqual([...store.get('a').values.sog], [6, 6, 6, 6]);
  assert.deepEqual(session.reads[1].knownAuxiliary.map((k) => k.logId), ['a', 'b']);
  assert.deepEqual(store.getCommonOrigin(), { lat: 1, lon: 2 });
});

test('a refresh during which a mutation commits leaves the previous copy in place', async () => {
  const { session, coordinator } = fakeSession({ a: { handle: 1, length: 2, values: { sog: 5 } } });
  const store = createCoreReadProjectionStore({ coordinator });
  await store.refresh();
  const held = store.get('a');
  session.logs.a.values.sog = 9;
  session.logs.a.derivedRevision = 3;
  session.model = 2;
  session.valueRevision = 2;
  session.beforeSourceRead = () => { session.model = 3; };
  const answer = await store.refresh();
  assert.deepEqual({ ...answer }, { accepted: false, reason: 'model_revision_changed' });
  assert.equal(store.get('a'), held);
  assert.equal(store.getProjectionRevision(), 1);
});

test('bad source answers fail the refresh; budgets, clear and detail limits', async () => {
  const { session, coordinator } = fakeSession({ a: { handle: 1, length: 2, values: { sog: 5 } } });
  session.validityOverride = (q) => (q.key === 'sog' ? new Uint8Array([1, 2]) : null);
  const store = createCoreReadProjectionStore({ coordinator, sourceBatchBytes: 400 });
  await assert.rejects(store.refresh(), /validity entry 1 is 2/);
  assert.equal(session.sourceBatches.length, 7); // one query a batch under a 400-byte budget
  assert.throws(() => createCoreReadProjectionStore({ coordinator, sourceBatchBytes: 0 }), { message: 'Projection source batch budget must be positive bytes' });
  session.validityOverride = null;
  await store.refresh();
  assert.deepEqual({ ...store.clear() }, { cleared: true, releasedLogCount: 1 });
  assert.equal(store.get('a'), null);
  assert.deepEqual({ ...await store.prepareManeuverDetail({ logId: 'a', kind: 'diagnostics' }) }, { accepted: false, reason: 'summary_unavailable', ready: false });
});

test('columns left for readers to ask: listed at once, copied when asked, kept through refreshes', async () => {
  const { session, coordinator } = fakeSession({ a: { handle: 1, length: 3, values: { sog: 5, awa: 30, but_x: 1 },
    subsets: { leg: [[0, 1], [2, 2]], rake: [[1, 4]] } } });
  const store = createCoreReadProjectionStore({ coordinator, keepAtOpen: (source) => source.key.startsWith('but_') || source.key === 'leg' });
  await store.refresh();
  assert.deepEqual(session.sourceBatches[0], ['1:ts', '1:but_x', '1:leg']);
  const held = store.get('a');
  // A reader that reads as it draws has its kept column; the others are listed but not yet copied.
  // Time is always copied.
  assert.deepEqual([...held.values.but_x], [1, 1, 1]);
  assert.deepEqual([...held.subsets.leg.idx, ...held.subsets.leg.val, ...held.subsets.leg.ts], [0, 2, 1, 2, 0, 200]);
  assert.deepEqual(Object.keys(held.values), ['sog', 'awa', 'but_x']);
  assert.deepEqual([Object.keys(held.columns), Object.keys(held.subsets)], [Object.keys(CORE), ['leg', 'rake']]);
  assert.deepEqual([held.values.sog, held.columns.x, held.columns.seq, held.subsets.rake, held.columns.lat],
    [undefined, undefined, undefined, undefined, undefined]);
  assert.ok(held.columns.ts instanceof Float64Array);

  // Core and change-only columns come in their own types.
  await store.ensureColumns('a', [{ sourceKind: 'core', key: 'x' }, { sourceKind: 'core', key: 'seq' }, { sourceKind: 'subset', key: 'rake' },
    { sourceKind: 'core', key: 'ts' }]);
  assert.deepEqual(session.sourceBatches[1], ['1:x', '1:seq', '1:rake']);
  assert.ok(held.columns.x instanceof Float32Array && held.columns.seq instanceof Int32Array);
  assert.deepEqual([...held.columns.seq], [0, 1, 2]);
  assert.deepEqual({ ...held.subsets.rake, idx: [...held.subsets.rake.idx], ts: [...held.subsets.rake.ts], val: [...held.subsets.rake.val] },
    { key: 'rake', mode: 'piecewise_constant', idx: [1], ts: [100], val: [4], length: 1, meta: null });
  assert.equal(held.columns.y, undefined);

  assert.deepEqual({ ...await store.ensureColumns('a', [{ sourceKind: 'value', key: 'sog' }, { sourceKind: 'value', key: 'nope' }]) },
    { accepted: true, reason: 'accepted' });
  assert.deepEqual(session.sourceBatches[2], ['1:sog']);
  assert.equal(store.get('a'), held);
  for (const answered of session.answered) answered.fill(-1);
  assert.deepEqual([...held.values.sog], [5, 5, 5]);
  await store.ensureColumns('a', [{ sourceKind: 'value', key: 'sog' }]);
  assert.equal(session.sourceBatches.length, 3);

  // An asked column that changes is fetched again by the refresh; one never asked for is not.
  session.logs.a.values.sog = 6;
  session.logs.a.values.awa = 31;
  session.logs.a.derivedRevision = 1;
  session.model = 2;
  session.valueRevision = 2;
  await store.refresh({ sourceInvalidations: { a: { groups: { values: ['sog', 'awa'], columns: ['x', 'y'] } } }, sourceInvalidationModelRevision: 2 });
  assert.deepEqual(session.sourceBatches[3], ['1:x', '1:sog']);
  assert.equal(store.get('a').columns.y, undefined);
  // The asked core and change-only columns carried over, the unchanged ones not read again.
  assert.deepEqual([[...store.get('a').columns.seq], store.get('a').subsets.rake.length], [[0, 1, 2], 1]);
  assert.deepEqual([...store.get('a').values.sog], [6, 6, 6]);
  assert.equal(store.get('a').values.awa, undefined);
  await store.ensureColumns('a', [{ sourceKind: 'value', key: 'awa' }]);
  assert.deepEqual([...store.get('a').values.awa], [31, 31, 31]);

  // The session moved past the copy: refused, and the next refresh brings the column.
  session.logs.a.values.sog = 7;
  session.model = 3;
  session.valueRevision = 3;
  const other = createCoreReadProjectionStore({ coordinator, keepAtOpen: () => false });
  await other.refresh();
  session.model = 4;
  assert.deepEqual({ ...await other.ensureColumns('a', [{ sourceKind: 'value', key: 'sog' }]) }, { accepted: false, reason: 'model_revision_changed' });
  assert.equal(other.get('a').values.sog, undefined);
  await other.refresh();
  assert.deepEqual([...other.get('a').values.sog], [7, 7, 7]);
  // Another of the session's revisions moving leaves the columns as the copy holds them: asked, they come.
  session.valueRevision = 9;
  assert.deepEqual({ ...await other.ensureColumns('a', [{ sourceKind: 'value', key: 'awa' }]) }, { accepted: true, reason: 'accepted' });
  assert.deepEqual([...other.get('a').values.awa], [31, 31, 31]);
  assert.deepEqual({ ...await other.ensureColumns('b', []) }, { accepted: false, reason: 'log_not_held' });
});

test('positions read for the summary only, carried while they stay; asked for every log, copied now and later', async () => {
  const { session, coordinator } = fakeSession({ a: { handle: 1, length: 3, values: { sog: 5 } }, b: { handle: 2, length: 2, values: { sog: 6 } } });
  const summarized = [];
  const summarizeColumns = (columns, length) => {
    summarized.push(length);
    return Object.freeze({ length, keys: Object.keys(columns), lat: [...columns.lat], ts: [...columns.ts] });
  };
  const store = createCoreReadProjectionStore({ coordinator, keepAtOpen: () => false, summarizeColumns });
  await store.refresh();
  assert.deepEqual(session.sourceBatches[0], ['1:ts', '1:lat', '1:lon', '2:ts', '2:lat', '2:lon']);
  assert.deepEqual(store.get('a').columnSummary, { length: 3, keys: ['ts', 'lat', 'lon'], lat: [0, 1, 2], ts: [0, 1, 2] });
  assert.deepEqual([store.get('a').columns.lat, store.get('b').columns.lon], [undefined, undefined]);

  // Positions unchanged: the summary is carried and nothing is read again.
  session.logs.a.values.sog = 7;
  session.logs.a.derivedRevision = 1;
  session.model = 2;
  session.valueRevision = 2;
  await store.refresh();
  assert.deepEqual([session.sourceBatches.length, summarized], [1, [3, 2]]);
  // New positions of one log: its summary reads them again, the other's stays.
  const summaryB = store.get('b').columnSummary;
  session.logs.a.projectionRevision = 2;
  session.model = 3;
  await store.refresh();
  assert.deepEqual(session.sourceBatches.at(-1), ['1:ts', '1:lat', '1:lon']);
  assert.deepEqual([summarized, store.get('b').columnSummary === summaryB], [[3, 2, 3], true]);

  // Asked for every log: copied for the held logs at once, asked once a revision, and copied by later refreshes.
  const positions = [{ sourceKind: 'core', key: 'lat' }, { sourceKind: 'core', key: 'lon' }];
  const asked = store.askColumns(positions);
  assert.equal(store.askColumns(positions), null);
  assert.deepEqual({ ...await asked }, { accepted: true, reason: 'accepted' });
  assert.deepEqual([[...store.get('a').columns.lat], [...store.get('b').columns.lon]], [[0, 1, 2], [0, 1]]);
  session.logs.c = { handle: 3, length: 2, values: {} };
  session.model = 4;
  await store.refresh();
  assert.deepEqual(session.sourceBatches.at(-1), ['3:ts', '3:lat', '3:lon']);
  assert.ok(store.get('c').columns.lat instanceof Float64Array);
  assert.deepEqual(store.get('c').columnSummary.lat, [0, 1]);
  // A column the logs do not have is passed over; a cleared store forgets what was asked.
  assert.deepEqual({ ...await store.askColumns([{ sourceKind: 'core', key: 'nope' }]) }, { accepted: true, reason: 'accepted' });
  // A bad answer refuses the ask, with what was wrong, and copies nothing.
  session.validityOverride = (q) => (q.key === 'x' ? new Uint8Array([1, 2, 1]) : null);
  assert.deepEqual({ ...await store.askColumns([{ sourceKind: 'core', key: 'x' }]) },
    { accepted: false, reason: 'source_unreadable', message: 'Core log a source core/x validity entry 1 is 2' });
  assert.equal(store.get('a').columns.x, undefined);
  session.validityOverride = null;
  store.clear();
  await store.refresh();
  assert.equal(store.get('a').columns.lat, undefined);
  assert.throws(() => createCoreReadProjectionStore({ coordinator, summarizeColumns: 1 }), { message: 'summarizeColumns must be a function or null' });
});
