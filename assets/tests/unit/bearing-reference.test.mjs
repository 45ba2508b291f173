// The page's bearing utilities against the native ones (1,000 random conversions through the
// native probe, within 1e-9°), the refused model asset, the bearing preference's restores, the
// presentation's labels and conversions, and the display preferences over the host's feature.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { createBearingReferenceUtils, decimalYearFromTimestamp } from '../../js/model/bearing-reference.js';
import { createBearingReferencePreferenceRuntime, createBearingReferenceUiRuntime } from '../../js/app/wind/bearing-preference-runtime.js';
import { createBearingPresentationRuntime } from '../../js/app/wind/bearing-presentation-runtime.js';
import { createDisplayPreferencesRuntime } from '../../js/app/shell/display-preferences-runtime.mjs';
import { nativeProbeLines } from '../e2e/support/native-probe.mjs';
import { createFakeDocument } from './support/fake-dom.mjs';
import { seededRandom as random } from './support/seeded-random.mjs';

const MODEL = JSON.parse(readFileSync(new URL('../../js/app/wind/wmm2025-model.json', import.meta.url), 'utf8'));
const utils = createBearingReferenceUtils({ model: MODEL });


const hexOf = (doubles) => Buffer.from(Float64Array.from(doubles).buffer).toString('hex');

test('the page converts 1,000 random rows as the native build does, within 1e-9 degrees', () => {
  const next = random(20250117);
  const start = Date.UTC(2025, 0, 1);
  const end = Date.UTC(2030, 0, 1);
  const rows = Array.from({ length: 1000 }, (_, i) => [next() * 720 - 180, start + next() * (end - start) * 1.02 - (i % 50 === 0 ? 2e10 : 0),
    next() * 180 - 90, next() * 360 - 180, i % 2]);
  const native = nativeProbeLines(rows.map((row) => `bearing_convert ${hexOf(row)}`)).map((line) => {
    const bytes = Buffer.from(line, 'hex');
    return { available: bytes[0] === 1, value: bytes.readDoubleLE(1), declination: bytes.readDoubleLE(9) };
  });
  let unavailable = 0;
  rows.forEach(([value, timestampMs, latitudeDeg, longitudeDeg, direction], i) => {
    const page = utils.convertBearing({ valueDeg: value, timestampMs, latitudeDeg, longitudeDeg,
      sourceReference: direction === 0 ? 'true' : 'magnetic', targetReference: direction === 0 ? 'magnetic' : 'true' });
    assert.equal(page.available, native[i].available, `row ${i}`);
    if (!page.available) {
      unavailable += 1;
      return;
    }
    const gap = Math.abs(((page.valueDeg - native[i].value + 540) % 360) - 180);
    assert.ok(gap < 1e-9, `row ${i}: page ${page.valueDeg} native ${native[i].value}`);
    assert.ok(Math.abs(page.declinationDeg - native[i].declination) < 1e-9, `row ${i} declination`);
  });
  assert.ok(unavailable > 0 && unavailable < 100, `rows outside the model's years: ${unavailable}`);
});

test('a model other than TillerwiseWmmModel v1 is refused; the model and the calendar follow the rules', () => {
  for (const model of [null, { ...MODEL, contractVersion: 2 }, { ...MODEL, contractName: 'Other' }]) {
    assert.throws(() => createBearingReferenceUtils({ model }), { message: 'Bearing reference service requires TillerwiseWmmModel/v1' });
  }
  assert.deepEqual({ ...utils.modelInfo }, { name: 'WMM-2025', epoch: 2025, validBeforeDecimalYear: 2030, maxDegree: 12 });
  assert.equal(decimalYearFromTimestamp(Date.UTC(2024, 6, 2)), 2024 + 183 / 366, 'a leap year spans 366 days');
  assert.equal(utils.calculateDeclination({ timestampMs: Date.UTC(2031, 0, 1), latitudeDeg: 0, longitudeDeg: 0 }).reason, 'date_outside_wmm2025');
  assert.equal(utils.calculateDeclination({ decimalYear: 2026, latitudeDeg: Number.NaN, longitudeDeg: 0 }).reason, 'position_unavailable');
  assert.equal(utils.calculateDeclination({ declinationDeg: 3, decimalYear: 1900 }).source, 'logged');
  assert.equal(utils.convertBearing({ valueDeg: 370, sourceReference: ' TRUE ', targetReference: 'true' }).valueDeg, 10);
  assert.equal(utils.convertBearing({ valueDeg: 1, sourceReference: 'true', targetReference: 'grid' }).reason, 'target_reference_invalid');
  assert.deepEqual(utils.normalizeSourceMetadata({ contractName: 'TillerwiseBearingSourceMetadata', contractVersion: 1,
    values: [{ key: 'Heading Mag', reference: 'MAGNETIC', declinationKey: ' ' }, { key: 'cog', reference: 'true' }, { key: 'cog', reference: 'true' }] }).values,
  [{ key: 'cog', reference: 'true' }, { key: 'heading_mag', reference: 'magnetic' }]);
  assert.throws(() => utils.buildSourceMetadata([{ key: 'hdg', reference: 'true' }, { key: 'HDG', reference: 'magnetic' }]),
    { message: 'Bearing source metadata contains conflicting entries for hdg' });
});

