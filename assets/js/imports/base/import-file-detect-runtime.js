// Which importer reads a file: the top-level type from the file name, the CSV signature sniff,
// the choice between the native import and the page's worker import, the provider's label and
// format id, the metadata patch sent with a native import and the metadata stored for it.

const freeze = Object.freeze;

export const TOP_LEVEL_IMPORT_TYPES = freeze(['sw2', 'tiw', 'vkx', 'csv', 'gpx', 'kml', 'nmea', 'vtk', 'fit', 'zip', 'tar.gz']);
export const SUPPORTED_IMPORT_TYPES_TEXT = 'SW2, TIW, VKX, CSV, GPX, KML, NMA/NMEA, VTK, FIT, or ZIP';
export const CSV_SNIFF_BYTES = 65536;

export function normalizeProviderId(value) {
  return String(value === undefined || value === null ? '' : value).trim().toLowerCase().replace(/_/g, '-');
}

const lastPathComponent = (name) => {
  const text = String(name === undefined || name === null ? '' : name);
  const pieces = text.split(/[\\/]/);
  return pieces[pieces.length - 1];
};

export function detectTopLevelImportType(fileName) {
  const name = lastPathComponent(fileName).trim().toLowerCase();
  if (name.endsWith('.tar.gz')) return 'tar.gz';
  const dot = name.lastIndexOf('.');
  if (dot < 0) return '';
  const extension = name.slice(dot + 1);
  if (extension === 'nma') return 'nmea';
  return TOP_LEVEL_IMPORT_TYPES.includes(extension) && extension !== 'tar.gz' ? extension : '';
}

export function isSupportedTopLevelImportType(fileName) {
  return detectTopLevelImportType(fileName) !== '';
}

// Label and format id of every native provider; CSV providers carry isCsv and their flag name.
const PROVIDER_ROWS = [
  ['universal-csv', 'CSV sailing log', 'universal_csv', true, 'isUniversalCsv'],
  ['legacy-tiw', 'legacy TIW', 'legacy_tiw', true, 'isLegacyTiw'],
  ['b-and-g-csv', 'B&G CSV', 'b_and_g_csv', true, 'isBAndGCsv'],
  ['wakelogger2-csv', 'WakeLogger2', 'wakelogger2', true, 'isWakeLogger2Csv'],
  ['wakelogger-android-csv', 'WakeLogger Android', 'wakelogger_android', true, 'isWakeLoggerAndroidCsv'],
  ['wakelogger-csv', 'WakeLogger CSV', 'wakelogger', true, 'isWakeLoggerCsv'],
  ['tf35-csv', 'TF35 CSV', 'tf35_csv', true, 'isTf35Csv'],
  ['vakaros-csv', 'Vakaros CSV', 'vakaros_csv', true, 'isVakarosCsv'],
  ['racebox-csv', 'RaceBox CSV', 'racebox_csv', true, 'isRaceBoxCsv'],
  ['sailteck-csv', 'Sailteck CSV', 'sailteck_csv', true, 'isSailteckCsv'],
  ['expedition-csv', 'Expedition CSV', 'expedition_csv', true, 'isExpeditionCsv'],
  ['generic-track-csv', 'Generic Track CSV', 'generic', true, 'isGenericTrackCsv'],
  ['sailgp-csv', 'SailGP CSV', 'sailgp', true, 'isSailGpCsv'],
  ['velocitek-csv', 'Velocitek CSV', 'velocitek_csv', true, 'isVelocitekCsv'],
  ['njord-csv', 'Njord CSV', 'njord_csv', true, 'isNjordCsv'],
  ['easywind-csv', 'EasyWind CSV', 'easywind_csv', true, 'isEasyWindCsv'],
  ['yacht-devices-csv', 'Yacht Devices CSV', 'yacht_devices_csv', true, 'isYachtDevicesCsv'],
  ['gbr-wind-csv', 'GBR Wind CSV', 'gbr_wind_csv', true, 'isGbrWindCsv'],
  ['sailmon-csv', 'SailMon CSV', 'sailmon_csv', true, 'isSailMonCsv'],
  ['airmar-csv', 'Airmar CSV', 'airmar_csv', true, 'isAirmarCsv'],
  ['deckman-csv', 'Deckman CSV', 'deckman_csv', true, 'isDeckmanCsv'],
  ['cyclops-csv', 'Cyclops CSV', 'cyclops_csv', true, 'isCyclopsCsv'],
  ['faro-csv', 'Faro CSV', 'faro_csv', true, 'isFaroCsv'],
  ['sailracer-csv', 'SailRacer CSV', 'sailracer_csv', true, 'isSailRacerCsv'],
  ['autowind-system-csv', 'AutoWindSystem CSV', 'autowind_system_csv', true, 'isAutoWindSystemCsv'],
  ['ac40-sim-csv', 'AC40 Simulator CSV', 'ac40_sim_csv', true, 'isAc40SimCsv'],
  ['e1-sim-csv', 'E1 Sim CSV', 'e1_sim_csv', true, 'isE1SimCsv'],
  ['e1-new-csv', 'E1 New CSV', 'e1_new_csv', true, 'isE1NewCsv'],
  ['e1-racing-csv', 'E1 Racing CSV', 'e1_racing_csv', true, 'isE1RacingCsv'],
  ['fit', 'FIT activity', 'garmin_fit', false, null],
  ['nmea', 'NMEA', 'nmea', false, null],
  ['gpx', 'GPX', 'gpx', false, null],
  ['kml', 'TracTrac KML', 'tractrac_kml', false, null],
  ['vtk', 'Velocitek VTK', 'velocitek_vtk', false, null],
  ['native-import-merge', 'Appended Log Segments', 'native_import_merge', false, null],
];
const PROVIDER_INFO = new Map(PROVIDER_ROWS.map(([id, label, formatId, isCsv, flag]) => [id, freeze({ label, formatId, isCsv, flag })]));
const CUSTOM_CSV_INFO = freeze({ label: 'Custom CSV', formatId: 'custom_csv', isCsv: true, flag: 'isCustomCsv' });
const CSV_FLAGS = freeze([...new Set([...PROVIDER_ROWS.filter((row) => row[3]).map((row) => row[4]), 'isCustomCsv'])]);
const NON_CSV_FLAGS = freeze({ nmea: 'isNmea', gpx: 'isGpx', kml: 'isKml', vtk: 'isVtk' });

