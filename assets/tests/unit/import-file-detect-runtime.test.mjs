// Which importer reads a file: top-level types, the native provider choice with the CSV
// recorder detection, the metadata patch, and team and boat inference from file names.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildNativeSingleOutputParsedMeta, buildNativeSw2ImportMetadataPatch, createImportFileDetectRuntime, detectTopLevelImportType,
  getNativeSingleOutputProviderInfo, inferBoatNumberFromFileName, inferTeamNameFromFileName, isSupportedTopLevelImportType,
} from '../../js/imports/base/import-file-detect-runtime.js';
import { createCsvFormatSignatureRuntime } from '../../js/imports/providers/csv/csv-format-signature-runtime.js';
import { createCsvFormatRegistryRuntime, detectCsvDelimiter } from '../../js/imports/providers/csv/csv-format-registry-runtime.js';
import { DESKTOP_IMPORT_PROVIDERS } from '../../js/imports/base/native-import-bridge-runtime.js';

const signatureRuntime = createCsvFormatSignatureRuntime();
const registry = createCsvFormatRegistryRuntime({ signatureRuntime });
const lines = [];
const detector = createImportFileDetectRuntime({
  csvFormatRegistry: registry,
  debugLog: (line, level) => lines.push([line, level]),
  nativeProviderOffered: (id) => DESKTOP_IMPORT_PROVIDERS.has(id),
});
const bytes = (text) => new TextEncoder().encode(text);

test('top-level types come from the last extension; others are not importable', () => {
  const cases = [
    ['Race.NMA', 'nmea'], ['track.tar.gz', 'tar.gz'], ['a/b/LOG.SW2', 'sw2'], ['x.vkx', 'vkx'], ['x.fit', 'fit'], ['x.zip', 'zip'],
    ['notes.pdf', ''], ['noext', ''], ['archive.gz', ''], ['C:\\logs\\day.gpx', 'gpx'],
  ];
  for (const [name, type] of cases) {
    assert.equal(detectTopLevelImportType(name), type, name);
    assert.equal(isSupportedTopLevelImportType(name), type !== '', name);
  }
});

test('provider choice: extensions first, then the CSV signature with the universal reader as the floor', () => {
  const table = [
    ['Race.NMA', 'anything', 'nmea'],
    ['day.gpx', '<gpx/>', 'gpx'],
    ['old.tiw', 'x', 'legacy-tiw'],
    ['ride.fit', 'x', 'fit'],
    ['t.kml', 'x', 'kml'],
    ['v.vtk', 'x', 'vtk'],
    ['boat.vkx', 'x', ''],
    ['tw.csv', '#Type: Tillerwise\nfoo,bar\n1,2\n', 'custom-csv'],
    ['g.csv', 'Time,Lat,Lon\n2024-01-01T00:00:00Z,1,2\n', 'generic-track-csv'],
    ['u.csv', 'Lat [deg],Lon [deg],Time\n1,2,3\n', 'universal-csv'],
    ['n.csv', 'speed,depth\n1,2\n', 'universal-csv'],
    ['e.csv', '', 'universal-csv'],
    ['rb.csv', 'RaceBox Data\nLatitude,Longitude,Time\n1,2,3\n', 'racebox-csv'],
    ['sr.csv', 'Date,Time,Lat,Lon\n', 'sailracer-csv'],
    ['sgp.csv', 'TIME,LATITUDE,LONGITUDE,BOAT_SPEED_km_h_1\n', 'sailgp-csv'],
    ['vk.csv', 'timestamp,latitude,longitude,sog_kts,cog,hdg_true,heel,trim\n', 'vakaros-csv'],
    ['vk-no-compass.csv', 'timestamp,latitude,longitude,sog_kts,cog,heel,trim,Tack\n', 'vakaros-csv'],
    ['sog-only.csv', 'timestamp,latitude,longitude,sog,cog,heel,trim\n', 'generic-track-csv'],
    ['b.csv', 'Timestamp,Latitude,Longitude,SOG,COG,TWD,TWS_kn,AWS_kn\n', 'b-and-g-csv'],
  ];
  for (const [name, content, expected] of table) {
    assert.equal(detector.sniffNativeSingleOutputImportProvider(bytes(content), name), expected, name);
  }
});

