import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  buildComparisonRequest, checkManifest, comparisonCsv, importPreviewRefusal, importPreviewSource, importedSource, loadSourcePayload, preparedStatus, sha256Hex,
  sourceColour, supportText,
} from '../../../polar-pages/polar-compare/polar-compare-model.js';

const DATA = new URL('../../../polar-pages/polar-compare/polar-compare-data/', import.meta.url);
const manifest = JSON.parse(readFileSync(new URL('manifest.json', DATA), 'utf8'));
const fetchBytes = async (url) => {
  const bytes = readFileSync(new URL(url, DATA));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
};

test('the shipped manifest verifies; a source whose file differs from its hash is refused', async () => {
  checkManifest(manifest);
  assert.throws(() => checkManifest({ ...manifest, contractVersion: 2 }), /^Error: Unsupported local polar source manifest$/);
  for (const source of manifest.sources) {
    const payload = await loadSourcePayload(source, manifest, fetchBytes);
    assert.equal(payload.configId, 'm21_LAW2_LAB2_LARW2');
    assert.ok(payload.csv || payload.targetsCsv || payload.model, source.id);
  }
  const official = manifest.sources.find((s) => s.id === 'official-v3');
  const tampered = { ...official, provenance: { ...official.provenance, targetsSha256: await sha256Hex(new TextEncoder().encode('other')) } };
  await assert.rejects(loadSourcePayload(tampered, manifest, fetchBytes), /^Error: Official v3 hash does not match its immutable manifest snapshot$/);
  await assert.rejects(loadSourcePayload({ id: 'x', label: 'X', csvUrl: 'missing.csv' }, manifest, async (url) => { throw new Error(`${url}: 404`); }), /missing.csv: 404/);
  // Inline texts need no file.
  assert.equal((await loadSourcePayload({ id: 'i', kind: 'official', csvText: 'twsKph,twaDeg,boatSpeedKph\n' }, {}, fetchBytes)).csv, 'twsKph,twaDeg,boatSpeedKph\n');
});

test('request defaults, status and support texts, source colours', () => {
  const request = buildComparisonRequest({ modeClass: 'Foiling', topPercent: '10', windSpeedKph: ' ' }, []);
  assert.deepEqual(request, { contractName: 'TillerwisePolarComparisonRequest', contractVersion: 1, modeClass: 'Foiling', topPercent: 10, windSpeedKph: 16.25,
    includeProvisional: false, includeLowWindFoiling: false, sources: [] });
  assert.equal(buildComparisonRequest({ windSpeedKph: '20' }, []).windSpeedKph, 20);
  assert.deepEqual(preparedStatus({ counts: { series: 1 }, errors: [] }), { text: 'Prepared 1 comparison layer locally.', warning: false });
  assert.deepEqual(preparedStatus({ series: [{}, {}], errors: [{}] }), { text: 'Prepared 2 comparison layers locally.', warning: true });
  for (const [support, text] of [
    ['as given', 'as given'],
    [{ supported: false, boatCount: 3 }, 'provisional · 3 boats'],
    [{ supportStatus: 'supported', boatCount: 4, dateCount: 2, duration: 600 }, 'supported · 4 boats, 2 dates, 600 s'],
    [{}, 'supported'],
  ]) assert.equal(supportText(support), text);
  assert.deepEqual([0, 7, 8, -1].map(sourceColour), ['#43d8dd', '#e5e9f0', '#43d8dd', '#e5e9f0']);
});

test('the CSV export quotes every field and ends lines with CR LF', () => {
  const sources = new Map([['o', { label: 'Off "v3"', provenance: { csvSha256: 'c', targetsSha256: 't' } }], ['d', { label: 'Derived', provenance: { modelSha256: 'm' } }]]);
  const csv = comparisonCsv({
    ownTargets: [{ sourceId: 'o', modeClass: 'Foiling', course: 'upwind', windSpeedKph: 16.25, twaDeg: 42, boatSpeedKph: 50, vmgKph: null, computedVmgKph: 37.2, vmgBasis: 'computed', kind: 'supplied-official', support: { supportStatus: 'supplied' } }],
    deltas: [{ sourceId: 'd', baselineSourceId: 'o', modeClass: 'Foiling', windSpeedKph: 16.25, twaDeg: 90, boatSpeedDeltaKph: -1.5, boatSpeedDeltaPercent: -2, vmgDeltaKph: 0, support: 'x' }],
  }, sources);
  const lines = csv.split('\r\n');
  assert.equal(lines.length, 4);
  assert.equal(lines[3], '');
  assert.match(lines[0], /^"rowType","baselineSourceId","sourceId",.*"support"$/);
  assert.equal(lines[1], '"target","","o","Off ""v3""","t","Foiling","upwind","16.25","42","50","","37.2","computed","","","","supplied-official","supplied"');
  assert.equal(lines[2], '"difference","o","d","Derived","m","Foiling","","16.25","90","","","","","-1.5","-2","0","","x"');
});

