// Diagnostics for every page of the program: the composition of consent, queue, error transport
// and event mapping over the page's bridge, and, for pages other than the main window, their
// uncaught errors and rejections reported with topic "system" while error reports are on.
import { readServiceHosts } from '../shared/service-hosts.js';
import { CONSENT_STORAGE_KEY, createDiagnosticsSharingRuntime } from './diagnostics-sharing-runtime.mjs';
import { createDiagnosticsObservabilityRuntime } from './diagnostics-observability-runtime.mjs';
import { createSentryErrorTransport } from './sentry-error-transport.mjs';

// The page's diagnostics runtime, or null without the host's consent command. No service
// credentials are built in: usage summaries and problem reports stop at the missing credentials.
export function createPageDiagnostics({ root = globalThis, doc = root.document, bridge = null, storage = null, config = {}, appVersion = '0.0.0', debugLog = () => {} } = {}) {
  const consent = bridge && bridge.diagnosticsConsent && typeof bridge.diagnosticsConsent.command === 'function' ? bridge.diagnosticsConsent : null;
  if (!consent) return null;
  const hosts = readServiceHosts(doc);
  let diagnostics = null;
  const transport = createSentryErrorTransport({
    config: { ...config, appVersion }, hasDesktopBridge: true, serviceOrigin: hosts.crashReporting,
    keptFrames: (eventId) => (diagnostics ? diagnostics.keptFramesOf(eventId) : []),
  });
  const sharing = createDiagnosticsSharingRuntime({
    storage, consentCommand: (stateJson, commandJson) => consent.command(stateJson, commandJson), errorTransport: transport,
    serviceBaseUrl: hosts.diagnostics, debugLog,
  });
  diagnostics = createDiagnosticsObservabilityRuntime({
    sharing, errorTransport: transport, native: bridge.observability || null, hasDesktopBridge: true, appVersion, debugLog,
  });
  return diagnostics;
}

function errorReportsOn(storage) {
  try {
    const state = JSON.parse(storage ? storage.getItem(CONSENT_STORAGE_KEY) : 'null');
    return Boolean(state && state.errorReports === true);
  } catch {
    return false;
  }
}

export function installDiagnosticsSurface({ root = globalThis, storage = null, diagnostics = null } = {}) {
  const removers = [];
  const on = (type, handler) => {
    root.addEventListener(type, handler);
    removers.push(() => root.removeEventListener(type, handler));
  };
  const report = (message, error) => {
    if (!diagnostics || !errorReportsOn(storage)) return;
    Promise.resolve().then(() => diagnostics.recordError({ message, topic: 'system', error })).catch(() => undefined);
  };
  if (root && typeof root.addEventListener === 'function') {
    on('error', (event) => report(String(event && event.message ? event.message : 'uncaught error'), event && event.error));
    on('unhandledrejection', (event) => {
      const reason = event ? event.reason : undefined;
      report(String(reason && reason.message ? reason.message : 'unhandled rejection'), reason);
    });
    on('pagehide', () => {
      if (diagnostics) Promise.resolve().then(() => diagnostics.flush()).catch(() => undefined);
    });
  }
  return Object.freeze({ dispose: () => removers.splice(0).forEach((remove) => remove()) });
}