export const MUST_BE_NATIVE_PROVIDERS = freeze(new Set([
  'universal-csv', 'fit', 'legacy-tiw', 'custom-csv', 'generic-track-csv', 'expedition-csv', 'velocitek-csv', 'njord-csv',
  'easywind-csv', 'yacht-devices-csv', 'gbr-wind-csv', 'sailmon-csv', 'airmar-csv', 'deckman-csv', 'cyclops-csv', 'faro-csv',
  'sailracer-csv', 'autowind-system-csv', 'ac40-sim-csv', 'e1-sim-csv', 'e1-new-csv', 'e1-racing-csv', 'racebox-csv',
  'vakaros-csv', 'sailteck-csv', 'b-and-g-csv', 'wakelogger2-csv', 'wakelogger-android-csv', 'wakelogger-csv', 'tf35-csv',
  'sailgp-csv', 'gpx', 'nmea', 'kml', 'vtk',
]));

export function getNativeSingleOutputProviderInfo(providerId) {
  const id = normalizeProviderId(providerId);
  const info = PROVIDER_INFO.get(id);
  if (info) return freeze({ label: info.label, formatId: info.formatId, isCsv: info.isCsv });
  if (id.endsWith('-csv') || id.includes('csv')) return freeze({ label: CUSTOM_CSV_INFO.label, formatId: CUSTOM_CSV_INFO.formatId, isCsv: true });
  return freeze({ label: id, formatId: id.replace(/-/g, '_'), isCsv: false });
}

function csvFlagFor(providerId) {
  const info = PROVIDER_INFO.get(providerId);
  if (info && info.isCsv) return info.flag;
  return CUSTOM_CSV_INFO.flag;
}

const trimmedText = (value) => (value === undefined || value === null ? '' : String(value).replace(/[\r\n]+/g, ' ').trim());

function baseNameWithoutExtension(fileName) {
  const last = lastPathComponent(fileName);
  const dot = last.lastIndexOf('.');
  return (dot > 0 ? last.slice(0, dot) : last).trim();
}

// A name holds a letter: a date or a serial number before the first "-" names no team.
const hasLetter = (value) => /\p{L}/u.test(value);

