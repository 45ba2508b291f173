// Log metadata editing: the dialog's field intents and checks, the GPS offset editor's texts, the
// metadata patch, the time-zone proposal text, the edit runtime's batches, and the saved-copy
// rewrite with its failure reasons.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLibraryCatalogRuntime } from '../../js/app/catalog/library-catalog-runtime.mjs';
import { gpsOffsetState, readMetaForm } from '../../js/app/editing/log-meta-dialog.mjs';
import { buildLogMetaEditPatch, createOpenLogMetaEditRuntime, timezoneProposalText } from '../../js/app/editing/log-meta-edit-runtime.mjs';
import { createLogCloseRuntime } from '../../js/app/open/log-close-runtime.mjs';

const THREE = [
  { logId: 'a', logName: 'Race 1', venueName: 'Kiel', teamName: 'Blue', raceNumber: 1 },
  { logId: 'b', logName: 'Race 2', venueName: 'Aarhus', teamName: 'Blue', raceNumber: 1 },
  { logId: 'c', logName: 'Race 3', venueName: 'Kiel', teamName: 'Blue', raceNumber: 1 },
];
const FORM = { eventName: '', logName: '', venueName: '', raceNumber: '1', teamName: 'Blue', boatNumber: '', comments: '', sailingClass: '', raceType: '', timeOffset: '' };

test('field intents: several logs leave empty fields alone, one log can clear a field', () => {
  const many = readMetaForm({ ...FORM, teamName: 'Red\nShark' }, THREE).answer;
  assert.deepEqual(buildLogMetaEditPatch(many), { metaPatch: { teamName: 'Red Shark' }, changedFields: ['teamName'] });
  const one = readMetaForm({ ...FORM, logName: '' }, [THREE[0]]).answer;
  assert.deepEqual(one.fields.logName, { changed: true, value: '' });
  assert.deepEqual(buildLogMetaEditPatch(one).metaPatch, { logName: '', venueName: '' }, 'the emptied title and venue are cleared');
  // A plain answer counts its non-empty fields as changed.
  assert.deepEqual(buildLogMetaEditPatch({ action: 'apply_meta', title: 'T', raceNumber: '2.4', sailingClass: '' }, { normalizeSailingClassName: (v) => v }),
    { metaPatch: { logName: 'T', raceNumber: 2 }, changedFields: ['logName', 'raceNumber'] });
  assert.deepEqual(buildLogMetaEditPatch({ fields: { sailingClass: { changed: true, value: ' ' }, gpsDeviceOffsetFromBowM: { changed: true, value: 2.345 } } }).metaPatch,
    { sailingClass: 'unknown', gpsDeviceOffsetFromBowM: 2.35 });
});

test('the first invalid field stops Apply', () => {
  const cases = [
    [{ raceNumber: '0' }, 'Invalid race number.'],
    [{ raceNumber: '-3' }, 'Invalid race number.'],
    [{ boatNumber: '2.5' }, 'Invalid boat number.'],
    [{ raceNumber: '0', boatNumber: '2.5' }, 'Invalid race number.'],
    [{ timeOffset: 'soon' }, 'Invalid time offset. Use seconds, mm:ss.sss, or hh:mm:ss.sss.'],
  ];
  for (const [change, message] of cases) assert.equal(readMetaForm({ ...FORM, ...change }, THREE, { readTimeOffset: () => NaN }).error, message, JSON.stringify(change));
  assert.equal(readMetaForm(FORM, THREE, { gps: { valid: false, message: '' } }).error, 'Invalid GPS device offset.');
  assert.equal(readMetaForm({ ...FORM, timeOffset: '0' }, THREE, { readTimeOffset: () => 0 }).answer.timeOffsetMs, null, 'an offset of 0 is none');
  assert.equal(readMetaForm({ ...FORM, timeOffset: '1:30' }, THREE, { readTimeOffset: () => 90000 }).answer.timeOffsetMs, 90000);
});

