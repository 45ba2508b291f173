// The rules around an import's outputs: columnar handoff, gains, titles, team and boat
// resolution, segment appends, race and location rules, catalogue records and their signature,
// duplicate names, the identity review and the review dialogs' texts, and log time zones.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildColumnarSw2HandoffFromRows, buildMergedImportOutput, buildSailGpMetadataFields, buildSailGpTwsKmhMetadataFromSamples,
  getLogDateKey, normalizeParsedRowsAddGainForImport, parseFlexibleCoordinate, parseFlexibleLocationText, parseHeaderBoatNumber,
  resolveImportedBoatNumber, resolveImportedLogTitle, normalizeSailGpBucketLabels,
} from '../../js/imports/metadata/import-metadata-shared-runtime.js';
import { cleanCsvHeader } from '../../js/shared/import-normalization-runtime.js';
import { buildSw2CatalogRecord, computeSw2MetadataSignature, mergeDerivedRecordOntoEntry } from '../../js/imports/catalog/sw2-catalog-record-runtime.js';
import { buildImportDuplicateLogName } from '../../js/imports/catalog/import-duplicate-utils.js';
import { applyImportIdentityReview, buildImportIdentityReviewItems, validateImportIdentityReviewItems } from '../../js/imports/catalog/import-identity-review-runtime.js';
import {
  buildImportOverlayCopy, duplicateDialogMessage, formatImportStageLabel, identityReviewSummary, importDetailStartValues, shortImportName,
} from '../../js/imports/ui/import-review-dialogs.js';
import {
  createLeanTimezoneAnchorUtils, createTimeSliderTimezoneRuntime, createTimezoneResolutionRuntime, isUtcLikeTimeZoneName, normalizeTimeZoneName,
} from '../../js/runtime/log-timezone-runtime.js';

test('the columnar handoff keeps core keys out of the value columns and clamps change series', () => {
  const rows = [{ ts: 1, lat: 46, Latitude: 47, lon: 6, x: 9, 'Boat Speed': 4 }, { ts: 2, lat: 46.1, longitude: 6.1, 'Boat Speed': 'n/a' }, { ts: 3 }];
  const handoff = buildColumnarSw2HandoffFromRows(rows, {
    changeOnlySeriesByKey: { Mode: { idx: [-3, 1, 9, 2], val: [1, 2, 3] } },
  });
  assert.deepEqual(Object.keys(handoff.valueColumnsByKey), ['boat_speed']);
  assert.deepEqual(Array.from(handoff.columns.lat).map((v) => (Number.isNaN(v) ? 'nan' : v)), [46, 46.1, 'nan']);
  assert.deepEqual(Array.from(handoff.changeOnlySeriesByKey.mode.idx), [0, 1, 2]);
  assert.equal(handoff.changeOnlySeriesByKey.mode.mode, 'piecewise_constant');
  assert.deepEqual(handoff.schemaColumns, ['boat_speed', 'mode']);
  assert.equal(handoff.storageModeByKey.mode, 'change');
  assert.equal(buildColumnarSw2HandoffFromRows([]), null);
  assert.equal(cleanCsvHeader('  Boat  Speed (kn) '), 'boat_speed_kn');
});

test('gains, titles and boat numbers', () => {
  const rows = [{ ts: 1, sog: 2 }];
  assert.equal(normalizeParsedRowsAddGainForImport(rows, { addGainByKey: { sog: 1.0000000001 } }).rows, rows);
  assert.equal(normalizeParsedRowsAddGainForImport(rows, { addGainByKey: { sog: 2 } }).rows[0].sog, 4);
  assert.equal(resolveImportedLogTitle('', ' \n', 'Race\n1'), 'Race 1');
  assert.equal(resolveImportedLogTitle(), 'No Title');
  assert.deepEqual(resolveImportedBoatNumber({ isSailGpCsv: true, sailGpTeamNumber: 7, boatNumber: 3 }), { boatNumber: 7, source: 'sailgp_team' });
  assert.deepEqual(resolveImportedBoatNumber({ boatNumber: 3 }), { boatNumber: 3, source: 'override' });
  assert.deepEqual(resolveImportedBoatNumber({ parsedBoatNumber: 1, parsedBoatNumberSource: 'default', fileName: 'x-9.csv' }), { boatNumber: 9, source: 'file_name' });
  assert.deepEqual(resolveImportedBoatNumber({ headerBoatNumber: 4 }), { boatNumber: 4, source: 'header' });
  assert.deepEqual(resolveImportedBoatNumber({}), { boatNumber: 1, source: 'default' });
});