export function inferTeamNameFromFileName(fileName) {
  const base = baseNameWithoutExtension(fileName);
  if (base === '') return '';
  const dash = base.indexOf('-');
  const head = (dash >= 0 ? base.slice(0, dash) : base).replace(/_+/g, ' ').replace(/\s+/g, ' ').trim();
  if (!hasLetter(head)) return '';
  return head.split(' ').filter((word) => word !== '').map((word) => {
    const rest = word.slice(1);
    return /\p{Ll}/u.test(word) && !/\p{Lu}/u.test(rest) ? word[0].toLocaleUpperCase() + rest : word;
  }).join(' ');
}

// A boat number only in the "team-number" shape ("Falcon-12", "BLUE_boat-12 (2)"): one to three
// digits after the one "-" that ends the team's name. A date ("2025-06-23", "ITA-2025-01-19") or a
// device's model ("garmin-edge-800") gives none.
export function inferBoatNumberFromFileName(fileName) {
  const base = baseNameWithoutExtension(fileName).replace(/\s+(?:\(\d{1,3}\)|\d{1,3})$/, '');
  const match = /^([^-]*)-(\d{1,3})$/.exec(base);
  if (!match || !hasLetter(match[1])) return null;
  const number = Number(match[2]);
  return Number.isInteger(number) && number > 0 ? number : null;
}

function positiveInteger(value) {
  if (value === undefined || value === null || value === '') return null;
  const number = Number(value);
  return Number.isInteger(number) && number > 0 ? number : null;
}

const nonEmpty = (value) => value !== undefined && value !== null && String(value).trim() !== '';

// The file name that names an output for identity inference.
export function resolveIdentityFileName(parsedMeta, output, file) {
  const o = output || {};
  const f = file || {};
  const p = parsedMeta || {};
  const fm = f.fileMeta || f;
  const om = o.fileMeta || {};
  const candidates = [
    p.originalFileName, om.originalFileName, o.originalFileName, fm.archivePath, om.archivePath, f.archivePath, o.archivePath,
    fm.originalFileName, om.name, fm.name, f.sourceLabel, o.sourceLabel, f.label, f.name, o.name,
  ];
  for (const candidate of candidates) if (nonEmpty(candidate)) return String(candidate).trim();
  return '';
}

export function buildNativeSw2ImportMetadataPatch(fileRecord, choices = {}, providerId = '') {
  if (normalizeProviderId(providerId) === 'legacy-tiw') return {};
  const file = fileRecord || {};
  const given = choices || {};
  const fileName = nonEmpty(file.name) ? String(file.name) : null;
  const identityName = nonEmpty(file.archivePath) ? String(file.archivePath) : fileName;
  const patch = { originalFileName: fileName };
  const title = trimmedText(given.logName !== undefined ? given.logName : given.title);
  if (title !== '') {
    patch.headerTitle = title;
    patch.logName = title;
  }
  if (Object.prototype.hasOwnProperty.call(given, 'comments')) patch.headerComments = trimmedText(given.comments);
  for (const key of ['eventName', 'venueName', 'sailingClass']) {
    const value = trimmedText(given[key]);
    if (value !== '') patch[key] = value;
  }
  const team = trimmedText(given.teamName) || inferTeamNameFromFileName(identityName || '');
  if (team !== '') patch.teamName = team;
  const boat = positiveInteger(given.boatNumber) || inferBoatNumberFromFileName(identityName || '');
  if (boat !== null) patch.boatNumber = boat;
  return patch;
}

export function buildNativeSingleOutputParsedMeta(nativeMeta, providerId, providerInfo, logName, fallbackFileRecord, file) {
  const id = normalizeProviderId(providerId);
  const info = providerInfo || getNativeSingleOutputProviderInfo(id);
  const meta = nativeMeta && typeof nativeMeta === 'object' && !Array.isArray(nativeMeta) ? { ...nativeMeta } : {};
  const record = fallbackFileRecord || {};
  const fileName = nonEmpty(meta.originalFileName) ? meta.originalFileName
    : nonEmpty(record.name) ? record.name : file && nonEmpty(file.name) ? file.name : null;
  const out = {
    ...meta,
    headerTitle: logName,
    logName,
    originalFileName: fileName,
    fileSource: nonEmpty(meta.fileSource) ? meta.fileSource : info.label,
  };
  if (!info.isCsv) {
    out.importProviderId = nonEmpty(meta.importProviderId) ? meta.importProviderId : id;
    out.sourceFormat = nonEmpty(meta.sourceFormat) ? meta.sourceFormat : info.formatId;
    for (const [providerKey, flag] of Object.entries(NON_CSV_FLAGS)) out[flag] = id === providerKey ? true : meta[flag] === true;
  } else {
    out.csvProviderId = nonEmpty(meta.csvProviderId) ? meta.csvProviderId : id;
    out.csvFormatId = nonEmpty(meta.csvFormatId) ? meta.csvFormatId : info.formatId;
    const own = csvFlagFor(id);
    for (const flag of CSV_FLAGS) out[flag] = flag === own;
  }
  return out;
}

