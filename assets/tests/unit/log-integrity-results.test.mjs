// The page's integrity batch: request building, result matching, page-made failures, the
// expected-gap rule, the import report search and the dialog texts.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  buildBatchRequest, evidenceText, expectsLargeTimeGaps, failureResult, findIntegrityResultInReport, issueHeading,
  issueLabel, issueRange, matchBatchResults, needsReview, presentTimeMs, reviewCards, sortIssues, summaryText,
} from '../../js/services/integrity/log-integrity-results.js';

const fixture = JSON.parse(readFileSync(new URL('../fixtures/log-integrity-batch-result.json', import.meta.url)));
const [clean, gappy] = fixture.results.map((row) => row.integrity);

test('batch requests name every log with a handle and match rows by query id', async () => {
  const entries = [{ logId: 'clean' }, { logId: 'lost' }, { logId: 'gappy', ignoreLargeTimeGaps: true }, { logId: 'x' }];
  const handles = { clean: 1, gappy: 2, x: 3 };
  const built = await buildBatchRequest(entries, async (id) => handles[id], 1.8e12);
  assert.deepEqual(built.request, {
    contractName: 'TillerwiseLogIntegrityBatchRequest', contractVersion: 1, nowMs: 1.8e12,
    queries: [
      { queryId: 'integrity:0', logHandle: 1, ignoreLargeTimeGaps: false },
      { queryId: 'integrity:2', logHandle: 2, ignoreLargeTimeGaps: true },
      { queryId: 'integrity:3', logHandle: 3, ignoreLargeTimeGaps: false },
    ],
  });
  const answer = { results: [
    { ...fixture.results[0] },
    { queryId: 'integrity:2', integrity: { ...gappy, contractVersion: 2 } },
  ] };
  const results = matchBatchResults(entries, built, answer);
  assert.equal(results.get(0), answer.results[0].integrity);
  assert.equal(results.get(1).failureReason, 'Resident Core log handle is unavailable');
  assert.equal(results.get(2).failureReason, 'Resident Core returned an invalid result');
  assert.equal(results.get(3).failureReason, 'Resident Core returned no result');
});

test('page-made failures and review decisions', () => {
  const failed = failureResult('x'.repeat(400), 12.6);
  assert.equal(failed.failureReason.length, 300);
  assert.equal(failed.checkedPoints, 13);
  assert.equal(failed.maxSeverity, 'error');
  assert.equal(failed.checkFailed, true);
  assert.equal(failureResult('', -3).failureReason, 'Integrity analysis failed');
  assert.equal(failureResult(undefined, -3).checkedPoints, 0);
  assert.equal(needsReview(clean), false);
  assert.equal(needsReview(gappy), true);
  assert.equal(needsReview(failed), true);
  assert.equal(presentTimeMs(() => Number.NaN, () => 5), 5);
  assert.equal(presentTimeMs(7, () => 5), 7);
});

test('expected gaps combine fields across the objects of a log', () => {
  assert.equal(expectsLargeTimeGaps({ fileSource: 'Vakaros API' }, { sailingClass: 'Mark' }), true);
  assert.equal(expectsLargeTimeGaps({ logName: 'Velocitek-Marks' }, null, { teamName: 'PIN' }), true);
  assert.equal(expectsLargeTimeGaps({ isVtkRtkMarkProjection: 1 }), true);
  assert.equal(expectsLargeTimeGaps({ fileSource: 'vakaros api' }, { sailingClass: 'ILCA 7' }), false);
  assert.equal(expectsLargeTimeGaps({ file_source: 'racesense mark' }), false);  // camel-case keys only
});

test('import reports are searched by preferred keys first, six levels deep', () => {
  const other = { ...clean, checkedPoints: 1 };
  assert.equal(findIntegrityResultInReport({ a: { b: other }, logIntegrity: clean }), clean);
  assert.equal(findIntegrityResultInReport({ a: [{ b: { c: other } }] }), other);
  assert.equal(findIntegrityResultInReport({ a: { b: { c: { d: { e: { f: { g: clean } } } } } } }), null);
  assert.equal(findIntegrityResultInReport('text'), null);
});

test('dialog texts', () => {
  assert.equal(summaryText({ imported: false, needReview: 0, total: 1 }), 'No significant issues found.');
  assert.equal(summaryText({ imported: false, needReview: 0, total: 3 }), 'No significant issues found in 3 logs.');
  assert.equal(summaryText({ imported: false, needReview: 2, total: 3 }), '2 of 3 logs need review. No data was changed.');
  assert.equal(summaryText({ imported: true, needReview: 1, total: 4 }),
    '1 of 4 imported logs need review. Import completed and no data was changed.');

  const failed = failureResult('boom');
  const glitch = { ...gappy, maxSeverity: 'likely_glitch' };
  const review = { ...gappy, maxSeverity: 'review' };
  const cards = reviewCards([{ result: review, logName: 'r' }, { result: clean }, { result: glitch, logName: 'g' },
    { result: failed, logName: 'f' }]);
  assert.deepEqual(cards.map((c) => c.logName), ['f', 'g', 'r']);

  const issues = sortIssues(gappy.issues);
  assert.deepEqual(issues.map((i) => i.code), ['frozen_gps_while_moving', 'large_time_gap']);
  assert.equal(issueHeading(issues[0]), 'Frozen GPS while moving \u00b7 Duration: 0:30');
  assert.equal(issueLabel('odd_new_code'), 'odd new code');
  assert.equal(issueLabel(''), 'Integrity issue');
  assert.equal(issueRange(issues[0], String), 'points 11\u201341');
  assert.equal(issueRange(issues[1], (ms) => `t${ms}`), 't1700000099000\u2013t1700000399000');
  assert.equal(issueRange({ ...issues[1], endTs: null }, (ms) => `t${ms}`), 't1700000099000');
  assert.equal(evidenceText(issues[1].evidence), 'Gap: 5:00 \u00b7 Threshold: 1:00');
  assert.equal(evidenceText({ distanceM: 1234.5, impliedSpeedKnots: 45.678, deltaMs: -2000, a: 1, b: 2 }),
    'distance M: 1,235 \u00b7 implied Speed Knots: 45.68 \u00b7 Delta: -0:02 \u00b7 a: 1');
});