test('the GPS offset editor texts', () => {
  // Class "J70" allows 0..5 m with a class default of 2.1 m; "Laser" allows 4.2 m with no class position.
  const resolve = (klass, offset) => {
    const max = klass === 'J70' ? 5 : 4.2;
    const custom = offset !== null && offset >= 0 && offset <= max;
    return { max, invalid: offset !== null && !custom, effective: custom ? offset : klass === 'J70' ? 2.1 : 2.1, source: custom ? 'custom' : klass === 'J70' ? 'class-default' : 'midpoint-default' };
  };
  const rows = [{ sailingClass: 'J70', offset: 6 }, { sailingClass: 'J70', offset: null }];
  const blocked = gpsOffsetState(rows, { mode: 'unchanged', stagedClass: 'J70' }, resolve);
  assert.equal(blocked.error, 'The existing custom offset does not fit the staged class. Use 0\u20135.00 m or restore the class default.');
  assert.equal(blocked.intent.valid, false);
  assert.equal(blocked.summary, 'Mixed');
  const custom = gpsOffsetState(rows, { mode: 'custom', typed: '3.456' }, resolve);
  assert.deepEqual([custom.summary, custom.note, custom.intent.value, custom.intent.changed], ['Custom \u2022 3.46 m', 'Valid range 0\u20135.00 m.', 3.46, true]);
  assert.equal(gpsOffsetState(rows, { mode: 'custom', typed: 'x' }, resolve).error, 'Enter an offset in meters.');
  assert.equal(gpsOffsetState(rows, { mode: 'custom', typed: '5.5' }, resolve).summary, 'Custom \u2022 invalid');
  assert.equal(gpsOffsetState(rows, { mode: 'custom', typed: '5.5' }, resolve).error, 'Offset must be between 0 and 5.00 m.');
  assert.equal(gpsOffsetState(rows, { mode: 'default' }, resolve).summary, 'Class default \u2022 2.10 m');
  const mixed = gpsOffsetState([{ sailingClass: 'J70' }, { sailingClass: 'Laser' }], { mode: 'default' }, resolve);
  assert.deepEqual([mixed.summary, mixed.note], ['Class defaults vary', 'Multiple classes \u2022 common valid range 0\u20134.20 m. Generic preview uses the shortest LOA.']);
  assert.equal(gpsOffsetState([{ sailingClass: 'Laser' }], { mode: 'default' }, resolve).summary, 'Midpoint default \u2022 2.10 m');
});

test('the time-zone proposal text shows 12 lines, then the rest as a count', () => {
  const proposals = Array.from({ length: 14 }, (_, i) => ({ label: `Log ${i}`, current: 'UTC', proposed: 'Europe/Oslo', lat: 59.9, lon: 10.123456, samples: 512 }));
  const lines = timezoneProposalText(proposals, 2).split('\n');
  assert.equal(lines[0], 'Log 0: UTC -> Europe/Oslo (59.90000, 10.12346, samples 512)');
  assert.equal(lines[12], '...and 2 more');
  assert.deepEqual(lines.slice(13), ['', 'Apply timezone fixes to 14 log(s)?', '2 log(s) will be skipped.']);
  assert.equal(timezoneProposalText(proposals.slice(0, 1)).split('\n').length, 3);
});

const normalizers = { normalizeEventName: (v) => String(v).trim(), normalizeSailingClassName: (v) => String(v).trim(),
  normalizeRaceType: (v) => String(v).trim(), normalizeTimeZoneName: (v) => String(v).trim() || 'UTC' };

test('open logs: one atomic batch of updateMeta, boat identities remembered, nothing sent without a change', async () => {
  const batches = [];
  const remembered = [];
  const statuses = [];
  const runtime = createOpenLogMetaEditRuntime({ ...normalizers,
    dispatchAtomic: async (mutations, options) => {
      batches.push([mutations, options]);
      return { mutationResults: mutations.map(() => ({ changed: true })) };
    },
    rememberBoatIdentities: (ids, patch) => remembered.push([ids, patch]), setStatus: (s) => statuses.push(s) });
  const team = readMetaForm({ ...FORM, teamName: 'Red' }, THREE).answer;
  const result = await runtime.applyLogMetaChangesToLogs(THREE, team);
  assert.deepEqual(result.changedLogIds, ['a', 'b', 'c']);
  assert.equal(batches.length, 1);
  assert.equal(batches[0][1].transactionId, 'open-log-meta-edit');
  assert.deepEqual(batches[0][0][0], { command: 'updateMeta', request: { logId: 'a', metadataPatch: { teamName: 'Red' } } });
  assert.deepEqual(remembered, [[['a', 'b', 'c'], { teamName: 'Red' }]]);
  assert.equal(statuses.at(-1), 'Updated 3 open log(s), fields changed: 1.');
  await runtime.applyLogMetaChangesToLogs(THREE, readMetaForm(FORM, THREE).answer);
  assert.equal(batches.length, 1);
  assert.equal(statuses.at(-1), 'No changes applied.');
  assert.throws(() => createOpenLogMetaEditRuntime({ ...normalizers }), /^Error: Open-log metadata edit runtime requires dispatchAtomic$/);
});

