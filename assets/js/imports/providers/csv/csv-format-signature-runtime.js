// CSV recorder signatures: the provider table, the column tests that recognise a recorder from
// its header fields, and the per-provider column normalisation.

const freeze = Object.freeze;

const provider = (id, subtype, label) => freeze({ id, subtype, label });

export const PROVIDERS = freeze({
  sailgp: provider('sailgp-csv', 'sailgp', 'SailGP CSV'),
  vakaros: provider('vakaros-csv', 'vakaros_csv', 'Vakaros CSV'),
  sailteck: provider('sailteck-csv', 'sailteck_csv', 'Sailteck CSV'),
  bandg: provider('b-and-g-csv', 'b_and_g_csv', 'B&G CSV'),
  wakelogger2: provider('wakelogger2-csv', 'wakelogger2', 'WakeLogger2'),
  wakeloggerAndroid: provider('wakelogger-android-csv', 'wakelogger_android', 'WakeLogger Android'),
  wakelogger: provider('wakelogger-csv', 'wakelogger', 'WakeLogger CSV'),
  expedition: provider('expedition-csv', 'expedition_csv', 'Expedition CSV'),
  tf35: provider('tf35-csv', 'tf35_csv', 'TF35 CSV'),
  custom: provider('custom-csv', 'custom_csv', 'Custom CSV'),
  velocitek: provider('velocitek-csv', 'velocitek_csv', 'Velocitek CSV'),
  njord: provider('njord-csv', 'njord_csv', 'Njord CSV'),
  easywind: provider('easywind-csv', 'easywind_csv', 'EasyWind CSV'),
  yachtDevices: provider('yacht-devices-csv', 'yacht_devices_csv', 'Yacht Devices CSV'),
  gbrWind: provider('gbr-wind-csv', 'gbr_wind_csv', 'GBR Wind CSV'),
  sailmon: provider('sailmon-csv', 'sailmon_csv', 'SailMon CSV'),
  airmar: provider('airmar-csv', 'airmar_csv', 'Airmar CSV'),
  deckman: provider('deckman-csv', 'deckman_csv', 'Deckman CSV'),
  cyclops: provider('cyclops-csv', 'cyclops_csv', 'Cyclops CSV'),
  faro: provider('faro-csv', 'faro_csv', 'Faro CSV'),
  sailracer: provider('sailracer-csv', 'sailracer_csv', 'SailRacer CSV'),
  autoWindSystem: provider('autowind-system-csv', 'autowind_system_csv', 'AutoWindSystem CSV'),
  ac40Sim: provider('ac40-sim-csv', 'ac40_sim_csv', 'AC40 Simulator CSV'),
  e1Sim: provider('e1-sim-csv', 'e1_sim_csv', 'E1 Sim CSV'),
  e1New: provider('e1-new-csv', 'e1_new_csv', 'E1 New CSV'),
  e1Racing: provider('e1-racing-csv', 'e1_racing_csv', 'E1 Racing CSV'),
  racebox: provider('racebox-csv', 'racebox_csv', 'RaceBox CSV'),
  generic: provider('generic-track-csv', 'generic', 'Generic Track CSV'),
  empty: provider('empty-csv', 'empty', 'Empty CSV'),
  unknown: provider('unknown-csv', 'unknown', 'Unknown CSV'),
});

// ASCII letters, digits and "_" kept; every other run becomes one "_"; edges stripped.
export function defaultCleanCsvHeader(value) {
  return String(value === undefined || value === null ? '' : value)
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9_]+/g, '_')
    .replace(/^_+|_+$/g, '');
}

