// The page's reliability events: buckets for durations and counts, safe stack frames, field by
// field validation against the remote reliability registry and its event rules, and the
// crash-reporting form of a valid event.

const LIST_FIELDS = Object.freeze([
  ['eventName', 'eventNames'], ['severity', 'severities'], ['platform', 'platforms'], ['osFamily', 'osFamilies'],
  ['deviceClass', 'deviceClasses'], ['architecture', 'architectures'], ['environment', 'environments'],
  ['operation', 'operations'], ['stage', 'stages'], ['outcome', 'outcomes'], ['errorCode', 'errorCodes'],
  ['crashKind', 'crashKinds'], ['durationBucket', 'durationBuckets'], ['countBucket', 'countBuckets'],
]);
const APP_VERSION = /^\d+\.\d+\.\d+(?:[-+][A-Za-z0-9.-]+)?$/;
const BUILD_COMMIT = /^(?:[0-9a-f]{7,64}|dev|unknown)$/;
const IDENTIFIER = (prefix) => new RegExp(`^${prefix}_[A-Za-z0-9_-]{8,96}$`);
const IDENTIFIERS = Object.freeze([
  ['installationId', IDENTIFIER('installation')], ['sessionId', IDENTIFIER('session')], ['operationId', IDENTIFIER('operation')],
]);
const MODULE = /^[A-Za-z0-9_.@/-]+\.(?:js|mjs|wasm|html)$/;
const FUNCTION = /^[A-Za-z0-9_.$<> -]+$/;
const FRAME_LINE = /^\s*at\s+(?:(.*?)\s*\()?(.*):(\d+):(\d+)\)?\s*$/;
const ANONYMOUS = '<anonymous>';

const isPlainObject = (value) => {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
};
const listed = (list, value) => Array.isArray(list) && list.includes(value);
const isCount = (value) => Number.isInteger(value) && value >= 0;

export function durationBucket(ms) {
  if (typeof ms !== 'number' || Number.isNaN(ms) || ms < 0) return 'not_measured';
  if (ms < 100) return 'under_100_ms';
  if (ms < 1000) return '100_ms_to_1_s';
  if (ms < 5000) return '1_to_5_s';
  if (ms < 30000) return '5_to_30_s';
  if (ms < 120000) return '30_s_to_2_min';
  return 'over_2_min';
}

export function countBucket(count) {
  if (typeof count !== 'number' || Number.isNaN(count) || count < 0) return 'not_measured';
  if (count === 0) return 'zero';
  if (count <= 1) return 'one';
  if (count <= 5) return 'two_to_five';
  if (count <= 20) return 'six_to_twenty';
  if (count <= 100) return 'twenty_one_to_one_hundred';
  return 'over_one_hundred';
}

function frameModule(location, maxChars) {
  const bare = location.split('?')[0].split('#')[0];
  if (bare === '' || bare.includes('\\') || /(?:^|\/)(?:Users|home)(?:\/|$)/.test(bare)) return ANONYMOUS;
  const path = bare.replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/]*/, '');
  const module = path.split('/').filter((segment) => segment !== '').slice(-4).join('/');
  return module.length > maxChars || !MODULE.test(module) ? ANONYMOUS : module;
}