test('Fix Time Zones: proposals confirmed, committed in one batch and saved; a failed save counts as failed', async () => {
  const logs = [{ logId: 'a', logName: 'A' }, { logId: 'b', logName: 'B' }, { logId: 'c', logName: 'C' }, { logId: 'd', logName: 'D' }];
  const zones = { a: { current: 'UTC', proposed: 'Europe/Amsterdam', lat: 52.1, lon: 4.3, samples: 512 },
    b: { current: 'Europe/Amsterdam', proposed: 'Europe/Amsterdam', lat: 52, lon: 4, samples: 10 }, c: null,
    d: { current: 'UTC', proposed: 'Europe/London', lat: 50.8, lon: -1.3, samples: 40 } };
  const batches = [];
  const statuses = [];
  const pending = [];
  const upserts = [];
  const confirmed = [];
  let answer = false;
  const records = Object.fromEntries(logs.map((l) => [l.logId, { cacheEntryName: `${l.logId}.sw2`, logId: l.logId }]));
  const runtime = createOpenLogMetaEditRuntime({ ...normalizers,
    dispatchAtomic: async (mutations, options) => {
      batches.push([mutations, options]);
      return { mutationResults: mutations.map(() => ({ changed: true })) };
    },
    proposeTimezones: async (log) => zones[log.logId],
    confirm: async (text) => { confirmed.push(text); return answer; },
    catalog: { findByLogId: (id) => records[id], upsert: (list) => upserts.push(...list) },
    closeRuntime: { recordPendingEdit: (record, patch) => pending.push([record.logId, patch]),
      saveEditedLogToCache: async (record) => (record.logId === 'd' ? { ok: false, reason: 'cache_write_failed' } : { ok: true, record }) },
    setStatus: (s) => statuses.push(s) });
  // Cancelled: nothing is sent.
  assert.equal((await runtime.applyLogMetaChangesToLogs(logs, { action: 'fix_timezones' })).canceled, true);
  assert.equal(confirmed[0], [
    'A: UTC -> Europe/Amsterdam (52.10000, 4.30000, samples 512)', 'D: UTC -> Europe/London (50.80000, -1.30000, samples 40)', '',
    'Apply timezone fixes to 2 log(s)?', '1 log(s) will be skipped.'].join('\n'));
  assert.deepEqual([batches.length, statuses.at(-1)], [0, 'Time zone fix canceled.']);
  answer = true;
  const result = await runtime.applyLogMetaChangesToLogs(logs, { action: 'fix_timezones' });
  assert.deepEqual(batches[0][0], [{ command: 'updateMeta', request: { logId: 'a', metadataPatch: { timeZone: 'Europe/Amsterdam' } } },
    { command: 'updateMeta', request: { logId: 'd', metadataPatch: { timeZone: 'Europe/London' } } }]);
  assert.deepEqual(pending, [['a', { timeZone: 'Europe/Amsterdam' }], ['d', { timeZone: 'Europe/London' }]]);
  assert.deepEqual(upserts.map((r) => [r.logId, r.timeZone]), [['a', 'Europe/Amsterdam']]);
  assert.deepEqual([result.changedLogIds, result.failed], [['a'], 1]);
  assert.equal(statuses.at(-1), 'Fixed time zones for 1 open log(s), skipped 1, failed 1.');
  // No proposal: nothing to confirm.
  await runtime.applyLogMetaChangesToLogs([logs[1]], { action: 'fix_timezones' });
  assert.deepEqual([confirmed.length, statuses.at(-1)], [2, "No time zone changes applied for 'B'."]);
});

