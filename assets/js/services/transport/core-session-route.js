// The page's session route: the resident session always runs in the WebAssembly build (in the
// page, or in a worker when the page address asks for one); the desktop session capability stays
// packaged behind a guard that blocks and counts every call.

import { createWasmCoreSessionTransport } from './wasm-core-session-transport.js';
import { createWasmCoreSessionWorkerTransport } from './wasm-core-session-worker-transport.js';
import { readMapTileHosts, withMapTileHosts } from '../../shared/map-tile-sources.js';

export const CORE_SESSION_ROUTE_CONTRACT = 'TillerwiseCoreSessionRoute';
export const WASM_CORE_SESSION_RUNTIME_CONTRACT = 'TillerwiseWasmCoreSessionRuntime';
export const DEFAULT_WASM_MODULE_URL = new URL('../../wasm/tillerwise/tillerwise_wasm.js', import.meta.url).href;

// The route record; `platform` names the desktop platform when the bridge is present.
export function resolveCoreSessionRoute({ desktopAvailable = false, platform = 'desktop' } = {}) {
  const appPlatform = desktopAvailable ? String(platform || 'desktop') : 'browser';
  return Object.freeze({
    contractName: CORE_SESSION_ROUTE_CONTRACT,
    contractVersion: 1,
    appPlatform,
    transportKind: 'wasm',
    owner: `${appPlatform}-wasm-core-session`,
    reason: desktopAvailable ? 'desktop_wasm_release_route' : 'browser_default_owner',
    fallback: 'none',
  });
}

const DEBUG_MEMBERS = ['appHost', 'transport', 'execution', 'owner', 'fallback', 'reason'];

export function formatCoreSessionRouteDebug(event = {}) {
  return DEBUG_MEMBERS
    .filter((key) => event[key] !== undefined && event[key] !== null && String(event[key]) !== '')
    .map((key) => `${key}=${event[key]}`)
    .join(' ');
}

// {capability (the guarded proxy, or null), snapshot()}: every method call on the capability
// (and on its nested groups) is counted, reported and refused.
export function createInactiveCoreSessionGuard({ capability = null, owner = 'native-core-session', reason = 'inactive_route',
  onViolation } = {}) {
  let callCount = 0;
  let lastOperation = null;
  const packaged = capability !== null && typeof capability === 'object';
  const proxies = new WeakMap();

  // The proxy stands over an empty object of its own, so that a frozen capability (the desktop
  // bridge's groups are frozen) can answer blocking functions in place of its own.
  const guard = (target) => {
    if (proxies.has(target)) return proxies.get(target);
    const proxy = new Proxy({}, {
      get(shadow, key) {
        const value = Reflect.get(target, key);
        if (typeof value === 'function') {
          const name = String(key);
          return function blocked() {
            callCount += 1;
            lastOperation = name;
            try {
              onViolation?.({ owner, reason, operation: name, callCount });
            } catch {
              // reporting cannot unblock the call
            }
            throw new Error(`Inactive ${owner} operation ${name} was blocked (${reason})`);
          };
        }
        return value !== null && typeof value === 'object' ? guard(value) : value;
      },
      has: (shadow, key) => Reflect.has(target, key),
      ownKeys: () => Reflect.ownKeys(target),
      getOwnPropertyDescriptor(shadow, key) {
        if (!Object.prototype.hasOwnProperty.call(target, key)) return undefined;
        return { value: this.get(shadow, key), writable: false, enumerable: true, configurable: true };
      },
      set: () => false,
      defineProperty: () => false,
      deleteProperty: () => false,
    });
    proxies.set(target, proxy);
    return proxy;
  };

  return Object.freeze({
    capability: packaged ? guard(capability) : null,
    snapshot: () => Object.freeze({ owner, reason, packaged, callCount, lastOperation }),
  });
}

export function resolveWasmCoreSessionRuntime({ route } = {}) {
  if (route?.transportKind !== 'wasm') return { enabled: false, reason: 'non_wasm_transport_selected' };
  return { enabled: true, reason: route.reason || 'wasm_owner' };
}

// "worker" when the address asks for it (testPlatform=1 and coreWorker=1) or the caller does.
export function resolveWasmCoreExecution({ locationLike = globalThis.location, execution } = {}) {
  if (execution !== undefined && execution !== null && execution !== '') {
    if (execution === 'worker') return 'worker';
    if (execution === 'in-process' || execution === 'page') return 'in-process';
    throw new Error('Unknown WASM Core execution owner');
  }
  let params;
  try {
    params = new URL(String(locationLike?.href ?? locationLike ?? ''), 'http://localhost/').searchParams;
  } catch {
    return 'in-process';
  }
  return params.get('testPlatform') === '1' && params.get('coreWorker') === '1' ? 'worker' : 'in-process';
}