const CORE_ALIASES = (() => {
  const table = {
    timestamp: ['time', 'datetime', 'timestamp_ms', 'timestamp_utc', 'date_time_utc', 'isodatetimeutc', 'secondssince1970', 'seconds_since_1970'],
    latitude: ['lat', 'latitude_gps_unk', 'bow_position_latitude', 'bowpositionlatitude'],
    longitude: ['lon', 'lng', 'longitude_gps_unk', 'bow_position_longitude', 'bowpositionlongitude'],
    heel: ['roll', 'trim', 'heel_deg', 'roll_deg'],
    pitch: ['pitch_deg'],
    cog: ['gps_cog_deg', 'course_over_ground_m', 'cog_course_over_ground', 'courseoverground_m'],
    sog: ['sog_speed_over_ground', 'speed_over_ground_m_s', 'speedoverground_m_s', 'speedovergroundm_s'],
    heading: ['heading_true', 'hdt_heading_true'],
    bsp: ['boat_speed_water', 'bsp_boat_speed_water'],
    aws_kn: ['app_wind_speed', 'aws_app_wind_speed', 'apparent_wind_speed'],
    awa: ['app_wind_angle', 'awa_app_wind_angle', 'apparent_wind_angle'],
    tws_kn: ['true_wind_speed', 'tws_true_wind_speed'],
    twa: ['true_wind_angle', 'twa_true_wind_angle'],
    twd: ['true_wind_direction', 'twd_true_wind_direction'],
    vmg: ['velocity_made_good', 'vmg_velocity_made_good'],
  };
  const map = new Map();
  for (const [key, aliases] of Object.entries(table)) for (const alias of aliases) map.set(alias, key);
  return map;
})();

const PROVIDER_MAPS = freeze({
  velocitek: { time: 'timestamp', sog_kts: 'sog', mag_heading: 'heading', headingmagnetic: 'heading', heading: 'heading_source' },
  njord: { lat: 'latitude', lon: 'longitude' },
  easywind: { latitude_mean: 'latitude', longitude_mean: 'longitude', rol_max: 'heel', sog_mean: 'sog', cog_mean: 'cog' },
  yachtDevices: { time: 'timestamp', stw: 'bsp', roll: 'heel', roll_deg: 'heel' },
  gbrWind: { ts: 'timestamp', lat: 'latitude', lng: 'longitude' },
  sailmon: {
    time: 'timestamp', sog_speedoverground: 'sog', sog_speedoverground_m_s: 'sog', cog_courseoverground: 'cog',
    trim_fore_aft: 'pitch', hdt_heading_true: 'heading',
  },
  airmar: { timer: 'timestamp', tw_dirn: 'twd', trim_fore_aft: 'pitch', hdt: 'heading' },
  deckman: { ext_sog: 'sog', ext_cog: 'cog', heel: 'heel' },
  cyclops: { timestamp_utc: 'timestamp' },
  faro: { systemtime_utcdate: 'timestamp', gpslat: 'latitude', gpslon: 'longitude', roll: 'heel' },
  sailracer: { date: 'timestamp' },
  autoWindSystem: {},
  ac40Sim: { time: 'timestamp', boat_x: 'longitude', boat_y: 'latitude', boat_cog: 'cog', boat_speed_kts: 'sog' },
  e1New: { timestamp: 'timestamp', lat: 'latitude', lon: 'longitude', vgpsracebirdkph: 'sog' },
  e1Racing: {
    timestamp: 'timestamp', latitude_deg: 'latitude', longitude_deg: 'longitude', speed_kph: 'sog', soc_pct: 'soc_pct',
    boost: 'boost_unk', trim_deg: 'trim', lift_mm: 'lift_mm', power_kw: 'power_kw',
  },
  bandg: {
    bowpositionlatitude: 'latitude', bowpositionlongitude: 'longitude', speedoverground_m_s: 'sog', speedovergroundm_s: 'sog',
    courseoverground_m: 'cog', true_wind_direction_m: 'twd_mag', true_wind_speed_m_s: 'tws_kn', apparent_wind_speed_m_s: 'aws_kn',
    trim: 'pitch', trim_fore_aft: 'pitch', heading_m: 'heading',
  },
});

