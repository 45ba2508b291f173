// The join between the observability runtime and diagnostics sharing: reliability events and
// debug errors become fixed-word sharing events with redacted details and evidence; the safe code
// frames of each queued error are kept for the error transport; the native consent flag follows
// the error-report choice.
import { DIAGNOSTICS_UPLOAD_ENVELOPE_V1 as ENVELOPE } from '../shared/contracts/tillerwise-diagnostics-upload-envelope-v1.mjs';
import { debugDiagnosticDetails, diagnosticContext, diagnosticDetails, diagnosticSummary } from './diagnostic-detail-runtime.mjs';
import { diagnosticEvidence, evidenceSummary, safeCodeFrames } from './diagnostic-evidence-runtime.mjs';
import { normalizeSharingEvent } from './diagnostics-sharing-runtime.mjs';

export const DESKTOP_PLATFORM = 'desktop';
const MAX_KEPT_FRAMES = 250;
const MAX_TRACE = 10;
const REGISTRY_DURATIONS = Object.freeze({
  under_100_ms: 'lt_1s', '100_ms_to_1_s': 'lt_1s', '1_to_5_s': '1_to_5s', '5_to_30_s': '5_to_30s', '30_s_to_2_min': 'gt_30s', over_2_min: 'gt_30s',
});
const NEVER_SHARED = Object.freeze([
  'Log files, their names and their contents',
  'Positions, times and sailing data',
  'Folder paths and user names',
  'Your problem description, unless you send a report',
]);

export function durationBucketOf(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return 'unknown';
  if (ms < 1000) return 'lt_1s';
  if (ms < 5000) return '1_to_5s';
  if (ms < 30000) return '5_to_30s';
  return 'gt_30s';
}

const sizeBucketOf = (bytes) => {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return 'unknown';
  if (bytes < 1000000) return 'lt_1mb';
  if (bytes < 10000000) return '1_to_10mb';
  return 'gt_10mb';
};

const sharingOperation = (operation) => {
  if (operation === 'startup' || operation === 'import' || operation === 'export') return operation;
  return operation === 'open_log' ? 'open' : 'workspace';
};

const topicOperation = (topic) => {
  const text = String(topic || '').toLowerCase();
  for (const operation of ['import', 'open', 'export', 'startup']) {
    if (text === operation || text.startsWith(`${operation}.`)) return operation;
  }
  return 'workspace';
};

const errorText = (error) => (error && typeof error.message === 'string' ? error.message : typeof error === 'string' ? error : '');

// The evidence fields of an event: the record, its summary and the first cause's error type.
function evidenceFields(error, message, importSource) {
  const evidence = diagnosticEvidence({ error, message, importSource });
  if (!evidence) return {};
  const out = { technicalDetails: evidence };
  const summary = evidenceSummary(evidence);
  if (summary) out.summary = diagnosticSummary(summary);
  const typed = Array.isArray(evidence.causes) ? evidence.causes.find((cause) => cause && typeof cause.type === 'string') : null;
  if (typed) out.errorType = typed.type;
  return out;
}