async function importModuleOnce(moduleUrl) {
  const once = globalThis.loadTillerwiseWasmModuleOnce;
  const loaded = typeof once === 'function' ? await once(moduleUrl) : await import(moduleUrl);
  if (typeof once !== 'function' && typeof loaded.default === 'function') await loaded.default();
  // The core's track window tile directories name the page's tile hosts.
  loaded?.setTrackMapTileHosts?.(readMapTileHosts());
  return loaded;
}

// The runtime record for the route, or null when the route does not select the WebAssembly build.
export function createWasmCoreSessionRuntime(options = {}) {
  const { route } = options;
  const resolved = resolveWasmCoreSessionRuntime({ route });
  if (!resolved.enabled) return null;
  const moduleUrl = new URL(options.moduleUrl ?? DEFAULT_WASM_MODULE_URL, DEFAULT_WASM_MODULE_URL).href;
  const execution = resolveWasmCoreExecution({ locationLike: options.locationLike ?? globalThis.location, execution: options.execution });
  const transport = execution === 'worker'
    ? createWasmCoreSessionWorkerTransport({ moduleUrl: withMapTileHosts(moduleUrl), worker: options.worker, workerFactory: options.workerFactory,
      workerUrl: options.workerUrl, now: options.now })
    : createWasmCoreSessionTransport({ loadModule: options.loadModule ?? (() => importModuleOnce(moduleUrl)) });
  return Object.freeze({
    contractName: WASM_CORE_SESSION_RUNTIME_CONTRACT,
    contractVersion: 1,
    appPlatform: route.appPlatform,
    transportKind: 'wasm',
    execution,
    owner: route.owner,
    reason: resolved.reason,
    fallback: 'none',
    moduleUrl,
    transport,
    // The host manifest check, given the adapter's manifest call (or the transport's text).
    async verifyAvailability(manifest) {
      if (typeof manifest === 'function') return manifest();
      return JSON.parse(await transport.manifestJson());
    },
    dispose: () => transport.dispose(),
  });
}

// Start-up routing: the route, the guarded desktop capability and the verified WebAssembly
// runtime. `createAdapter(transport)` builds the session host adapter whose manifest is checked.
export async function startCoreSessionRoute(options = {}) {
  const bridge = options.desktopBridge ?? null;
  const platform = options.platform ?? 'desktop';
  const route = resolveCoreSessionRoute({ desktopAvailable: bridge !== null, platform });
  const publish = typeof options.publishDebug === 'function' ? options.publishDebug : () => {};
  const guard = createInactiveCoreSessionGuard({
    capability: bridge?.coreSession ?? null,
    owner: `${route.appPlatform}-native-core-session`,
    reason: route.transportKind === 'wasm' ? 'desktop_wasm_release_route' : 'route_not_selected',
    onViolation: ({ operation, callCount }) => publish({
      topic: 'model.coreSession',
      level: 'ERROR',
      message: `stage=inactive_native_call_blocked phase=failed operation=${operation} count=${callCount}`,
    }),
  });
  const runtime = createWasmCoreSessionRuntime({ ...options, route });
  if (!runtime?.transport) throw new Error('Selected WASM CoreSession transport is unavailable');
  const adapter = typeof options.createAdapter === 'function' ? options.createAdapter(runtime.transport) : null;
  try {
    await runtime.verifyAvailability(adapter ? () => adapter.manifest() : undefined);
  } catch (error) {
    const reason = String(error?.message ?? error);
    publish({
      topic: 'model.coreSession',
      level: 'ERROR',
      message: `stage=route_startup_failed phase=failed ${formatCoreSessionRouteDebug({ transport: route.transportKind,
        execution: runtime.execution, owner: route.owner, fallback: route.fallback, reason: route.reason })} error=${reason}`,
    });
    try {
      await runtime.dispose();
    } catch {
      // the start-up fails either way
    }
    throw new Error(`Selected WASM CoreSession failed to initialize (${reason})`);
  }
  const hostApplication = bridge?.hostApplication ?? runtime.transport.hostApplication;
  return Object.freeze({ route, guard, runtime, adapter, hostApplication, desktopCoreSession: guard.capability });
}
