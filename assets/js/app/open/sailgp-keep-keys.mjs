// The value keys decoded at once when a SailGP log is attached: a fixed base, the default open
// values and every value the windows show (with the keys those are computed from and their
// port/starboard sources). The core defers every other value column until it is first read.
// Other logs, and SailGP logs while the user chose to open all values, attach with every value.

import { cleanCsvHeader } from '../../shared/import-normalization-runtime.js';
import { DEFAULT_VALUE_KEYS, readOpenValueMode } from '../../imports/providers/sailgp/interval-import.js';
import { hasSailGpRaceCutIdentity } from '../../imports/providers/sailgp/sailgp-race-cut-action-runtime.mjs';

export const TRACKING_LEG_KEY = 'trk_leg_num_unk';

export const SAILGP_KEEP_BASE_KEYS = Object.freeze([
  'ts', 'lat', 'lon', 'sog', 'cog', 'atw', 'twd', 'twa', 'tws', 'bsp', 'vmg', 'awa', 'aws',
  'heel', 'heel_deg', 'pitch', 'pitch_deg', 'heading', 'heading_deg', 'heading_mdss_deg', 'hdg', 'hdgtrue',
  'rate_yaw_deg_s_1', 'rate_roll_deg_s_1', 'rate_pitch_deg_s_1',
  'trk_leg_num', TRACKING_LEG_KEY, 'trk_race_num', 'trk_race_num_unk', 'trk_race_id_unk', 'trk_boat_race_status_unk',
  'sailgp_leg', 'sailgp_race', 'time_to_start_s',
  'latitude_gps_unk', 'longitude_gps_unk', 'gps_cog_deg', 'gps_sog_km_h_1', 'boat_speed_km_h_1', 'vmg_km_h_1',
  'twd_sgp_deg', 'twa_sgp_deg', 'tws_sgp_km_h_1', 'awa_sgp_deg', 'sailgpmode',
  'length_rh_p_mm', 'length_rh_s_mm', 'length_rh_lw_mm', 'angle_ca1_deg', 'wing_config_unk', 'md4_sel_db_unk', 'md4_sel_rud_unk',
]);

// Keys the default open values never name: the core columns, which every attach decodes.
const CORE_KEYS = new Set(['ts', 'lat', 'lon', 'sog', 'cog']);
// The table's layout and special columns as they come out of cleaning.
const CLEANED_SPECIALS = new Set(['name', 'boat', 'log', 'logname', 'time', 'seq', 'divider']);
const DERIVED_SUFFIXES = ['travel', 'changes', 'chrate', 'rate'];
const SIDE_FORMS = [['p', 's'], ['port', 'stbd', 'starboard']];

const isDivider = (raw) => /^(divider:|!divider[_:]|divider$|-+$)/i.test(raw);
const isSpecial = (raw) => raw.startsWith('!');

// A picked entry as a value key, or '' for a table special, a divider or nothing.
function valueKeyOf(entry) {
  if (typeof entry !== 'string') return '';
  const raw = entry.trim();
  if (raw === '' || isSpecial(raw) || isDivider(raw)) return '';
  const key = cleanCsvHeader(raw);
  return CLEANED_SPECIALS.has(key) ? '' : key;
}

const listOf = (value) => (Array.isArray(value) ? value : typeof value === 'string' ? [value] : []);

// The default open values: cleaned, once each, without the core keys, specials and dividers,
// and always with the official leg counter. An empty or missing list takes the default channels.
export function defaultSailGpOpenValues(list) {
  const source = listOf(list).some((entry) => valueKeyOf(entry) !== '') ? listOf(list) : DEFAULT_VALUE_KEYS;
  const out = [];
  for (const entry of source) {
    const key = valueKeyOf(entry);
    if (key !== '' && !CORE_KEYS.has(key) && !out.includes(key)) out.push(key);
  }
  if (!out.includes(TRACKING_LEG_KEY)) out.push(TRACKING_LEG_KEY);
  return out;
}

