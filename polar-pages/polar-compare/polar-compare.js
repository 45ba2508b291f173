// The stand-alone M21 polar comparison: the local manifest's sources, checked by their SHA-256,
// compared by the in-page core; plots drawn by the asset store's plotly.js when it is there,
// tables always.
import init, * as core from '../../assets/js/wasm/tillerwise/tillerwise_wasm.js';
import { whenPageReady } from '../polar-page-ready.js';
import {
  DEFAULT_SELECTED, buildComparisonRequest, checkManifest, comparisonCsv, fixed1, importPreviewRefusal, importPreviewSource, importedSource, loadSourcePayload,
  preparedStatus, sha256Hex, sourceColour, supportText, targetTrendTraces,
} from './polar-compare-model.js';

const $ = (id) => document.getElementById(id);
const el = (tag, text, attrs = {}) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = String(text);
  return e;
};
const handle = { readiness: 'starting', diagnostics: [], result: null };
let manifest = null;
let generation = 0;
const selected = new Set();
const payloads = new Map();
const sourcesById = new Map();

function say(text, kind = '') {
  const status = $('status');
  status.textContent = text;
  status.className = `status${kind ? ` ${kind}` : ''}`;
}

async function fetchBytes(url) {
  const response = await fetch(new URL(url, new URL('./polar-compare-data/', location.href)));
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.arrayBuffer();
}

// A source's payload is built once and reused; a refused file becomes a diagnostic.
async function payloadOf(source) {
  if (!payloads.has(source.id)) payloads.set(source.id, loadSourcePayload(source, manifest, fetchBytes));
  return payloads.get(source.id);
}

function controls() {
  return {
    modeClass: $('modeClass').value, topPercent: $('topPercent').value, windSpeedKph: $('windSpeedKph').value,
    includeProvisional: $('includeProvisional').checked, includeLowWindFoiling: $('includeLowWindFoiling').checked,
  };
}

function table(headers, rows, empty) {
  if (rows.length === 0) return el('p', empty);
  const t = el('table');
  const head = el('tr');
  for (const h of headers) head.append(el('th', h));
  t.append(head);
  for (const row of rows) {
    const tr = el('tr');
    for (const cell of row) tr.append(el('td', cell));
    t.append(tr);
  }
  return t;
}

function drawCharts(result) {
  const box = $('charts');
  box.replaceChildren();
  const Plotly = globalThis.Plotly;
  if (!Plotly) {
    box.append(el('p', 'Plotly is unavailable in this local build.'));
    return;
  }
  const measure = $('measure').value;
  const axis = (title) => ({ title: { text: title }, gridcolor: '#294351', zerolinecolor: '#294351', rangemode: 'tozero' });
  const layout = (title, extra = {}, xTitle = 'Absolute TWA (°)') => ({ paper_bgcolor: '#12212c', plot_bgcolor: '#12212c', font: { color: '#d9e9f0' },
    legend: { orientation: 'h', y: -0.25 }, xaxis: axis(xTitle), yaxis: axis(title), ...extra });
  // The library is the asset store's copy: nothing is fetched for it, and no mode bar links out.
  const config = { displaylogo: false, responsive: true };
  const colourOf = (id) => sourceColour(manifest.sources.findIndex((m) => m.id === id));
  const traces = result.series.filter((s) => selected.has(s.sourceId)).map((s) => ({
    twa: s.points.map((p) => p.twaDeg), value: s.points.map((p) => p[measure]),
    name: `${sourcesById.get(s.sourceId)?.label ?? s.sourceId} · ${s.modeClass} · ${fixed1(s.windSpeedKph)} kph${s.nativeBand ? ' native band' : ''}`,
    mode: s.nativeBand ? 'markers' : 'lines+markers', connectgaps: false, line: { width: 2.4, color: colourOf(s.sourceId) },
    marker: { size: s.nativeBand ? 6 : 4 }, text: s.points.map((p) => supportText(p.support)),
  }));
  const cartesian = el('div');
  const polar = el('div');
  box.append(cartesian, polar);
  const plain = ({ twa, value, ...rest }) => rest;
  const valueTitle = measure === 'vmgKph' ? 'Absolute VMG (kph)' : 'Boat speed (kph)';
  Plotly.newPlot(cartesian, traces.map((t) => ({ ...plain(t), type: 'scatter', x: t.twa, y: t.value, hovertemplate: 'TWA %{x:.1f}°<br>%{y:.2f}<br>%{text}<extra></extra>' })),
    layout(valueTitle), config);
  Plotly.newPlot(polar, traces.map((t) => ({ ...plain(t), type: 'scatterpolar', r: t.value, theta: t.twa, hovertemplate: 'TWA %{theta:.1f}°<br>%{r:.2f}<br>%{text}<extra></extra>' })),
    layout(valueTitle, { polar: { bgcolor: '#12212c', angularaxis: { direction: 'clockwise', rotation: 90, gridcolor: '#294351' },
      radialaxis: { rangemode: 'tozero', gridcolor: '#294351' } } }), config);
  const trends = result.targetTrends.filter((t) => selected.has(t.sourceId));
  for (const [measure, title] of [['boatSpeedKph', 'Boat speed (kph)'], ['twaDeg', 'Target TWA (°)'], ['vmgKph', 'Absolute VMG (kph)']]) {
    const chart = el('div', undefined, { 'data-trend': measure });
    box.append(chart);
    Plotly.newPlot(chart, targetTrendTraces(trends, measure, { labelOf: (id) => sourcesById.get(id)?.label ?? id, colourOf }), layout(title, {}, 'TWS (kph)'), config);
  }
}