test('RaceBox and historical TF35 headers are found below a preamble, also when quotes split their names', () => {
  const cases = [
    ['Logger\nDate,Hour,ES.IN.GPS.RMC.Latitude,ES_IN_GPS_RMC_Longitude,ES_IN_GPS_RMC_SOG,ES_IN_GPS_RMC_COG_T\n1,2,3,4,5,6\n', 'tf35-csv', 1],
    ['a;b\nisodatetimeutc;hour;"ES_IN_GPS_RMC_Lat"itude;es_in_gps_rmc_longitude;es_in_gps_rmc_sog;es_in_gps_rmc_cog_t\n', 'tf35-csv', 1],
    ['x\nRace"box" v1\nTime,Latitude,Longitude\n', 'racebox-csv', 2],
    ['x\nRace box v1\nTime,Latitude,Longitude\n', 'generic-track-csv', 0],
  ];
  for (const [content, provider, headerLineIndex] of cases) {
    const found = registry.detectFromText(content, 'x.csv');
    assert.deepEqual([found.providerId, found.headerLineIndex], [provider, headerLineIndex], content);
  }
});

test('CSV detection results carry the recorder, its confidence, columns and diagnostics', () => {
  const custom = registry.detectFromText('#Type: Tillerwise\nwhatever\n', 'x.csv');
  assert.equal(custom.providerId, 'custom-csv');
  assert.equal(custom.confidence, 1);
  const generic = registry.detectFromText('Time,Lat,Lon\n', 'x.csv');
  assert.deepEqual([generic.providerId, generic.columns], ['generic-track-csv', ['timestamp', 'latitude', 'longitude']]);
  const raceBox = registry.detectFromText('# comment\nRacebox export v2\nTime,Latitude,Longitude\n', 'x.csv');
  assert.equal(raceBox.providerId, 'racebox-csv');
  assert.equal(raceBox.headerLineIndex, 2);
  assert.deepEqual(raceBox.diagnostics, { skippedPreambleRows: 2 });
  const wake = registry.detectFromText('#Type: WakeLogger2\n#FormatVersion: 2\n#team: Blue\n#boatno: 7\ntimestamp,latitude,longitude\n', 'w.csv');
  assert.equal(wake.providerId, 'wakelogger2-csv');
  assert.equal(wake.confidence, 0.99);
  assert.equal(wake.diagnostics.unsupportedFormatVersion, '2');
  assert.equal(wake.diagnostics.supportedFormatVersion, '1');
  assert.deepEqual(wake.sourceMetadata, { teamName: 'Blue', boatNo: '7', boatNumber: 7, sailingClass: null });
  const velocitek = 'iso_time,millis_since_boot,timestamp_unix,latitude,longitude,sog_knots,cog_degrees,magnetic_heading,heel,pitch,fix_type';
  assert.equal(registry.detectFromText(`${velocitek}\n`, 'v.csv').confidence, 1);
  assert.equal(registry.detectFromText(`${velocitek},extra\n`, 'v.csv').providerId, 'generic-track-csv');
  const sailGp = registry.detectFromText('TIME,BOAT_SPEED_km_h_1\n', 'race_25hz.csv');
  assert.equal(sailGp.sailGpFrequency, '25HZ');
  assert.equal(registry.detectFromText('TIME,BOAT_SPEED_km_h_1\n', 'race-1s.csv').sailGpFrequency, '1HZ');
  assert.equal(registry.detectFromText('\n\n', 'x.csv').providerId, 'empty-csv');
  assert.equal(detectCsvDelimiter('a;b,c'), ',');
  assert.equal(detectCsvDelimiter('a;b;c,d'), ';');
  assert.equal(detectCsvDelimiter('abc'), ',');
});

test('a failing CSV registry degrades to the unknown subtype with a warning, never an error', () => {
  const failing = createImportFileDetectRuntime({
    csvFormatRegistry: { detectFromBuffer: () => { throw new Error('boom'); } },
    debugLog: (line, level) => lines.push([line, level]),
  });
  assert.deepEqual(failing.sniffImportTypeFromBuffer(bytes('a,b'), 'x.csv'), { type: 'csv', subtype: 'unknown' });
  assert.equal(failing.sniffNativeSingleOutputImportProvider(bytes('a,b'), 'x.csv'), 'universal-csv');
  assert.ok(lines.some(([line, level]) => level === 'WARN' && line.includes('csv_sniff_failed') && line.includes('x.csv')));
  assert.throws(() => createImportFileDetectRuntime({}), { message: 'Import file detector requires the canonical CSV Format Registry' });
  assert.throws(() => createCsvFormatRegistryRuntime({}), { message: 'CSV Format Registry requires the canonical CSV Format Signature runtime' });
});