test('appending page-parsed segments keeps an exact duplicate row once', () => {
  const seg = (rows, title) => ({ rows, parsedMeta: { logName: title }, logName: title, fileMeta: { name: `${title}.vkx` } });
  const merged = buildMergedImportOutput([
    seg([{ ts: 2, lat: 1, lon: 1, sog: 3, cog: 4 }, { ts: 1, lat: 1, lon: 1 }], 'A'),
    seg([{ ts: 2, lat: 1, lon: 1, sog: 3, cog: 4 }, { ts: 3, lat: 1, lon: 1 }], 'B'),
  ], { teamName: 'Blue' });
  assert.deepEqual(merged.rows.map((r) => r.ts), [1, 2, 3]);
  assert.equal(merged.diagnostics.parseDiagnostics.mergedDroppedExactDuplicates, 1);
  assert.equal(merged.parsedMeta.logName, 'A');
  assert.equal(merged.parsedMeta.teamName, 'Blue');
});

test('race, location and date rules', () => {
  const tws = buildSailGpTwsKmhMetadataFromSamples([10, 12, 14, 20, 30]);
  assert.deepEqual([tws.sailGpTwsKmhMedian, tws.sailGpTwsKmhP125, tws.sailGpTwsKmhP875], [14, 11, 25]);
  assert.deepEqual(tws.sailGpTwsKmhBuckets, ['10-15 km/h', '15-20 km/h', '20-25 km/h']);
  assert.equal(tws.sailGpTwsKmhBucketSummary, '10-25 km/h');
  assert.deepEqual(normalizeSailGpBucketLabels(['15 – 20 kmh', '10-15 km/h', '10-15 km/h', '65+']), ['10-15 km/h', '15-20 km/h', '60+ km/h']);
  const fields = buildSailGpMetadataFields([{ polarSelection: 5 }], { comment: 'Wing: 3 Rud: 2' });
  assert.deepEqual([fields.sailGpWingConfigNumber, fields.sailGpRudderSelectionNumber, fields.sailGpBoardSelectionNumber, fields.sailGpPolarNumber], [3, 2, null, 'm5']);
  assert.equal(parseFlexibleCoordinate("12°30'S", 'lat'), -12.5);
  assert.equal(parseFlexibleCoordinate('95', 'lat'), null);
  assert.deepEqual(parseFlexibleLocationText('near 46.5, 6.6 today'), { lat: 46.5, lon: 6.6 });
  assert.equal(parseHeaderBoatNumber(['#Title: x', '#Boat No: 12']), 12);
  assert.equal(parseHeaderBoatNumber(['#boat_number: 4.6']), 5);
  assert.equal(getLogDateKey({ fileName: 'Race_2024_06_01.csv' }), '2024-06-01');
  assert.equal(getLogDateKey({ startTs: Date.UTC(2024, 5, 1, 23, 30), timeZone: 'Europe/Zurich' }), '2024-06-02');
  assert.equal(getLogDateKey({}), 'Unknown');
});

test('catalogue records: signature independent of key order; merges keep the entry state', () => {
  const a = { headerTitle: 'Race', teamName: 'Blue', rowsCount: 10, firstTs: 1 };
  const b = { firstTs: 1, rowsCount: 10, teamName: 'Blue', headerTitle: 'Race' };
  assert.equal(computeSw2MetadataSignature(a), computeSw2MetadataSignature(b));
  assert.match(computeSw2MetadataSignature(a), /^sw2meta:[0-9a-f]{8}$/);
  assert.notEqual(computeSw2MetadataSignature(a), computeSw2MetadataSignature({ ...a, teamName: 'Red' }));
  const record = buildSw2CatalogRecord({ meta: { ...a, isSailGpCsv: true, sailGpVenue: 'Cadiz', lastTs: 5 }, entryName: 'import-x.sw2', nowMs: 9 });
  assert.deepEqual([record.sailingClass, record.venueName, record.points, record.startTs, record.endTs, record.createdAt], ['F50', 'Cadiz', 10, 1, 5, 9]);
  assert.equal(buildSw2CatalogRecord({ meta: {}, entryName: 'influx_abc.sw2' }).sourceType, 'influx');
  const merged = mergeDerivedRecordOntoEntry({ logId: 'l1', isOpen: true, thumbnail: 'old', logName: 'x', createdAt: 1 }, { logName: 'y', thumbnail: 'new', createdAt: 2 });
  assert.deepEqual([merged.logId, merged.isOpen, merged.thumbnail, merged.logName, merged.createdAt], ['l1', true, 'old', 'y', 1]);
});

