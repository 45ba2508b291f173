// The page's side of the log integrity batch: the request it sends, the results it accepts,
// failures it makes itself, which logs need review, and the texts of the results dialog.
// No DOM here; log-integrity-dialog.js draws.

export const RESULT_CONTRACT = 'TillerwiseLogIntegrityResult';
export const BATCH_REQUEST_CONTRACT = 'TillerwiseLogIntegrityBatchRequest';
export const DEFAULT_BACKEND = 'resident-core-session';
export const DEFAULT_IMPORT_BACKEND = 'import';
export const DEFAULT_FAILURE_REASON = 'Integrity analysis failed';

const ISSUE_LABELS = Object.freeze({
  implausible_clock: 'Implausible clock time',
  impossible_recorded_sog: 'Impossible recorded speed',
  frozen_gps_while_moving: 'Frozen GPS while moving',
  impossible_position_speed: 'Impossible position speed',
  sustained_cog_disagreement: 'Course disagrees with movement',
  gps_jump_and_return: 'GPS jump and return',
  clock_reversal: 'Clock reversal',
  duplicate_timestamps: 'Repeated timestamps',
  large_time_gap: 'Large time gap',
  invalid_coordinates_discarded: 'Invalid coordinates discarded',
  truncated_last_row: 'Last row cut short (kept, its missing values empty)',
});

const SEVERITY_ORDER = ['error', 'likely_glitch', 'review'];
const IMPORT_REPORT_KEYS = ['logIntegrity', 'integrity', 'integrityResult', 'diagnostics', 'nativeDiagnostics', 'encodeDiagnostics'];
const MAX_REPORT_DEPTH = 6;
const MIDDLE_DOT = '\u00b7';
const EN_DASH = '\u2013';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The present for `nowMs`: the platform clock when it is finite and positive, else the browser's.
export function presentTimeMs(platformNow, browserNow = Date.now) {
  const value = typeof platformNow === 'function' ? platformNow() : platformNow;
  return Number.isFinite(value) && value > 0 ? value : browserNow();
}

export function isIntegrityResult(value) {
  return isObject(value) && value.contractName === RESULT_CONTRACT && value.contractVersion === 1;
}

// A result made by the page when the analysis could not run.
export function failureResult(reason, checkedPoints = 0) {
  const points = Number.isFinite(checkedPoints) ? Math.max(0, Math.round(checkedPoints)) : 0;
  const text = typeof reason === 'string' && reason.length > 0 ? reason : DEFAULT_FAILURE_REASON;
  return {
    contractName: RESULT_CONTRACT,
    contractVersion: 1,
    profile: 'tolerant_v1',
    profileVersion: 1,
    checkedPoints: points,
    baselineCadenceMs: null,
    issueCounts: {},
    maxSeverity: 'error',
    issues: [],
    omittedIssueCount: 0,
    checkFailed: true,
    failureReason: text.slice(0, 300),
  };
}

export function needsReview(result) {
  return Boolean(result) && (result.checkFailed === true || (Array.isArray(result.issues) && result.issues.length > 0));
}

// ---- expected gaps ----------------------------------------------------------------------

const metadataLabel = (value) => (typeof value === 'string' ? value.replace(/[^A-Za-z0-9]/g, '').toLowerCase() : '');

// The first non-empty label of the keys, looked up object by object.
function labelOf(objects, keys) {
  for (const object of objects) {
    for (const key of keys) {
      const label = metadataLabel(object[key]);
      if (label) return label;
    }
  }
  return '';
}

// Whether a log's time gaps are expected (mark logs), from the catalogue entry, its catalogue
// log, its metadata and the loaded log with its metadata, in that order; each half of a
// combined condition may come from a different object.
export function expectsLargeTimeGaps(...sources) {
  const objects = sources.filter(isObject);
  for (const object of objects) {
    const flag = object.isVtkRtkMarkProjection;
    if (flag !== undefined) {
      if (flag === true || flag === 1) return true;
      break;
    }
  }
  const fileSource = labelOf(objects, ['fileSource']);
  const sailingClass = labelOf(objects, ['sailingClass']);
  const name = labelOf(objects, ['logName', 'headerTitle', 'title']);
  const team = labelOf(objects, ['teamName']);
  return fileSource === 'velocitekrtkmark' || fileSource === 'racesensemark' || sailingClass === 'racesensemark' ||
    (fileSource === 'vakarosapi' && sailingClass === 'mark') ||
    (name === 'velocitekmarks' && (team === 'rc' || team === 'pin'));
}