export function createDiagnosticsObservabilityRuntime({
  sharing,
  errorTransport = null,
  native = null,
  hasDesktopBridge = false,
  appVersion = '0.0.0',
  randomUUID = () => globalThis.crypto.randomUUID(),
  osVersion = () => 'unknown',
  debugLog = () => {},
} = {}) {
  if (!sharing) throw new Error('Diagnostics observability requires the sharing runtime');
  const keptFrames = new Map();
  const trace = [];
  let nativeChain = Promise.resolve();
  let nativeGeneration = 0;
  const version = /^\d+\.\d+\.\d+/.test(String(appVersion)) ? String(appVersion) : '0.0.0';
  const platform = hasDesktopBridge ? DESKTOP_PLATFORM : 'web';

  const log = (message, level = 'DEBUG') => {
    try {
      debugLog(`[system.diagnostics] ${message}`, level);
    } catch {
      // the log is advisory
    }
  };

  // The native consent flag, one call after another; a call still waiting when a newer choice
  // comes is skipped.
  function setNative(enabled) {
    nativeGeneration += 1;
    const generation = nativeGeneration;
    if (!native || typeof native.setEnabled !== 'function') return nativeChain;
    nativeChain = nativeChain.then(() => {
      if (generation !== nativeGeneration) return undefined;
      return Promise.resolve().then(() => native.setEnabled(enabled === true)).catch(() => undefined);
    });
    return nativeChain;
  }

  function keepFrames(eventId, frames) {
    if (!Array.isArray(frames) || frames.length === 0) return;
    keptFrames.delete(eventId);
    keptFrames.set(eventId, frames);
    while (keptFrames.size > MAX_KEPT_FRAMES) keptFrames.delete(keptFrames.keys().next().value);
  }

  // Queues a built event (without its optional evidence when that breaks a rule), keeps its
  // frames and the trace, and starts a delivery.
  async function share(fields, frames) {
    let event = normalizeSharingEvent({ eventId: randomUUID(), appVersion: version, platform, attempts: 0, ...fields });
    if (!event && fields.technicalDetails !== undefined) {
      const { technicalDetails, ...rest } = fields;
      event = normalizeSharingEvent({ eventId: randomUUID(), appVersion: version, platform, attempts: 0, ...rest });
    }
    if (!event) return { accepted: false, reason: 'event_invalid' };
    const { category, attempts, ...input } = event;
    const answer = await sharing.enqueueEvent({ category, ...input });
    if (!answer || answer.accepted !== true) return answer || { accepted: false };
    keepFrames(answer.eventId, frames);
    trace.push(event);
    if (trace.length > MAX_TRACE) trace.shift();
    Promise.resolve().then(() => sharing.flush()).catch(() => undefined);
    return answer;
  }

  function mapReliabilityEvent(event, errorContext) {
    const name = event && event.eventName;
    let category;
    let code;
    let errorSignature = event && event.errorCode === 'STARTUP_STALL_DETECTED' ? 'timeout' : 'operation_failed';
    if (name === 'app_stall_detected') {
      category = 'error';
      code = 'app.stall';
    } else if (name === 'operation_failed' || name === 'app_crashed' || name === 'observability_test_error') {
      category = 'error';
      code = 'application.operation.failed';
    } else if (name === 'operation_completed') {
      category = 'usage';
      code = event.operation === 'import' ? 'import.completed' : 'application.operation.completed';
      errorSignature = 'none';
    } else {
      return null;
    }
    const operation = sharingOperation(event.operation);
    const durationBucket = Object.hasOwn(REGISTRY_DURATIONS, event.durationBucket) ? REGISTRY_DURATIONS[event.durationBucket] : durationBucketOf(event.durationMs);
    const fields = { category, code, operation, durationBucket, sizeBucket: 'unknown', format: 'unknown', errorSignature };
    if (event.platform === 'web') fields.platform = 'web';
    const error = errorContext && errorContext.error !== undefined ? errorContext.error : undefined;
    if (category === 'error') {
      if (error !== undefined) {
        const message = `${error && error.name ? `${error.name}: ` : ''}${errorText(error)}`;
        Object.assign(fields, diagnosticDetails({ code: event.errorCode, topic: event.operation, message, osVersion: osVersion() }),
          diagnosticContext({ message, topic: event.operation }));
      } else if (typeof event.errorCode === 'string') {
        const message = `${event.operation} ${event.stage} ${event.errorCode}`;
        Object.assign(fields, diagnosticDetails({ code: event.errorCode, topic: event.operation, message, osVersion: osVersion() }),
          diagnosticContext({ message, topic: event.operation }));
      }
      if (error !== undefined) Object.assign(fields, evidenceFields(error, errorText(error)));
    }
    return fields;
  }

  function framesOf(error, message) {
    const stack = error && typeof error.stack === 'string' ? error.stack : '';
    return safeCodeFrames(stack || String(message || ''));
  }

  return Object.freeze({
    async consentState() {
      const state = await sharing.consentState();
      setNative(state.errorReports === true);
      return state;
    },
    getProviderState: () => (errorTransport && typeof errorTransport.getConfiguration === 'function' ? errorTransport.getConfiguration() : { configured: false, provider: 'sentry' }),
    async setChoices(choices = {}) {
      if (choices.errorReports !== true) {
        keptFrames.clear();
        setNative(false);
      }
      const state = await sharing.setChoices(choices);
      setNative(state.errorReports === true);
      return state;
    },
    markInvitationSeen: () => sharing.markInvitationSeen(),
    async recordReliabilityEvent(event, errorContext) {
      const fields = mapReliabilityEvent(event, errorContext);
      if (!fields) return { accepted: false, reason: 'unrecognized_event' };
      const error = errorContext && errorContext.error;
      return share(fields, error ? framesOf(error) : []);
    },
    recordRuntimeError({ event, error } = {}) {
      return this.recordReliabilityEvent(event, { error });
    },
    recordError: (input) => recordDebug(input),
    recordDebugError: (input) => recordDebug(input),
    flush: () => sharing.flush(),
    recordOperationCompleted({ operation, durationMs } = {}) {
      return share(mapReliabilityEvent({ eventName: 'operation_completed', operation, durationMs, platform }), []);
    },
    submitIssue: (report) => sharing.submitIssue(report),
    uploadIssueAttachment: (...args) => sharing.uploadIssueAttachment(...args),
    getDisclosure: () => ({
      trace: trace.map((event) => ({ category: event.category, code: event.code, operation: event.operation, duration: event.durationBucket })),
      neverShared: NEVER_SHARED,
    }),
    getTrace: () => trace.slice(),
    keptFramesOf: (eventId) => keptFrames.get(eventId) || [],
  });

  async function recordDebug({ message = '', topic = 'unknown', code = 'debug.error', error, stage, importSource } = {}) {
    const text = String(message || '');
    const operation = topicOperation(topic);
    const details = debugDiagnosticDetails({ message: text, topic, code });
    const fields = { category: 'error', ...details, osVersion: osVersion() };
    if (stage !== undefined) Object.assign(fields, diagnosticContext({ message: text, topic, stage }));
    Object.assign(fields, evidenceFields(error, text, importSource));
    if (typeof fields.summary === 'string' && details.summary) fields.summary = details.summary;
    const formatWord = /\b(csv|gpx|fit|vtk|sw2)\b/i.exec(text);
    const summary = String(details.summary || '');
    const signature = /timeout|timed out/.test(summary) ? 'timeout'
      : /parse|\binvalid (?:csv|gpx|fit|vtk|sw2)\b|no valid rows/.test(summary) ? 'parse_failed' : 'operation_failed';
    const duration = /\bdurationMs=(\d+(?:\.\d+)?)/.exec(text);
    const size = /\b(?:bytes|totalBytes)=(\d+)/.exec(text);
    Object.assign(fields, {
      code: operation === 'import' ? 'import.failed' : 'application.operation.failed',
      operation,
      format: formatWord ? formatWord[1].toLowerCase() : 'unknown',
      errorSignature: signature,
      durationBucket: duration ? durationBucketOf(Number(duration[1])) : 'unknown',
      sizeBucket: size ? sizeBucketOf(Number(size[1])) : 'unknown',
    });
    if (!ENVELOPE.formats.includes(fields.format)) fields.format = 'unknown';
    return share(fields, framesOf(error, text));
  }
}
