// The error category's delivery: queued error events become Sentry-protocol events, sent by the
// packaged browser SDK to the crash-reporting service, only while the consent gate allows it.
import DIAGNOSTIC_SOURCE_FILES from '../shared/contracts/diagnostic-source-files.mjs';
import { validDiagnosticDetails } from './diagnostic-detail-runtime.mjs';

export const SENTRY_FLUSH_TIMEOUT_MS = 10000;
const SOURCE_FILES = new Set(DIAGNOSTIC_SOURCE_FILES);
const TAG_FIELDS = Object.freeze(['code', 'operation', 'platform', 'format', 'errorSignature', 'durationBucket', 'sizeBucket', 'diagnosticCode',
  'topic', 'osVersion', 'failureStage', 'errorType', 'httpStatus']);
const TAG_VALUE = /^[A-Za-z0-9._-]{1,128}$/;
const RELEASE = /^tillerwise-beta@\d+\.\d+\.\d+\+[A-Za-z0-9._-]+$/;
const FILLER_WORDS = new Set(['redacted', 'unknown', 'error']);

const tagText = (value) => {
  const text = typeof value === 'number' ? String(value) : value;
  return typeof text === 'string' && TAG_VALUE.test(text) ? text : null;
};

function framesOf(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const frame of list) {
    if (!frame || typeof frame.filename !== 'string' || !frame.filename.startsWith('app:///')) continue;
    const path = frame.filename.slice('app:///'.length);
    const { lineno, colno } = frame;
    if (!SOURCE_FILES.has(path) || !Number.isInteger(lineno) || lineno < 1 || lineno > 9999999 || !Number.isInteger(colno) || colno < 1 || colno > 99999) continue;
    out.push({ filename: frame.filename, lineno, colno, in_app: true });
  }
  return out.slice(-20);
}

// The Sentry-protocol form of a queued error event, with its kept frames; null for any other.
export function sentryErrorEvent(event, keptFrames = []) {
  if (!event || event.category !== 'error' || typeof event.eventId !== 'string' || !validDiagnosticDetails(event)) return null;
  const evidence = event.technicalDetails && typeof event.technicalDetails === 'object' ? event.technicalDetails : null;
  const tags = {};
  for (const field of TAG_FIELDS) {
    const value = tagText(event[field]);
    if (value !== null) tags[field] = value;
  }
  let frames = framesOf(evidence && evidence.frames);
  if (frames.length === 0) frames = framesOf(keptFrames);
  const last = frames.length > 0 ? frames[frames.length - 1] : null;
  if (last) tags.producer = last.filename;
  if (evidence && typeof evidence.incidentId === 'string') tags.incidentId = evidence.incidentId;
  const causes = evidence && Array.isArray(evidence.causes) ? evidence.causes : [];
  const diagnostics = evidence && Array.isArray(evidence.diagnostics) ? evidence.diagnostics : [];
  const identity = [
    ...diagnostics.map((row) => row && row.code).filter((code) => typeof code === 'string' && code !== 'unknown'),
    ...causes.flatMap((cause) => [cause && cause.command, cause && cause.code, cause && cause.operation]).filter((name) => typeof name === 'string'),
  ];
  const baseSummary = typeof event.summary === 'string' && event.summary !== '' ? event.summary : 'unknown error';
  const summary = identity.length > 0 ? `${baseSummary} [${identity.join(', ')}]` : baseSummary;
  const code = typeof event.code === 'string' ? event.code : 'debug.error';
  const topic = typeof event.topic === 'string' ? event.topic : 'unknown';
  const fingerprint = ['tillerwise-error-v3', String(event.platform), String(event.operation), topic];
  if (identity.length === 0) fingerprint.push(String(event.format));
  fingerprint.push(String(event.diagnosticCode || 'debug.error'), baseSummary);
  for (const cause of causes) fingerprint.push([cause.kind, cause.type, cause.field, cause.expectedType, cause.actualType].map((part) => part || '').join(':'));
  if (last && identity.length === 0) fingerprint.push(`${last.filename}:${last.lineno}:${last.colno}`);
  const meaningful = baseSummary.split(/\s+/).filter((word) => word !== '' && !FILLER_WORDS.has(word)).length;
  if (last && (topic === 'unknown' || meaningful < 3)) fingerprint.push(last.filename);
  const out = {
    event_id: event.eventId.replace(/-/g, '').toLowerCase(),
    level: 'error',
    message: `${code}: ${summary}`,
    tags,
    fingerprint,
  };
  if (evidence) out.extra = { technicalDetails: evidence };
  if (frames.length > 0) {
    out.exception = { values: [{ type: typeof event.errorType === 'string' ? event.errorType : 'TillerwiseError', value: summary, stacktrace: { frames } }] };
  }
  return out;
}