// A window metric and the keys it is read or computed from: the key itself, without its
// windward/leg-wise form, and without a derived suffix ("heeltravel" comes from "heel").
export function windowMetricAliases(key) {
  const clean = valueKeyOf(key);
  if (clean === '') return [];
  const out = [clean];
  const add = (k) => {
    if (k !== '' && !out.includes(k)) out.push(k);
  };
  const unsided = clean.replace(/_(windward|legwise)$/, '');
  add(unsided);
  for (const k of [clean, unsided]) {
    for (const suffix of DERIVED_SUFFIXES) {
      if (k.length > suffix.length && k.endsWith(suffix)) {
        const base = k.slice(0, -suffix.length).replace(/_+$/, '');
        add(base);
        add(base.replace(/_(windward|legwise)$/, ''));
        break;
      }
    }
  }
  return out;
}

// The recorded side channels behind a key: a windward or leeward key ("x_ww", "x_lw_y") comes
// from its port and starboard channels; a side channel ("x_p", "x_port_y") needs its partner.
export function portStarboardSourceCandidates(key) {
  const clean = valueKeyOf(key);
  const out = [];
  const add = (k) => {
    if (k !== clean && !out.includes(k)) out.push(k);
  };
  const replaceToken = (token, forms) => {
    if (clean.endsWith(`_${token}`)) {
      const head = clean.slice(0, -(token.length + 1));
      if (head !== '') for (const form of forms) add(`${head}_${form}`);
    }
    if (clean.includes(`_${token}_`)) for (const form of forms) add(clean.split(`_${token}_`).join(`_${form}_`));
  };
  for (const token of ['ww', 'lw']) replaceToken(token, SIDE_FORMS.flat());
  for (const forms of SIDE_FORMS) for (const token of forms) replaceToken(token, forms.filter((f) => f !== token));
  return out;
}

// selections: {defaultOpenValues, tableValues, graphValues, boxplotValues, boxplotSortValueKey,
// distributionValueKey, segmentsValueKey, xyXValueKey, xyYValueKey, trackColorValueKey,
// boatLabelValueKey, tableSortKey}; each a key or a list of keys.
export function buildSailGpKeepKeys(selections = {}) {
  const s = selections && typeof selections === 'object' ? selections : {};
  const out = [];
  const seen = new Set();
  const add = (key) => {
    if (key === '' || seen.has(key)) return;
    seen.add(key);
    out.push(key);
  };
  const addWithSources = (key) => {
    add(key);
    for (const source of portStarboardSourceCandidates(key)) add(source);
  };
  for (const key of SAILGP_KEEP_BASE_KEYS) add(key);
  for (const key of defaultSailGpOpenValues(s.defaultOpenValues)) addWithSources(key);
  for (const name of ['tableValues', 'graphValues']) for (const entry of listOf(s[name])) addWithSources(valueKeyOf(entry));
  for (const name of ['boxplotValues', 'boxplotSortValueKey', 'distributionValueKey', 'segmentsValueKey', 'xyXValueKey', 'xyYValueKey']) {
    for (const entry of listOf(s[name])) for (const key of windowMetricAliases(entry)) addWithSources(key);
  }
  for (const name of ['trackColorValueKey', 'boatLabelValueKey', 'tableSortKey']) for (const entry of listOf(s[name])) addWithSources(valueKeyOf(entry));
  return out;
}

// Whether a Library record is a SailGP log.
export const isSailGpOpenRecord = (record) => hasSailGpRaceCutIdentity(record);

// The keep keys of one open: [] (every value) for other logs, null (every value, the user's
// choice) for a SailGP log in the "all" mode, else the SailGP keep keys of the current selections.
export function resolveOpenKeepKeys(record, { storage = null, readSelections = () => ({}) } = {}) {
  if (!isSailGpOpenRecord(record)) return [];
  if (readOpenValueMode(storage) === 'all') return null;
  let selections = {};
  try {
    selections = readSelections() ?? {};
  } catch {
    selections = {};
  }
  return buildSailGpKeepKeys(selections);
}
