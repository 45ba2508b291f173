// The desktop IPC transport over the desktop bridge's session capability. The page's route does
// not select it (the capability sits behind the inactive guard); it exists for the desktop
// session group's contract and its tests.

import { CORE_SESSION_DESKTOP_CAPABILITY_METHODS } from './generated/core-operation-registry-v1.mjs';
import { normalizeAttachOptions } from './wasm-core-session-transport.js';

export const DESKTOP_CORE_SESSION_TRANSPORT_KIND = 'desktop-ipc';

const asByteArray = (value) => (value instanceof Uint8Array ? value
  : ArrayBuffer.isView(value) ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength)
    : value instanceof ArrayBuffer ? new Uint8Array(value) : value);

export function createDesktopCoreSessionTransport({ coreSession } = {}) {
  const capability = coreSession ?? null;
  const missing = CORE_SESSION_DESKTOP_CAPABILITY_METHODS.filter((m) => typeof capability?.[m] !== 'function');
  if (capability === null || missing.length > 0) {
    throw new TypeError(`Desktop core session capability is missing: ${missing.join(', ') || 'coreSession'}`);
  }
  const transport = { kind: DESKTOP_CORE_SESSION_TRANSPORT_KIND, isSupported: () => true };
  for (const method of CORE_SESSION_DESKTOP_CAPABILITY_METHODS) {
    transport[method] = (...args) => capability[method](...args.map(asByteArray));
  }
  transport.attachSw2V4 = (request = {}) => {
    const options = normalizeAttachOptions(request, null);
    return capability.attachSw2V4CacheEntry({ entryName: String(request.entryName ?? '').trim(), ...options });
  };
  transport.cutSw2V4 = (entryName, bytes, requestJson) => capability.cutSw2V4CacheEntryPacked({
    entryName: String(entryName ?? '').trim(), requestJson,
  });
  return Object.freeze(transport);
}