test('team and boat from a file name', () => {
  const cases = [
    ['BLUE_boat-12.csv', 'BLUE Boat', 12],
    ['BLUE_boat-12 (2).csv', 'BLUE Boat', 12],
    ['BLUE_boat-12 3.csv', 'BLUE Boat', 12],
    ['team-1234.csv', 'Team', null],
    ['dir/sub\\irene-2008-06-18-race.nmea', 'Irene', null],
    ['McLaren_racing-0.csv', 'McLaren Racing', null],
    ['  .csv', '', null],
    // Dates and device models are no boats: no team from a date, no number past a date or a model.
    ['2025-06-14-regatta.gpx', '', null],
    ['2025-06-23.gpx', '', null],
    ['20250614-23.gpx', '', null],
    ['ITA-2025-01-19.csv', 'ITA', null],
    ['regatta-2025-06-23.gpx', 'Regatta', null],
    ['garmin-edge-800.fit', 'Garmin', null],
    ['garmin-forerunner-10.gpx', 'Garmin', null],
    ['Falcon-+7.gpx', 'Falcon', null],
  ];
  for (const [name, team, boat] of cases) {
    assert.equal(inferTeamNameFromFileName(name), team, name);
    assert.equal(inferBoatNumberFromFileName(name), boat, name);
  }
});

test('the metadata patch of a native import; legacy .tiw files send none', () => {
  const file = { name: 'BLUE_boat-12.csv' };
  assert.deepEqual(buildNativeSw2ImportMetadataPatch(file, { logName: ' Race 1\n', comments: ' windy ', eventName: ' Worlds ', boatNumber: 'x' }, 'gpx'), {
    originalFileName: 'BLUE_boat-12.csv', headerTitle: 'Race 1', logName: 'Race 1', headerComments: 'windy', eventName: 'Worlds',
    teamName: 'BLUE Boat', boatNumber: 12,
  });
  assert.deepEqual(buildNativeSw2ImportMetadataPatch(file, { teamName: 'Red', boatNumber: 3 }, 'gpx'), {
    originalFileName: 'BLUE_boat-12.csv', teamName: 'Red', boatNumber: 3,
  });
  assert.deepEqual(buildNativeSw2ImportMetadataPatch({ name: 'a.tiw' }, { logName: 'typed', teamName: 'Red' }, 'legacy_tiw'), {});
});

test('provider labels and the stored metadata of a native import', () => {
  assert.deepEqual(getNativeSingleOutputProviderInfo('GPX'), { label: 'GPX', formatId: 'gpx', isCsv: false });
  assert.deepEqual(getNativeSingleOutputProviderInfo('sailgp_csv'), { label: 'SailGP CSV', formatId: 'sailgp', isCsv: true });
  assert.deepEqual(getNativeSingleOutputProviderInfo('my-own-csv'), { label: 'Custom CSV', formatId: 'custom_csv', isCsv: true });
  const gpx = buildNativeSingleOutputParsedMeta({ timeZone: 'UTC' }, 'gpx', null, 'Day', { name: 'd.gpx' });
  assert.equal(gpx.fileSource, 'GPX');
  assert.equal(gpx.sourceFormat, 'gpx');
  assert.equal(gpx.isGpx, true);
  assert.equal(gpx.isNmea, false);
  assert.equal(gpx.originalFileName, 'd.gpx');
  const csv = buildNativeSingleOutputParsedMeta({ fileSource: 'Mine' }, 'vakaros-csv', null, 'V', null, { name: 'v.csv' });
  assert.equal(csv.fileSource, 'Mine');
  assert.equal(csv.csvFormatId, 'vakaros_csv');
  assert.equal(csv.isVakarosCsv, true);
  assert.equal(csv.isSailGpCsv, false);
  assert.equal(csv.originalFileName, 'v.csv');
});