test('duplicate names and the identity review', () => {
  assert.equal(buildImportDuplicateLogName('Race', ['Race', 'race (2)', 'Race (5)']), 'Race (6)');
  assert.equal(buildImportDuplicateLogName('Race', ['Other']), 'Race');
  assert.equal(buildImportDuplicateLogName('Race', ['Race']), 'Race (2)');
  const records = [
    { id: 'a', meta: { boatNumber: 7 }, boatNumberSource: 'parsed', fileMeta: { name: 'Blue-1.gpx' }, summary: { rows: 3, firstTs: 0, lastTs: 2000 } },
    { id: 'b', meta: { boatNumber: 7, teamName: 'Red' }, fileMeta: { name: 'Red.gpx' } },
    { id: 'c', meta: { boatNumber: 1 }, boatNumberSource: 'default', fileMeta: { name: 'Green-3.gpx' } },
    { id: 'd', meta: {}, fileMeta: { name: 'x.sw2' }, readOnly: true },
  ];
  const items = buildImportIdentityReviewItems(records);
  assert.deepEqual(items.map((i) => [i.teamName, i.boatNumber, i.numberSource, i.readOnly]), [
    ['Blue', 7, 'parsed', false], ['Red', 7, 'parsed', false], ['Green', 3, 'file_name', false], ['', null, 'parsed', true],
  ]);
  assert.equal(items[0].durationMs, 2000);
  const check = validateImportIdentityReviewItems(items);
  assert.deepEqual([check.ok, check.duplicateBoatNumbers], [true, [7]]);
  assert.equal(check.warning, 'Warning: duplicate boat numbers: #7. You can still import.');
  const sameGroup = validateImportIdentityReviewItems([{ id: 1, teamName: 'Blue', boatNumber: 7 }, { id: 2, teamName: 'blue', boatNumber: 7 }], { mergeEnabled: true });
  assert.deepEqual(sameGroup.duplicateBoatNumbers, []);
  const bad = validateImportIdentityReviewItems([{ id: 'z', boatNumber: 0 }]);
  assert.deepEqual([bad.ok, bad.message, bad.invalidIds], [false, 'Each editable log needs a valid positive boat number.', ['z']]);
  const changed = applyImportIdentityReview(records, [{ ...items[0], teamName: 'Navy', boatNumber: 9 }, items[3]]);
  assert.equal(changed, 1);
  assert.deepEqual([records[0].meta.teamName, records[0].meta.boatNumber, records[0].mergeKey], ['Navy', 9, 'navy']);
});

test('the review dialogs\' texts', () => {
  assert.equal(formatImportStageLabel('  PARSE '), 'Reading sailing data');
  assert.equal(formatImportStageLabel('other'), 'Preparing log');
  assert.equal(shortImportName('day.zip::logs\\race.csv'), 'race.csv');
  assert.equal(shortImportName(''), 'file');
  assert.deepEqual(buildImportOverlayCopy({ fileLabel: 'a/b.gpx', filePct: 42.4, stage: 'parse', done: 1, total: 3, overallPct: 140, elapsedMs: 999 }), {
    title: 'Importing b.gpx \u2014 42% \u2014 Reading sailing data', detail: '1 of 3 files \u2022 100% overall',
  });
  assert.equal(buildImportOverlayCopy({ indeterminate: true, elapsedMs: 61000, done: 0, total: 1 }).detail, '0 of 1 files \u2022 1m 1s elapsed');
  assert.equal(buildImportOverlayCopy({ elapsedMs: 120000 }).detail.endsWith('2m elapsed'), true);
  assert.equal(duplicateDialogMessage('day.gpx', { logName: 'Race' }), '\u201cday.gpx\u201d may already be in Tillerwise as \u201cRace\u201d. Import it as a new log or skip it.');
  assert.equal(duplicateDialogMessage('Race', { logName: 'Race' }), '\u201cRace\u201d may already be in Tillerwise. Import it as a new log or skip it.');
  assert.equal(identityReviewSummary([{ id: 1 }, { id: 2 }]), '2 logs ready for import. Review team names and boat numbers before saving.');
  assert.equal(identityReviewSummary([{ id: 1 }, { id: 2, readOnly: true }]), '2 logs: 1 editable, 1 preserved from SW2.');
  assert.equal(identityReviewSummary([{ id: 1, teamName: 'Blue' }, { id: 2, teamName: 'blue' }, { id: 3, teamName: 'Red' }], { mergeEnabled: true }),
    'Import plan: \u201cBlue\u201d: one file made of 2 segments; 1 separate.');
});

