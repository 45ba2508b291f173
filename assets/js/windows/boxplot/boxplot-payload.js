// The boxplot window's request and adapted payload: per metric its order of boats and per boat
// and metric its statistics; and the local ordering of a card.
import { graphBoatColor } from '../../shared/boat-chart-color.js';

export function buildBoxplotRequest(settings, metricKeys, { bearingReference = 'true', speedUnit = 'kn' } = {}) {
  return {
    contractName: 'TillerwiseBoxplotWindowRequest', contractVersion: 1, metricKeys,
    boxLowPct: settings.boxLowPct, boxHighPct: settings.boxHighPct, whiskerLowPct: settings.whiskerLowPct, whiskerHighPct: settings.whiskerHighPct, medianPct: 50,
    sort: { enabled: true, mode: settings.sortMode, metricKey: settings.sortValueKey, statistic: settings.sortStatistic, direction: settings.sortDirection },
    bearingReference: bearingReference === 'magnetic' ? 'magnetic' : 'true',
    speedUnit: speedUnit || 'kn',
  };
}

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function adaptBoxplotCorePayload(payload, { theme = 'dark', colorFor = graphBoatColor } = {}) {
  const rows = Array.isArray(payload?.rows) ? payload.rows : [];
  const boats = rows.map((row, index) => {
    const number = Math.round(Number(row.boatNumber));
    return {
      logId: String(row.logId), title: String(row.title ?? '').trim() || 'Unnamed', teamName: row.teamName, shortLabel: String(row.shortLabel ?? ''),
      boatNumber: row.boatNumber ?? null, sailingClass: row.sailingClass, fleetRole: row.fleetRole || 'normal',
      color: colorFor((Number.isFinite(number) ? number : index + 1) - 1, theme) || '#2ADAFF',
    };
  });
  const stats = new Map();
  for (const row of rows) {
    for (const m of Array.isArray(row.metrics) ? row.metrics : []) {
      stats.set(`${row.logId}\u0000${m.metricKey}`, {
        count: Number(m.count) || 0, min: finite(m.minimum), max: finite(m.maximum), q1: finite(m.boxMinimum), q3: finite(m.boxMaximum),
        median: finite(m.median), avg: finite(m.average), wMin: finite(m.whiskerMinimum), wMax: finite(m.whiskerMaximum),
      });
    }
  }
  const metrics = (Array.isArray(payload?.metrics) ? payload.metrics : []).map((m) => ({
    key: m.key, displayKey: m.displayKey || m.key, label: m.label || m.key, units: m.units || '', digits: Number(m.digits) || 0, isBearing: m.isBearing === true,
    order: Array.isArray(m.orderedLogIds) ? m.orderedLogIds.map(String) : boats.map((b) => b.logId),
  }));
  return {
    boats, metrics, stats: (logId, key) => stats.get(`${logId}\u0000${key}`) ?? null,
    availableMetricKeys: Array.isArray(payload?.availableMetricKeys) ? payload.availableMetricKeys : [], sort: payload?.sort ?? null,
  };
}

// A card's boats ordered by a statistic (boats without a value last); ties by log id, then the
// core's order.
export function orderBoxplotBoats(logIds, statsOf, statistic, direction) {
  const value = (s) => {
    if (!s || s.count === 0) return null;
    if (statistic === 'average') return s.avg;
    if (statistic === 'box_size') return s.q3 !== null && s.q1 !== null ? s.q3 - s.q1 : null;
    return s.median;
  };
  const sign = direction === 'asc' ? 1 : -1;
  return logIds.map((id, index) => ({ id, index, v: value(statsOf(id)) }))
    .sort((a, b) => {
      if (a.v === null || b.v === null) return (a.v === null) - (b.v === null) || a.index - b.index;
      return sign * (a.v - b.v) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0) || a.index - b.index;
    })
    .map((e) => e.id);
}

// The vertical scale of a card: {min, max, ticks} or null without finite extents.
export function boxplotScale(values, niceTicks) {
  const finiteValues = values.filter(Number.isFinite);
  if (finiteValues.length === 0) return null;
  let lo = Math.min(...finiteValues);
  let hi = Math.max(...finiteValues);
  if (hi - lo < 1e-9) {
    lo -= 0.5;
    hi += 0.5;
  }
  const pad = (hi - lo) * 0.02;
  lo -= pad;
  hi += pad;
  return { min: lo, max: hi, ticks: niceTicks(lo, hi, 6).filter((t) => t >= lo && t <= hi) };
}