function drawResult(result) {
  const label = (id) => sourcesById.get(id)?.label ?? id;
  $('deltas').replaceChildren(table(['TWA', 'TWS', 'Source', 'Baseline', 'Δ speed (kph)', 'Δ speed (%)', 'Δ VMG (kph)', 'Support'],
    result.deltas.filter((d) => selected.has(d.sourceId)).map((d) => [fixed1(d.twaDeg), fixed1(d.windSpeedKph), label(d.sourceId), label(d.baselineSourceId),
      fixed1(d.boatSpeedDeltaKph), fixed1(d.boatSpeedDeltaPercent), fixed1(d.vmgDeltaKph), supportText(d.support)]),
    'No prepared same-coordinate differences for this selection.'));
  const comparisons = $('comparisons');
  comparisons.replaceChildren();
  for (const c of result.counts?.comparisons ?? []) {
    if (!(c.availableNativeCells > 0)) continue;
    let text = `${label(c.sourceId)} vs ${label(c.baselineSourceId)}: ${c.comparedCells}/${c.availableNativeCells} matched, ${c.missingOfficialCells} missing`;
    if (c.sharedComparedCells > 0) text += `; mean absolute difference ${fixed1(c.sharedMeanAbsoluteBoatSpeedDeltaKph)} kph across ${c.sharedComparedCells} shared cells`;
    comparisons.append(el('p', text));
  }
  $('targets').replaceChildren(table(['Course', 'Source', 'TWS', 'TWA', 'Speed', 'VMG', 'Kind'],
    result.ownTargets.map((t) => [t.course, label(t.sourceId), fixed1(t.windSpeedKph), fixed1(t.twaDeg), fixed1(t.boatSpeedKph), fixed1(t.vmgKph ?? t.computedVmgKph), t.kind]),
    'No prepared targets for this selection.'));
  const policy = result.policy ?? {};
  $('policy').textContent = policy.foilingExcluded
    ? 'Below 12.5 kph, Expected compares H1/H2. Foiling needs explicit already-foiling evidence; 12.5 kph does not guarantee takeoff.'
    : policy.warning || policy.text || '';
  $('lowWindFoilingRow').hidden = !(policy.lowWind || policy.foilingExcluded || $('includeLowWindFoiling').checked);
  const winds = [...new Set(result.targetTrends.filter((t) => sourcesById.get(t.sourceId)?.kind === 'empirical').map((t) => t.windSpeedKph))].sort((a, b) => a - b);
  $('windSpeeds').replaceChildren(...winds.map((w) => el('option', undefined, { value: w })));
  drawCharts(result);
}

function drawDiagnostics() {
  const lines = [...handle.diagnostics, ...(handle.result?.errors ?? [])].map((d) => `${d.sourceId}: ${d.message}`);
  $('diagnostics').textContent = lines.length > 0 ? lines.join('\n') : 'No Core diagnostics.';
}

async function prepare() {
  const mine = ++generation;
  say('Preparing curves and targets in Core…');
  handle.readiness = 'preparing';
  handle.diagnostics = [];
  const chosen = manifest.sources.filter((s) => selected.has(s.id));
  const sources = [];
  for (const source of chosen) {
    try {
      sources.push(await payloadOf(source));
    } catch (error) {
      payloads.delete(source.id);
      handle.diagnostics.push({ sourceId: source.id, message: error?.message ?? String(error) });
    }
  }
  if (mine !== generation) return;
  try {
    const result = JSON.parse(core.preparePolarComparisonJson(JSON.stringify(buildComparisonRequest(controls(), sources))));
    if (mine !== generation) return;
    handle.result = result;
    const status = preparedStatus(result);
    say(status.text, status.warning || handle.diagnostics.length > 0 ? 'warning' : '');
    drawResult(result);
  } catch (error) {
    if (mine !== generation) return;
    handle.result = null;
    say(`Could not prepare comparison: ${error?.message ?? error}`, 'error');
    $('charts').replaceChildren();
  }
  drawDiagnostics();
  handle.readiness = 'ready';
}

