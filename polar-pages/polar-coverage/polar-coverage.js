// The stand-alone coverage page of the M21 derived polars: which wind bands and angles carry
// enough evidence, per mode, course and top-percent profile. Every model is checked by its hash.
import { whenPageReady } from '../polar-page-ready.js';
import {
  COURSES, COVERAGE_MODES, angleColumns, checkCoverageManifest, checkModel, coverageSources, profileCounts, profileOf, summaryText, windBands,
} from './polar-coverage-model.js';

const $ = (id) => document.getElementById(id);
const el = (tag, text, attrs = {}) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = String(text);
  return e;
};
const DATA = '../polar-compare/polar-compare-data/';
const handle = { readiness: 'loading', diagnostics: [], coverage: null };

async function bytesOf(url) {
  const response = await fetch(new URL(url, new URL(DATA, location.href)));
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.arrayBuffer();
}

async function load() {
  const response = await fetch(`${DATA}manifest.json`);
  if (!response.ok) throw new Error(`Source manifest: ${response.status}`);
  const manifest = checkCoverageManifest(await response.json());
  const modes = [];
  for (const [mode, modeClass] of COVERAGE_MODES) {
    const { baseline, candidate } = coverageSources(manifest, mode);
    const entry = { mode, modeClass, baseline: { source: baseline, model: await checkModel(await bytesOf(baseline.modelUrl), baseline, mode, modeClass) }, candidate: null };
    if (candidate) entry.candidate = { source: candidate, model: await checkModel(await bytesOf(candidate.modelUrl), candidate, mode, modeClass) };
    modes.push(entry);
  }
  return { manifest, modes };
}

function markFor(item, context) {
  const status = String(item?.supportStatus ?? 'missing');
  const mark = el('button', undefined, { type: 'button', class: `mark ${status === 'supported' || status === 'provisional' ? status : 'other'}`, title: status, 'data-status': status });
  mark.addEventListener('click', () => {
    const seconds = (v) => (typeof v === 'number' ? `${v} s` : '—');
    $('evidence').textContent = [context, status, `${item.boatCount ?? '—'} boats`, `${item.dateCount ?? '—'} dates`,
      `available ${seconds(item.baseDurationSec)}`, `selected ${seconds(item.selectedDurationSec)}`,
      `boat speed ${typeof (item.smoothedBoatSpeedKph ?? item.boatSpeedKph) === 'number' ? (item.smoothedBoatSpeedKph ?? item.boatSpeedKph).toFixed(1) : '—'} kph`].join(' · ');
  });
  return mark;
}

