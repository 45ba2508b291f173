// The comparison page's pure parts: source colours, file checks, the comparison request, support
// texts and the CSV export.

export const DEFAULT_CONFIG_ID = 'm21_LAW2_LAB2_LARW2';
export const DEFAULT_SELECTED = Object.freeze(['derived-foiling', 'derived-h1', 'derived-h2', 'official-2511', 'official-v3']);
export const SOURCE_COLOURS = Object.freeze(['#43d8dd', '#f5b35b', '#a58cff', '#72d89b', '#ff8caf', '#8dc6ff', '#e8de78', '#e5e9f0']);
export const CSV_HEADER = Object.freeze(['rowType', 'baselineSourceId', 'sourceId', 'sourceLabel', 'sourceHash', 'modeClass', 'course', 'windSpeedKph', 'twaDeg',
  'boatSpeedKph', 'vmgKph', 'computedVmgKph', 'vmgBasis', 'boatSpeedDeltaKph', 'boatSpeedDeltaPercent', 'vmgDeltaKph', 'targetProvenance', 'support']);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

export const sourceColour = (index) => SOURCE_COLOURS[((index % SOURCE_COLOURS.length) + SOURCE_COLOURS.length) % SOURCE_COLOURS.length];

export function checkManifest(manifest) {
  if (!isObject(manifest) || manifest.contractName !== 'TillerwisePolarComparisonSources' || manifest.contractVersion !== 1 || !Array.isArray(manifest.sources)) {
    throw new Error('Unsupported local polar source manifest');
  }
  return manifest;
}

