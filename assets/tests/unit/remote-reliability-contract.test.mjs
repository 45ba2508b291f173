// The page's reliability event contract against the packaged registry: buckets at their edges,
// refusals in their order, safe stack frames and the crash-reporting form of a valid event.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import '../../js/runtime/remote-reliability-registry-v1.js';
import { createRemoteReliabilityContract } from '../../js/shared/contracts/remote-reliability-contract.js';

const contract = createRemoteReliabilityContract();

const INPUT = Object.freeze({
  eventName: 'operation_failed', severity: 'error', platform: 'web', osFamily: 'macos', deviceClass: 'desktop', architecture: 'aarch64',
  environment: 'beta', operation: 'import', stage: 'parse', outcome: 'failed', errorCode: 'IMPORT_RUNTIME_FAILED', crashKind: 'operation_failure',
  occurredAtMs: 1718100000123, appVersion: '1.4.0-beta.2', buildCommit: 'abcdef1234', installationId: 'installation_abcdefgh',
  sessionId: 'session_12345678', operationId: 'operation_op-1_xyz', durationMs: 2500, count: 3,
  stackFrames: [{ module: 'js/app.js', function: 'start', line: 10, column: 4, inApp: true }],
});
const valid = () => ({ ...contract.createEvent(INPUT) });

test('durations and counts fall in the registry buckets at their edges', () => {
  const durations = [[99.9, 'under_100_ms'], [100, '100_ms_to_1_s'], [119999.9, '30_s_to_2_min'], [120000, 'over_2_min'], [-1, 'not_measured'], ['5', 'not_measured'], [NaN, 'not_measured']];
  for (const [ms, bucket] of durations) assert.equal(contract.durationBucket(ms), bucket, String(ms));
  const counts = [[0, 'zero'], [1, 'one'], [5, 'two_to_five'], [6, 'six_to_twenty'], [20, 'six_to_twenty'], [100, 'twenty_one_to_one_hundred'], [101, 'over_one_hundred'], [undefined, 'not_measured']];
  for (const [n, bucket] of counts) assert.equal(contract.countBucket(n), bucket, String(n));
  for (const bucket of contract.registry.durationBuckets) assert.ok(typeof bucket === 'string');
});

test('an event is built from its input, frozen, and refused field by field in the contract order', () => {
  const event = contract.createEvent(INPUT);
  assert.ok(Object.isFrozen(event) && Object.isFrozen(event.stackFrames));
  assert.equal(event.durationBucket, '1_to_5_s');
  assert.equal(event.countBucket, 'two_to_five');
  assert.equal(Object.keys(event).length, 24);
  assert.deepEqual(contract.validate(event), { ok: true, errors: [] });

  const cases = [
    [null, ['event_not_object']],
    [[valid()], ['event_not_object']],
    [new (class Fake {})(), ['event_not_object']],
    [{ ...valid(), extra: 1, another: 2 }, ['unknown_fields:another,extra']],
    [(() => { const e = valid(); delete e.sessionId; delete e.appVersion; return e; })(), ['missing_fields:appVersion,sessionId', 'appVersion', 'sessionId']],
    [{ ...valid(), contractVersion: 2, redactionVersion: 0 }, ['contract_version', 'redaction_version']],
    [{ ...valid(), platform: 'ios', stage: 'nowhere', severity: 'warning', outcome: 'crashed' }, ['platform', 'stage', 'eventRuleOutcome']],
    [{ ...valid(), eventName: 'app_crashed', severity: 'warning', outcome: 'crashed', errorCode: 'JS_UNHANDLED_ERROR', crashKind: 'javascript_error' }, ['eventRuleSeverity']],
    [{ ...valid(), eventName: 'made_up' }, ['eventName', 'eventRule']],
    [{ ...valid(), occurredAtMs: -1, appVersion: '1.4', buildCommit: 'ABCDEF123' }, ['occurredAtMs', 'appVersion', 'buildCommit']],
    [{ ...valid(), installationId: 'installation_short', operationId: 'op_12345678' }, ['installationId', 'operationId']],
    [{ ...valid(), stackFrames: Array.from({ length: 21 }, () => INPUT.stackFrames[0]) }, ['stackFrames']],
    [{ ...valid(), stackFrames: [{ ...INPUT.stackFrames[0], module: '/Users/me/app.js:1' }] }, ['stackFrame']],
    [{ ...valid(), stackFrames: [{ ...INPUT.stackFrames[0], extra: true }] }, ['stackFrame']],
  ];
  for (const [value, errors] of cases) assert.deepEqual(contract.validate(value).errors, errors, JSON.stringify(value)?.slice(0, 120));
  assert.equal(contract.createEvent({ ...INPUT, severity: 'fatal' }), null);
});