// ---- the batch --------------------------------------------------------------------------

// entries: [{ logId, ignoreLargeTimeGaps }]; handleFor(logId) gives a handle or nothing.
export async function buildBatchRequest(entries, handleFor, nowMs) {
  const queries = [];
  const failures = new Map();
  for (let k = 0; k < entries.length; k += 1) {
    const entry = entries[k];
    if (!entry || !entry.logId) continue;
    const handle = await handleFor(entry.logId);
    if (handle === undefined || handle === null) {
      failures.set(k, failureResult('Resident Core log handle is unavailable'));
      continue;
    }
    queries.push({ queryId: `integrity:${k}`, logHandle: handle, ignoreLargeTimeGaps: Boolean(entry.ignoreLargeTimeGaps) });
  }
  return {
    request: { contractName: BATCH_REQUEST_CONTRACT, contractVersion: 1, nowMs, queries },
    failures,
  };
}

// One result per entry index: the row matched by queryId, or a failure.
export function matchBatchResults(entries, built, batchResult) {
  const rows = new Map();
  for (const row of Array.isArray(batchResult?.results) ? batchResult.results : []) {
    if (row && typeof row.queryId === 'string') rows.set(row.queryId, row);
  }
  const out = new Map(built.failures);
  for (const query of built.request.queries) {
    const k = Number(query.queryId.slice('integrity:'.length));
    const row = rows.get(query.queryId);
    if (!row) out.set(k, failureResult('Resident Core returned no result'));
    else if (!isIntegrityResult(row.integrity)) out.set(k, failureResult('Resident Core returned an invalid result'));
    else out.set(k, row.integrity);
  }
  return out;
}

// The first integrity result inside an import report, preferred keys first, then any value.
export function findIntegrityResultInReport(report, depth = 0) {
  if (isIntegrityResult(report)) return report;
  if (depth >= MAX_REPORT_DEPTH || report === null || typeof report !== 'object') return null;
  const values = Array.isArray(report) ? report : [
    ...IMPORT_REPORT_KEYS.filter((key) => key in report).map((key) => report[key]),
    ...Object.keys(report).filter((key) => !IMPORT_REPORT_KEYS.includes(key)).map((key) => report[key]),
  ];
  for (const value of values) {
    const found = findIntegrityResultInReport(value, depth + 1);
    if (found) return found;
  }
  return null;
}

// ---- dialog texts -----------------------------------------------------------------------

const severityRank = (severity) => {
  const i = SEVERITY_ORDER.indexOf(severity);
  return i < 0 ? SEVERITY_ORDER.length : i;
};

export function dialogTitle(imported) {
  return imported ? 'Imported Log Integrity' : 'Log Integrity';
}

export function summaryText({ imported, needReview, total }) {
  if (imported) return `${needReview} of ${total} imported logs need review. Import completed and no data was changed.`;
  if (needReview === 0) return total === 1 ? 'No significant issues found.' : `No significant issues found in ${total} logs.`;
  return `${needReview} of ${total} logs need review. No data was changed.`;
}

// items: [{ result, fileName, logName, backend }] in batch order; the cards of those that need
// review, failed checks first, then by highest severity, then batch order.
export function reviewCards(items) {
  return items
    .map((item, order) => ({ item, order }))
    .filter(({ item }) => needsReview(item.result))
    .sort((a, b) => (Number(b.item.result.checkFailed === true) - Number(a.item.result.checkFailed === true)) ||
      (severityRank(a.item.result.maxSeverity) - severityRank(b.item.result.maxSeverity)) || (a.order - b.order))
    .map(({ item }) => item);
}

export function cardTitle(item) {
  const name = [item.fileName, item.logName].find((text) => typeof text === 'string' && text.trim() !== '');
  return name ?? 'Unnamed';
}

