// The value keys a SailGP log decodes at open: the stored open mode, the default open values,
// the windows' selections with their source keys, and which logs get a keep list at all.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildSailGpKeepKeys, defaultSailGpOpenValues, portStarboardSourceCandidates, resolveOpenKeepKeys, windowMetricAliases,
} from '../../js/app/open/sailgp-keep-keys.mjs';
import { DEFAULT_VALUE_KEYS } from '../../js/imports/providers/sailgp/interval-import.js';

const MODE_KEY = 'tiw:sailgpOpenValueMode:v1';
const storageWith = (value) => ({ getItem: (key) => (key === MODE_KEY ? value : null) });
const SAILGP = { fileName: 'usa.sw2', isSailGpCsv: true };

test('which logs get a keep list: SailGP logs in the selected mode only', () => {
  const selections = () => ({ graphValues: ['pc_ttk_s'] });
  const cases = [
    ['non-SailGP log', { fileName: 'irene.sw2', sailingClass: 'J70' }, null, 'all-values'],
    ['non-SailGP log, mode all', { fileName: 'irene.sw2' }, '{"mode":"all"}', 'all-values'],
    ['SailGP CSV, nothing stored', SAILGP, null, 'list'],
    ['SailGP CSV, mode all', SAILGP, '{"mode":"all"}', 'absent'],
    ['SailGP CSV, mode selected', SAILGP, '{"mode":"selected"}', 'list'],
    ['SailGP CSV, bad JSON', SAILGP, '{bad', 'list'],
    ['SailGP CSV, unknown mode', SAILGP, '{"mode":"ALL"}', 'list'],
    ['SailGP CSV, mode as bare text', SAILGP, '"all"', 'list'],
    ['telemetry log by its F50 class', { fileName: 'x.sw2', sourceType: 'influx', sailingClass: 'F50' }, null, 'list'],
    ['log with the leg counter column', { fileName: 'y.sw2', schemaColumns: ['TRK_LEG_NUM_unk'] }, null, 'list'],
  ];
  for (const [name, record, stored, expected] of cases) {
    const keys = resolveOpenKeepKeys(record, { storage: storageWith(stored), readSelections: selections });
    const kind = keys === null ? 'absent' : keys.length === 0 ? 'all-values' : 'list';
    assert.equal(kind, expected, name);
    if (kind === 'list') assert.ok(keys.includes('pc_ttk_s') && keys.includes('trk_leg_num_unk'), name);
  }
  // A failing selection reader still gives the base set, never a thrown open.
  const keys = resolveOpenKeepKeys(SAILGP, { storage: null, readSelections: () => { throw new Error('no windows'); } });
  assert.ok(keys.includes('lat') && keys.includes('trk_leg_num_unk'));
});

test('default open values are cleaned value keys without core keys, specials or dividers, always with the leg counter', () => {
  const cases = [
    [['Boat Speed (km/h)', 'boat_speed_km_h', 'TWS_SGP_km_h_1', 'ts', 'LAT', 'lon', 'SOG', 'cog', '!Time', '!Progress', 'divider:Foils', '---', 'heel_deg'],
      ['boat_speed_km_h', 'tws_sgp_km_h_1', 'heel_deg', 'trk_leg_num_unk']],
    [['trk_leg_num_unk', 'pitch', 'trk_leg_num_unk'], ['trk_leg_num_unk', 'pitch']],
    [['sog'], ['trk_leg_num_unk']],
  ];
  for (const [list, expected] of cases) assert.deepEqual(defaultSailGpOpenValues(list), expected, JSON.stringify(list));
  // Nothing chosen (or only layout entries): the default channels of the SailGP import.
  for (const empty of [undefined, null, [], ['!Time', 'divider:x'], [42]]) {
    const keys = defaultSailGpOpenValues(empty);
    assert.ok(keys.length > 40 && keys.includes('length_rh_lw_mm') && keys.includes('trk_leg_num_unk'), JSON.stringify(empty));
    assert.ok(DEFAULT_VALUE_KEYS.every((k) => keys.includes(k)));
  }
});

test('window metrics bring the keys they are computed from and their port/starboard channels', () => {
  assert.deepEqual(windowMetricAliases('heeltravel'), ['heeltravel', 'heel']);
  assert.deepEqual(windowMetricAliases('heel_windward'), ['heel_windward', 'heel']);
  assert.deepEqual(windowMetricAliases('vmg_legwise'), ['vmg_legwise', 'vmg']);
  assert.deepEqual(windowMetricAliases('!Time'), []);
  assert.deepEqual(portStarboardSourceCandidates('length_rh_lw_mm'), ['length_rh_p_mm', 'length_rh_s_mm', 'length_rh_port_mm', 'length_rh_stbd_mm',
    'length_rh_starboard_mm']);
  assert.ok(portStarboardSourceCandidates('angle_db_rake_p_deg').includes('angle_db_rake_s_deg'));
  assert.ok(portStarboardSourceCandidates('cant_ww').includes('cant_p'));
  assert.ok(portStarboardSourceCandidates('rudder_port').includes('rudder_stbd'));

  const keys = buildSailGpKeepKeys({
    defaultOpenValues: ['heel_deg'],
    tableValues: ['!Time', 'divider:Foils', 'Angle DB Rake P deg', 'heeltravel'],
    graphValues: ['pc_dtb_m'],
    boxplotValues: ['ride_ww_mm'], boxplotSortValueKey: 'vmg', distributionValueKey: 'pitchtravel', segmentsValueKey: 'angle_wing_rot_deg',
    xyXValueKey: 'leeway_deg', xyYValueKey: 'tws', trackColorValueKey: 'angle_rudder_deg', boatLabelValueKey: 'pc_ttm_s', tableSortKey: 'pc_ttk_s',
  });
  for (const key of ['ts', 'lat', 'lon', 'twd', 'heel_deg', 'trk_leg_num_unk', 'angle_db_rake_p_deg', 'angle_db_rake_s_deg', 'heeltravel', 'pc_dtb_m',
    'ride_ww_mm', 'ride_p_mm', 'ride_s_mm', 'pitch', 'angle_wing_rot_deg', 'leeway_deg', 'angle_rudder_deg', 'pc_ttm_s', 'pc_ttk_s']) {
    assert.ok(keys.includes(key), key);
  }
  assert.equal(new Set(keys).size, keys.length, 'each key once');
  assert.ok(!keys.some((k) => k.startsWith('!') || k.includes('divider') || k === 'time' || k === ''), keys.join());
  // Only the default channels: a recorded channel that no window shows stays deferred.
  assert.ok(!buildSailGpKeepKeys({}).includes('pc_dtb_m'));
});
