import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  createInactiveCoreSessionGuard,
  createWasmCoreSessionRuntime,
  formatCoreSessionRouteDebug,
  resolveCoreSessionRoute,
  resolveWasmCoreExecution,
  startCoreSessionRoute,
} from '../../js/services/transport/core-session-route.js';
import { normalizeAttachOptions } from '../../js/services/transport/wasm-core-session-transport.js';

test('the route is always the WebAssembly build', () => {
  assert.deepEqual({ ...resolveCoreSessionRoute({ desktopAvailable: true, platform: 'macos' }) }, {
    contractName: 'TillerwiseCoreSessionRoute', contractVersion: 1, appPlatform: 'macos', transportKind: 'wasm',
    owner: 'macos-wasm-core-session', reason: 'desktop_wasm_release_route', fallback: 'none',
  });
  const browser = resolveCoreSessionRoute({});
  assert.equal(browser.owner, 'browser-wasm-core-session');
  assert.equal(browser.reason, 'browser_default_owner');
  assert.ok(Object.isFrozen(browser));
  assert.equal(formatCoreSessionRouteDebug({ transport: 'wasm', owner: '', reason: 'r', extra: 1 }), 'transport=wasm reason=r');
});

test('the guard blocks and counts every desktop session call; values pass through', () => {
  const violations = [];
  const capability = { readMetricsJson: () => 'ran', version: 3, nested: { release: () => 'ran' } };
  const guard = createInactiveCoreSessionGuard({ capability, owner: 'macos-native-core-session',
    reason: 'desktop_wasm_release_route', onViolation: (v) => violations.push(v) });
  assert.throws(() => guard.capability.readMetricsJson('{}'),
    { message: 'Inactive macos-native-core-session operation readMetricsJson was blocked (desktop_wasm_release_route)' });
  assert.throws(() => guard.capability.nested.release(), /operation release was blocked/);
  assert.equal(guard.capability.version, 3);
  assert.deepEqual(violations.map((v) => [v.operation, v.callCount]), [['readMetricsJson', 1], ['release', 2]]);
  assert.deepEqual({ ...guard.snapshot() }, { owner: 'macos-native-core-session', reason: 'desktop_wasm_release_route',
    packaged: true, callCount: 2, lastOperation: 'release' });
  const empty = createInactiveCoreSessionGuard();
  assert.equal(empty.capability, null);
  assert.deepEqual({ ...empty.snapshot() }, { owner: 'native-core-session', reason: 'inactive_route', packaged: false,
    callCount: 0, lastOperation: null });
});

test('a frozen capability, as the desktop bridge gives it, is blocked and counted alike', () => {
  const capability = Object.freeze({ sessionInfoJson: () => 'ran', nested: Object.freeze({ release: () => 'ran' }) });
  const guard = createInactiveCoreSessionGuard({ capability, owner: 'desktop-native-core-session', reason: 'desktop_wasm_release_route' });
  assert.throws(() => guard.capability.sessionInfoJson(),
    { message: 'Inactive desktop-native-core-session operation sessionInfoJson was blocked (desktop_wasm_release_route)' });
  assert.throws(() => guard.capability.nested.release(), /operation release was blocked/);
  assert.deepEqual(Object.keys(guard.capability), ['sessionInfoJson', 'nested']);
  assert.equal(guard.snapshot().callCount, 2);
});

test('start-up on the desktop guards the bridge, uses the wasm transport and reports blocked calls', async () => {
  const published = [];
  const bridge = { coreSession: { sessionInfoJson: () => '{}' }, hostApplication: { load: () => 'desktop' } };
  const started = await startCoreSessionRoute({
    desktopBridge: bridge, platform: 'macos', publishDebug: (e) => published.push(e),
    loadModule: () => ({}), createAdapter: () => ({ manifest: async () => ({ ok: true }) }), locationLike: 'http://x/',
  });
  assert.equal(started.route.transportKind, 'wasm');
  assert.equal(started.runtime.transport.kind, 'wasm');
  assert.equal(started.hostApplication, bridge.hostApplication);
  assert.throws(() => started.desktopCoreSession.sessionInfoJson(), /Inactive macos-native-core-session operation sessionInfoJson was blocked \(desktop_wasm_release_route\)/);
  assert.deepEqual(published.map((e) => e.message), ['stage=inactive_native_call_blocked phase=failed operation=sessionInfoJson count=1']);

  await assert.rejects(startCoreSessionRoute({ loadModule: () => ({}), publishDebug: (e) => published.push(e),
    createAdapter: () => ({ manifest: async () => { throw new Error('registry differs'); } }), locationLike: 'http://x/' }),
  { message: 'Selected WASM CoreSession failed to initialize (registry differs)' });
  assert.match(published.at(-1).message, /^stage=route_startup_failed phase=failed transport=wasm execution=in-process owner=browser-wasm-core-session/);
});

test('execution: worker only for testPlatform=1&coreWorker=1 or when asked', () => {
  const cases = [
    ['http://h/?testPlatform=1&coreWorker=1', undefined, 'worker'],
    ['http://h/?coreWorker=1', undefined, 'in-process'],
    ['http://h/', 'worker', 'worker'],
    ['http://h/', 'in-process', 'in-process'],
  ];
  for (const [href, execution, expected] of cases) assert.equal(resolveWasmCoreExecution({ locationLike: { href }, execution }), expected);
  assert.throws(() => resolveWasmCoreExecution({ execution: 'gpu' }), { message: 'Unknown WASM Core execution owner' });
  assert.equal(createWasmCoreSessionRuntime({ route: { transportKind: 'desktop-ipc' } }), null);
  const runtime = createWasmCoreSessionRuntime({ route: resolveCoreSessionRoute({}), locationLike: 'http://h/', loadModule: () => ({}) });
  assert.match(runtime.moduleUrl, /\/js\/wasm\/tillerwise\/tillerwise_wasm\.js$/);
  assert.equal(runtime.contractName, 'TillerwiseWasmCoreSessionRuntime');
});

test('attach options: keys trimmed, lower-cased, unique; budgets rounded', () => {
  assert.deepEqual(normalizeAttachOptions({ logId: '  a ', decodedCacheBudgetBytes: 10.6, keepKeys: [' SOG', 'sog ', '', 'Cog'] }),
    { logId: 'a', decodedCacheBudgetBytes: 11, keepKeys: ['sog', 'cog'] });
  assert.deepEqual(normalizeAttachOptions({ logId: ' ', decodedCacheBudgetBytes: -4 }), { logId: null, decodedCacheBudgetBytes: 0, keepKeys: [] });
  assert.equal(normalizeAttachOptions({}, null).keepKeys, null);
});
