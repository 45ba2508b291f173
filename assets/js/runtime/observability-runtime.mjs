// The page's reliability state: the current operation and stage, the native heartbeat while
// reporting is on, stall and shutdown markers, the previous run's stall reported once, uncaught
// errors and failed operations as reliability events, handed to diagnostics sharing.
import './remote-reliability-registry-v1.js';
import { createRemoteReliabilityContract } from '../shared/contracts/remote-reliability-contract.js';
import { DIAGNOSTIC_DETAIL_POLICY_V1 } from '../shared/contracts/diagnostic-detail-policy-v1.mjs';

export const OBSERVABILITY_STORAGE_KEY = 'tiw:observability:v1';
export const HEARTBEAT_STORAGE_KEY = 'tiw:observability:lastHeartbeat:v1';
export const INVITATION_EVENT = 'tillerwise-diagnostics-invitation';
const INSTALLATION_ID = /^installation_[A-Za-z0-9_-]{8,96}$/;
const CREDENTIAL = new RegExp(DIAGNOSTIC_DETAIL_POLICY_V1.redactionPatterns[1], 'i');
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const GIB = 1073741824;

// The control characters become blanks, runs of white space one blank; at most 700 characters.
export function cleanDebugText(value) {
  return String(value === undefined || value === null ? '' : value).replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim().slice(0, 700);
}

export function normalizeReleaseInfo(info) {
  const given = info && typeof info === 'object' ? info : {};
  const version = typeof given.version === 'string' && given.version.trim() !== '' ? given.version.trim().replace(/^v/, '') : '0.0.0';
  const commitText = typeof given.commit === 'string' ? given.commit.toLowerCase() : '';
  const commit = /^(?:[0-9a-f]{7,64}|dev)$/.test(commitText) ? commitText : 'unknown';
  const productName = typeof given.productName === 'string' && given.productName !== '' ? given.productName : 'Tillerwise Beta';
  const release = typeof given.release === 'string' && given.release !== '' ? given.release : `tillerwise-beta@${version}+${commit}`;
  return Object.freeze({ version, commit, productName, release });
}

const intervalOf = (value) => (typeof value === 'number' && value > 0 ? Math.max(1000, value) : 5000);
const thresholdOf = (value) => (typeof value === 'number' && value > 0 ? Math.max(15000, value) : 60000);

