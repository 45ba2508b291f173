import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLeanMutationContractUtils } from '../../js/services/mutations/lean-mutation-contract.js';
import { createLogTimeOffsetRuntime } from '../../js/services/mutations/log-time-offset-runtime.js';

const contract = createLeanMutationContractUtils();
const changed = (logId) => contract.createMutationResult({ command: 'shiftLogTime', changedLogIds: [logId] });
const rejected = (code) =>
  contract.createMutationResult({ command: 'shiftLogTime', diagnostics: code ? [{ level: 'error', code, message: code }] : [] });

function harness({ read, shift = (r) => changed(r.logId), shiftAll, resident = { a: { length: 10.6 }, b: { length: 3 } } } = {}) {
  const calls = { shift: [], atomic: [], perLog: [], batch: [] };
  const deps = {
    normalizeRuntimeEntriesInput: (logs) => (Array.isArray(logs) ? logs : [logs]),
    applicationRead: read || (() => ({ offsetMs: 0 })),
    getCatalogLogFromRuntimeLike: (log) => ({ logId: log?.logId, startTs: 1 }),
    getLeanLog: (logId) => resident[logId] || null,
    getLeanLogMeta: (logId) => ({ logId, startTs: 2 }),
    shiftLogTime: async (request) => {
      calls.shift.push(request);
      return shift(request);
    },
    shiftLogTimesAtomic: async (requests) => {
      calls.atomic.push(requests);
      return shiftAll ? shiftAll(requests) : requests.map((r) => changed(r.logId));
    },
    buildRuntimeLogMetaSnapshot: () => ({ raceStartTime: 100, startTs: Number.NaN, endTs: null }),
    applyPerLogEffects: (args) => calls.perLog.push([args.logId, args.offsetMs, args.canonicalMeta.startTs]),
    applyBatchEffects: (args) => calls.batch.push([args.mutationResults.length, args.logIds]),
  };
  return { deps, calls, runtime: createLogTimeOffsetRuntime(deps) };
}

test('every dependency is required by name', () => {
  const { deps } = harness();
  for (const name of Object.keys(deps)) {
    assert.throws(() => createLogTimeOffsetRuntime({ ...deps, [name]: undefined }), {
      message: `Log time-offset runtime requires ${name}`,
    });
  }
});

test('parsing asks the core reader and answers NaN when it fails', () => {
  const table = [
    ['+1:30', () => ({ offsetMs: 90000 }), 90000],
    ['-2h', () => ({ offsetMs: -7200000 }), -7200000],
    ['0', () => ({ offsetMs: 0 }), 0],
    ['bogus', () => { throw new Error('time offset text is not valid'); }, Number.NaN],
    ['', () => ({}), Number.NaN],
    ['x', () => ({ offsetMs: null }), Number.NaN],
    ['y', () => null, Number.NaN],
  ];
  for (const [text, read, expected] of table) {
    const seen = [];
    const { runtime } = harness({ read: (name, input) => (seen.push([name, input]), read()) });
    assert.equal(runtime.parseFlexibleTimeOffsetToMs(text), expected, text);
    assert.deepEqual(seen, [['log-time-offset', { value: text }]]);
  }
});

test('one log: rounded offset, request shape, effects and refusals', async () => {
  const { runtime, calls } = harness();
  for (const [log, offset] of [[{ logId: 'a' }, 0.4], [{ logId: 'a' }, Number.NaN], [{}, 1000]]) {
    assert.deepEqual(await runtime.applyTimeOffsetToOpenLog(log, offset), { changed: false, reason: 'invalid_offset' });
  }
  assert.equal(calls.shift.length, 0);

  const answer = await runtime.applyTimeOffsetToOpenLog({ logId: 'a' }, 1500.6);
  assert.equal(answer.changed, true);
  assert.equal(answer.offsetMs, 1501);
  assert.deepEqual(calls.shift, [{ logId: 'a', offsetMs: 1501, metadataSnapshot: { raceStartTime: 100 }, expectedLength: 11 }]);
  assert.deepEqual(calls.perLog, [['a', 1501, 2]]);
  assert.deepEqual(calls.batch, [[1, ['a']]]);

  await runtime.applyTimeOffsetToOpenLog({ logId: 'a' }, 10, { refresh: false });
  assert.equal(calls.batch.length, 1);

  const notResident = harness({ resident: {} });
  await notResident.runtime.applyTimeOffsetToOpenLog({ logId: 'z' }, 10);
  assert.equal('expectedLength' in notResident.calls.shift[0], false);

  for (const [code, reason] of [['stale_log_length', 'stale_log_length'], ['', 'time_offset_not_applied']]) {
    const refused = harness({ shift: () => rejected(code) });
    const out = await refused.runtime.applyTimeOffsetToOpenLog({ logId: 'a' }, 10);
    assert.deepEqual([out.changed, out.reason], [false, reason]);
    assert.equal(refused.calls.perLog.length + refused.calls.batch.length, 0);
  }
});

test('several logs go as one atomic batch paired by position', async () => {
  const { runtime, calls } = harness({
    shiftAll: (requests) => requests.map((r) => (r.logId === 'b' ? rejected('log_not_found') : changed(r.logId))),
  });
  const logs = [{ logId: 'a' }, { logId: 'gone' }, {}, { logId: 'b' }];
  const answer = await runtime.applyTimeOffsetToOpenLogs(logs, -2000.2);
  assert.equal(answer.offsetMs, -2000);
  assert.deepEqual(answer.changedLogs, [logs[0]]);
  assert.deepEqual(calls.atomic.map((batch) => batch.map((r) => [r.logId, r.expectedLength])), [[['a', 11], ['b', 3]]]);
  assert.deepEqual(calls.perLog, [['a', -2000, 2]]);
  assert.deepEqual(calls.batch, [[1, ['a']]]);

  const none = harness({ shiftAll: (requests) => requests.map(() => rejected('x')) });
  assert.deepEqual((await none.runtime.applyTimeOffsetToOpenLogs(logs, 10)).changedLogs, []);
  assert.equal(none.calls.batch.length, 0);
});