test('the details dialog offers the last event and class only to files of the same source', () => {
  const stored = { source: 'sailgp-csv', eventName: 'Auckland SailGP 2025', sailingClass: 'F50' };
  const cases = [
    // [the file's own details, the batch's source, the event and class offered]
    [{}, 'sailgp-csv', ['Auckland SailGP 2025', 'F50']],
    [{}, 'vakaros-csv', ['', 'unknown']],
    [{}, 'gpx,vkx', ['', 'unknown']],
    [{ sailingClass: 'ILCA 7' }, 'vakaros-csv', ['', 'ILCA 7']],
    [{ eventName: 'Worlds', sailingClass: '49er' }, 'sailgp-csv', ['Worlds', '49er']],
  ];
  for (const [defaults, source, expected] of cases) {
    const start = importDetailStartValues(defaults, stored, source);
    assert.deepEqual([start.eventName, start.sailingClass], expected, source);
  }
  // Details stored before the source was remembered are offered to no file.
  assert.deepEqual(importDetailStartValues({}, { eventName: 'Old', sailingClass: 'F50' }, 'gpx'), { eventName: '', sailingClass: 'unknown' });
});

test('log time zones: UTC-like names, the bounded lookup, the anchor and the display zone', async () => {
  for (const name of ['', 'utc', 'Z', 'Etc/GMT', 'Etc/GMT+0', 'UTC+00:00', 'gmt-0']) assert.equal(isUtcLikeTimeZoneName(name), true, name);
  assert.equal(isUtcLikeTimeZoneName('UTC+01:00'), false);
  assert.equal(normalizeTimeZoneName('UTC+01:00', 'X'), 'X');
  const timers = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
  const warnings = [];
  const make = (lookupTimeZone, timeoutMs = 50) => createTimezoneResolutionRuntime({
    platformServices: { scheduler: timers }, normalizeTimeZoneName, lookupTimeZone, timeoutMs,
    onLookupTimeout: () => warnings.push('timeout'), onLookupError: () => warnings.push('error'),
  });
  const lisbon = make(() => ['Europe/Lisbon']);
  assert.equal(await lisbon.resolveImportedTimeZone({ candidateTimeZone: 'UTC', lat: 38.7, lon: -9.1 }), 'Europe/Lisbon');
  assert.equal(await lisbon.resolveImportedTimeZone({ candidateTimeZone: 'Asia/Tokyo', lat: 38.7, lon: -9.1 }), 'Asia/Tokyo');
  assert.equal(await lisbon.resolveImportedTimeZone({ candidateTimeZone: '', lat: 0, lon: -9.1, fallbackTimeZone: 'UTC' }), 'UTC');
  const slow = make(() => new Promise((resolve) => setTimeout(() => resolve(['Europe/Paris']), 200)));
  assert.equal(await slow.resolveImportedTimeZone({ lat: 48.8, lon: 2.3 }), 'UTC');
  const failing = make(() => { throw new Error('x'); });
  assert.equal(await failing.resolveImportedTimeZone({ candidateTimeZone: 'GMT', lat: 48.8, lon: 2.3 }), 'GMT');
  assert.deepEqual(warnings, ['timeout', 'error']);
  assert.throws(() => createTimezoneResolutionRuntime({}), { message: 'Timezone resolution runtime requires platformServices.scheduler setTimeout/clearTimeout' });
  const slider = createTimeSliderTimezoneRuntime({ getLogTimeZone: (e) => e.tz, isUtcLikeTimeZoneName, normalizeTimeZoneName });
  assert.equal(slider.chooseDisplayTimeZone([{ tz: 'Europe/Paris' }, { tz: 'UTC' }, { tz: 'UTC' }]), 'UTC');
  assert.equal(slider.chooseDisplayTimeZone([{ tz: 'UTC' }, { tz: 'UTC' }, { tz: 'Europe/Paris' }, { tz: 'Europe/Paris' }]), 'Europe/Paris');
  assert.equal(slider.chooseDisplayTimeZone([]), 'UTC');
  const { buildLeanTimezoneAnchor } = createLeanTimezoneAnchorUtils();
  const n = 100000;
  const lat = new Float64Array(n).fill(46.5);
  const lon = new Float64Array(n).fill(6.6);
  assert.equal(buildLeanTimezoneAnchor({ lat, lon, length: n }).stride, 195);
  assert.equal(buildLeanTimezoneAnchor({ lat: new Float64Array(3), lon: new Float64Array(3), length: 3 }), null);
});