export function createRemoteReliabilityContract(options = {}) {
  const registry = options.registry || globalThis.__TILLERWISE_REMOTE_RELIABILITY_REGISTRY_V1__;
  if (!registry || registry.contractName !== 'TillerwiseRemoteReliabilityRegistry' || registry.contractVersion !== 1) {
    throw new Error('Remote reliability registry v1 is unavailable');
  }
  const maxFrames = registry.maxStackFrames;
  const maxModule = registry.maxModuleChars;
  const maxFunction = registry.maxFunctionChars;
  const frameKeys = [...registry.stackFrameFields].sort();

  function validFrame(frame) {
    if (!isPlainObject(frame)) return false;
    const keys = Object.keys(frame).sort();
    if (keys.length !== frameKeys.length || keys.some((key, i) => key !== frameKeys[i])) return false;
    const moduleOk = typeof frame.module === 'string' && frame.module.length <= maxModule
      && (frame.module === ANONYMOUS || MODULE.test(frame.module));
    const functionOk = typeof frame.function === 'string' && frame.function.length <= maxFunction && FUNCTION.test(frame.function);
    return moduleOk && functionOk && isCount(frame.line) && isCount(frame.column) && typeof frame.inApp === 'boolean';
  }

  function stackFramesFromError(error) {
    const stack = error && typeof error.stack === 'string' ? error.stack : '';
    const frames = [];
    for (const line of stack.split('\n').slice(0, maxFrames + 2)) {
      if (frames.length >= maxFrames) break;
      const match = FRAME_LINE.exec(line);
      if (!match) continue;
      const name = match[1] || '';
      frames.push({
        module: frameModule(match[2], maxModule),
        function: name === '' || name.length > maxFunction || !FUNCTION.test(name) ? ANONYMOUS : name,
        line: Math.max(0, Math.trunc(Number(match[3]))),
        column: Math.max(0, Math.trunc(Number(match[4]))),
        inApp: true,
      });
    }
    return frames;
  }

  function validate(event) {
    if (!isPlainObject(event)) return { ok: false, errors: ['event_not_object'] };
    const errors = [];
    const keys = Object.keys(event);
    const unknown = keys.filter((key) => !registry.allowedFields.includes(key)).sort();
    if (unknown.length > 0) errors.push(`unknown_fields:${unknown.join(',')}`);
    const missing = registry.requiredFields.filter((key) => !Object.prototype.hasOwnProperty.call(event, key)).sort();
    if (missing.length > 0) errors.push(`missing_fields:${missing.join(',')}`);
    if (event.contractName !== registry.eventContractName) errors.push('contract_name');
    if (event.contractVersion !== registry.eventContractVersion) errors.push('contract_version');
    if (event.redactionVersion !== registry.redactionVersion) errors.push('redaction_version');
    for (const [field, list] of LIST_FIELDS) if (!listed(registry[list], event[field])) errors.push(field);
    if (!Number.isSafeInteger(event.occurredAtMs) || event.occurredAtMs < 0) errors.push('occurredAtMs');
    if (typeof event.appVersion !== 'string' || !APP_VERSION.test(event.appVersion)) errors.push('appVersion');
    if (typeof event.buildCommit !== 'string' || !BUILD_COMMIT.test(event.buildCommit)) errors.push('buildCommit');
    for (const [field, pattern] of IDENTIFIERS) if (typeof event[field] !== 'string' || !pattern.test(event[field])) errors.push(field);
    if (!Array.isArray(event.stackFrames) || event.stackFrames.length > maxFrames) errors.push('stackFrames');
    else if (!event.stackFrames.every(validFrame)) errors.push('stackFrame');
    const rules = registry.eventRules || {};
    const rule = typeof event.eventName === 'string' && Object.prototype.hasOwnProperty.call(rules, event.eventName) ? rules[event.eventName] : null;
    if (!rule) {
      errors.push('eventRule');
    } else {
      if (!listed(rule.severities, event.severity)) errors.push('eventRuleSeverity');
      if (!listed(rule.outcomes, event.outcome)) errors.push('eventRuleOutcome');
      if (!listed(rule.errorCodes, event.errorCode)) errors.push('eventRuleErrorCode');
      if (!listed(rule.crashKinds, event.crashKind)) errors.push('eventRuleCrashKind');
    }
    return { ok: errors.length === 0, errors };
  }

  const text = (value) => (value === undefined || value === null ? '' : String(value));

  function createEvent(input = {}) {
    const given = input && typeof input === 'object' ? input : {};
    const occurred = Number(given.occurredAtMs);
    const event = {
      contractName: registry.eventContractName,
      contractVersion: registry.eventContractVersion,
      redactionVersion: registry.redactionVersion,
    };
    for (const [field] of LIST_FIELDS) event[field] = given[field];
    Object.assign(event, {
      occurredAtMs: Number.isFinite(occurred) ? Math.max(0, Math.trunc(occurred)) : 0,
      appVersion: text(given.appVersion),
      buildCommit: text(given.buildCommit),
      installationId: text(given.installationId),
      sessionId: text(given.sessionId),
      operationId: text(given.operationId),
      durationBucket: listed(registry.durationBuckets, given.durationBucket) ? given.durationBucket : durationBucket(given.durationMs),
      countBucket: listed(registry.countBuckets, given.countBucket) ? given.countBucket : countBucket(given.count),
      stackFrames: Array.isArray(given.stackFrames) ? given.stackFrames.slice(0, maxFrames) : [],
    });
    if (!validate(event).ok) return null;
    event.stackFrames = Object.freeze(event.stackFrames.map((frame) => Object.freeze({ ...frame })));
    return Object.freeze(event);
  }

  function toSentryEvent(event, eventId) {
    if (!validate(event).ok) return null;
    const sentry = {
      level: event.severity,
      message: event.eventName,
      timestamp: event.occurredAtMs / 1000,
      release: `tillerwise-beta@${event.appVersion}+${event.buildCommit}`,
      environment: event.environment,
      platform: 'javascript',
      tags: {
        tw_contract: `${event.contractName}/v${event.contractVersion}`,
        tw_event: event.eventName,
        tw_platform: event.platform,
        tw_os: event.osFamily,
        tw_arch: event.architecture,
        tw_operation: event.operation,
        tw_stage: event.stage,
        tw_outcome: event.outcome,
        tw_error_code: event.errorCode,
      },
      extra: { tillerwiseReliabilityEvent: event },
      fingerprint: [event.eventName, event.errorCode, event.operation, event.stage],
    };
    if (eventId !== undefined && eventId !== null && eventId !== '') sentry.event_id = String(eventId);
    if (event.stackFrames.length > 0) {
      sentry.exception = {
        values: [{
          type: event.errorCode,
          value: event.eventName,
          stacktrace: {
            frames: event.stackFrames.map((frame) => ({
              filename: frame.module, function: frame.function, lineno: frame.line, colno: frame.column, in_app: frame.inApp,
            })),
          },
        }],
      };
    }
    return sentry;
  }

  return Object.freeze({
    contractName: registry.eventContractName,
    contractVersion: registry.eventContractVersion,
    registry,
    createEvent,
    validate,
    toSentryEvent,
    durationBucket,
    countBucket,
    stackFramesFromError,
  });
}

globalThis.createRemoteReliabilityContract = createRemoteReliabilityContract;