function memoryStorage(entries = {}) {
  const items = new Map(Object.entries(entries));
  return { items, getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, v) };
}

test('stored bearing preferences of any shape restore to a known reference with their status', () => {
  const restore = (text) => {
    const runtime = createBearingReferencePreferenceRuntime({ storage: memoryStorage(text === undefined ? {} : { 'tiw:bearingReference:v1': text }) });
    return [runtime.restorePersistenceState(), runtime.getBearingReference()];
  };
  assert.deepEqual(restore(), [{ status: 'defaulted', sourceVersion: null, targetVersion: 1, reason: null }, 'true']);
  assert.deepEqual(restore('{"v":1,"bearingReference":"magnetic"}')[1], 'magnetic');
  for (const [text, reason, version] of [['{"v":2,"bearingReference":"magnetic"}', 'canonical_snapshot_unsupported_version', 2],
    ['"magnetic"', 'canonical_snapshot_invalid_shape', 1], ['{"v":1,"bearingReference":"grid"}', 'canonical_snapshot_invalid_reference', 1],
    ['{', 'canonical_snapshot_invalid_json', 1]]) {
    assert.deepEqual(restore(text), [{ status: 'rejected', sourceVersion: version, targetVersion: 1, reason }, 'true'], text);
  }
  const persisted = [];
  const shared = createBearingReferencePreferenceRuntime({ storage: memoryStorage(), restoreState: () => ({ bearingReference: 'magnetic' }),
    persistState: (value) => persisted.push(value) });
  assert.equal(shared.restorePersistenceState().status, 'restored');
  assert.deepEqual(shared.setBearingReference(' MAGNETIC '), { bearingReference: 'magnetic', changed: false, previousBearingReference: 'magnetic' });
  assert.deepEqual(shared.setBearingReference('grid'), { bearingReference: 'magnetic', changed: false, previousBearingReference: 'magnetic' });
  shared.setBearingReference('true');
  assert.equal(shared.persist(), true);
  assert.deepEqual(persisted, [{ bearingReference: 'true' }]);
  const failing = createBearingReferencePreferenceRuntime({ storage: memoryStorage(), restoreState: () => { throw new Error('x'); } });
  assert.deepEqual(failing.restorePersistenceState(), { status: 'failed', sourceVersion: null, targetVersion: 1, reason: 'shared_owner_read_failed' });
  assert.throws(() => createBearingReferencePreferenceRuntime({}), { message: 'Bearing-reference preference runtime requires storage getItem/setItem' });
  assert.throws(() => createBearingReferenceUiRuntime({ preferenceRuntime: shared }), { message: 'Bearing-reference UI runtime requires elements.select' });
  const select = { value: '' };
  const changes = [];
  const ui = createBearingReferenceUiRuntime({ preferenceRuntime: shared, elements: { select }, onChanged: (c) => changes.push(c) });
  assert.equal(select.value, 'true');
  ui.handleChange('magnetic');
  assert.deepEqual(changes, [{ bearingReference: 'magnetic', changed: true, previousBearingReference: 'true', persisted: true }]);
});