const TF35_MAP = freeze({
  isodatetimeutc: 'timestamp', date: 'timestamp', lat: 'latitude', es_in_gps_rmc_latitude: 'latitude', lon: 'longitude',
  es_in_gps_rmc_longitude: 'longitude', bsp: 'sog', es_in_gps_rmc_sog: 'sog', heading: 'cog', es_in_gps_rmc_cog_t: 'cog',
  roll: 'heel', es_in_ahrs_heel: 'heel', es_in_ahrs_trim: 'pitch',
});
const SAILTECK_MAP = freeze({ sog_kts: 'sog', cog_true: 'cog', hdg_mag: 'heading', heading_mag: 'heading', trim: 'pitch' });
const VAKAROS_MAP = freeze({ sog_kts: 'sog', hdg_true: 'heading' });
const E1_SIM_PREFIXES = freeze([['sessiontime', 'timestamp'], ['gpslat', 'latitude'], ['gpslon', 'longitude'], ['gpsspeed', 'sog']]);

const VELOCITEK_ELEVEN = freeze([
  'iso_time', 'millis_since_boot', 'timestamp_unix', 'latitude', 'longitude', 'sog_knots', 'cog_degrees', 'magnetic_heading',
  'heel', 'pitch', 'fix_type',
]);
const SAILGP_MARKERS = freeze([
  'angle_ca1_deg', 'boat_speed', 'boat_speed_km_h_1', 'tws_sgp_km_h_1', 'aws_sgp_km_h_1', 'awa_sgp_deg', 'trk_race_num',
  'trk_race_num_unk', 'trk_leg_num', 'trk_leg_num_unk',
]);
const WAKELOGGER_SEVEN = freeze(['timestamp', 'latitude', 'longitude', 'sog', 'cog', 'heel', 'pitch']);

// The SailGP sample rate named in a file name: "1s" reads 1HZ, "25hz" reads 25HZ.
export function sailGpFrequencyFromFileName(fileName) {
  const name = String(fileName || '');
  if (/(^|[_\-.])1s($|[_\-.])/i.test(name)) return '1HZ';
  const match = /(\d+)\s*hz/i.exec(name);
  if (match) {
    const value = Math.round(Number(match[1]));
    if (value > 0) return `${value}HZ`;
  }
  return null;
}