function releaseOf(config) {
  const release = typeof config.release === 'string' ? config.release : '';
  if (RELEASE.test(release)) return release;
  const version = typeof config.appVersion === 'string' && /^\d+\.\d+\.\d+$/.test(config.appVersion) ? config.appVersion : '0.0.0';
  return `tillerwise-beta@${version}+dev`;
}

// The DSN on the crash-reporting service's origin: the configured DSN's key and project, sent to
// `serviceOrigin` when the page names one (the serve mode's loopback stand-in); '' without a DSN.
export function reportingDsn(dsn, serviceOrigin = '') {
  if (typeof dsn !== 'string' || dsn === '') return '';
  let url;
  try {
    url = new URL(dsn);
  } catch {
    return '';
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return '';
  if (url.username === '' || url.password !== '' || !/^\/\d+$/.test(url.pathname)) return '';
  if (typeof serviceOrigin === 'string' && /^http:\/\/(?:127\.0\.0\.1|localhost|\[::1\]):\d+$/.test(serviceOrigin)) {
    return `${serviceOrigin.replace('://', `://${url.username}@`)}${url.pathname}`;
  }
  return url.protocol === 'https:' ? `https://${url.username}@${url.host}${url.pathname}` : '';
}

export function createSentryErrorTransport({
  config = {},
  hasDesktopBridge = false,
  serviceOrigin = '',
  loadSdk = () => import('../vendor/third-party/sentry/index.mjs'),
  keptFrames = () => [],
  flushTimeoutMs = SENTRY_FLUSH_TIMEOUT_MS,
} = {}) {
  let sdk = null;
  const dsn = () => reportingDsn(hasDesktopBridge ? config.sentryDsn : (config.sentryWebDsn || config.sentryDsn), serviceOrigin);
  const failure = (reason, status) => Object.assign(new Error(reason), { reason, ...(Number.isInteger(status) ? { status } : {}) });

  async function send(events, { isAuthorized = () => false } = {}) {
    const destination = dsn();
    if (destination === '') throw failure('sentry_configuration_missing');
    if (!sdk) {
      try {
        sdk = await loadSdk();
      } catch {
        sdk = null;
      }
      if (!sdk || typeof sdk.BrowserClient !== 'function') {
        sdk = null;
        throw failure('sentry_bundle_unavailable');
      }
    }
    if (!isAuthorized()) throw failure('diagnostics_consent_withdrawn');
    const prepared = [];
    for (const event of Array.isArray(events) ? events : []) {
      const converted = sentryErrorEvent(event, keptFrames(event.eventId));
      if (!converted) throw failure('sentry_event_invalid');
      prepared.push(converted);
    }
    const osFamily = hasDesktopBridge ? (['macos', 'windows', 'linux'].includes(config.osFamily) ? config.osFamily : 'unknown') : 'unknown';
    const architecture = hasDesktopBridge ? (['aarch64', 'x86_64'].includes(config.architecture) ? config.architecture : 'unknown') : 'wasm32';
    const common = {
      release: releaseOf(config),
      environment: typeof config.environment === 'string' && /^[A-Za-z0-9._-]{1,64}$/.test(config.environment) ? config.environment : 'development',
      dist: hasDesktopBridge ? 'desktop' : 'web',
    };
    const byId = new Map(prepared.map((event) => [event.event_id, event]));
    let counted = 0;
    let lastStatus;
    const client = new sdk.BrowserClient({
      dsn: destination,
      ...common,
      integrations: [],
      defaultIntegrations: false,
      sendDefaultPii: false,
      sendClientReports: false,
      maxBreadcrumbs: 0,
      enableLogs: false,
      stackParser: sdk.defaultStackParser,
      beforeSend: (event) => (isAuthorized() && byId.has(event.event_id) ? event : null),
      traceLifecycle: 'static',
      beforeSendTransaction: () => null,
      transport: (options) => {
        const inner = sdk.makeFetchTransport(options);
        return {
          send: async (envelope) => {
            if (!isAuthorized()) throw failure('diagnostics_consent_withdrawn');
            const answer = await inner.send(envelope);
            const status = answer && Number.isInteger(answer.statusCode) ? answer.statusCode : undefined;
            if (status >= 200 && status <= 299) counted += 1;
            else lastStatus = status;
            return answer;
          },
          flush: (timeout) => inner.flush(timeout),
        };
      },
    });
    try {
      const scope = new sdk.Scope();
      scope.setClient(client);
      if (typeof client.init === 'function') client.init();
      for (const event of prepared) {
        client.captureEvent({ ...event, ...common, platform: 'javascript', tags: { ...event.tags, osFamily, architecture } }, { event_id: event.event_id }, scope);
      }
      const flushed = await client.flush(flushTimeoutMs);
      if (!flushed || counted < prepared.length) throw failure('sentry_delivery_failed', lastStatus);
    } finally {
      try {
        await client.close(0);
      } catch {
        // closing never fails a delivery
      }
    }
  }

  return Object.freeze({
    send,
    getConfiguration: () => ({ configured: dsn() !== '', provider: 'sentry' }),
  });
}