export function failedCheckText(result) {
  const reason = typeof result.failureReason === 'string' ? result.failureReason : '';
  return reason ? `Integrity check could not run: ${reason}` : 'Integrity check could not run.';
}

export function sortIssues(issues) {
  return issues
    .map((issue, order) => ({ issue, order }))
    .sort((a, b) => {
      const bySeverity = severityRank(a.issue.severity) - severityRank(b.issue.severity);
      if (bySeverity) return bySeverity;
      const ta = Number.isFinite(a.issue.startTs) ? a.issue.startTs : Infinity;
      const tb = Number.isFinite(b.issue.startTs) ? b.issue.startTs : Infinity;
      return ta === tb ? a.order - b.order : ta < tb ? -1 : 1;
    })
    .map(({ issue }) => issue);
}

export function issueLabel(code) {
  if (typeof code !== 'string' || code === '') return 'Integrity issue';
  return ISSUE_LABELS[code] ?? code.replaceAll('_', ' ');
}

// h:mm:ss (or m:ss) with a minus sign when negative.
export function clockDuration(ms) {
  const sign = ms < 0 ? '-' : '';
  const total = Math.round(Math.abs(ms) / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const pad = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${sign}${h}:${pad(m)}:${pad(s)}` : `${sign}${m}:${pad(s)}`;
}

export function issueHeading(issue) {
  const label = issueLabel(issue.code);
  if (issue.code === 'frozen_gps_while_moving' && Number.isFinite(issue.evidence?.durationMs)) {
    return `${label} ${MIDDLE_DOT} Duration: ${clockDuration(issue.evidence.durationMs)}`;
  }
  return label;
}

export function severityText(severity) {
  return String(severity ?? '').replaceAll('_', ' ');
}

export function issueRange(issue, formatTime) {
  const start = Number.isFinite(issue.startTs) ? formatTime(issue.startTs) : null;
  const end = Number.isFinite(issue.endTs) ? formatTime(issue.endTs) : null;
  if (start !== null || end !== null) {
    if (start === null || end === null || start === end || issue.startTs === issue.endTs) return start ?? end;
    return `${start}${EN_DASH}${end}`;
  }
  return `points ${issue.startIndex + 1}${EN_DASH}${issue.endIndex + 1}`;
}

const DURATION_KEYS = Object.freeze({ gapMs: 'Gap', thresholdMs: 'Threshold', deltaMs: 'Delta', windowMs: 'Window', durationMs: 'Duration' });

const evidenceName = (key) => key.replace(/([a-z])([A-Z])/g, '$1 $2');

function evidenceNumber(value) {
  if (Math.abs(value) >= 1000) return Math.round(value).toLocaleString('en-US');
  return String(Math.round(value * 100) / 100);
}

// Up to four finite evidence values joined by a middle dot.
export function evidenceText(evidence) {
  if (!isObject(evidence)) return '';
  const parts = [];
  for (const [key, value] of Object.entries(evidence)) {
    if (parts.length === 4) break;
    if (!Number.isFinite(value)) continue;
    parts.push(key in DURATION_KEYS
      ? `${DURATION_KEYS[key]}: ${clockDuration(value)}`
      : `${evidenceName(key)}: ${evidenceNumber(value)}`);
  }
  return parts.join(` ${MIDDLE_DOT} `);
}

export function omittedText(result) {
  return result.omittedIssueCount > 0 ? `${result.omittedIssueCount} additional issue ranges omitted.` : '';
}

// The debug record of one analysed log.
export function debugRecord({ logId, backend, elapsedMs, result }) {
  const codes = [...new Set((result.issues ?? []).map((issue) => issue.code))].slice(0, 20);
  const counts = Object.fromEntries(Object.entries(result.issueCounts ?? {}).slice(0, 20));
  return {
    logId,
    backend: backend ?? DEFAULT_BACKEND,
    elapsedMs,
    checkedPoints: result.checkedPoints,
    issueCount: (result.issues ?? []).length,
    issueCounts: counts,
    omittedIssueCount: result.omittedIssueCount,
    issueCodes: codes,
    detectorVersion: `${result.profile}/v${result.profileVersion}`,
    checkFailed: result.checkFailed === true,
  };
}
