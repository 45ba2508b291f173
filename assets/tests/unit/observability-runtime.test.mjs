// The observability runtime with fake timers, storage and bridge: the heartbeat exactly while
// enabled, shutdown markers, the previous run's stall reported once, registered operations, the
// invitation after a finished import, problem report checks and the reliability adapter.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HEARTBEAT_STORAGE_KEY, INVITATION_EVENT, OBSERVABILITY_STORAGE_KEY, createObservabilityRuntime } from '../../js/runtime/observability-runtime.mjs';
import { createReliabilityOperationAdapter } from '../../js/runtime/reliability-operation-adapter.mjs';
import { memoryStorage } from './support/memory-storage.mjs';

// A clock with intervals that run when it is moved on.
function fakeClock(start = 1000000) {
  let now = start;
  const timers = new Map();
  let next = 1;
  return {
    now: () => now,
    setInterval: (fn, ms) => {
      timers.set(next, { fn, ms, due: now + ms });
      next += 1;
      return next - 1;
    },
    clearInterval: (id) => timers.delete(id),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.values()].filter((t) => t.due <= end).sort((a, b) => a.due - b.due)[0];
        if (!due) break;
        now = due.due;
        due.due += due.ms;
        due.fn();
      }
      now = end;
    },
    intervals: () => [...timers.values()].map((t) => t.ms),
  };
}

function fakeBridge(diagnosticsState = null) {
  const calls = [];
  const record = (method) => async (payload) => {
    calls.push({ method, payload });
    return method === 'getDiagnosticsState' ? diagnosticsState : {};
  };
  const observability = Object.fromEntries(['setEnabled', 'heartbeat', 'recordStallMarker', 'getDiagnosticsState', 'getSystemInfo'].map((m) => [m, record(m)]));
  return { bridge: { observability }, calls, of: (method) => calls.filter((c) => c.method === method) };
}

function fakeRoot() {
  const listeners = new Map();
  const dispatched = [];
  return {
    listeners,
    dispatched,
    addEventListener: (type, fn) => listeners.set(type, [...(listeners.get(type) || []), fn]),
    removeEventListener: (type, fn) => listeners.set(type, (listeners.get(type) || []).filter((f) => f !== fn)),
    fire: (type, event = {}) => (listeners.get(type) || []).forEach((fn) => fn(event)),
    dispatchEvent: (event) => dispatched.push(event.type),
    CustomEvent: class { constructor(type) { this.type = type; } },
  };
}

let ids = 0;
const nextId = (prefix) => {
  ids += 1;
  return `${prefix}_${String(ids).padStart(10, '0')}`;
};

function runtimeWith({ config = {}, bridge = null, sharing = null, storage = memoryStorage(), clock = fakeClock(), root = fakeRoot(), lines = [] } = {}) {
  const runtime = createObservabilityRuntime({
    root, config: { enabledDefault: false, platform: 'linux', osFamily: 'linux', architecture: 'x86_64', ...config },
    releaseInfo: { version: '1.0.39', commit: 'ABCDEF1' }, bridge, sharing, storage, now: clock.now, setInterval: clock.setInterval,
    clearInterval: clock.clearInterval, nextId, debugLog: (line, level) => lines.push(`${level} ${line}`),
  });
  return { runtime, clock, storage, root, lines };
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the heartbeat runs only while enabled, at no less than a second, and each stop leaves one shutdown marker', async () => {
  const native = fakeBridge();
  const { runtime, clock, root } = runtimeWith({ config: { heartbeatIntervalMs: 200 }, bridge: native.bridge });
  await runtime.init();
  runtime.finishOperation(runtime.startOperation('import', 'parse'));
  clock.advance(10000);
  assert.equal(native.of('heartbeat').length, 0);
  assert.equal(runtime.getState().enabled, false);

  runtime.setEnabled(true);
  assert.deepEqual(clock.intervals(), [1000]);
  clock.advance(3000);
  runtime.startOperation('import', 'parse');
  assert.deepEqual(native.of('heartbeat').map((c) => c.payload.reason), ['startup', 'interval', 'interval', 'interval', 'operation_start']);
  assert.equal(native.of('heartbeat')[0].payload.release, 'tillerwise-beta@1.0.39+abcdef1');

  runtime.setEnabled(false);
  clock.advance(5000);
  assert.equal(native.of('heartbeat').length, 5);
  assert.deepEqual(native.of('recordStallMarker').map((c) => [c.payload.reason, c.payload.state]), [['disabled', 'shutdown']]);
  root.fire('pagehide');
  runtime.dispose('pagehide');
  assert.deepEqual(native.of('recordStallMarker').map((c) => c.payload.reason), ['disabled', 'pagehide']);
  assert.equal(root.listeners.get('pagehide').length, 0);
  assert.deepEqual(native.of('setEnabled').map((c) => c.payload), [false, true, false]);
});