export function createObservabilityRuntime({
  root = globalThis,
  config = {},
  releaseInfo = root.__TILLERWISE_RELEASE_INFO__,
  bridge = null,
  sharing = null,
  storage = null,
  now = () => Date.now(),
  setInterval: setIntervalImpl = (fn, ms) => root.setInterval(fn, ms),
  clearInterval: clearIntervalImpl = (id) => root.clearInterval(id),
  nextId = (prefix) => `${prefix}_${root.crypto.randomUUID().replace(/-/g, '')}`,
  debugLog = () => {},
  contract = createRemoteReliabilityContract(),
  context = () => ({}),
} = {}) {
  const settings = { ...(root.__TILLERWISE_OBSERVABILITY_CONFIG__ || {}), ...config };
  const release = normalizeReleaseInfo(releaseInfo);
  const heartbeatIntervalMs = intervalOf(settings.heartbeatIntervalMs);
  const stallThresholdMs = thresholdOf(settings.stallThresholdMs);
  const native = bridge && bridge.observability ? bridge.observability : null;
  const platformContext = Object.freeze({
    platform: settings.platform || 'web',
    osFamily: settings.osFamily || 'unknown',
    deviceClass: settings.deviceClass || 'desktop',
    architecture: settings.architecture || 'unknown',
    environment: settings.environment || 'beta',
  });

  const log = (message, level = 'DEBUG', topic = '') => {
    try {
      debugLog(`[SYSTEM][OBSERVABILITY]${topic ? `[${topic}]` : ''} ${cleanDebugText(message)}`, level);
    } catch {
      // the log is advisory
    }
  };
  const read = (key) => {
    try {
      const text = storage ? storage.getItem(key) : null;
      return typeof text === 'string' ? JSON.parse(text) : null;
    } catch {
      return null;
    }
  };
  const write = (key, value) => {
    try {
      if (storage) storage.setItem(key, JSON.stringify(value));
    } catch {
      // a refused write is ignored
    }
  };

  // A native call that never throws: null when the bridge lacks it or it fails.
  async function callNativeOptional(method, ...args) {
    if (!native || typeof native[method] !== 'function') return null;
    try {
      return await native[method](...args);
    } catch {
      log(`native_capability_failed method=${method}`, 'WARN');
      return null;
    }
  }

  const storedRecord = read(OBSERVABILITY_STORAGE_KEY);
  const installationId = storedRecord && typeof storedRecord.installationId === 'string' && INSTALLATION_ID.test(storedRecord.installationId)
    ? storedRecord.installationId : nextId('installation');
  const sessionId = nextId('session');
  const state = {
    initialized: false,
    enabled: storedRecord && typeof storedRecord.enabled === 'boolean' ? storedRecord.enabled : settings.enabledDefault === true,
    currentOperation: 'startup',
    currentStage: 'bootstrap',
    currentOperationId: nextId('operation'),
    currentOperationStartedAtMs: now(),
    timer: null,
    lastDiagnosticsState: null,
    cachedSystemInfo: null,
  };
  const listeners = [];

  const storeRecord = (reason) => write(OBSERVABILITY_STORAGE_KEY, { enabled: state.enabled, installationId, updatedAtMs: now(), reason });

  function sendHeartbeat(reason) {
    const payload = { timestampMs: now(), operation: state.currentOperation, release: release.release, route: 'main', reason };
    const previous = read(HEARTBEAT_STORAGE_KEY) || {};
    write(HEARTBEAT_STORAGE_KEY, { ...payload, running: true, reportedAtMs: previous.reportedAtMs, reportedHeartbeatTimestampMs: previous.reportedHeartbeatTimestampMs });
    callNativeOptional('heartbeat', payload);
  }
  function stopHeartbeat() {
    if (state.timer !== null) clearIntervalImpl(state.timer);
    state.timer = null;
  }
  function startHeartbeat() {
    stopHeartbeat();
    sendHeartbeat('startup');
    state.timer = setIntervalImpl(() => sendHeartbeat('interval'), heartbeatIntervalMs);
  }
  const shutdownMarker = (reason) => ({ timestampMs: now(), reason: cleanDebugText(reason), operation: state.currentOperation, state: 'shutdown' });

  function recordReliabilityEvent(input, errorContext) {
    const occurred = typeof input.occurredAtMs === 'number' ? Math.round(input.occurredAtMs) : now();
    const event = contract.createEvent({
      ...platformContext,
      ...input,
      occurredAtMs: occurred,
      appVersion: release.version,
      buildCommit: release.commit,
      installationId,
      sessionId,
      operationId: input.operationId || state.currentOperationId,
    });
    if (!event) {
      log('event_dropped reason=contract_validation', 'WARN', 'PRIVACY');
      return { ok: false, sent: false, reason: 'contract_validation' };
    }
    if (sharing) {
      Promise.resolve().then(() => sharing.recordReliabilityEvent(event, errorContext)).catch(() => undefined);
      return { ok: true, sent: false, reason: 'diagnostics_queued', event };
    }
    // The legacy browser reporting path stays off in this build.
    return { ok: true, sent: false, reason: 'remote_reporting_disabled', event };
  }

  const framesOf = (error) => (error && typeof contract.stackFramesFromError === 'function' ? contract.stackFramesFromError(error) : []);

  function recordCrash(errorCode, crashKind, error) {
    return recordReliabilityEvent({
      eventName: 'app_crashed', severity: 'fatal', operation: state.currentOperation, stage: state.currentStage, outcome: 'crashed', errorCode, crashKind,
      durationMs: now() - state.currentOperationStartedAtMs, stackFrames: framesOf(error),
    }, error !== undefined ? { error } : undefined);
  }

  async function checkPendingStall() {
    const answer = await callNativeOptional('getDiagnosticsState');
    if (answer && typeof answer === 'object') {
      state.lastDiagnosticsState = answer;
      if (answer.pendingStall) {
        recordStall(Number(answer.pendingStall.ageMs) || 0);
        log('previous_session_stall source=native', 'WARN', 'STALL');
      }
      return;
    }
    const beat = read(HEARTBEAT_STORAGE_KEY);
    if (!beat || typeof beat !== 'object') return;
    const t = typeof beat.timestampMs === 'number' ? beat.timestampMs : 0;
    const r = typeof beat.reportedHeartbeatTimestampMs === 'number' ? beat.reportedHeartbeatTimestampMs : (beat.reportedAtMs !== undefined && beat.reportedAtMs !== null ? t : 0);
    const age = now() - t;
    if (beat.running === true && age > stallThresholdMs && t !== r) {
      write(HEARTBEAT_STORAGE_KEY, { ...beat, reportedAtMs: now(), reportedHeartbeatTimestampMs: t });
      recordStall(age);
      log('previous_session_stall source=browser', 'WARN', 'STALL');
    }
  }
  function recordStall(durationMs) {
    recordReliabilityEvent({
      eventName: 'app_stall_detected', severity: 'warning', operation: 'startup', stage: 'heartbeat', outcome: 'stalled',
      errorCode: 'STARTUP_STALL_DETECTED', crashKind: 'suspected_stall', durationMs, stackFrames: [],
    });
  }

  const registry = contract.registry || {};
  const listedIn = (list, value) => Array.isArray(list) && list.includes(value);

  function getState() {
    const provider = sharing && typeof sharing.getProviderState === 'function' ? sharing.getProviderState() : null;
    return {
      initialized: state.initialized,
      enabled: state.enabled,
      sentryReady: false,
      sentryConfigured: Boolean(provider && provider.configured),
      diagnosticsConfigured: Boolean(sharing),
      diagnosticsSharing: Boolean(sharing),
      environment: platformContext.environment,
      release: release.release,
      currentOperation: state.currentOperation,
      diagnostics: state.lastDiagnosticsState,
      reliabilityContract: 'TillerwiseRemoteReliabilityEvent/v1',
      problemReportContract: 'TillerwiseProblemReport/v2',
      usageAnalyticsEnabled: false,
    };
  }

  function flush(reason = 'manual') {
    if (sharing) Promise.resolve().then(() => sharing.flush()).catch(() => undefined);
    const payload = shutdownMarker(reason);
    write(HEARTBEAT_STORAGE_KEY, { ...(read(HEARTBEAT_STORAGE_KEY) || {}), ...payload, running: false });
    callNativeOptional('recordStallMarker', payload);
  }

  // The page's exit events each leave one shutdown marker; the page-exit step adds none after them.
  let exitFlushed = false;
  function exitFlush(reason) {
    exitFlushed = true;
    flush(reason);
  }

  function newOperation(operation, stage) {
    state.currentOperation = operation;
    state.currentStage = stage;
    state.currentOperationId = nextId('operation');
    state.currentOperationStartedAtMs = now();
  }

  function finishOperation(token) {
    if (!token || token.operationId !== state.currentOperationId) return false;
    if (sharing && (token.operation === 'import' || token.operation === 'open_log')) {
      const durationMs = now() - token.startedAtMs;
      Promise.resolve()
        .then(() => sharing.recordOperationCompleted({ operation: token.operation, platform: platformContext.platform, durationMs }))
        .then(() => sharing.consentState())
        .then((consent) => {
          if (consent && consent.invitationSeen !== true && root && typeof root.dispatchEvent === 'function' && typeof root.CustomEvent === 'function') {
            root.dispatchEvent(new root.CustomEvent(INVITATION_EVENT));
          }
        })
        .catch(() => undefined);
    }
    newOperation('analysis', 'runtime');
    if (state.enabled) sendHeartbeat('operation_finish');
    return true;
  }

  function validateProblemReportInput({ message, contactEmail } = {}) {
    const text = String(message === undefined || message === null ? '' : message).replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, '').trim().slice(0, 2000);
    const contact = String(contactEmail === undefined || contactEmail === null ? '' : contactEmail).replace(/[\u0000-\u001f\u007f]/g, '').trim().slice(0, 254);
    if (text.length < 10) return { ok: false, reason: 'message_too_short' };
    if (CREDENTIAL.test(text)) return { ok: false, reason: 'sensitive_value' };
    if (contact !== '' && !EMAIL.test(contact)) return { ok: false, reason: 'invalid_email' };
    return {
      ok: true,
      report: Object.freeze({
        contractName: 'TillerwiseProblemReport', contractVersion: 2, message: text, contactEmail: contact, appVersion: release.version,
        buildCommit: release.commit, ...platformContext,
      }),
    };
  }

  function formatProblemReportForCopy(report) {
    const lines = [report.message, '', `App: Tillerwise Beta ${report.appVersion}`, `Build: ${report.buildCommit}`,
      `Host: ${report.platform} (${report.deviceClass})`, `System: ${report.osFamily} / ${report.architecture}`, `Environment: ${report.environment}`];
    if (report.contactEmail) lines.push('', `Reply email: ${report.contactEmail}`);
    return lines.join('\n');
  }

  const runtime = {
    async init() {
      if (state.initialized) return getState();
      state.initialized = true;
      callNativeOptional('getSystemInfo').then((info) => {
        if (info) state.cachedSystemInfo = info;
      });
      const on = (type, handler) => {
        if (!root || typeof root.addEventListener !== 'function') return;
        root.addEventListener(type, handler);
        listeners.push([type, handler]);
      };
      on('error', (event) => recordCrash('JS_UNHANDLED_ERROR', 'javascript_error', event && event.error));
      on('unhandledrejection', (event) => recordCrash('JS_UNHANDLED_REJECTION', 'unhandled_rejection', event && event.reason));
      on('beforeunload', () => exitFlush('beforeunload'));
      on('pagehide', () => exitFlush('pagehide'));
      if (sharing) {
        try {
          await sharing.consentState();
        } catch {
          // consent stays as stored; delivery asks again
        }
        Promise.resolve().then(() => sharing.flush()).catch(() => undefined);
      }
      storeRecord('init');
      if (!sharing) await callNativeOptional('setEnabled', state.enabled);
      await checkPendingStall();
      if (state.enabled) startHeartbeat();
      log(`init enabled=${state.enabled ? 1 : 0} remoteConfigured=${getState().sentryConfigured ? 1 : 0}`);
      return getState();
    },
    setEnabled(enabled, reason = 'ui') {
      state.enabled = enabled !== false;
      const why = cleanDebugText(reason);
      storeRecord(why);
      if (!sharing) callNativeOptional('setEnabled', state.enabled);
      if (state.enabled) startHeartbeat();
      else {
        stopHeartbeat();
        callNativeOptional('recordStallMarker', shutdownMarker('disabled'));
      }
      log(`enabled=${state.enabled ? 1 : 0} reason=${why}`);
      return getState();
    },
    // The consent choices; the heartbeat follows the error-report choice.
    async setDiagnosticsChoices(choices) {
      if (!sharing) throw new Error('diagnostics sharing unavailable');
      const consent = await sharing.setChoices(choices);
      if (consent && typeof consent.errorReports === 'boolean' && consent.errorReports !== state.enabled) runtime.setEnabled(consent.errorReports, 'consent');
      return consent;
    },
    getDiagnosticsConsent: () => (sharing ? sharing.consentState() : Promise.resolve(null)),
    startOperation(operation, stage = 'runtime') {
      if (!listedIn(registry.operations, operation) || !listedIn(registry.stages, stage)) {
        log('operation_start_rejected reason=unregistered', 'WARN', 'PRIVACY');
        return null;
      }
      newOperation(operation, stage);
      if (state.enabled) sendHeartbeat('operation_start');
      return Object.freeze({ operation, stage, operationId: state.currentOperationId, startedAtMs: state.currentOperationStartedAtMs });
    },
    finishOperation,
    markReady() {
      if (state.currentOperation !== 'startup') return false;
      return finishOperation({ operationId: state.currentOperationId, operation: 'startup', startedAtMs: state.currentOperationStartedAtMs });
    },
    recordOperationFailure({ operation, stage = 'runtime', errorCode, severity = 'error', durationMs, count, operationId, representedByDebug = false, error } = {}) {
      if (representedByDebug === true && sharing) return { ok: false, sent: false, reason: 'represented_by_debug_error' };
      return recordReliabilityEvent({
        eventName: 'operation_failed', severity, operation, stage, outcome: 'failed', errorCode, crashKind: 'operation_failure', durationMs, count,
        operationId, stackFrames: framesOf(error),
      }, error !== undefined ? { error } : undefined);
    },
    recordReliabilityEvent,
    sendTestError() {
      if (!sharing) return false;
      return recordReliabilityEvent({
        eventName: 'observability_test_error', severity: 'error', operation: 'startup', stage: 'runtime', outcome: 'failed',
        errorCode: 'OBSERVABILITY_TEST_ERROR', crashKind: 'operation_failure', stackFrames: [],
      }).ok === true;
    },
    validateProblemReportInput,
    prepareProblemReport: (input) => validateProblemReportInput(input),
    formatProblemReportForCopy,
    getProblemReportDisclosure: () => (sharing && typeof sharing.getDisclosure === 'function' ? sharing.getDisclosure() : { trace: [], neverShared: [] }),
    async submitProblemReport(input) {
      const checked = validateProblemReportInput(input);
      if (!checked.ok) return checked;
      if (!sharing) return { ok: false, reason: 'diagnostics_unavailable' };
      const trace = typeof sharing.getTrace === 'function' ? sharing.getTrace() : [];
      return sharing.submitIssue({ description: formatProblemReportForCopy(checked.report), contact: checked.report.contactEmail, trace });
    },
    uploadProblemAttachment: (...args) => (sharing ? sharing.uploadIssueAttachment(...args) : Promise.resolve({ ok: false, reason: 'diagnostics_unavailable' })),
    flush,
    dispose(reason = 'page_exit') {
      stopHeartbeat();
      if (!exitFlushed) flush(reason);
      for (const [type, handler] of listeners.splice(0)) root.removeEventListener(type, handler);
      state.initialized = false;
    },
    getState,
    formatDebugContext(extra = {}) {
      const info = state.cachedSystemInfo && typeof state.cachedSystemInfo === 'object' ? state.cachedSystemInfo : {};
      const given = { ...(typeof context === 'function' ? context() : {}), ...(extra && typeof extra === 'object' ? extra : {}) };
      const value = (v) => (v === undefined || v === null || v === '' ? 'unavailable' : String(v));
      const memory = typeof info.memoryBytes === 'number' ? `${(info.memoryBytes / GIB).toFixed(1)} GiB` : undefined;
      const nav = root.navigator || {};
      const zone = (() => {
        try {
          return Intl.DateTimeFormat().resolvedOptions().timeZone;
        } catch {
          return undefined;
        }
      })();
      return [
        'Tillerwise Debug',
        `App: ${value(release.productName)} ${value(release.version)} (build ${value(release.commit)})`,
        `Host: ${value(platformContext.platform)} (${value(platformContext.deviceClass)}), environment ${value(platformContext.environment)}`,
        `System: ${value(info.os || platformContext.osFamily)} ${value(info.osVersion)} / ${value(info.architecture || platformContext.architecture)}`,
        `Machine: ${value(info.model)}, ${value(info.processor)}, ${value(memory)}`,
        `Captured: ${new Date(now()).toISOString()} (${value(zone)})`,
        `Session: ${sessionId}, operation ${state.currentOperation}/${state.currentStage}`,
        `Logs: ${value(given.openLogCount)} open, time range ${value(given.timeRange)}`,
        `Storage: ${value(given.storageTransport)}`,
        `Core: ${value(given.coreTransport)}, host binding ${value(given.hostBindingVersion)}, registry ${value(given.registryFingerprint)}`,
        `User agent: ${value(nav.userAgent)}`,
        `Viewport: ${value(root.innerWidth)}x${value(root.innerHeight)} @ ${value(root.devicePixelRatio)}`,
      ].join('\n');
    },
    ownsGlobalErrors: () => state.initialized,
  };
  return Object.freeze(runtime);
}

globalThis.createObservabilityRuntime = createObservabilityRuntime;