export function createCsvFormatSignatureRuntime(options = {}) {
  const cleanCsvHeader = typeof options.cleanCsvHeader === 'function' ? options.cleanCsvHeader : defaultCleanCsvHeader;

  function normalizeGenericHeader(raw) {
    let key = cleanCsvHeader(raw);
    const prefixed = /^b\d+_+(.+)$/.exec(key);
    if (prefixed) key = prefixed[1];
    return CORE_ALIASES.has(key) ? CORE_ALIASES.get(key) : key;
  }

  function normalizeWithMap(raw, map) {
    const key = cleanCsvHeader(raw);
    return Object.prototype.hasOwnProperty.call(map, key) ? map[key] : normalizeGenericHeader(raw);
  }

  function normalizeTf35Header(raw) {
    const key = cleanCsvHeader(raw);
    if (Object.prototype.hasOwnProperty.call(TF35_MAP, key)) return TF35_MAP[key];
    return key.startsWith('es_in_') ? key.slice(6) : key;
  }

  const normalizeSailteckHeader = (raw) => {
    const key = cleanCsvHeader(raw);
    return Object.prototype.hasOwnProperty.call(SAILTECK_MAP, key) ? SAILTECK_MAP[key] : key;
  };
  const normalizeVakarosHeader = (raw) => {
    const key = cleanCsvHeader(raw);
    return Object.prototype.hasOwnProperty.call(VAKAROS_MAP, key) ? VAKAROS_MAP[key] : key;
  };
  function normalizeE1SimHeader(raw) {
    const key = cleanCsvHeader(raw);
    for (const [prefix, target] of E1_SIM_PREFIXES) if (key.startsWith(prefix)) return target;
    return normalizeGenericHeader(raw);
  }

  function normalizeForProvider(providerKey, raw) {
    switch (providerKey) {
      case 'tf35': return normalizeTf35Header(raw);
      case 'sailteck': return normalizeSailteckHeader(raw);
      case 'vakaros': return normalizeVakarosHeader(raw);
      case 'e1Sim': return normalizeE1SimHeader(raw);
      default:
        return Object.prototype.hasOwnProperty.call(PROVIDER_MAPS, providerKey)
          ? normalizeWithMap(raw, PROVIDER_MAPS[providerKey]) : normalizeGenericHeader(raw);
    }
  }

  function keyOf(providerValue) {
    for (const [key, value] of Object.entries(PROVIDERS)) if (value === providerValue || value.id === providerValue) return key;
    return 'unknown';
  }

  function resultForProvider(providerValue, extra) {
    const chosen = providerValue && typeof providerValue === 'object' ? providerValue : PROVIDERS.unknown;
    return { ...chosen, providerId: chosen.id, ...(extra || {}) };
  }

  function providerForSubtype(subtype) {
    const value = String(subtype === undefined || subtype === null ? '' : subtype).trim().toLowerCase();
    if (value.startsWith('expedition')) return { ...PROVIDERS.expedition, subtype: value };
    for (const entry of Object.values(PROVIDERS)) if (value !== '' && entry.subtype === value) return entry;
    return PROVIDERS.generic;
  }

  // The first test that holds decides the recorder.
  function classifyRawHeaders(rawFields, opts = {}) {
    const raw = (Array.isArray(rawFields) ? rawFields : []).map((field) => String(field === undefined || field === null ? '' : field));
    const cleaned = raw.map(cleanCsvHeader);
    const has = new Set(cleaned);
    const generic = new Set(raw.map(normalizeGenericHeader));
    const tf35 = new Set(raw.map(normalizeTf35Header));
    const all = (set, keys) => keys.every((key) => set.has(key));
    const any = (set, keys) => keys.some((key) => set.has(key));
    const typeTag = opts.typeTag === undefined || opts.typeTag === null ? '' : String(opts.typeTag);
    const sourceTag = opts.sourceTag === undefined || opts.sourceTag === null ? '' : String(opts.sourceTag).trim();
    const formatVersion = opts.formatVersion === undefined || opts.formatVersion === null ? '' : String(opts.formatVersion);
    let key = null;
    let confidence = 0.4;
    const pick = (k, c) => {
      key = k;
      confidence = c;
      return true;
    };
    const vakarosSet = new Set(cleaned.map((c) => (c === 'sog_kts' ? 'sog' : c === 'hdg_true' ? 'heading' : c)));
    // eslint-disable-next-line no-unused-expressions
    (typeTag === 'Tillerwise' && pick('custom', 1))
      || (typeTag === 'WakeLogger2' && pick('wakelogger2', formatVersion === '1' ? 1 : 0.99))
      || ((opts.raceBoxSignature === true || cleaned.some((c) => c.startsWith('racebox'))) && pick('racebox', 0.9))
      || ((all(tf35, ['timestamp', 'latitude', 'longitude', 'sog', 'tws', 'twd', 'cog', 'heightport', 'heightstbd', 'portlat', 'portlon', 'stbdlat', 'stbdlon'])
        || all(tf35, ['timestamp', 'hour', 'latitude', 'longitude', 'sog', 'cog'])) && pick('tf35', 0.95))
      || (cleaned[0] === 'texys' && pick('autoWindSystem', 1))
      || (has.has('hhmmss') && pick('deckman', 0.95))
      || (cleaned[0] === 'timestamp_utc' && pick('cyclops', 0.95))
      || (all(has, ['systemtime_utcdate', 'systemtime_utc']) && pick('faro', 0.95))
      || ((opts.sailRacerSignature === true || all(has, ['date', 'time'])) && pick('sailracer', opts.sailRacerSignature === true ? 1 : 0.9))
      || (has.has('boat_speed_kts') && pick('ac40Sim', 0.95))
      || (cleaned.some((c) => c.startsWith('sessiontime')) && pick('e1Sim', 0.95))
      || (all(has, ['timestamp', 'lat', 'lon', 'vgpsracebirdkph', 'nbooststate']) && pick('e1New', 1))
      || (all(has, ['timestamp', 'latitude_deg', 'longitude_deg']) && any(has, ['speed_kph', 'power_kw']) && pick('e1Racing', 0.95))
      || (any(generic, SAILGP_MARKERS) && pick('sailgp', 0.95))
      || (has.size === VELOCITEK_ELEVEN.length && cleaned.length === VELOCITEK_ELEVEN.length && all(has, VELOCITEK_ELEVEN) && pick('velocitek', 1))
      || (all(has, ['time', 'latitude', 'longitude']) && any(has, ['headingmagnetic', 'mag_heading']) && pick('velocitek', 0.95))
      || (all(has, ['timestamp', 'lat', 'lon', 'tws']) && pick('njord', 0.95))
      || (all(has, ['timestamp', 'latitude_mean', 'longitude_mean', 'rol_max']) && pick('easywind', 0.95))
      || (all(has, ['time', 'latitude', 'longitude', 'stw']) && pick('yachtDevices', 0.95))
      || (cleaned.some((c) => c.includes('owsname')) && all(has, ['ts', 'lat', 'lng']) && pick('gbrWind', 0.95))
      || (any(has, ['sog_speedoverground', 'sog_speedoverground_m_s']) && any(has, ['time', 'timestamp']) && pick('sailmon', 0.95))
      || (has.has('tw_dirn') && pick('airmar', 0.95))
      || (all(has, ['timestamp', 'latitude', 'longitude', 'cog_true']) && any(has, ['sog_kts', 'sog'])
        && any(has, ['hdg_mag', 'heading_mag', 'heading']) && any(has, ['trim', 'pitch']) && pick('sailteck', 0.9))
      || (all(vakarosSet, ['timestamp', 'latitude', 'longitude', 'sog', 'cog', 'heel', 'trim']) && has.has('sog_kts') && pick('vakaros', 0.95))
      || (all(generic, ['timestamp', 'latitude', 'longitude', 'sog', 'cog'])
        && (all(generic, ['true_wind_direction_m', 'true_wind_speed_m_s', 'apparent_wind_speed_m_s']) || all(generic, ['twd', 'tws_kn', 'aws_kn']))
        && pick('bandg', 0.9))
      || (sourceTag === 'WakeLoggerRaw' && all(generic, WAKELOGGER_SEVEN) && pick('wakeloggerAndroid', 1))
      || (all(generic, WAKELOGGER_SEVEN) && (generic.has('position_source') || sourceTag === 'WakeLogger iOS') && pick('wakelogger', 0.9))
      || (has.has('isodatetimeutc') && pick('custom', 0.85))
      || pick('generic', 0.4);
    const chosen = PROVIDERS[key];
    const result = resultForProvider(chosen, {
      confidence,
      columns: raw.map((field) => normalizeForProvider(key, field)),
      diagnostics: {},
    });
    if (key === 'sailgp') result.sailGpFrequency = sailGpFrequencyFromFileName(opts.fileName);
    return result;
  }

  return freeze({
    PROVIDERS,
    cleanCsvHeader,
    normalizeGenericHeader,
    normalizeTf35Header,
    normalizeSailteckHeader,
    normalizeVakarosHeader,
    normalizeForProvider,
    providerKeyOf: keyOf,
    providerForSubtype,
    resultForProvider,
    classifyRawHeaders,
    normalizeCsvColumns: (rawFields) => classifyRawHeaders(rawFields).columns,
    sailteckFileSource: 'Sailteck CSV',
    vakarosFileSource: 'Vakaros CSV',
  });
}
