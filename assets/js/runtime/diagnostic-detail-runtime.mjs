// Diagnostic details: free text reduced to a summary of the policy's allowed words, and the few
// classified fields (topic, failure stage, error type, HTTP status) that a report may carry.
import { DIAGNOSTIC_DETAIL_POLICY_V1 as POLICY } from '../shared/contracts/diagnostic-detail-policy-v1.mjs';
import { validDiagnosticEvidence } from './diagnostic-evidence-runtime.mjs';

const MAX_INPUT = POLICY.maxInputCharacters;
const MAX_TOKENS = POLICY.maxSummaryTokens;
const REPLACEMENT = POLICY.replacement;
const WORDS = new Set(POLICY.words);
const CODES = new Set(POLICY.codes);
const TOPICS = new Set(POLICY.topics);
const STAGES = new Set(POLICY.stages);
const ERROR_TYPES = new Set(POLICY.errorTypes);
const PATTERNS = POLICY.redactionPatterns.map((source) => new RegExp(source, 'g'));

const TOPIC_ALIASES = Object.freeze({
  importjob: 'import.general', importentry: 'import.general', import: 'import.general',
  importcatalog: 'import.catalog', coresession: 'model.coreSession', table: 'table.core', graph: 'graph.general',
  track: 'track.scene', tracknew: 'track.scene', trackperf: 'track.scene', polar: 'polar.perf', reportgen: 'report',
  replay: 'replay', export: 'export', telegram: 'export', persistence: 'system.persistence', cache: 'storage',
  update: 'update', updater: 'update', desktopupdate: 'update', live: 'live', xml: 'xml', video: 'video',
  compass: 'compass', values: 'values.core', filters: 'system.filters', settings: 'settings',
  maneuverpayload: 'maneuvers.payload', maneuvers: 'maneuvers.payload', wind: 'wind.swdCalculation',
});

const text = (value) => (value === undefined || value === null ? '' : String(value));

export function diagnosticSummary(input) {
  let source = text(input).slice(0, MAX_INPUT).toLowerCase();
  for (const pattern of PATTERNS) source = source.replace(pattern, ` ${REPLACEMENT} `);
  const tokens = source.match(/[a-z_]+/g) || [];
  const out = [];
  for (const token of tokens.slice(0, MAX_TOKENS)) {
    const word = WORDS.has(token) ? token : REPLACEMENT;
    if (word === REPLACEMENT && out[out.length - 1] === REPLACEMENT) continue;
    out.push(word);
  }
  return out.length === 0 ? 'unknown error' : out.join(' ');
}

function topicOf(topic) {
  const given = text(topic);
  if (TOPICS.has(given)) return given;
  const first = given.split(/[.:/]/)[0].toLowerCase();
  const alias = TOPIC_ALIASES[first];
  return alias && TOPICS.has(alias) ? alias : undefined;
}

export function diagnosticContext({ message, topic, stage, errorType, httpStatus } = {}) {
  const head = text(message).slice(0, MAX_INPUT);
  const context = {};
  const resolvedTopic = topic === undefined || topic === null ? undefined : topicOf(topic);
  if (resolvedTopic !== undefined) context.topic = resolvedTopic;
  const stageValue = stage !== undefined && stage !== null && stage !== '' ? text(stage) : (/\bstage=([A-Za-z0-9_]+)/.exec(head) || [])[1];
  if (stageValue !== undefined && STAGES.has(stageValue)) context.failureStage = stageValue;
  const typeValue = errorType !== undefined && errorType !== null && errorType !== '' ? text(errorType) : (/\b([A-Za-z]*Error)\b/.exec(head) || [])[1];
  if (typeValue !== undefined && ERROR_TYPES.has(typeValue)) context.errorType = typeValue;
  let status = httpStatus;
  if (status === undefined || status === null || status === '') {
    const found = /\b(?:HTTP status|HTTP|statusCode|status)\s*[=: ]\s*(\d{3})\b/i.exec(head);
    status = found ? Number(found[1]) : undefined;
  }
  status = Number(status);
  if (Number.isInteger(status) && status >= 100 && status <= 599) context.httpStatus = status;
  return context;
}

const osVersionOf = (value) => (/^\d{1,3}$/.test(text(value)) ? text(value) : 'unknown');

export function diagnosticDetails({ code, topic, message, osVersion } = {}) {
  return {
    diagnosticCode: CODES.has(text(code)) ? text(code) : 'debug.error',
    topic: TOPICS.has(text(topic)) ? text(topic) : 'unknown',
    summary: diagnosticSummary(message),
    osVersion: osVersionOf(osVersion),
  };
}

const NO_VALID_ROWS = /csv has no valid rows: invalid time\/lat\/lon rows=(\d{1,10}), out-of-range lat\/lon rows=(\d{1,10})\./i;

function debugReason(message) {
  const found = /(?:^|[\s,;])(?:reason|error|err|msg|lastError)=(?:"([^"]*)"|([^\n]*))$/.exec(message);
  if (!found) return message;
  return found[1] !== undefined ? found[1] : found[2];
}

export function debugDiagnosticDetails({ message, topic, code } = {}) {
  const whole = text(message).slice(0, MAX_INPUT);
  const reason = debugReason(whole);
  let summary;
  const rows = NO_VALID_ROWS.exec(reason);
  if (rows) {
    summary = 'csv has no valid rows';
    if (Number(rows[1]) > 0) summary += ' invalid time latitude longitude';
    if (Number(rows[2]) > 0) summary += ' out of range latitude longitude';
  } else {
    summary = diagnosticSummary(reason.replace(/time\/lat\/lon/gi, 'time latitude longitude').replace(/lat\/lon/gi, 'latitude longitude'));
    const start = summary.search(/(?:csv|gpx|kml|nmea) has no valid rows/);
    if (start > 0) summary = summary.slice(start);
  }
  return { ...diagnosticDetails({ code, topic, message: summary }), summary, ...diagnosticContext({ message: whole, topic }) };
}

export function validDiagnosticDetails(event) {
  if (!event || typeof event !== 'object' || Array.isArray(event)) return false;
  const has = (key) => Object.prototype.hasOwnProperty.call(event, key) && event[key] !== undefined;
  if (has('diagnosticCode') && !CODES.has(event.diagnosticCode)) return false;
  if (has('topic') && !TOPICS.has(event.topic)) return false;
  if (has('summary') && (typeof event.summary !== 'string' || event.summary.length > MAX_INPUT || diagnosticSummary(event.summary) !== event.summary)) return false;
  if (has('osVersion') && event.osVersion !== 'unknown' && !/^\d{1,3}$/.test(text(event.osVersion))) return false;
  if (has('failureStage') && !STAGES.has(event.failureStage)) return false;
  if (has('errorType') && !ERROR_TYPES.has(event.errorType)) return false;
  if (has('httpStatus') && !(Number.isInteger(event.httpStatus) && event.httpStatus >= 100 && event.httpStatus <= 599)) return false;
  if (has('technicalDetails') && !validDiagnosticEvidence(event.technicalDetails)) return false;
  return true;
}
