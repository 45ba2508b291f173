import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCompassWindowRuntime, COMPASS_INVALID_RESULT, normalizeCompassSettings, validateCompassMinimumSpeed } from '../../js/windows/compass/compass-window-runtime.js';
import { compassAssessmentTexts, compassRunsForTable } from '../../js/windows/compass/compass-ui.js';
import { renderCompassPolar, renderCompassSectors } from '../../js/windows/compass/compass-render.js';

const sectors = Array.from({ length: 12 }, (_, index) => ({ index, startDeg: index * 30, endDeg: index * 30 + 30,
  medianDifferenceDeg: index === 3 ? 2.5 : null, spreadDeg: index === 3 ? 1 : null, acceptedMinutes: index === 3 ? 6 : 0, runCount: index === 3 ? 2 : 0 }));
const payloadFor = (logId, extra = {}) => ({ contractName: 'TillerwiseCompassWindowPayload', contractVersion: 1, logId, title: logId, sectors, runs: [], points: [],
  runCount: 0, matchedPairCount: 0, assessmentText: 'Insufficient evidence', minimumSpeedKn: 4, ...extra });

// A runtime over a scripted core: each request waits until the test answers it.
function harness({ logs = [{ logId: 'a', title: 'A' }, { logId: 'b', title: 'B' }] } = {}) {
  const sent = [];
  const rendered = [];
  let openLogs = logs;
  let revision = 0;
  const runtime = createCompassWindowRuntime({
    getLogs: () => openLogs,
    getContext: () => ({ revisionKey: String(revision), requestContext: { windAngleDeg: 200, windSource: 'configured' }, settings: { minimumSpeedKn: 5 } }),
    prepare: (request) => new Promise((resolve, reject) => sent.push({ request, resolve, reject })),
    createUi: () => ({ mount() {}, render: (s) => rendered.push(s), dismissSettings() {} }),
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { runtime, sent, rendered, settle, setLogs: (l) => { openLogs = l; }, bump: () => { revision += 1; } };
}

test('compass requests: one request per state, stale and foreign replies dropped or refused, closed logs move on', async () => {
  const h = harness();
  h.runtime.show();
  await h.settle();
  assert.equal(h.sent.length, 1);
  assert.deepEqual(h.sent[0].request, { windAngleDeg: 200, windSource: 'configured', contractName: 'TillerwiseCompassWindowRequest', contractVersion: 1,
    logId: 'a', rangeScope: 'whole-log', sailingMode: 'all', minimumSpeedKn: 5 });
  // Two quick changes in one task send one request for the final state; the first reply is dropped.
  h.runtime.setSailingMode('upwind');
  h.runtime.setRangeScope('current-selection');
  await h.settle();
  assert.equal(h.sent.length, 2);
  assert.deepEqual([h.sent[1].request.sailingMode, h.sent[1].request.rangeScope], ['upwind', 'current-selection']);
  h.sent[0].resolve(payloadFor('a', { title: 'old' }));
  await h.settle();
  assert.equal(h.runtime.getSnapshot().payload, null);
  h.sent[1].resolve(payloadFor('a'));
  await h.settle();
  assert.equal(h.runtime.getSnapshot().payload.title, 'a');
  // The same state is not asked again.
  h.runtime.draw();
  await h.settle();
  assert.equal(h.sent.length, 2);
  // A reply whose inputs changed meanwhile is dropped and the current state asked for.
  h.bump();
  h.runtime.draw();
  await h.settle();
  h.bump();
  h.sent[2].resolve(payloadFor('a', { title: 'stale' }));
  await h.settle();
  assert.equal(h.sent.length, 4);
  assert.notEqual(h.runtime.getSnapshot().payload.title, 'stale');
  // A payload for another log, or without the payload contract, is refused.
  h.sent[3].resolve(payloadFor('b'));
  await h.settle();
  assert.equal(h.runtime.getSnapshot().error, COMPASS_INVALID_RESULT);
  h.runtime.retry();
  await h.settle();
  h.sent[4].resolve({ ...payloadFor('a'), contractVersion: 2 });
  await h.settle();
  assert.equal(h.runtime.getSnapshot().error, COMPASS_INVALID_RESULT);
  // Host errors show their message; hiding drops the pending reply.
  h.runtime.retry();
  await h.settle();
  h.sent[5].reject(new Error('host said no'));
  await h.settle();
  assert.equal(h.runtime.getSnapshot().error, 'host said no');
  h.runtime.retry();
  await h.settle();
  h.runtime.hide();
  h.sent[6].resolve(payloadFor('a', { title: 'hidden' }));
  await h.settle();
  assert.notEqual(h.runtime.getSnapshot().payload?.title, 'hidden');
  // Closing the checked log moves to the first open log; closing all shows the empty state.
  h.runtime.show('b');
  await h.settle();
  assert.equal(h.sent.at(-1).request.logId, 'b');
  h.setLogs([{ logId: 'c', title: 'C' }]);
  h.runtime.draw();
  await h.settle();
  assert.equal(h.sent.at(-1).request.logId, 'c');
  h.setLogs([]);
  const count = h.sent.length;
  h.runtime.draw();
  await h.settle();
  assert.equal(h.sent.length, count);
  assert.deepEqual([h.runtime.getSnapshot().logId, h.runtime.getSnapshot().payload, h.runtime.getSnapshot().busy], [null, null, false]);
});

test('compass sectors, runs table cap and the typed minimum speed', async () => {
  const h = harness();
  h.runtime.show();
  await h.settle();
  h.sent[0].resolve(payloadFor('a'));
  await h.settle();
  // A sector without runs cannot be selected; selecting one twice clears it.
  assert.equal(h.runtime.selectSector(0), null);
  assert.equal(h.runtime.selectSector(3), 3);
  assert.equal(h.runtime.selectSector(3), null);

  const runs = Array.from({ length: 130 }, (_, id) => ({ id, sectorIndex: id % 12, sectorIndices: id === 5 ? [5, 6] : undefined }));
  const all = compassRunsForTable(runs, null);
  assert.deepEqual([all.rows.length, all.total, all.truncated, all.rows.at(-1).id], [100, 130, true, 99]);
  const six = compassRunsForTable(runs, 6);
  assert.deepEqual(six.rows.map((r) => r.id).slice(0, 3), [5, 6, 18]);
  assert.equal(six.truncated, false);

  for (const [text, message] of [['4.5', ''], ['0', ''], ['100', ''], ['', 'Choose a valid minimum speed'], ['-1', 'Choose a valid minimum speed'],
    ['4.3', 'Choose a valid minimum speed'], ['abc', 'Choose a valid minimum speed'], ['101', 'Choose a valid minimum speed']]) {
    assert.equal(validateCompassMinimumSpeed(text), message, text);
  }
  // Stored settings: a usable speed is kept, anything else falls back to 4 kn.
  for (const [raw, expected] of [[{ minimumSpeedKn: 6.5 }, 6.5], [{ minimumSpeedKn: 0 }, 0], [{ minimumSpeedKn: 100 }, 100], [null, 4], [[6], 4], [{}, 4],
    [{ minimumSpeedKn: '6' }, 4], [{ minimumSpeedKn: '' }, 4], [{ minimumSpeedKn: -0.5 }, 4], [{ minimumSpeedKn: 100.5 }, 4], [{ minimumSpeedKn: null }, 4], [{ minimumSpeedKn: 'fast' }, 4]]) {
    assert.deepEqual(normalizeCompassSettings(raw), { minimumSpeedKn: expected }, JSON.stringify(raw));
  }
  assert.deepEqual(compassAssessmentTexts({ runCount: 4, matchedPairCount: 2, assessmentText: 'Repeated asymmetry', acceptedMinutes: 12.34, directionalCoverageDeg: 90,
    symmetry: { commonComponentDeg: 3.21, signAgreement: 0.75 } }), {
    heading: 'HDG − COG across sailed directions',
    notes: ['Examine each sailed heading sector. Unsailed sectors are ignored.', '2 of 3 comparable pairs; more pairs are needed for a repeated pattern'],
    evidence: '12.3 sailing min · 4 steady runs · 2 tack pairs · 90° compass coverage',
    common: 'Matched tacks share +3.2° of difference · 75% of pairs agree in sign',
  });
});

test('compass charts: points by wind angle, rings in the speed unit, texts escaped', () => {
  const points = [{ speedKn: 5, cogWindAngleDeg: 90, headingWindAngleDeg: -90, sectorIndex: 3 }, { speedKn: 20, cogWindAngleDeg: 0, headingWindAngleDeg: 0, sectorIndex: 1 }];
  const payload = payloadFor('a', { points, chartPreparation: { topScaleKn: 10, ringStepKn: 5, ringValuesKn: [5, 10, 15] } });
  const svg = renderCompassPolar(payload, 3, { speedScale: 1.852, unitLabel: '<km/h>' }, { transparency: 50, headingOnTop: true });
  // COG at +90 (right of the centre at half the radius), heading at −90 (left), speeds above the top kept on the rim.
  assert.match(svg, /<rect x="295.55" y="188.55" width="2.9"/);
  assert.match(svg, /<circle cx="143" cy="190" r="2.05"/);
  assert.match(svg, /<rect x="218.55" y="34.55"[^>]*opacity="0.15"/);
  assert.match(svg, />9.3</);
  assert.match(svg, />18.5</);
  assert.doesNotMatch(svg, />27.8</);
  assert.match(svg, /SOG \(&lt;km\/h&gt;\)/);
  assert.ok(svg.indexOf('data-layer="cog" opacity="0.5"') < svg.indexOf('data-layer="heading"'));
  assert.match(renderCompassPolar(payloadFor('a', { points: [{ speedKn: 5, cogWindAngleDeg: null, headingWindAngleDeg: null }] })), /Set a usable wind direction/);
  assert.match(renderCompassPolar(payloadFor('a')), /No eligible paired observations/);
  const sectorsSvg = renderCompassSectors(payload, 3);
  assert.match(sectorsSvg, /data-selected-sector="3"/);
  assert.equal((sectorsSvg.match(/data-sector-dot=/g) ?? []).length, 1);
  assert.match(sectorsSvg, />-10°</);
});
