// The Tuning window's texts and row logic: labels, the policy and status lines, the rows shown,
// the request builders and the editor's default boundaries. Pure functions of their inputs.

export const TUNING_TEXT = Object.freeze({
  stale: 'Results are stale. Find runs again; saved reviews are retained.',
  historicalPolicy: 'This historical search did not assess sideways spacing, ladder rungs or possible wind cover. Find runs again to apply the current position rules; saved originals are retained.',
  historicalRow: 'Historical evidence: sideways spacing, ladder rungs and possible wind cover were not assessed by the original policy.',
  windUnassessedTail: ' Wind ladder rungs and possible cover unassessed: no usable wind estimate. This is not a qualified clean-wind comparison.',
  provisional: 'Provisional position screen passed; possible-cover corridor excluded.',
  incomplete: 'Position screen incomplete: missing observations.',
  empty: 'No suggested intervals. Broaden the search or add a missed run within the captured scope.',
  notCurrent: 'Find runs again to check these intervals against the current logs and controls.',
  sourceChanged: 'The original source changed or is missing. Keep this review as evidence and add a new run from the current sources.',
  focusMissing: 'The previous selected recording is missing or ambiguous. Choose a boat and Find runs again.',
  noScope: 'No overlapping pair scope is available.',
  outsideBounds: 'This interval is outside the open log bounds',
  noTraces: 'Unavailable without accepted wind evidence',
  windSource: 'Current Time / Wind control (origin not recorded)',
  exportFileName: 'tillerwise-tuning-reviews.json',
});

export const TUNING_NOTES_LIMIT = 4000;