test('coverage: verified models, wind bands and angle columns of the surface tables', async () => {
  const { angleColumns, checkCoverageManifest, checkModel, coverageSources, profileCounts, profileOf, windBands } = await import('../../../polar-pages/polar-coverage/polar-coverage-model.js');
  checkCoverageManifest(manifest);
  assert.throws(() => checkCoverageManifest({ ...manifest, configId: 'other' }), /^Error: Unsupported source manifest$/);
  const { baseline, candidate } = coverageSources(manifest, 'h2');
  assert.equal(candidate, null);
  assert.throws(() => coverageSources({ ...manifest, sources: manifest.sources.filter((s) => s.id !== 'derived-h1') }, 'h1'), /^Error: Missing derived M21 h1 source$/);
  const bytes = await fetchBytes(baseline.modelUrl);
  const model = await checkModel(bytes, baseline, 'h2', 'H2');
  await assert.rejects(checkModel(bytes, baseline, 'h2', 'H1'), /^Error: h2 is not an M21 derived polar model$/);
  await assert.rejects(checkModel(new TextEncoder().encode('{}').buffer, baseline, 'h2', 'H2'), /^Error: h2 model hash differs from immutable manifest$/);
  assert.deepEqual(windBands([model], 2.5).map((b) => b[0]), [10, 12.5, 15, 17.5, 20, 22.5, 25]);
  // Version 2 leaves out the upper end of upwind and reach; cell centres are added.
  const policy = { angleBinDeg: 10, courseAngleRanges: { upwind: [0, 75], reach: [75, 105], downwind: [105, 180] } };
  const v2 = { policy, configurations: [{ id: 'm21_LAW2_LAB2_LARW2', profiles: [{ courses: { upwind: { cells: [{ twaCenterDeg: 43 }] } } }] }] };
  assert.deepEqual(angleColumns([v2], 'upwind', true), [0, 10, 20, 30, 40, 43, 50, 60, 70]);
  assert.deepEqual(angleColumns([v2], 'reach', false), [80, 90, 100, 110]);
  assert.deepEqual(angleColumns([v2], 'reach', true), [80, 90, 100]);
  const counts = profileCounts(profileOf(model, 10));
  assert.equal(counts.total, counts.supported + counts.provisional);
  assert.ok(counts.provisional > 0 && counts.supported > 0);
});

test('an imported CSV: its one-source preview, the refusal and the session source', () => {
  const file = { name: 'Tuned.CSV', text: 'twsKph,course,twaDeg,boatSpeedKph\n', sha256: 'ab' };
  const choice = { content: 'targets', unit: 'kts', revision: '', modeClass: 'H1' };
  assert.deepEqual(importPreviewSource(file, choice), { id: 'preview', label: 'Tuned.CSV', configId: 'm21_LAW2_LAB2_LARW2', kind: 'official', revision: 'unspecified',
    unit: 'kts', modeClass: 'H1', provenance: { sha256: 'ab' }, targetsCsv: file.text });
  assert.equal(importPreviewRefusal({ errors: [{ sourceId: 'preview', message: 'bad' }, { message: 'later' }] }), 'Preview rejected: bad');
  assert.equal(importPreviewRefusal({ errors: [] }), null);
  const source = importedSource(file, choice, { uuid: 'u-1', now: new Date('2026-12-28T09:00:00Z') });
  assert.deepEqual([source.id, source.label, source.targetsCsvText, source.provenance.targetsSha256, source.provenance.snapshotDate, source.provenance.note],
    ['imported-u-1', 'Tuned', file.text, 'ab', '2026-12-28', 'session-only immutable raw CSV']);
});