function library(cache, records) {
  const catalog = createLibraryCatalogRuntime({});
  catalog.upsert(records);
  const close = createLogCloseRuntime({ session: { getOpenLogIds: () => [], hasOpenLogs: () => false }, catalog, cache, hostRuntime: {}, now: () => 7 });
  return { catalog, close };
}

test('a closed log is edited in its saved copy, and the catalogue changes only after the copy was read back', async () => {
  const files = new Map([['a.sw2', { tiwVersion: 4, rowsCount: 3, headerTitle: 'A', teamName: 'Blue' }]]);
  const writes = [];
  const cache = {
    rewriteEntryMetadata: async (name, patch) => {
      writes.push([name, patch]);
      if (!files.has(name)) throw new Error('SW2 cache entry is unavailable.');
      // The rewrite replaces the whole metadata, as the desktop's does.
      files.set(name, { ...patch, tiwVersion: 4, rowsCount: 3 });
      return files.get(name);
    },
    scanEntryMeta: async (name) => files.get(name),
  };
  const { catalog, close } = library(cache, [{ cacheEntryName: 'a.sw2', fileName: 'a.sw2', logName: 'A', teamName: 'Blue' },
    { cacheEntryName: 'gone.sw2', fileName: 'gone.sw2', logName: 'G' }]);
  const statuses = [];
  const runtime = createOpenLogMetaEditRuntime({ ...normalizers, dispatchAtomic: async () => assert.fail('no session edit for closed logs'),
    closeRuntime: close, catalog, setStatus: (s) => statuses.push(s),
    openDialog: async (logs, options) => {
      assert.equal(options.metadataOnly, true);
      return readMetaForm({ ...FORM, raceNumber: '', teamName: '', logName: 'Final' }, logs).answer;
    } });
  const result = await runtime.editSidebarImportedLogMetadata([catalog.get('a.sw2'), catalog.get('a.sw2'), catalog.get('gone.sw2')]);
  assert.deepEqual(writes.map(([name]) => name), ['a.sw2'], 'each log once; a copy whose metadata cannot be read is not rewritten');
  assert.deepEqual(writes[0][1], { headerTitle: 'Final', logName: 'Final', teamName: 'Blue' }, 'the saved metadata with the patch, without its summary');
  assert.equal(catalog.get('a.sw2').teamName, 'Blue');
  assert.equal(catalog.get('a.sw2').logName, 'Final');
  assert.equal(catalog.get('gone.sw2').logName, 'G', 'a failed write leaves the record');
  assert.deepEqual(result.failures, { cache_write_failed: 1 });
  assert.equal(statuses.at(-1), 'Updated metadata for 1 sidebar log(s), failed 1.');

  // The rewrite's reasons.
  assert.deepEqual(await close.rewriteCachedMetadata('nothing.sw2', { teamName: 'x' }), { ok: false, reason: 'invalid_log' });
  const found = await close.rewriteCachedMetadata('A.SW2', { teamName: 'Green' });
  assert.equal(found.ok, true, 'found by cache entry name in any case');
  assert.equal(found.record.teamName, 'Green');
  // Written, but neither the answer nor a second reading gives metadata back.
  let scans = 0;
  cache.scanEntryMeta = async (name) => (scans++ === 0 ? files.get(name) : null);
  cache.rewriteEntryMetadata = async () => 'not metadata';
  assert.deepEqual(await close.rewriteCachedMetadata('a.sw2', { teamName: 'x' }), { ok: false, reason: 'metadata_verify_failed' });

  // A pending edit whose write fails stays pending.
  const record = catalog.get('gone.sw2');
  cache.scanEntryMeta = async () => ({ headerTitle: 'G' });
  close.recordPendingEdit(record, { teamName: 'Lost' });
  cache.rewriteEntryMetadata = async () => { throw new Error('disk full'); };
  assert.equal((await close.saveEditedLogToCache(record)).reason, 'cache_write_failed');
  assert.deepEqual(close.getPendingEdit(record), { teamName: 'Lost' });
  assert.deepEqual(await close.persistLocationCleanup(record, [], 10), { ok: false, reason: 'invalid_args' });
  // A removal that the saved copy cannot take by re-encoding is not reported as kept.
  assert.deepEqual(await close.persistLocationCleanup(record, [2], 10),
    { ok: false, reason: 'resident_value_export_unavailable', persisted: false, sessionUpdated: true, cacheUpdated: false });
});