export function sensitivityLabel(value) {
  const s = Number(value);
  return s === 0.5 ? 'Balanced' : Number.isFinite(s) ? s.toFixed(2) : '';
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function isHistoricalPolicy(policy) {
  if (!policy || typeof policy !== 'object') return true;
  if (!(num(policy.version) >= 2)) return true;
  return ['minimumLateralLengths', 'maximumRungLengths', 'coverBaseLengths', 'coverExpansionPerDownwindM']
    .some((k) => num(policy[k]) === null);
}

export function policyLine(result) {
  const p = result && result.policy;
  if (!p) return '';
  if (isHistoricalPolicy(p)) return TUNING_TEXT.historicalPolicy;
  const length = num(result.referenceLengthM);
  const lengthText = length === null ? '' : ` One boat length is ${length.toFixed(2)} m (${result.lengthSource || 'unknown source'}, ${result.referenceClass || 'class unknown'}).`;
  return `At least ${Math.round(p.minimumSeconds)} s side by side within ${Number(p.maximumLengths).toFixed(1)} boat lengths, `
    + `courses within ${Number(p.cogDifferenceDeg).toFixed(1)}\u00b0 and speeds within ${Math.round(p.relativeSpeedDifference * 100)}%; `
    + `at least ${p.minimumLateralLengths} length to the side, at most ${p.maximumRungLengths} lengths up or down the wind, `
    + `outside the possible-cover corridor.${lengthText}`;
}

export function geometryText(geometry) {
  if (!geometry || typeof geometry !== 'object') return TUNING_TEXT.historicalRow;
  let text;
  if (geometry.status === 'passes-provisional-screen') text = TUNING_TEXT.provisional;
  else if (geometry.status === 'incomplete') text = TUNING_TEXT.incomplete;
  else if (geometry.status === 'does-not-qualify') text = `Position screen failed in ${geometry.failureSeconds} of ${geometry.sampleSeconds} s.`;
  else {
    const lateral = num(geometry.minimumLateralLengths);
    text = `Sideways spacing at least ${lateral === null ? '-' : lateral.toFixed(1)} boat lengths.`;
  }
  if (geometry.windAssessed === false) text += TUNING_TEXT.windUnassessedTail;
  return text;
}

// Candidates not yet reviewed, and the usable reviews with their resolved ids, of the selected boat.
export function rowsShown(result, workspace, focusLogId) {
  const reviews = Array.isArray(workspace && workspace.reviews) ? workspace.reviews : [];
  const reviewed = new Set(reviews.map((r) => r.id));
  const rows = [];
  for (const c of (result && Array.isArray(result.candidates) ? result.candidates : [])) {
    if (!reviewed.has(c.id)) rows.push({ ...c, kind: 'candidate', status: 'suggested' });
  }
  for (const r of reviews) {
    if (r.needsSourceReview === true && !(r.resolvedFocusLogId && r.resolvedPartnerLogId)) continue;
    rows.push({
      ...r,
      kind: 'review',
      focusLogId: r.resolvedFocusLogId || r.focusLogId,
      partnerLogId: r.resolvedPartnerLogId || r.partnerLogId,
    });
  }
  return rows.filter((r) => r.focusLogId === focusLogId)
    .sort((a, b) => (a.startMs - b.startMs) || (a.partnerLogId < b.partnerLogId ? -1 : a.partnerLogId > b.partnerLogId ? 1 : 0));
}

// Great-circle distance in metres on a sphere of 6,371 km.
function haversineM(a, b) {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 12742000 * Math.asin(Math.min(1, Math.sqrt(h)));
}

// The separation of a row: {separationM, separationLengths}, the median distance between the two
// boats over the interval's seconds (the upper middle of an even count) and that in boat lengths.
// A candidate carries its own; a review takes its validation preview (its boundaries may have
// been trimmed), else its candidate while the boundaries are the candidate's; null without either.
export function rowSeparation(row) {
  if (!row) return null;
  if (row.kind === 'candidate') {
    return num(row.separationM) === null ? null : { separationM: row.separationM, separationLengths: num(row.separationLengths) };
  }
  const validation = row.validationPreview;
  const preview = validation && validation.preview;
  if (preview && Array.isArray(preview.points)) {
    const distances = [];
    for (const p of preview.points) {
      if (p.gap || p.inside !== true || !p.focus || !p.partner) continue;
      const d = haversineM(p.focus, p.partner);
      if (Number.isFinite(d)) distances.push(d);
    }
    if (distances.length === 0) return null;
    distances.sort((a, b) => a - b);
    const separationM = distances[Math.floor(distances.length / 2)];
    const length = num(validation.referenceLengthM) ?? num(preview.geometry && preview.geometry.referenceLengthM);
    return { separationM, separationLengths: length !== null && length > 0 ? separationM / length : null };
  }
  const candidate = row.original && row.original.candidate;
  if (candidate && candidate.startMs === row.startMs && candidate.endMs === row.endMs) return rowSeparation({ ...candidate, kind: 'candidate' });
  return null;
}

export function separationText(separation) {
  if (!separation) return '-';
  const lengths = num(separation.separationLengths);
  return `${lengths === null ? '-' : lengths.toFixed(1)} L \u00b7 ${Math.round(separation.separationM)} m`;
}

export function detectionRequest({ controls, context, offeredLogIds, primaryFocusLogId, sourceInventoryOnly = false }) {
  let focus = controls.focusLogId;
  if (!offeredLogIds.includes(focus)) focus = offeredLogIds.includes(primaryFocusLogId) ? primaryFocusLogId : (offeredLogIds[0] ?? '');
  return {
    contractName: 'TillerwiseTuningRequest',
    contractVersion: 1,
    focusLogId: focus,
    partnerLogIds: offeredLogIds.filter((id) => id !== focus),
    selectedRace: context.selectedRace ?? null,
    sourceInventoryOnly,
    fromTsMs: num(context.fromTsMs),
    toTsMs: num(context.toTsMs),
    rangeScope: sourceInventoryOnly ? 'whole-logs' : controls.rangeScope,
    windMode: controls.windMode,
    windAngleDeg: num(context.windAngleDeg),
    windSource: TUNING_TEXT.windSource,
    sensitivity: controls.sensitivity,
    referenceLengthM: num(controls.referenceLengthM),
    expectedRevisions: context.revisions ?? null,
    preview: null,
  };
}

export function previewRequest({ row, baseRequest, context, startMs = row.startMs, endMs = row.endMs, partnerLogId = row.partnerLogId }) {
  const original = row.original && row.original.request ? row.original.request : baseRequest;
  const preview = { partnerLogId, startMs, endMs };
  const candidate = row.kind === 'candidate' ? row : row.original && row.original.candidate;
  const wind = candidate && candidate.wind;
  if (candidate && wind && startMs === candidate.startMs && endMs === candidate.endMs
    && num(wind.encounterStartMs) !== null && num(wind.encounterEndMs) !== null) {
    preview.windEncounterStartMs = wind.encounterStartMs;
    preview.windEncounterEndMs = wind.encounterEndMs;
  }
  return {
    ...original,
    sourceInventoryOnly: false,
    focusLogId: row.focusLogId,
    expectedRevisions: context.revisions ?? null,
    partnerLogIds: [partnerLogId],
    preview,
  };
}

// The editor's default boundaries: the row's (or the first pair scope's) start rounded up and
// end rounded down to the whole second.
export function editorDefaults(row, result) {
  const scopes = result && Array.isArray(result.pairScopes) ? result.pairScopes : [];
  if (row) {
    return { startMs: Math.ceil(row.startMs / 1000) * 1000, endMs: Math.floor(row.endMs / 1000) * 1000, partnerLogId: row.partnerLogId };
  }
  const scope = scopes[0];
  if (!scope) return null;
  return {
    startMs: Math.ceil(scope.fromTsMs / 1000) * 1000,
    endMs: Math.floor(Math.min(scope.toTsMs, scope.fromTsMs + 60000) / 1000) * 1000,
    partnerLogId: scope.partnerLogId,
  };
}

export function scopeOfRow(row, result) {
  if (row && row.scope) return row.scope;
  if (row && row.evidence && row.evidence.scope) return row.evidence.scope;
  const scopes = result && Array.isArray(result.pairScopes) ? result.pairScopes : [];
  const partner = row ? row.partnerLogId : scopes[0] && scopes[0].partnerLogId;
  const s = scopes.find((x) => x.partnerLogId === partner);
  return s ? { fromTsMs: s.fromTsMs, toTsMs: s.toTsMs } : null;
}

// Local time with seconds for a datetime-local input, and back.
export function toLocalInputValue(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function fromLocalInputValue(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(String(text || ''));
  if (!m) return Number.NaN;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6] || 0)).getTime();
}

export function hostErrorMessage(error) {
  const d = error && Array.isArray(error.diagnostics) ? error.diagnostics.find((x) => x && typeof x.message === 'string') : null;
  if (d) return d.message;
  return error && error.message ? String(error.message) : String(error);
}
