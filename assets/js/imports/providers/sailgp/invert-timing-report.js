// The invert timing report: for every tack of every chosen boat in a window, how long the boat took
// to invert, measured by the application's maneuver pipeline in a temporary session of its own
// (released at the end, also after a failure or cancel) and written as a CSV file.

import { forEachInfluxCsvRecord, fluxAnyOf, parseTelemetryTime, postFluxQuery } from './telemetry-adapters.js';
import { executeSequential, planBoatBatches } from './telemetry-contract.js';
import { batchesToBoatRows, rowKeyOf, sourceLabelOf, zonedParts } from './interval-import.js';

export const INVERT_CHANNELS = Object.freeze(['TWA_SGP_deg', 'ANGLE_CA1_deg', 'LATITUDE_GPS_unk', 'LONGITUDE_GPS_unk', 'GPS_COG_deg',
  'BOAT_SPEED_km_h_1', 'HEEL_deg', 'LENGTH_RH_P_mm', 'LENGTH_RH_S_mm']);
export const INVERT_REPORT_COLUMNS = Object.freeze(['team', 'eventIso', 'eventLocal', 'eventMs', 'twaFlipMs', 'ca1FlipMs', 'invertTimeSec',
  'filterMode', 'sourceIndex', 'fromTack', 'toTack', 'ca1Source', 'invertTwaSource', 'maneuverStartMs', 'maneuverEndMs', 'modeSummaryReason',
  'mode1Ms', 'mode2Ms', 'mode3Ms', 'allMode3']);
const HEEL_KEYS = ['heel_windward', 'heel_deg_windward', 'heel', 'heel_deg'];
const LEEWARD_RIDE_HEIGHT = 'length_rh_lw_mm';

const text = (value) => (value === undefined || value === null ? '' : String(value));
const errorText = (error) => (error && error.message ? error.message : String(error));
const finite = (value) => (value === null || value === undefined || value === '' ? NaN : Number(value));

// The tack filter mode of the SailGP settings.
export const tackFilterMode = (mode) => (mode === 'mode3_only' || mode === 'touch_and_go' ? mode : 'off');

// The SailGP filter of the tack reads: the mode with the touch-and-go settings, each overridable.
export function sailGpTackFilter(mode, settings = {}) {
  const pick = (key, fallback) => (Number.isFinite(Number(settings[key])) ? Number(settings[key]) : fallback);
  return {
    mode: tackFilterMode(mode),
    mode2AfterHtwOnly: settings.mode2AfterHtwOnly !== false,
    mode2MinSeconds: pick('mode2MinSeconds', 1), mode2MaxSeconds: pick('mode2MaxSeconds', 3), mode3ExitSeconds: pick('mode3ExitSeconds', 5),
    quickChangeForgivenessSeconds: pick('quickChangeForgivenessSeconds', 1),
  };
}

// The raw Flux query of the report: a boat in the tag `boat` or `team`.
export function buildInvertFluxQuery({ window, boats }) {
  const range = window.mode === 'fromnow' && window.backMs > 0
    ? `range(start: -${Math.round(window.backMs)}ms, stop: now())`
    : `range(start: time(v: ${Math.round(window.startMs)}000000), stop: time(v: ${Math.round(window.startMs + window.durationMs)}000000))`;
  return [
    'from(bucket: "sailgp")',
    `  |> ${range}`,
    `  |> filter(fn: (r) => ${fluxAnyOf('_measurement', INVERT_CHANNELS)})`,
    `  |> filter(fn: (r) => ${[fluxAnyOf('boat', boats), fluxAnyOf('team', boats)].join(' or ')})`,
    '  |> filter(fn: (r) => r._field == "value")',
    '  |> keep(columns: ["_time", "_measurement", "_field", "_value", "boat", "team"])',
    '  |> sort(columns: ["boat", "_measurement", "_time"])',
  ].join('\n');
}

// Raw rows per boat ({boat: Map(ts -> row)}) of the report's answer.
export function parseInvertCsv(body, boats) {
  const wanted = new Set(boats.map((b) => text(b).toUpperCase()));
  const byBoat = new Map();
  let at = null;
  forEachInfluxCsvRecord(body, {
    onHeader(columns) {
      at = { time: columns.indexOf('_time'), measurement: columns.indexOf('_measurement'), value: columns.indexOf('_value'),
        boat: columns.indexOf('boat'), team: columns.indexOf('team') };
      return at.time >= 0 && at.measurement >= 0 && at.value >= 0 && (at.boat >= 0 || at.team >= 0);
    },
    onRecord(fields) {
      const tagged = [at.boat, at.team].map((i) => (i >= 0 ? text(fields[i]).trim().toUpperCase() : '')).find((b) => wanted.has(b));
      const ts = parseTelemetryTime(fields[at.time] ?? '');
      const raw = text(fields[at.value]).trim();
      if (!tagged || !Number.isFinite(ts) || raw === '' || !Number.isFinite(Number(raw))) return;
      let rows = byBoat.get(tagged);
      if (!rows) byBoat.set(tagged, (rows = new Map()));
      let row = rows.get(ts);
      if (!row) rows.set(ts, (row = { ts }));
      row[rowKeyOf(fields[at.measurement])] = Number(raw);
    },
  });
  return byBoat;
}