export async function sha256Hex(bytes, subtle = globalThis.crypto?.subtle) {
  const digest = await subtle.digest('SHA-256', bytes);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Refuses bytes whose SHA-256 differs from the manifest's (when it names one).
export async function verifyBytes(bytes, expected, label) {
  if (typeof expected !== 'string' || expected === '') return bytes;
  const actual = await sha256Hex(bytes);
  if (actual !== expected.trim().toLowerCase()) throw new Error(`${label} hash does not match its immutable manifest snapshot`);
  return bytes;
}

// `fetchBytes(url)` answers an ArrayBuffer or throws "{url}: {status}".
export async function loadSourcePayload(source, manifest, fetchBytes) {
  const label = source.label || source.id;
  const provenance = isObject(source.provenance) ? source.provenance : {};
  const text = (bytes) => new TextDecoder().decode(bytes);
  const file = async (url, inline, hash) => {
    if (typeof inline === 'string') return inline;
    if (typeof url !== 'string' || url === '') return undefined;
    return text(await verifyBytes(await fetchBytes(url), hash ?? provenance.sha256, label));
  };
  const payload = {
    id: source.id,
    label,
    configId: source.configId || manifest.configId || DEFAULT_CONFIG_ID,
    kind: source.kind,
    revision: source.revision || 'unspecified',
    unit: source.unit || 'kph',
    modeClass: source.modeClass,
    provenance,
  };
  const csv = await file(source.csvUrl, source.csvText, provenance.csvSha256);
  if (csv !== undefined) payload.csv = csv;
  const targets = await file(source.targetsCsvUrl, source.targetsCsvText, provenance.targetsSha256);
  if (targets !== undefined) payload.targetsCsv = targets;
  if (isObject(source.model)) payload.model = source.model;
  else {
    const model = await file(source.modelUrl, undefined, provenance.modelSha256);
    if (model !== undefined) payload.model = JSON.parse(model);
  }
  return payload;
}

export function buildComparisonRequest(controls, sources) {
  const wind = String(controls.windSpeedKph ?? '').trim();
  const windValue = Number(wind);
  return {
    contractName: 'TillerwisePolarComparisonRequest',
    contractVersion: 1,
    modeClass: controls.modeClass,
    topPercent: Number(controls.topPercent),
    windSpeedKph: wind === '' || !Number.isFinite(windValue) ? 16.25 : windValue,
    includeProvisional: controls.includeProvisional === true,
    includeLowWindFoiling: controls.includeLowWindFoiling === true,
    sources,
  };
}

export function supportText(support) {
  if (typeof support === 'string') return support;
  if (!isObject(support)) return '';
  const status = support.supportStatus || support.status || support.label || (support.supported === false ? 'provisional' : 'supported');
  const evidence = [];
  if (finite(support.boatCount)) evidence.push(`${support.boatCount} boats`);
  if (finite(support.dateCount)) evidence.push(`${support.dateCount} dates`);
  if (finite(support.duration)) evidence.push(`${support.duration} s`);
  return evidence.length > 0 ? `${status} · ${evidence.join(', ')}` : String(status);
}

export const fixed1 = (value) => (finite(value) ? value.toFixed(1) : '—');

export function preparedStatus(result) {
  const count = finite(result?.counts?.series) ? result.counts.series : Array.isArray(result?.series) ? result.series.length : 0;
  return { text: `Prepared ${count} comparison layer${count === 1 ? '' : 's'} locally.`, warning: Array.isArray(result?.errors) && result.errors.length > 0 };
}

// The comparison as CSV text: one "target" row per own target, one "difference" row per difference.
export function comparisonCsv(result, sourcesById) {
  const quote = (value) => `"${String(value ?? '').replace(/"/g, '""')}"`;
  const hashOf = (sourceId, kind) => {
    const p = sourcesById.get(sourceId)?.provenance ?? {};
    if (kind === 'supplied-official') return p.targetsSha256 || p.sha256 || '';
    return p.csvSha256 || p.modelSha256 || p.sha256 || '';
  };
  const label = (sourceId) => sourcesById.get(sourceId)?.label ?? sourceId;
  const num = (v) => (finite(v) ? String(v) : '');
  const lines = [CSV_HEADER.map(quote).join(',')];
  for (const t of Array.isArray(result?.ownTargets) ? result.ownTargets : []) {
    lines.push(['target', '', t.sourceId, label(t.sourceId), hashOf(t.sourceId, t.kind), t.modeClass, t.course, num(t.windSpeedKph), num(t.twaDeg), num(t.boatSpeedKph),
      num(t.vmgKph), num(t.computedVmgKph), t.vmgBasis, '', '', '', t.kind, supportText(t.support)].map(quote).join(','));
  }
  for (const d of Array.isArray(result?.deltas) ? result.deltas : []) {
    lines.push(['difference', d.baselineSourceId, d.sourceId, label(d.sourceId), hashOf(d.sourceId, ''), d.modeClass, '', num(d.windSpeedKph), num(d.twaDeg), '',
      '', '', '', num(d.boatSpeedDeltaKph), num(d.boatSpeedDeltaPercent), num(d.vmgDeltaKph), '', supportText(d.support)].map(quote).join(','));
  }
  return `${lines.join('\r\n')}\r\n`;
}

// The one-source request that checks an imported CSV before it is added.
export function importPreviewSource(file, choice, configId = DEFAULT_CONFIG_ID) {
  const source = { id: 'preview', label: file.name, configId, kind: 'official', revision: choice.revision || 'unspecified', unit: choice.unit || 'kph',
    modeClass: choice.modeClass, provenance: { sha256: file.sha256 } };
  if (choice.content === 'targets') source.targetsCsv = file.text;
  else source.csv = file.text;
  return source;
}

// The first error of the preview's answer as the refusal, or null when the core accepted it.
export function importPreviewRefusal(result) {
  const first = Array.isArray(result?.errors) ? result.errors[0] : null;
  return first ? `Preview rejected: ${first.message}` : null;
}

// An accepted import as a source of this page session.
export function importedSource(file, choice, { uuid, now = new Date(), configId = DEFAULT_CONFIG_ID } = {}) {
  const targets = choice.content === 'targets';
  const provenance = { sha256: file.sha256, snapshotDate: now.toISOString().slice(0, 10), retrievedAt: now.toISOString(), note: 'session-only immutable raw CSV' };
  provenance[targets ? 'targetsSha256' : 'csvSha256'] = file.sha256;
  return {
    id: `imported-${uuid}`, label: file.name.replace(/\.csv$/i, ''), configId, kind: 'official', revision: choice.revision || 'unspecified', unit: choice.unit || 'kph',
    modeClass: choice.modeClass, [targets ? 'targetsCsvText' : 'csvText']: file.text, provenance,
  };
}

// The target trend traces of one measure ("boatSpeedKph", "twaDeg" or "vmgKph"): one per source,
// mode, course and kind, by wind speed; downwind dotted, empirical sources as markers only.
export function targetTrendTraces(trends, measure, { labelOf = (id) => id, colourOf = () => SOURCE_COLOURS[0] } = {}) {
  const groups = new Map();
  for (const t of Array.isArray(trends) ? trends : []) {
    const key = JSON.stringify([t.sourceId, t.modeClass, t.course, t.kind]);
    if (!groups.has(key)) groups.set(key, { head: t, rows: [] });
    groups.get(key).rows.push(t);
  }
  return [...groups.values()].map(({ head, rows }) => {
    const sorted = [...rows].sort((a, b) => a.windSpeedKph - b.windSpeedKph);
    return {
      type: 'scatter', name: `${labelOf(head.sourceId)} · ${head.modeClass} · ${head.course} · ${head.kind}`,
      x: sorted.map((r) => r.windSpeedKph), y: sorted.map((r) => r[measure]),
      mode: head.kind === 'empirical' ? 'markers' : 'lines+markers',
      line: { color: colourOf(head.sourceId), width: 2, dash: head.course === 'downwind' ? 'dot' : 'solid' }, marker: { color: colourOf(head.sourceId), size: 5 },
    };
  });
}