test('a build commit is lower-case hexadecimal of 7 to 64 digits, dev or unknown', () => {
  for (const [commit, ok] of [['ABCDEF123', false], ['abcdef123', true], ['abc123', false], ['a'.repeat(64), true], ['a'.repeat(65), false], ['dev', true], ['unknown', true]]) {
    assert.equal(contract.validate({ ...valid(), buildCommit: commit }).ok, ok, commit);
  }
});

test('stack frames keep line and column and hide modules under a home folder', () => {
  const error = new Error('boom');
  error.stack = [
    'Error: boom',
    '    at start (http://127.0.0.1:4000/js/app/shell/startup.mjs?twbuild=1#x:12:7)',
    '    at /Users/sailor/Desktop/page/app.js:40:2',
    '    at run (file:///home/sailor/app/js/app.js:3:9)',
    '    at C:\\Users\\x\\app.js:1:1',
    '    at Object.<anonymous> (app://localhost/a/b/c/d/e/f.mjs:5:6)',
    `    at ${'f'.repeat(121)} (js/x.js:1:2)`,
    '    at weird name! (js/y.js:1:2)',
    '    at js/bad module.js:1:2',
    '    not a frame',
  ].join('\n');
  assert.deepEqual(contract.stackFramesFromError(error), [
    { module: 'js/app/shell/startup.mjs', function: 'start', line: 12, column: 7, inApp: true },
    { module: '<anonymous>', function: '<anonymous>', line: 40, column: 2, inApp: true },
    { module: '<anonymous>', function: 'run', line: 3, column: 9, inApp: true },
    { module: '<anonymous>', function: '<anonymous>', line: 1, column: 1, inApp: true },
    { module: 'c/d/e/f.mjs', function: 'Object.<anonymous>', line: 5, column: 6, inApp: true },
    { module: 'js/x.js', function: '<anonymous>', line: 1, column: 2, inApp: true },
    { module: 'js/y.js', function: '<anonymous>', line: 1, column: 2, inApp: true },
    { module: '<anonymous>', function: '<anonymous>', line: 1, column: 2, inApp: true },
  ]);
  const long = new Error('x');
  long.stack = ['Error: x', ...Array.from({ length: 30 }, (_, i) => `    at f${i} (js/a.js:${i}:1)`)].join('\n');
  assert.equal(contract.stackFramesFromError(long).length, 20);
  assert.deepEqual(contract.stackFramesFromError({ stack: 42 }), []);
  assert.ok(contract.createEvent({ ...INPUT, stackFrames: contract.stackFramesFromError(error) }));
});

test('a valid event becomes a crash-reporting event; an invalid one none', () => {
  const event = contract.createEvent(INPUT);
  const sentry = contract.toSentryEvent(event, 'ev-1');
  assert.deepEqual({ ...sentry, extra: undefined }, {
    level: 'error', message: 'operation_failed', timestamp: 1718100000.123, release: 'tillerwise-beta@1.4.0-beta.2+abcdef1234',
    environment: 'beta', platform: 'javascript', event_id: 'ev-1', extra: undefined,
    tags: { tw_contract: 'TillerwiseRemoteReliabilityEvent/v1', tw_event: 'operation_failed', tw_platform: 'web', tw_os: 'macos', tw_arch: 'aarch64',
      tw_operation: 'import', tw_stage: 'parse', tw_outcome: 'failed', tw_error_code: 'IMPORT_RUNTIME_FAILED' },
    fingerprint: ['operation_failed', 'IMPORT_RUNTIME_FAILED', 'import', 'parse'],
    exception: { values: [{ type: 'IMPORT_RUNTIME_FAILED', value: 'operation_failed',
      stacktrace: { frames: [{ filename: 'js/app.js', function: 'start', lineno: 10, colno: 4, in_app: true }] } }] },
  });
  assert.equal(sentry.extra.tillerwiseReliabilityEvent, event);
  assert.equal(contract.toSentryEvent({ ...event, stackFrames: [] }).exception, undefined);
  assert.equal(contract.toSentryEvent({ ...event, severity: 'loud' }), null);
  assert.throws(() => createRemoteReliabilityContract({ registry: { contractName: 'Other', contractVersion: 1 } }), /Remote reliability registry v1 is unavailable/);
});