test('a stall of the previous run is reported once, from the native state or else from the browser heartbeat', async () => {
  const events = [];
  const sharing = { consentState: async () => ({ invitationSeen: true }), flush: async () => ({}), recordReliabilityEvent: async (event) => events.push(event) };
  const native = fakeBridge({ enabled: true, pendingStall: { ageMs: 90000 } });
  const nativeRun = runtimeWith({ bridge: native.bridge, sharing });
  await nativeRun.runtime.init();
  await settle();
  assert.deepEqual(events.map((e) => [e.eventName, e.errorCode, e.durationBucket, e.stage]), [['app_stall_detected', 'STARTUP_STALL_DETECTED', '30_s_to_2_min', 'heartbeat']]);
  assert.ok(nativeRun.lines.some((line) => line.includes('previous_session_stall source=native')));

  // Without the bridge: a threshold of 5,000 counts as 15,000.
  for (const [age, reported] of [[10000, 0], [20000, 1]]) {
    events.length = 0;
    const clock = fakeClock();
    const storage = memoryStorage({ [HEARTBEAT_STORAGE_KEY]: JSON.stringify({ timestampMs: clock.now() - age, running: true, operation: 'import' }) });
    const first = runtimeWith({ config: { stallThresholdMs: 5000 }, sharing, storage, clock });
    await first.runtime.init();
    const again = runtimeWith({ config: { stallThresholdMs: 5000 }, sharing, storage, clock });
    await again.runtime.init();
    await settle();
    assert.equal(events.length, reported, `age ${age}`);
  }
  // A page that closed normally leaves no stall behind.
  events.length = 0;
  const storage = memoryStorage();
  const clock = fakeClock();
  const closed = runtimeWith({ sharing, storage, clock, config: { enabledDefault: true } });
  await closed.runtime.init();
  closed.root.fire('pagehide');
  clock.advance(3600000);
  await runtimeWith({ sharing, storage, clock }).runtime.init();
  await settle();
  assert.equal(events.length, 0);
});

test('operations: an unregistered one is refused, a finished import invites once unseen, a second init changes nothing', async () => {
  let seen = false;
  const completed = [];
  const sharing = {
    consentState: async () => ({ invitationSeen: seen }), flush: async () => ({}), recordReliabilityEvent: async () => ({}),
    recordOperationCompleted: async (event) => completed.push(event),
  };
  const { runtime, root, clock, storage, lines } = runtimeWith({ sharing });
  const state = await runtime.init();
  const installation = JSON.parse(storage.getItem(OBSERVABILITY_STORAGE_KEY)).installationId;
  assert.deepEqual(await runtime.init(), state);
  assert.equal(JSON.parse(storage.getItem(OBSERVABILITY_STORAGE_KEY)).installationId, installation);
  assert.equal(root.listeners.get('error').length, 1);

  assert.equal(runtime.startOperation('sync', 'runtime'), null);
  assert.equal(runtime.startOperation('import', 'nowhere'), null);
  assert.equal(runtime.getState().currentOperation, 'startup');
  assert.ok(lines.some((line) => line.includes('operation_start_rejected reason=unregistered')));

  const token = runtime.startOperation('import', 'parse');
  assert.deepEqual(Object.keys(token), ['operation', 'stage', 'operationId', 'startedAtMs']);
  clock.advance(1500);
  assert.equal(runtime.finishOperation({ ...token, operationId: 'operation_other000' }), false);
  assert.equal(runtime.finishOperation(token), true);
  assert.equal(runtime.finishOperation(token), false);
  await settle();
  assert.deepEqual(completed, [{ operation: 'import', platform: 'linux', durationMs: 1500 }]);
  assert.deepEqual(root.dispatched, [INVITATION_EVENT]);
  assert.equal(runtime.getState().currentOperation, 'analysis');

  seen = true;
  runtime.finishOperation(runtime.startOperation('open_log', 'render'));
  runtime.finishOperation(runtime.startOperation('update', 'check'));
  await settle();
  assert.deepEqual(root.dispatched, [INVITATION_EVENT]);
  assert.equal(completed.length, 2);
});