function draw(coverage) {
  const revision = $('revision').value;
  const top = Number($('topPercent').value);
  const models = coverage.modes.flatMap((m) => [m.baseline.model, ...(m.candidate ? [m.candidate.model] : [])]);
  const h2 = coverage.modes.find((m) => m.mode === 'h2').baseline.model;
  const bands = windBands(models, h2.policy?.windBinKph ?? 2.5);
  const box = $('modes');
  box.replaceChildren();
  const changes = $('changes');
  changes.replaceChildren();
  for (const m of coverage.modes) {
    const chosen = revision === 'candidate' && m.candidate ? m.candidate : m.baseline;
    const profile = profileOf(chosen.model, top);
    const section = el('section', undefined, { 'data-mode': m.mode });
    section.append(el('h2', `${m.modeClass} · ${chosen === m.candidate ? 'candidate' : 'baseline'}`));
    const counts = profileCounts(profile);
    section.append(el('p', summaryText(counts), { 'data-summary': m.mode }));
    if (m.candidate && (m.mode === 'h2' || m.mode === 'h1')) {
      const before = profileCounts(profileOf(m.baseline.model, top));
      const after = profileCounts(profileOf(m.candidate.model, top));
      changes.append(el('p', `${m.modeClass}: ${before.supported} → ${after.supported} supported, ${before.provisional} → ${after.provisional} provisional`));
    }
    for (const course of COURSES) {
      const body = profile?.courses?.[course];
      section.append(el('h3', `${course} surface${body ? '' : ' · not modeled in this snapshot'}`));
      if (!body) continue;
      const angles = angleColumns([chosen.model], course, chosen.model.contractVersion === 2);
      const t = el('table', undefined, { 'data-surface': `${m.mode}-${course}` });
      const head = el('tr');
      head.append(el('th', 'TWS (kph)'));
      for (const a of angles) head.append(el('th', `${a}°`));
      t.append(head);
      for (const [lo, hi] of bands) {
        const tr = el('tr');
        tr.append(el('td', `${lo}–${hi}`));
        for (const a of angles) {
          const td = el('td');
          const cell = (body.cells ?? []).find((c) => c.twaCenterDeg === a && Math.abs(c.windLowerKph - lo) < 1e-6);
          if (cell) td.append(markFor(cell, `${m.modeClass} · ${chosen === m.candidate ? 'candidate' : 'baseline'} · top ${top}% · ${course} · ${lo}–${hi} kph · ${a}°`));
          tr.append(td);
        }
        t.append(tr);
      }
      section.append(t);
    }
    section.append(el('h3', 'Target coverage'));
    const targets = el('table');
    const head = el('tr');
    for (const h of ['TWS (kph)', 'UW target', 'DW target']) head.append(el('th', h));
    targets.append(head);
    for (const [lo, hi] of bands) {
      const tr = el('tr');
      tr.append(el('td', `${lo}–${hi}`));
      for (const course of ['upwind', 'downwind']) {
        const td = el('td');
        const band = (profile?.courses?.[course]?.bands ?? []).find((b) => Math.abs(b.lowerKph - lo) < 1e-6);
        if (band?.target) td.append(markFor(band.target, `${m.modeClass} · top ${top}% · ${course} target · ${lo}–${hi} kph`));
        tr.append(td);
      }
      targets.append(tr);
    }
    section.append(targets, el('p', 'UW/DW targets are separate top-VMG results, not filled surface cells. Reaching has speed cells only.'));
    const config = chosen.model.configurations.find((c) => c.id === coverage.manifest.configId);
    section.append(el('p', [chosen.source.label || chosen.source.id, `${chosen.model.contractName} v${chosen.model.contractVersion}`, `generated ${chosen.model.generatedAt ?? '—'}`,
      `model ${chosen.model.modelHash ?? '—'}`, `file ${chosen.source.provenance?.modelSha256 ?? '—'}`, `${config?.boatCount ?? '—'} boats`, `${config?.dateCount ?? '—'} dates`,
      `${config?.sourceDurationSec ?? '—'} s`].join(' · '), { class: 'provenance' }));
    box.append(section);
  }
}

async function start() {
  try {
    const coverage = await load();
    handle.coverage = coverage;
    const withCandidates = coverage.modes.filter((m) => (m.mode === 'h1' || m.mode === 'h2') && m.candidate).length === 2;
    $('revision').replaceChildren(...(withCandidates ? ['candidate', 'baseline'] : ['baseline']).map((v) => el('option', v, { value: v })));
    const tops = [...new Set(coverage.modes.flatMap((m) => (m.baseline.model.configurations.find((c) => c.id === coverage.manifest.configId)?.profiles ?? []).map((p) => p.topPercent)))].sort((a, b) => a - b);
    $('topPercent').replaceChildren(...tops.map((v) => el('option', String(v), { value: v })));
    $('revision').addEventListener('change', () => draw(coverage));
    $('topPercent').addEventListener('change', () => draw(coverage));
    draw(coverage);
    $('status').textContent = 'Loaded verified M21 derived snapshots. Operational Live polars are unchanged.';
    handle.readiness = 'ready';
  } catch (error) {
    handle.readiness = 'failed';
    handle.diagnostics.push({ message: error?.message ?? String(error) });
    $('status').textContent = `Could not load derived coverage: ${error?.message ?? error}`;
    $('status').className = 'status error';
  }
}

globalThis.TillerwisePolarCoverage = Object.freeze({
  get diagnostics() { return handle.diagnostics.map((d) => ({ ...d })); },
  getCoverage: () => handle.coverage,
  whenReady: (options) => whenPageReady(handle, () => handle.coverage, 'Polar coverage', options),
});
start();
