// Diagnostics sharing: the user's consent in two categories (error reports, usage summaries)
// through the host's consent command, a gate taken from it, a stored queue of small fixed-word
// events delivered in batches (errors through the error transport, usage to the product's
// diagnostics service) and the user's problem reports with their attachments.
import { DIAGNOSTICS_UPLOAD_ENVELOPE_V1 as ENVELOPE } from '../shared/contracts/tillerwise-diagnostics-upload-envelope-v1.mjs';
import { validDiagnosticDetails } from './diagnostic-detail-runtime.mjs';

export const CONSENT_STORAGE_KEY = 'tillerwise:diagnostics-consent:v1';
export const QUEUE_STORAGE_KEY = 'tillerwise:diagnostics-event-queue:v1';
export const PENDING_ISSUE_STORAGE_KEY = 'tillerwise:diagnostics-pending-issue:v1';
export const DIAGNOSTICS_LOCK = 'tillerwise:diagnostics:v1';
export const REQUEST_TIMEOUT_MS = 10000;
const TRANSITION_CONTRACT = 'TillerwiseDiagnosticsConsentTransition';
const CATEGORY_CHOICE = Object.freeze({ error: 'errorReports', usage: 'usageSummaries' });
const ISSUE_ERROR_CODES = new Set(['invalid_issue_envelope', 'invalid_issue_text', 'invalid_diagnostic_event', 'issue_idempotency_conflict',
  'rate_limited', 'server_error', 'not_found']);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const CONTROL = /[\u0000-\u001f\u007f]/;
const CONTROL_EXCEPT_LINES = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;
const MAX_ATTEMPTS = 3;
const MAX_TRACE = 10;
const BATCH_BASE_BYTES = 2048;

const FIELD_LISTS = Object.freeze({
  operation: ENVELOPE.operations, durationBucket: ENVELOPE.durationBuckets, sizeBucket: ENVELOPE.sizeBuckets,
  platform: ENVELOPE.platforms, format: ENVELOPE.formats, errorSignature: ENVELOPE.errorSignatures,
});
const ALLOWED_KEYS = new Set(['category', ...ENVELOPE.eventFields, ...ENVELOPE.optionalEventFields, 'attempts']);

const isObject = (value) => Boolean(value) && typeof value === 'object' && !Array.isArray(value);
const utf8Length = (text) => new TextEncoder().encode(text).length;
const fieldText = (value) => typeof value === 'string' && value.length >= 1 && value.length <= 128 && !CONTROL.test(value);

// The event as stored and sent, or null when it breaks a rule.
export function normalizeSharingEvent(input) {
  if (!isObject(input)) return null;
  const category = input.category;
  if (!Object.hasOwn(CATEGORY_CHOICE, category)) return null;
  for (const key of Object.keys(input)) if (!ALLOWED_KEYS.has(key) && input[key] !== undefined) return null;
  const event = { category };
  for (const field of ENVELOPE.eventFields) {
    const value = input[field];
    if (!fieldText(value)) return null;
    if (field === 'eventId' && !UUID.test(value)) return null;
    if (field === 'code' && !ENVELOPE.categories[category].includes(value)) return null;
    if (Object.hasOwn(FIELD_LISTS, field) && !FIELD_LISTS[field].includes(value)) return null;
    event[field] = value;
  }
  const optional = {};
  for (const field of ENVELOPE.optionalEventFields) if (input[field] !== undefined) optional[field] = input[field];
  if (!validDiagnosticDetails(optional)) return null;
  Object.assign(event, optional);
  const attempts = input.attempts === undefined ? 0 : input.attempts;
  if (!Number.isInteger(attempts) || attempts < 0 || attempts > MAX_ATTEMPTS) return null;
  event.attempts = attempts;
  return event;
}

const wireEvent = (event) => {
  const { category, attempts, ...rest } = event;
  return rest;
};