test('the presentation labels and converts bearings in the chosen reference', () => {
  const preference = createBearingReferencePreferenceRuntime({ storage: memoryStorage(), bearingReference: 'magnetic' });
  const columns = { ts: [Date.UTC(2026, 0, 19)], lat: [-36.84], lon: [174.76], decl: [10] };
  const metadata = { hdgx: { bearingSourceMetadata: { contractName: 'TillerwiseBearingSourceMetadata', contractVersion: 1,
    values: [{ key: 'hdg_x', reference: 'magnetic', declinationKey: 'decl' }] } } };
  const presentation = createBearingPresentationRuntime({ bearingReferenceUtils: utils, preferenceRuntime: preference,
    getLogMetadata: (id) => metadata[id] ?? null, readMetricValueAtRow: (id, key, row) => columns[key]?.[row] ?? Number.NaN });
  assert.equal(presentation.formatMetricLabel('twd', 'TWD (deg)'), 'TWD (\u00b0M)');
  assert.equal(presentation.formatMetricLabel('twd', 'TWD (\u00b0T)', 'true'), 'TWD (\u00b0T)');
  assert.equal(presentation.formatMetricLabel('sog', 'SOG (kn)'), 'SOG (kn)');
  assert.equal(presentation.getPresentationKey(), 'bearing-reference-v1:magnetic');
  assert.equal(presentation.resolveSourceReference({ logId: 'a', key: 'heading' }), 'unknown');
  assert.ok(Number.isNaN(presentation.convertLeanValue({ logId: 'a', key: 'heading', value: 90, row: 0 })));
  assert.ok(Number.isFinite(presentation.convertLeanValue({ logId: 'a', key: 'heading', sourceReference: 'true', value: 90, row: 0 })));
  const logged = presentation.convertBearingValue({ logId: 'hdgx', key: 'hdg_x', value: 90, row: 0, targetReference: 'true' });
  assert.deepEqual([logged.valueDeg, logged.declinationSource], [100, 'logged']);
  const wmm = presentation.convertBearingValue({ logId: 'a', key: 'twd', value: 63, row: 0 });
  assert.equal(wmm.declinationSource, 'wmm2025');
  assert.ok(wmm.valueDeg > 40 && wmm.valueDeg < 45, `Auckland's declination is about 20 degrees east: ${wmm.valueDeg}`);
  assert.equal(presentation.formatBearingText({ logId: 'a', key: 'twd', value: 63, row: 0 }), `${Math.round(wmm.valueDeg)}\u00b0M`);
  assert.equal(presentation.formatBearingText({ logId: 'a', key: 'heading', value: 63, row: 0 }), '-');
  const series = presentation.convertLeanSeries({ logId: 'a', key: 'cog', values: [10, Number.NaN], targetReference: 'true' });
  assert.deepEqual([...series.values].map((v) => (Number.isNaN(v) ? 'none' : v)), [10, 'none']);
  assert.deepEqual(series.diagnostics, { count: 2, converted: 1, unavailable: 1, loggedDeclination: 0, wmm2025Declination: 0, notRequired: 1 });
});

test('the display preferences read the host, stage into an open edit, else commit, and tell their listeners', async () => {
  let committed = null;
  let staging = false;
  const staged = [];
  const host = {
    readFeatureSettings: () => (staging && staged.length ? staged.at(-1) : committed),
    updateFeatureSettings: async (id, name, version, update) => { committed = update(committed); },
  };
  const heard = [];
  const prefs = createDisplayPreferencesRuntime({ hostRuntime: host, stage: (id, value) => (staging ? staged.push(value) > 0 : false),
    onChange: (next) => heard.push(next) });
  assert.deepEqual(prefs.get(), { speedUnit: 'kn', bearingReference: 'true' });
  await prefs.set({ speedUnit: 'KMH' });
  assert.equal(committed.speedUnit, 'kmh');
  staging = true;
  await prefs.set({ bearingReference: 'magnetic' });
  assert.equal(committed.bearingReference, 'true', 'an open edit holds the change');
  assert.equal(prefs.getBearingReference(), 'magnetic');
  staging = false;
  prefs.refresh();
  assert.equal(prefs.getBearingReference(), 'true', 'a cancelled edit shows the committed value again');
  assert.deepEqual(heard.map((p) => p.bearingReference), ['true', 'magnetic', 'true']);
  await prefs.set({ speedUnit: 'mph' });
  assert.equal(prefs.getSpeedUnit(), 'kmh', 'an unknown unit keeps the current one');

  const doc = createFakeDocument();
  const body = doc.body.appendChild(doc.createElement('div'));
  const layout = body.appendChild(doc.createElement('section'));
  const section = prefs.mountSettingsSection(doc, body, layout);
  assert.equal(body.childNodes[0], section);
  assert.equal(section.childNodes[0].textContent, 'Display');
  assert.deepEqual(section.querySelectorAll('option').map((o) => o.textContent), ['kn', 'km/h', 'm/s', 'True', 'Magnetic']);
});