// "influx-invert-" and the boat code made safe for an id.
export function invertLogId(boat) {
  const code = text(boat).toUpperCase().replace(/[^A-Za-z0-9_-]+/g, '_').replace(/^_+|_+$/g, '');
  return `influx-invert-${code}`;
}

// One log's columns for the temporary session: time, position and the raw channels, with
// `sailgpmode` derived from heel and leeward ride height when the log has no mode channel.
export function invertLogColumns(rows, { platformMode = null } = {}) {
  const keys = new Set();
  for (const row of rows) for (const key of Object.keys(row)) keys.add(key);
  keys.delete('ts');
  const columns = { ts: rows.map((r) => r.ts) };
  const lat = rows.map((r) => finite(r.latitude_gps_unk));
  const lon = rows.map((r) => finite(r.longitude_gps_unk));
  columns.lat = lat.map((v) => (Math.abs(v) > 1000 ? v / 1e7 : v));
  columns.lon = lon.map((v) => (Math.abs(v) > 1000 ? v / 1e7 : v));
  for (const key of keys) columns[key] = rows.map((r) => (Number.isFinite(r[key]) ? r[key] : null));
  if (Object.hasOwn(columns, 'boat_speed_km_h_1')) columns.sog = columns.boat_speed_km_h_1.map((v) => (v === null ? null : v / 1.852));
  if (Object.hasOwn(columns, 'gps_cog_deg')) columns.cog = columns.gps_cog_deg;
  let modeReason = 'present';
  if (!Object.hasOwn(columns, 'sailgpmode')) {
    const heelKey = HEEL_KEYS.find((key) => Object.hasOwn(columns, key));
    if (!heelKey || !Object.hasOwn(columns, LEEWARD_RIDE_HEIGHT) || typeof platformMode !== 'function') {
      modeReason = 'missing_inputs';
    } else {
      const modes = rows.map((_, i) => {
        const heel = columns[heelKey][i];
        const rh = columns[LEEWARD_RIDE_HEIGHT][i];
        if (heel === null || rh === null) return null;
        const mode = platformMode(heel, rh);
        return Number.isFinite(mode) ? mode : null;
      });
      if (modes.some((m) => m !== null)) {
        columns.sailgpmode = modes;
        modeReason = 'derived';
      } else {
        modeReason = 'no_mode_values';
      }
    }
  }
  return { columns, modeReason };
}

// Time in each platform mode inside [fromMs, toMs].
export function modeSummary(ts, modes, fromMs, toMs) {
  const out = { modeSummaryReason: 'ok', mode1Ms: 0, mode2Ms: 0, mode3Ms: 0, allMode3: 0 };
  if (!Number.isFinite(fromMs) || !Number.isFinite(toMs) || toMs < fromMs) return { ...out, modeSummaryReason: 'no_window' };
  if (!modes) return { ...out, modeSummaryReason: 'no_mode' };
  let seen = 0;
  let other = 0;
  for (let i = 0; i < ts.length; i += 1) {
    if (ts[i] < fromMs || ts[i] > toMs) continue;
    const next = i + 1 < ts.length ? Math.min(ts[i + 1], toMs) : toMs;
    const span = Math.max(0, next - ts[i]);
    const mode = modes[i];
    if (mode === 1 || mode === 2 || mode === 3) {
      out[`mode${mode}Ms`] += span;
      seen += 1;
    } else {
      other += 1;
    }
  }
  if (seen === 0) return { ...out, modeSummaryReason: 'no_mode' };
  out.allMode3 = out.mode1Ms === 0 && out.mode2Ms === 0 && other === 0 ? 1 : 0;
  return out;
}

const csvField = (value) => {
  if (value === null || value === undefined || (typeof value === 'number' && !Number.isFinite(value))) return '';
  const s = String(value);
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
};