test('failures and crashes become reliability events; a failure shown by a debug error is not counted twice', async () => {
  const events = [];
  const sharing = { consentState: async () => ({}), flush: async () => ({}), recordReliabilityEvent: async (event, context) => events.push([event, context]) };
  const { runtime, root } = runtimeWith({ sharing });
  await runtime.init();
  const error = new Error('no');
  error.stack = 'Error: no\n    at check (http://asset.localhost/build/x/js/runtime/desktop-update-runtime.mjs:10:5)';
  assert.equal(runtime.recordOperationFailure({ operation: 'update', stage: 'check', errorCode: 'UPDATE_CHECK_FAILED', error }).reason, 'diagnostics_queued');
  assert.equal(runtime.recordOperationFailure({ operation: 'update', stage: 'check', errorCode: 'UPDATE_CHECK_FAILED', representedByDebug: true }).reason,
    'represented_by_debug_error');
  assert.equal(runtime.recordOperationFailure({ operation: 'update', stage: 'check', errorCode: 'NOT_A_CODE' }).reason, 'contract_validation');
  root.fire('unhandledrejection', { reason: new Error('late') });
  await settle();
  assert.deepEqual(events.map(([e]) => [e.eventName, e.errorCode, e.severity]), [['operation_failed', 'UPDATE_CHECK_FAILED', 'error'],
    ['app_crashed', 'JS_UNHANDLED_REJECTION', 'fatal']]);
  assert.equal(events[0][0].stackFrames[0].module, 'x/js/runtime/desktop-update-runtime.mjs');
  assert.equal(events[0][1].error, error);
});

test('problem report input: trimmed and cut, too short, credential-like, malformed address', () => {
  const { runtime } = runtimeWith();
  const cases = [
    [{ message: 'short' }, 'message_too_short'],
    [{ message: '  \u0001\u0002 tiny  ' }, 'message_too_short'],
    [{ message: 'It failed, my password=hunter22 was typed' }, 'sensitive_value'],
    [{ message: 'The track window is blank.', contactEmail: 'sailor-at-example' }, 'invalid_email'],
    [{ message: 'The track window is blank.', contactEmail: 'a@b' }, 'invalid_email'],
  ];
  for (const [input, reason] of cases) assert.deepEqual(runtime.validateProblemReportInput(input), { ok: false, reason }, input.message);
  const { ok, report } = runtime.validateProblemReportInput({ message: `  The\u0007 track\twindow\r\nis blank. ${'x'.repeat(3000)}`, contactEmail: ' a@b.co ' });
  assert.equal(ok, true);
  assert.equal(report.message.length, 2000);
  assert.ok(report.message.startsWith('The track\twindow\r\nis blank.'));
  assert.equal(report.contactEmail, 'a@b.co');
  assert.equal(runtime.formatProblemReportForCopy({ ...report, message: 'M' }),
    'M\n\nApp: Tillerwise Beta 1.0.39\nBuild: abcdef1\nHost: linux (desktop)\nSystem: linux / x86_64\nEnvironment: beta\n\nReply email: a@b.co');
});

test('the reliability adapter forwards to the runtime and answers null without one or when its getter fails', () => {
  for (const getter of [() => null, () => { throw new Error('gone'); }, null]) {
    const adapter = createReliabilityOperationAdapter(getter);
    assert.equal(adapter.startReliabilityOperation('update', 'check'), null);
    assert.equal(adapter.finishReliabilityOperation(null), undefined);
    assert.equal(adapter.reportOperationFailure({ operation: 'update' }), undefined);
  }
  const { runtime } = runtimeWith();
  const adapter = createReliabilityOperationAdapter(() => runtime);
  assert.equal(adapter.startReliabilityOperation('sync', 'check'), null);
  const token = adapter.startReliabilityOperation('update', 'download');
  assert.equal(token.operation, 'update');
  adapter.finishReliabilityOperation(token);
  assert.equal(runtime.getState().currentOperation, 'analysis');
  assert.ok(Object.isFrozen(adapter));
});
