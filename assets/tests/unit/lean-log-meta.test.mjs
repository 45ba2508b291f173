import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildMeta, boatNumberSource } from '../../js/services/session/lean-log-meta.js';
import { decodePortableBinaryValue, encodePortableBinaryValue } from '../../js/shared/portable-binary-value.js';

test('a non-object or empty input gives the record of defaults', () => {
  for (const input of [null, 7, [1, 2], {}, undefined]) {
    const meta = buildMeta(input);
    assert.equal(meta.contractName, 'TillerwiseLogMetadata');
    assert.equal(meta.contractVersion, 1);
    assert.deepEqual([meta.logId, meta.logName, meta.timeZone, meta.sourceType, meta.sailingClass],
      ['', 'Unnamed', 'UTC', 'file', 'unknown']);
    assert.equal(meta.boatNumber, 1);
    assert.equal(meta.isSailGpCsv, false);
    assert.equal(meta.isOpen, true);
    assert.deepEqual(meta.sailGpTwsKmhBuckets, []);
    for (const key of ['raceNumber', 'headerTwd', 'raceLines', 'vakarosRaceIdentity']) {
      assert.equal(meta[key], null, key);
    }
    for (const key of ['windProvenance', 'courseCorrections', 'raceCutFinishBoundary', 'metadataSchemaVersion', 'createdAt', 'startTs', 'endTs']) assert.equal(key in meta, false, key);
  }
});

test('field conversions', () => {
  const cases = [
    ['raceNumber', ' 12 ', 12], ['raceNumber', 2.5, 3], ['raceNumber', 0.4, null], ['raceNumber', true, 1],
    ['raceNumber', 1e12, 2147483647], ['raceNumber', 'abc', null],
    ['headerTwd', -90, 270], ['headerTwd', 725, 5], ['headerTwd', '', null], ['headerTwd', '45', 45],
    ['metadataSchemaVersion', null, 1], ['metadataSchemaVersion', 0, 1], ['metadataSchemaVersion', '2.6', 3],
    ['createdAt', null, 0], ['createdAt', '', 0], ['createdAt', 'abc', undefined], ['createdAt', 'inf', undefined],
    ['gpsDeviceOffsetFromBowM', 0.125, 0.13], ['gpsDeviceOffsetFromBowM', -1, null], ['gpsDeviceOffsetFromBowM', '', null],
    ['isOpen', false, false], ['isOpen', 'false', true], ['isOpen', 0, true], ['isOpen', null, true],
    ['logName', '', 'Unnamed'], ['logName', 0, 'Unnamed'], ['logName', ' Race 1 ', ' Race 1 '], ['season', ' 2024 ', '2024'],
    ['teamName', 7, '7'], ['raceStartTime', '1000.5', 1001], ['sailGpWingConfigNumber', [2.4], 2],
    ['sailGpTwsKmhBuckets', '10-15|15-20,10-15', ['10-15', '15-20']],
    ['sailGpTwsKmhBuckets', ['  a  b ', 'A B', null, ''], ['a b']],
    ['windProvenance', [1], undefined], ['windProvenance', 'x', undefined], ['windProvenance', {}, {}],
    ['vakarosRaceIdentity', { eventId: 'e', eventDate: 'd', division: '  ', raceNumber: 1, startNumber: 1 }, null],
    ['vakarosRaceIdentity', { eventId: ' e', eventDate: 'd', division: 'A', raceNumber: 2, startNumber: 1 },
      { eventId: ' e', eventDate: 'd', division: 'A', raceNumber: 2, startNumber: 1 }],
  ];
  for (const [key, value, expected] of cases) {
    assert.deepEqual(buildMeta({ [key]: value })[key], expected, `${key}=${JSON.stringify(value)}`);
  }
  assert.equal('createdAt' in buildMeta({}), false);
  assert.equal(buildMeta({ fileName: ' a.gpx ' }).originalFileName, 'a.gpx');
  assert.equal(buildMeta({ unknownKey: 1 }).unknownKey, undefined);
  const events = buildMeta({ importedStartEvents: [1], vkxStartEvents: { a: 1 } });
  assert.deepEqual(events.importedStartEvents, { a: 1 });
  assert.equal('vkxStartEvents' in events, false);
});

test('boat number rule in strict SailGP and ordinary mode', () => {
  const cases = [
    [{ isSailGpCsv: true, teamName: 'Team usa' }, 2, 'identity'],
    [{ isSailGpCsv: true, teamName: 'Emirates GBR SailGP' }, 17, 'identity'],
    [{ isSailGpCsv: true, teamName: 'Red Bull', boatNumber: 5 }, 1, 'fallback'],
    [{ isSailGpCsv: true, teamName: ' ', boatNumber: 5 }, 5, 'manual'],
    [{ sourceType: ' INFLUX ', teamName: 'nzl' }, 4, 'identity'],
    [{ boatNumber: '12' }, 12, 'manual'],
    [{ boatNumber: 3.5, teamName: 'Boat 42' }, 42, 'identity'],
    [{ boatNumber: 0 }, 1, 'fallback'],
    [{ boatNumber: 2147483648, logName: 'x 9' }, 9, 'identity'],
    [{ logName: 'race_12' }, 1, 'fallback'],
    [{ logName: 'R12' }, 1, 'fallback'],
    [{ logName: 'log 2024 boat 17' }, 17, 'identity'],
    [{ logName: 'boat 0 then 5' }, 1, 'fallback'],
    [{ teamName: null, logName: 'Boat 8' }, 8, 'identity'],
  ];
  for (const [raw, number, source] of cases) {
    assert.equal(buildMeta(raw).boatNumber, number, JSON.stringify(raw));
    assert.equal(boatNumberSource(raw), source, JSON.stringify(raw));
  }
  for (const raw of [null, [], 3]) assert.equal(boatNumberSource(raw), 'fallback');
});

test('the record is stable, owns its sub-records and travels through the portable binary form', () => {
  const raw = { logId: 'a', logName: 'Race 3', raceLines: { start: { a: 1 } }, windProvenance: { source: 'x' },
    raceStartTime: 12, sailGpTwsKmhBuckets: 'a|b', createdAt: 5 };
  const meta = buildMeta(raw);
  assert.deepEqual(buildMeta(JSON.parse(JSON.stringify(meta))), meta);
  raw.raceLines.start.a = 2;
  assert.equal(meta.raceLines.start.a, 1);
  assert.deepEqual(decodePortableBinaryValue(encodePortableBinaryValue(meta)), JSON.parse(JSON.stringify(meta)));
});