// The report text: the header, then the rows by boat code and event time.
export function buildInvertTimingCsv(rows) {
  const sorted = [...rows].sort((a, b) => (a.team < b.team ? -1 : a.team > b.team ? 1 : (a.eventMs ?? 0) - (b.eventMs ?? 0)));
  return `${[INVERT_REPORT_COLUMNS.join(','), ...sorted.map((row) => INVERT_REPORT_COLUMNS.map((c) => csvField(row[c])).join(','))].join('\n')}\n`;
}

export function invertReportFileName(provider, nowMs, timeZone) {
  const parts = zonedParts(nowMs, timeZone);
  return `${provider}_invert_timings_${parts.ymd}-${parts.hms}.csv`;
}

// One report row of a filtered tack.
export function reportRowOf(team, tack, { filterMode, timeZone, ts, modes }) {
  const eventMs = Number.isFinite(finite(tack.eventTs)) ? finite(tack.eventTs) : finite(tack.htwTs);
  const flip = [tack.invertedTwaTs, tack.twaFlipTs, tack.flipTs, tack.htwTs, tack.eventTs].map(finite).find(Number.isFinite);
  const summary = modeSummary(ts, modes, finite(tack.maneuverStartTs), finite(tack.maneuverEndTs));
  return {
    team, eventIso: Number.isFinite(eventMs) ? new Date(eventMs).toISOString() : '', eventLocal: Number.isFinite(eventMs) ? zonedParts(eventMs, timeZone).label : '',
    eventMs, twaFlipMs: flip, ca1FlipMs: finite(tack.ca1FlipTs), invertTimeSec: finite(tack.invertTimeSec), filterMode,
    sourceIndex: tack.sourceIndex, fromTack: tack.fromTack, toTack: tack.toTack, ca1Source: tack.ca1Source, invertTwaSource: tack.invertTwaSource,
    maneuverStartMs: finite(tack.maneuverStartTs), maneuverEndMs: finite(tack.maneuverEndTs), ...summary,
  };
}