function drawSources() {
  const box = $('sources');
  box.replaceChildren();
  manifest.sources.forEach((source, index) => {
    const input = el('input', undefined, { type: 'checkbox', 'data-source': source.id });
    input.checked = selected.has(source.id);
    input.addEventListener('change', () => {
      if (input.checked) selected.add(source.id);
      else selected.delete(source.id);
      prepare();
    });
    const label = el('label');
    const swatch = el('span', undefined, { class: 'swatch' });
    swatch.style.background = sourceColour(index);
    label.append(input, swatch, document.createTextNode(source.label || source.id));
    box.append(label);
  });
  const details = $('sourceDetails');
  details.replaceChildren(...manifest.sources.map((s) => {
    const p = s.provenance ?? {};
    const parts = [s.label || s.id, s.revision || 'unversioned', p.snapshotDate || 'local snapshot', p.sha256 || p.csvSha256 || p.modelSha256 || 'hash unavailable'];
    if (p.targetsSha256) parts.push(`targets ${p.targetsSha256}`);
    if (p.note) parts.push(p.note);
    return el('li', parts.join(' · '));
  }));
}

function exportCsv() {
  if (!handle.result) return;
  const blob = new Blob([comparisonCsv(handle.result, sourcesById)], { type: 'text/csv;charset=utf-8' });
  const link = el('a', undefined, { download: 'm21-polar-comparison.csv' });
  link.href = URL.createObjectURL(blob);
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 0);
}

// Import of a CSV: shown with its size and hash, checked alone by the core, then added as a
// source of this page session only.
let importing = null;
async function openImport(file) {
  const bytes = await file.arrayBuffer();
  importing = { name: file.name, text: new TextDecoder().decode(bytes), sha256: await sha256Hex(bytes), size: bytes.byteLength, accepted: false };
  $('importFile').textContent = `${importing.name} · ${importing.size} bytes · SHA-256 ${importing.sha256}`;
  $('importMessage').textContent = '';
  $('importAdd').disabled = true;
  $('importDialog').showModal();
}
const importChoice = () => ({ content: $('importContent').value, unit: $('importUnit').value, revision: $('importRevision').value.trim(),
  modeClass: $('modeClass').value === 'all' ? 'Foiling' : $('modeClass').value });
function validateImport() {
  if (!importing) return;
  importing.accepted = false;
  $('importAdd').disabled = true;
  try {
    const request = buildComparisonRequest(controls(), [importPreviewSource(importing, importChoice(), manifest.configId)]);
    const refusal = importPreviewRefusal(JSON.parse(core.preparePolarComparisonJson(JSON.stringify(request))));
    if (refusal) {
      $('importMessage').textContent = refusal;
      return;
    }
    importing.accepted = true;
    $('importMessage').textContent = 'Core accepted this M21 preview. Add it as an immutable session source?';
    $('importAdd').disabled = false;
  } catch (error) {
    $('importMessage').textContent = `Preview rejected: ${error?.message ?? error}`;
  }
}
function addImport() {
  if (!importing?.accepted) return;
  const source = importedSource(importing, importChoice(), { uuid: crypto.randomUUID(), configId: manifest.configId });
  manifest = { ...manifest, sources: [...manifest.sources, source] };
  sourcesById.set(source.id, source);
  selected.add(source.id);
  importing = null;
  $('importDialog').close();
  drawSources();
  prepare();
}

async function start() {
  try {
    const response = await fetch('./polar-compare-data/manifest.json');
    if (!response.ok) throw new Error(`./polar-compare-data/manifest.json: ${response.status}`);
    manifest = checkManifest(await response.json());
    await init();
    if (typeof core.preparePolarComparisonJson !== 'function') throw new Error('Polar comparison Core operation is not available in this build');
    for (const s of manifest.sources) sourcesById.set(s.id, s);
    for (const id of DEFAULT_SELECTED) if (sourcesById.has(id)) selected.add(id);
    drawSources();
    for (const id of ['modeClass', 'topPercent', 'windSpeedKph', 'includeProvisional', 'includeLowWindFoiling']) $(id).addEventListener('change', () => prepare());
    $('measure').addEventListener('change', () => handle.result && drawCharts(handle.result));
    $('exportCsv').addEventListener('click', exportCsv);
    $('importCsv').addEventListener('change', () => {
      const file = $('importCsv').files?.[0];
      $('importCsv').value = '';
      if (file) openImport(file);
    });
    $('importValidate').addEventListener('click', validateImport);
    $('importAdd').addEventListener('click', addImport);
    $('importCancel').addEventListener('click', () => {
      importing = null;
      $('importDialog').close();
    });
    await prepare();
  } catch (error) {
    handle.readiness = 'failed';
    say(`Could not start local polar comparison: ${error?.message ?? error}`, 'error');
  }
}

globalThis.TillerwisePolarCompare = Object.freeze({
  get readiness() { return handle.readiness; },
  get diagnostics() { return handle.diagnostics.map((d) => ({ ...d })); },
  getResult: () => handle.result,
  prepare: () => prepare(),
  whenReady: (options) => whenPageReady(handle, () => handle.result, 'Polar comparison', options),
});
start();
