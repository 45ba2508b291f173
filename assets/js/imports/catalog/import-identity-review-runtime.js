// The team-name and boat-number review of an import batch: the items shown, their checks and
// the confirmed identities written back onto the batch's records.

import { inferBoatNumberFromFileName, inferTeamNameFromFileName } from '../base/import-file-detect-runtime.js';

const text = (value) => (value === undefined || value === null ? '' : String(value));
const positiveInteger = (value) => {
  if (value === undefined || value === null || value === '') return null;
  const number = Number(value);
  return Number.isInteger(number) && number > 0 ? number : null;
};
const firstNonEmpty = (...values) => {
  for (const value of values) if (text(value).trim() !== '') return text(value).trim();
  return '';
};

export const EDITABLE_BOAT_NUMBER_MESSAGE = 'Each editable log needs a valid positive boat number.';

// One item per record; mark logs are left out.
export function buildImportIdentityReviewItems(records) {
  const items = [];
  (Array.isArray(records) ? records : []).forEach((record, index) => {
    if (!record || record.isMarkLog === true) return;
    const meta = record.meta || {};
    const summary = record.summary || {};
    const fileMeta = record.fileMeta || {};
    const readOnly = record.readOnly === true || record.sw2BytesPreserved === true;
    const identityName = firstNonEmpty(fileMeta.archivePath, meta.originalFileName, fileMeta.originalFileName, fileMeta.name);
    const parsedSource = text(record.boatNumberSource || meta.boatNumberSource).trim();
    const parsed = positiveInteger(meta.boatNumber);
    let boatNumber;
    let numberSource;
    if (readOnly) {
      boatNumber = parsed;
      numberSource = parsedSource || 'parsed';
    } else if (positiveInteger(record.headerBoatNumber)) {
      boatNumber = positiveInteger(record.headerBoatNumber);
      numberSource = 'header';
    } else if (parsed !== null && parsedSource !== 'default' && parsedSource !== 'fallback') {
      boatNumber = parsed;
      numberSource = parsedSource || 'parsed';
    } else if (inferBoatNumberFromFileName(identityName)) {
      boatNumber = inferBoatNumberFromFileName(identityName);
      numberSource = 'file_name';
    } else {
      boatNumber = parsed;
      numberSource = 'fallback';
    }
    const teamName = firstNonEmpty(record.teamName, meta.teamName) || (readOnly ? '' : inferTeamNameFromFileName(identityName));
    const startTs = Number.isFinite(summary.firstTs) ? summary.firstTs : Number.isFinite(meta.firstTs) ? meta.firstTs : null;
    const endTs = Number.isFinite(summary.lastTs) ? summary.lastTs : Number.isFinite(meta.lastTs) ? meta.lastTs : null;
    items.push({
      id: text(record.id || record.key || index),
      sourceLabel: firstNonEmpty(fileMeta.archivePath, meta.originalFileName, fileMeta.originalFileName, fileMeta.name, record.logName)
        || `Output ${index + 1}`,
      logName: text(record.logName || meta.logName || meta.headerTitle),
      teamName,
      numberSource,
      boatNumber,
      rows: Number.isFinite(summary.rows) ? summary.rows : Number.isFinite(meta.rowsCount) ? meta.rowsCount : 0,
      startTs,
      durationMs: startTs !== null && endTs !== null ? Math.max(0, endTs - startTs) : null,
      readOnly,
      mergeKind: text(record.mergeKind),
    });
  });
  return items;
}

export function importMergeGroupKey(item, mergeEnabled) {
  if (!mergeEnabled) return `__item__:${item.id}`;
  const team = text(item.teamName).trim().toLowerCase();
  return team === '' ? '__unnamed_team__' : team;
}

// {ok, message, invalidIds, duplicateBoatNumbers}; duplicates across merge groups warn only.
export function validateImportIdentityReviewItems(items, { mergeEnabled = false } = {}) {
  const list = Array.isArray(items) ? items : [];
  const invalidIds = list.filter((item) => !item.readOnly && positiveInteger(item.boatNumber) === null).map((item) => item.id);
  const groupsByNumber = new Map();
  for (const item of list) {
    const number = positiveInteger(item.boatNumber);
    if (number === null) continue;
    if (!groupsByNumber.has(number)) groupsByNumber.set(number, new Set());
    groupsByNumber.get(number).add(importMergeGroupKey(item, mergeEnabled));
  }
  const duplicateBoatNumbers = [...groupsByNumber.entries()].filter(([, groups]) => groups.size > 1).map(([number]) => number)
    .sort((a, b) => a - b);
  return {
    ok: invalidIds.length === 0,
    message: invalidIds.length > 0 ? EDITABLE_BOAT_NUMBER_MESSAGE : '',
    invalidIds,
    duplicateBoatNumbers,
    warning: duplicateBoatNumbers.length > 0
      ? `Warning: duplicate boat numbers: ${duplicateBoatNumbers.map((n) => `#${n}`).join(', ')}. You can still import.` : '',
  };
}

// Writes the confirmed team names and boat numbers onto the editable records; the changed count.
export function applyImportIdentityReview(records, items) {
  const byId = new Map((Array.isArray(items) ? items : []).map((item) => [text(item.id), item]));
  let changed = 0;
  (Array.isArray(records) ? records : []).forEach((record, index) => {
    const item = byId.get(text(record.id || record.key || index));
    if (!item || item.readOnly) return;
    const teamName = text(item.teamName).trim();
    const boatNumber = positiveInteger(item.boatNumber);
    const meta = record.meta || (record.meta = {});
    if (record.teamName !== teamName || meta.boatNumber !== boatNumber) changed += 1;
    record.teamName = teamName;
    record.boatNumber = boatNumber;
    record.mergeKey = teamName.toLowerCase();
    record.reviewedBoatIdentity = { teamName, boatNumber };
    meta.teamName = teamName;
    meta.boatNumber = boatNumber;
  });
  return changed;
}