class ReportCanceled extends Error {}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// deps: provider, window, boats, queryUrl, getToken, fetchImpl, telemetry, signal, setStatus,
// debugLog, writeBackStart(ms), windDeg, filterMode, filterSettings, maneuverConfig,
// platformMode(heel, rh), createTemporarySession() -> {upsertLog({logId, meta, columns}),
// reproject(), detect(options), readTacks(logId, sailGpFilter|null), release()},
// download(name, text, type), now. Answers {state, message, rows, hideAfterMs}.
export async function queryInfluxInvertTimings(deps) {
  const {
    provider = 'influx', window, boats = [], queryUrl = '', getToken = () => '', fetchImpl = globalThis.fetch?.bind(globalThis), telemetry = null,
    signal = null, setStatus = () => {}, debugLog = () => {}, writeBackStart = () => {}, windDeg = 0, filterMode = 'off', filterSettings = {},
    maneuverConfig = {}, platformMode = null, createTemporarySession, download = async () => {}, now = () => Date.now(),
  } = deps;
  const label = sourceLabelOf(provider);
  const end = (state, message, extra = {}) => {
    setStatus(message, { error: state === 'error' });
    return { state, message, rows: [], ...extra };
  };
  const checkCancelled = () => {
    if (signal && signal.aborted) throw new ReportCanceled();
  };
  if (!window || !(window.startMs > 0) || !(window.durationMs > 0)) return end('error', `${label} query time is not set. Pick time mode/start and try again.`, { hideAfterMs: 6500 });
  const selected = [...new Set(boats.map((b) => text(b).trim().toUpperCase()).filter(Boolean))];
  if (selected.length === 0) return end('error', `${label} import: no boats selected. Check boats in SailGP Data settings.`, { hideAfterMs: 6500 });
  const timeZone = window.timeZone || 'UTC';
  const mode = tackFilterMode(filterMode);
  let session = null;
  try {
    setStatus(`${label} invert timings: querying ${selected.length} boat${selected.length === 1 ? '' : 's'}...`);
    let byBoat;
    if (provider === 'timescale') {
      const plan = planBoatBatches({ operation: 'rawSeries', level: 'strm', boats: selected, channels: [...INVERT_CHANNELS],
        startMs: window.startMs, stopMs: window.startMs + window.durationMs });
      byBoat = batchesToBoatRows(await executeSequential(plan, (request) => telemetry.query(request, { provider: 'timescale', signal }), { signal }));
    } else {
      let body;
      try {
        body = await postFluxQuery({ fetchImpl, queryUrl, token: getToken(), query: buildInvertFluxQuery({ window, boats: selected }), signal, httpPrefix: 'HTTP' });
      } catch (error) {
        if (error && error.code === 'CANCELLED') throw new ReportCanceled();
        throw error;
      }
      byBoat = parseInvertCsv(body, selected);
    }
    checkCancelled();
    const boatsWithRows = selected.filter((b) => byBoat.get(b) && byBoat.get(b).size > 0);
    if (boatsWithRows.length === 0) {
      return end('empty', `${label} invert timings: no raw points returned.`, { csv: buildInvertTimingCsv([]), hideAfterMs: 5200 });
    }
    if (window.mode === 'fromnow') {
      const first = Math.min(...boatsWithRows.map((b) => Math.min(...byBoat.get(b).keys())));
      if (Number.isFinite(first)) writeBackStart(first);
    }
    session = await createTemporarySession();
    const logs = [];
    for (const boat of boatsWithRows) {
      const rows = [...byBoat.get(boat).values()].sort((a, b) => a.ts - b.ts);
      const { columns, modeReason } = invertLogColumns(rows, { platformMode });
      const logId = invertLogId(boat);
      const answer = await session.upsertLog({
        logId, columns, meta: { logId, logName: `Influx invert ${boat}`, teamName: boat, sourceType: 'influx', sailingClass: 'F50', timeZone,
          startTs: rows[0].ts, endTs: rows.at(-1).ts, isSailGpCsv: true },
      });
      if (answer && answer.ok === false) {
        throw new Error(`Influx invert temporary store mutation failed (${text(answer.code) || 'rejected'}): ${text(answer.detail) || 'unknown'}.`);
      }
      logs.push({ boat, logId, ts: columns.ts, modes: columns.sailgpmode || null, modeReason });
      checkCancelled();
    }
    if (logs.length === 0) throw new Error(`${label} invert temporary store contains no accepted logs.`);
    await session.reproject();
    checkCancelled();
    setStatus(`${label} invert timings: detecting tacks...`);
    const detected = await session.detect({
      reason: 'influx_invert_timing', windDeg, recomputeCrossLog: false, legSource: 'leg', minLegDistanceM: 200, offsetLegMode: 'off',
      minOffsetLengthBoatLengths: 3, minLoopReachLengthM: 100, markSearchWindowMs: 120000, maneuverConfig,
    });
    if (!detected || detected.ok === false) throw new Error(text(detected && detected.error) || 'Lean maneuver detector failed.');
    checkCancelled();
    const filter = sailGpTackFilter(mode, filterSettings);
    const report = [];
    for (const log of logs) {
      const all = await session.readTacks(log.logId, { ...filter, mode: 'all' });
      const kept = await session.readTacks(log.logId, filter);
      const diagnostics = typeof session.readDiagnostics === 'function' ? await session.readDiagnostics(log.logId) : null;
      for (const tack of kept) report.push(reportRowOf(log.boat, tack, { filterMode: mode, timeZone, ts: log.ts, modes: log.modes }));
      const times = kept.map((t) => finite(t.invertTimeSec)).filter(Number.isFinite);
      debugLog(`[sailgp.invert] boat=${log.boat} raw=${all.length} kept=${kept.length} dropped=${all.length - kept.length} mode=${log.modeReason}`
        + ` min=${times.length ? Math.min(...times) : '-'} max=${times.length ? Math.max(...times) : '-'}`
        + ` mean=${times.length ? times.reduce((a, b) => a + b, 0) / times.length : '-'} median=${times.length ? median(times) : '-'}`
        + ` candidates=${diagnostics ? diagnostics.length : '-'}`
        + ` reasons=${diagnostics ? JSON.stringify(diagnostics.reduce((m, d) => ({ ...m, [`${d.type ?? '?'}:${d.reasonCode ?? d.reason ?? '?'}`]: (m[`${d.type ?? '?'}:${d.reasonCode ?? d.reason ?? '?'}`] || 0) + 1 }), {})) : '-'}`, 'DEBUG');
      checkCancelled();
    }
    const csv = buildInvertTimingCsv(report);
    await download(invertReportFileName(provider, now(), timeZone), csv, 'text/csv;charset=utf-8');
    return end('complete', `${label} invert timings complete: ${report.length} tack rows.`, { rows: report, csv, hideAfterMs: 6500 });
  } catch (error) {
    if (error instanceof ReportCanceled) return end('canceled', `${label} invert timings canceled.`, { hideAfterMs: 4200 });
    return end('error', `${label} invert timings error: ${errorText(error)}`, { hideAfterMs: 6500 });
  } finally {
    if (session) {
      try {
        await session.release();
      } catch (error) {
        debugLog(`[sailgp.invert] release_failed error=${errorText(error)}`, 'WARN');
      }
    }
  }
}