export function createImportFileDetectRuntime(options = {}) {
  const registry = options.csvFormatRegistry;
  if (!registry || typeof registry.detectFromBuffer !== 'function') {
    throw new Error('Import file detector requires the canonical CSV Format Registry');
  }
  const debugLog = typeof options.debugLog === 'function' ? options.debugLog : () => {};
  const bridgeOffers = typeof options.nativeProviderOffered === 'function' ? options.nativeProviderOffered : () => false;
  const mustBeNative = typeof options.isMustBeNativeProvider === 'function'
    ? options.isMustBeNativeProvider : (id) => MUST_BE_NATIVE_PROVIDERS.has(id);
  const nativeCanTake = (id) => bridgeOffers(id) === true || mustBeNative(id) === true;

  // The registry's detection of a CSV's head; null when the registry fails.
  function detectCsv(bytes, fileName) {
    try {
      return registry.detectFromBuffer(bytes, fileName, { maxBytes: CSV_SNIFF_BYTES });
    } catch (error) {
      debugLog(`[import] csv_sniff_failed file=${fileName} ext=csv type=csv reason=${error && error.message ? error.message : String(error)}`, 'WARN');
      return null;
    }
  }

  // The native provider that a detection gives: the universal reader where the registry knows
  // no provider (or the generic track layout lacks a column), else the provider when native.
  function nativeCsvProviderOf(detected) {
    const id = normalizeProviderId(detected && (detected.providerId || detected.id));
    const columns = detected && Array.isArray(detected.columns) ? detected.columns : [];
    if (id === '' || id === 'unknown-csv' || id === 'empty-csv') return 'universal-csv';
    if (id === 'generic-track-csv' && !['timestamp', 'latitude', 'longitude'].every((c) => columns.includes(c))) return 'universal-csv';
    return nativeCanTake(id) ? id : '';
  }

  function sniffImportTypeFromBuffer(bytes, fileName) {
    const type = detectTopLevelImportType(fileName);
    if (type !== 'csv' || !bytes) return { type, subtype: '' };
    return detectCsv(bytes, fileName) || { type: 'csv', subtype: 'unknown' };
  }

  function sniffNativeCsvImportProvider(bytes, parseName) {
    if (!String(parseName || '').toLowerCase().endsWith('.csv')) return '';
    return nativeCsvProviderOf(detectCsv(bytes, parseName));
  }

  // Both answers for one CSV from a single detection: the sniff and the native provider.
  function sniffCsvImport(bytes, fileName) {
    const detected = detectCsv(bytes, fileName);
    return { sniff: detected || { type: 'csv', subtype: 'unknown' }, providerId: nativeCsvProviderOf(detected) };
  }

  const BY_EXTENSION = [['.fit', 'fit'], ['.tiw', 'legacy-tiw'], ['.nma', 'nmea'], ['.nmea', 'nmea'], ['.gpx', 'gpx'], ['.kml', 'kml'], ['.vtk', 'vtk']];

  function sniffNativeSingleOutputImportProvider(bytes, fileName) {
    const name = String(fileName || '').toLowerCase();
    for (const [extension, id] of BY_EXTENSION) {
      if (name.endsWith(extension) && nativeCanTake(id)) return id;
    }
    if (name.endsWith('.csv')) return sniffNativeCsvImportProvider(bytes, fileName);
    return '';
  }

  return freeze({
    detectTopLevelImportType,
    isSupportedTopLevelImportType,
    sniffImportTypeFromBuffer,
    sniffNativeSingleOutputImportProvider,
    sniffNativeCsvImportProvider,
    sniffCsvImport,
    getNativeSingleOutputProviderInfo,
    buildNativeSw2ImportMetadataPatch,
    buildNativeSingleOutputParsedMeta,
    isMustBeNativeProvider: (id) => mustBeNative(normalizeProviderId(id)) === true,
  });
}