function readJson(storage, key) {
  try {
    const text = storage ? storage.getItem(key) : null;
    return typeof text === 'string' ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function writeJson(storage, key, value) {
  try {
    if (!storage) return;
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, JSON.stringify(value));
  } catch {
    // storage that refuses a write keeps what it had
  }
}

function validConsentState(state) {
  return isObject(state) && typeof state.errorReports === 'boolean' && typeof state.usageSummaries === 'boolean'
    && Number.isInteger(state.revision);
}

// The batches of one category's queued events: at most 25 events, within 65,536 bytes counting
// 2,048 for the envelope and each event's JSON length plus one (a first event always fits).
export function cutBatches(events) {
  const batches = [];
  let batch = [];
  let bytes = BATCH_BASE_BYTES;
  for (const event of events) {
    const size = utf8Length(JSON.stringify(wireEvent(event))) + 1;
    if (batch.length > 0 && (batch.length >= ENVELOPE.automaticMaxEvents || bytes + size > ENVELOPE.automaticMaxBytes)) {
      batches.push(batch);
      batch = [];
      bytes = BATCH_BASE_BYTES;
    }
    batch.push(event);
    bytes += size;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

// A refusal for good: a client error that asking again cannot mend.
const refusedForGood = (status) => Number.isInteger(status) && status >= 400 && status < 500 && ![401, 403, 408, 429].includes(status);

export function createDiagnosticsSharingRuntime({
  storage = null,
  consentCommand,
  credentials = () => null,
  fetchImpl = (...args) => globalThis.fetch(...args),
  randomUUID = () => globalThis.crypto.randomUUID(),
  errorTransport = null,
  serviceBaseUrl = '',
  locks = globalThis.navigator && globalThis.navigator.locks ? globalThis.navigator.locks : null,
  setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimer = (id) => globalThis.clearTimeout(id),
  requestTimeoutMs = REQUEST_TIMEOUT_MS,
  debugLog = () => {},
} = {}) {
  if (typeof consentCommand !== 'function') throw new Error('Diagnostics sharing requires the consent command');
  let chain = Promise.resolve();
  let cachedState = null;
  let cachedText = null;
  let gate = { revision: -1, errorReports: false, usageSummaries: false };
  let choiceGeneration = 0;

  const log = (message, level = 'DEBUG') => {
    try {
      debugLog(message, level);
    } catch {
      // the log is advisory
    }
  };

  // Runs `task` after every earlier one, inside the browser lock when there is one.
  function serial(task) {
    const run = () => (locks && typeof locks.request === 'function' ? locks.request(DIAGNOSTICS_LOCK, () => task()) : task());
    const result = chain.then(run, run);
    chain = result.then(() => undefined, () => undefined);
    return result;
  }

  async function command(body, state) {
    const stateJson = state === undefined || state === null ? null : JSON.stringify(state);
    const answer = await consentCommand(stateJson, JSON.stringify(body));
    let transition = answer;
    if (typeof answer === 'string') {
      try {
        transition = JSON.parse(answer);
      } catch {
        transition = null;
      }
    }
    if (!isObject(transition) || transition.contractName !== TRANSITION_CONTRACT || transition.contractVersion !== 1 || !validConsentState(transition.state)) {
      throw new Error('diagnostics_consent_response_invalid');
    }
    return transition;
  }

  function takeGate(state) {
    gate = Object.freeze({ revision: state.revision, errorReports: state.errorReports === true, usageSummaries: state.usageSummaries === true });
  }

  function keepState(state) {
    cachedState = state;
    cachedText = JSON.stringify(state);
    writeJson(storage, CONSENT_STORAGE_KEY, state);
  }

  // The consent state; the gate follows it unless a choice is made meanwhile (`choosing`).
  async function currentState(choosing = false) {
    const stored = readJson(storage, CONSENT_STORAGE_KEY);
    if (stored !== null && cachedText !== null && JSON.stringify(stored) === cachedText) return cachedState;
    const generation = choosing ? -1 : choiceGeneration;
    const transition = validConsentState(stored) ? await command({ command: 'validate' }, stored) : await command({ command: 'init' });
    keepState(transition.state);
    if (generation === choiceGeneration) takeGate(transition.state);
    return transition.state;
  }

  const gateAllows = (category, revision) => gate.revision === revision && gate[CATEGORY_CHOICE[category]] === true;

  async function authorize(category) {
    const state = await currentState();
    const transition = await command({ command: 'authorize', category: CATEGORY_CHOICE[category], expectedRevision: state.revision }, state);
    return transition.authorized === true && gateAllows(category, state.revision) ? state.revision : null;
  }

  const readQueue = () => {
    const stored = readJson(storage, QUEUE_STORAGE_KEY);
    if (!Array.isArray(stored)) return [];
    return stored.map(normalizeSharingEvent).filter(Boolean).slice(-ENVELOPE.automaticQueueMaxEvents);
  };
  const writeQueue = (queue) => writeJson(storage, QUEUE_STORAGE_KEY, queue);

  // The request with the 10-second limit; answers {status, body} or fails with 'timeout' or
  // 'connection_failed'.
  async function request(path, init) {
    const base = String(serviceBaseUrl || '').replace(/\/+$/, '');
    if (base === '') throw Object.assign(new Error('diagnostics service not configured'), { reason: 'connection_failed' });
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    let timedOut = false;
    let timer = null;
    const limit = new Promise((_, reject) => {
      timer = setTimer(() => {
        timedOut = true;
        if (controller) controller.abort();
        reject(Object.assign(new Error('diagnostics request timed out'), { reason: 'timeout' }));
      }, requestTimeoutMs);
    });
    try {
      const response = await Promise.race([fetchImpl(`${base}${path}`, { ...init, signal: controller ? controller.signal : undefined }), limit]);
      let body = null;
      try {
        body = await Promise.race([response.text(), limit]);
      } catch (error) {
        if (timedOut) throw error;
        body = null;
      }
      return { status: response.status, body };
    } catch (error) {
      if (timedOut || (error && error.reason === 'timeout')) throw Object.assign(new Error('diagnostics request timed out'), { reason: 'timeout' });
      throw Object.assign(new Error('diagnostics request failed'), { reason: 'connection_failed' });
    } finally {
      clearTimer(timer);
    }
  }

  async function authenticationFields() {
    try {
      const fields = await credentials();
      if (!isObject(fields)) return null;
      const out = {};
      for (const key of ENVELOPE.authenticationFields) {
        if (typeof fields[key] !== 'string' || fields[key] === '') return null;
        out[key] = fields[key];
      }
      return out;
    } catch {
      return null;
    }
  }

  // Delivers one batch; answers {ok} or {ok: false, status}.
  async function deliver(category, batch, revision) {
    if (category === 'error') {
      if (!errorTransport || typeof errorTransport.send !== 'function') return { ok: false, end: true };
      try {
        const events = batch.map(({ attempts, ...event }) => event);
        await errorTransport.send(events, { isAuthorized: () => gateAllows('error', revision) });
        return { ok: true };
      } catch (error) {
        return { ok: false, status: error && Number.isInteger(error.status) ? error.status : undefined, reason: error && error.message };
      }
    }
    const auth = await authenticationFields();
    if (!auth) {
      log(`[system.diagnostics] usage_delivery_stopped reason=missing_authentication`, 'DEBUG');
      return { ok: false, end: true, skipped: true };
    }
    if (!gateAllows('usage', revision)) return { ok: false, end: true, skipped: true };
    try {
      const { status } = await request(ENVELOPE.automaticEventEndpoint, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ envelopeVersion: 1, category, ...auth, events: batch.map(wireEvent) }),
      });
      return status >= 200 && status < 300 ? { ok: true } : { ok: false, status };
    } catch {
      return { ok: false };
    }
  }

  async function flushCategory(category, totals) {
    const events = readQueue().filter((event) => event.category === category);
    for (const batch of cutBatches(events)) {
      const revision = await authorize(category).catch(() => null);
      if (revision === null) return;
      const outcome = await deliver(category, batch, revision);
      const ids = new Set(batch.map((event) => event.eventId));
      const queue = readQueue();
      if (outcome.ok || refusedForGood(outcome.status)) {
        writeQueue(queue.filter((event) => !ids.has(event.eventId)));
        if (outcome.ok) totals.sent += batch.length;
        else log(`[system.diagnostics] batch_refused category=${category} status=${outcome.status} events=${batch.length}`, 'WARN');
        continue;
      }
      if (!outcome.skipped) {
        log(`[system.diagnostics] delivery_failed category=${category} reason=${String(outcome.reason || 'failed').slice(0, 80)}${outcome.status ? ` status=${outcome.status}` : ''}`, 'DEBUG');
        writeQueue(queue.map((event) => (ids.has(event.eventId) ? { ...event, attempts: Math.min(MAX_ATTEMPTS, event.attempts + 1) } : event)));
      }
      return;
    }
  }

  function validIssueInput(input) {
    if (!isObject(input)) return null;
    const { description, contact = '', trace = [] } = input;
    if (typeof description !== 'string' || description.trim() === '' || CONTROL_EXCEPT_LINES.test(description) || utf8Length(description) > 8000) return null;
    if (typeof contact !== 'string' || contact.length > 320 || CONTROL.test(contact)) return null;
    if (!Array.isArray(trace) || trace.length > MAX_TRACE) return null;
    const events = trace.map(normalizeSharingEvent);
    if (events.some((event) => event === null)) return null;
    return { description, contact, trace: events };
  }

  function issueFailure(reason, status, body) {
    const out = { ok: false, reason };
    if (Number.isInteger(status)) out.status = status;
    if (status !== undefined) {
      let code = 'unknown';
      try {
        const parsed = typeof body === 'string' ? JSON.parse(body) : null;
        const found = parsed && (typeof parsed.error === 'string' ? parsed.error : parsed.error && parsed.error.code) || (parsed && parsed.code);
        if (ISSUE_ERROR_CODES.has(found)) code = found;
      } catch {
        code = 'unknown';
      }
      out.errorCode = code;
    }
    return out;
  }

  const statusReason = (status) => {
    if (status === 401 || status === 403) return 'not_authorized';
    if (status === 429) return 'issue_rate_limited';
    if (status >= 500) return 'issue_service_unavailable';
    return 'issue_submit_failed';
  };

  return Object.freeze({
    consentState: () => serial(() => currentState()),

    async setChoices({ errorReports, usageSummaries } = {}) {
      choiceGeneration += 1;
      const generation = choiceGeneration;
      const wantErrors = errorReports === true;
      const wantUsage = usageSummaries === true;
      gate = Object.freeze({ revision: gate.revision, errorReports: gate.errorReports && wantErrors, usageSummaries: gate.usageSummaries && wantUsage });
      return serial(async () => {
        const state = await currentState(true);
        const transition = await command({ command: 'setChoices', errorReports: wantErrors, usageSummaries: wantUsage }, state);
        const purge = new Set((Array.isArray(transition.categoriesToPurge) ? transition.categoriesToPurge : [])
          .map((choice) => Object.keys(CATEGORY_CHOICE).find((category) => CATEGORY_CHOICE[category] === choice)).filter(Boolean));
        if (purge.size > 0) writeQueue(readQueue().filter((event) => !purge.has(event.category)));
        keepState(transition.state);
        if (generation === choiceGeneration) takeGate(transition.state);
        return transition.state;
      });
    },

    markInvitationSeen: () => serial(async () => {
      const transition = await command({ command: 'markInvitationSeen' }, await currentState());
      keepState(transition.state);
      return transition.state;
    }),

    async enqueueEvent(input) {
      const event = normalizeSharingEvent({ attempts: 0, ...input });
      if (!event) return { accepted: false, reason: 'event_invalid' };
      return serial(async () => {
        const revision = await authorize(event.category);
        if (revision === null) return { accepted: false, reason: 'not_authorized' };
        const queue = readQueue();
        if (queue.length >= ENVELOPE.automaticQueueMaxEvents) return { accepted: false, reason: 'queue_full' };
        queue.push(event);
        writeQueue(queue);
        return { accepted: true, eventId: event.eventId };
      });
    },

    flush: () => serial(async () => {
      const totals = { sent: 0, queued: 0 };
      for (const category of ['error', 'usage']) await flushCategory(category, totals);
      totals.queued = readQueue().length;
      return totals;
    }),

    async submitIssue(input) {
      return serial(async () => {
        const given = validIssueInput(input);
        const stored = readJson(storage, PENDING_ISSUE_STORAGE_KEY);
        const pending = isObject(stored) && typeof stored.idempotencyKey === 'string' && UUID.test(stored.idempotencyKey) ? validIssueInput(stored) : null;
        if (!given) return { ok: false, reason: 'issue_input_invalid' };
        // The stored report keeps its key only for the same text; an edited one replaces it.
        let report;
        if (pending && given.description === pending.description && given.contact === pending.contact) {
          report = { idempotencyKey: stored.idempotencyKey, ...pending };
        } else {
          report = { idempotencyKey: randomUUID(), ...given };
          writeJson(storage, PENDING_ISSUE_STORAGE_KEY, { ...report, trace: report.trace });
        }
        const auth = await authenticationFields();
        if (!auth) return { ok: false, reason: 'not_authorized' };
        let answer;
        try {
          answer = await request(ENVELOPE.issueEndpoint, {
            method: 'POST',
            headers: { 'content-type': 'application/json', 'idempotency-key': report.idempotencyKey },
            body: JSON.stringify({ ...auth, idempotencyKey: report.idempotencyKey, description: report.description, contact: report.contact,
              trace: report.trace.map(wireEvent) }),
          });
        } catch (error) {
          return { ok: false, reason: error && error.reason === 'timeout' ? 'issue_timeout' : 'issue_connection_failed' };
        }
        if (answer.status < 200 || answer.status > 299) return issueFailure(statusReason(answer.status), answer.status, answer.body);
        let issueId = null;
        try {
          const parsed = JSON.parse(answer.body);
          issueId = parsed && typeof parsed.issueId === 'string' && parsed.issueId !== '' && parsed.issueId.length <= 128 ? parsed.issueId : null;
        } catch {
          issueId = null;
        }
        if (!issueId) return { ok: false, reason: 'issue_response_invalid', status: answer.status };
        writeJson(storage, PENDING_ISSUE_STORAGE_KEY, null);
        return { ok: true, issueId };
      });
    },

    async uploadIssueAttachment(issueId, file, attachmentId) {
      const uuidText = (value) => typeof value === 'string' && value.length === 36 && UUID.test(value);
      const limit = file && Object.hasOwn(ENVELOPE.issue.mediaTypes, file.type) ? ENVELOPE.issue.mediaTypes[file.type] : 0;
      if (!uuidText(issueId) || !uuidText(attachmentId) || !file || !Number.isInteger(file.size) || file.size <= 0 || file.size > limit) {
        return { ok: false, reason: 'attachment_invalid' };
      }
      const auth = await authenticationFields();
      if (!auth) return { ok: false, reason: 'not_authorized' };
      const path = ENVELOPE.issue.mediaEndpoint.replace('{issueId}', encodeURIComponent(issueId)).replace('{attachmentId}', encodeURIComponent(attachmentId));
      const headers = { 'content-type': file.type, 'x-tillerwise-file-name': encodeURIComponent(String(file.name || 'attachment')) };
      for (const [key, value] of Object.entries(auth)) headers[`x-tillerwise-${key.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`] = value;
      try {
        const { status } = await request(path, { method: 'PUT', headers, body: file });
        if (status === 401 || status === 403) return { ok: false, reason: 'not_authorized', status };
        return status >= 200 && status < 300 ? { ok: true, attachmentId } : { ok: false, reason: 'attachment_upload_failed', status };
      } catch {
        return { ok: false, reason: 'attachment_upload_failed' };
      }
    },

    pendingEventCount: () => readQueue().length,
    getGate: () => gate,
  });
}
