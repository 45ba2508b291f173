// The coverage page's pure parts: the checked models, the wind bands and angle columns of the
// surface tables, and the counts of a profile.
import { sha256Hex } from '../polar-compare/polar-compare-model.js';

export const COVERAGE_CONFIG_ID = 'm21_LAW2_LAB2_LARW2';
export const COVERAGE_MODES = Object.freeze([['h2', 'H2'], ['h1', 'H1'], ['foiling', 'Foiling']]);
export const COURSES = Object.freeze(['upwind', 'reach', 'downwind']);
const DEFAULT_RANGES = Object.freeze({ upwind: [0, 75], reach: [75, 105], downwind: [105, 180] });
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

export function checkCoverageManifest(manifest) {
  if (!isObject(manifest) || manifest.contractName !== 'TillerwisePolarComparisonSources' || manifest.contractVersion !== 1
    || manifest.configId !== COVERAGE_CONFIG_ID || !Array.isArray(manifest.sources)) throw new Error('Unsupported source manifest');
  return manifest;
}

// The baseline and optional candidate source of a mode.
export function coverageSources(manifest, mode) {
  const usable = (s) => s && typeof s.modelUrl === 'string' && s.modelUrl !== '' && s.kind === 'empirical' && (s.configId || manifest.configId) === COVERAGE_CONFIG_ID;
  const baseline = manifest.sources.find((s) => s.id === `derived-${mode}`);
  if (!usable(baseline)) throw new Error(`Missing derived M21 ${mode} source`);
  const candidate = manifest.sources.find((s) => s.id === `candidate-${mode}`);
  return { baseline, candidate: usable(candidate) ? candidate : null };
}

export async function checkModel(bytes, source, mode, modeClass) {
  const expected = String(source.provenance?.modelSha256 || source.provenance?.sha256 || '').toLowerCase();
  if (!expected || (await sha256Hex(bytes)) !== expected) throw new Error(`${mode} model hash differs from immutable manifest`);
  let model = null;
  try {
    model = JSON.parse(new TextDecoder().decode(bytes));
  } catch {
    model = null;
  }
  const ok = isObject(model) && model.contractName === 'SailGpEmpiricalPolarModel' && (model.contractVersion === 1 || model.contractVersion === 2)
    && model.selection?.modeClass === modeClass && Array.isArray(model.configurations) && model.configurations.some((c) => c.id === COVERAGE_CONFIG_ID);
  if (!ok) throw new Error(`${mode} is not an M21 derived polar model`);
  return model;
}

export const configurationOf = (model) => model.configurations.find((c) => c.id === COVERAGE_CONFIG_ID);
export function profileOf(model, topPercent) {
  const profiles = configurationOf(model)?.profiles ?? [];
  return profiles.find((p) => p.topPercent === topPercent) ?? null;
}

function eachCell(model, visit) {
  for (const profile of configurationOf(model)?.profiles ?? []) {
    for (const course of COURSES) {
      const body = profile.courses?.[course];
      for (const cell of body?.cells ?? []) visit(cell, course, 'cell');
      for (const band of body?.bands ?? []) visit(band, course, 'band');
    }
  }
}

// Wind bands from the smallest lower bound to the largest upper bound, in steps of `step`.
export function windBands(models, step) {
  let low = Infinity;
  let high = -Infinity;
  for (const model of models) {
    eachCell(model, (item, _course, kind) => {
      const lo = kind === 'band' ? item.lowerKph : item.windLowerKph;
      const hi = kind === 'band' ? item.upperKph : item.windUpperKph;
      if (finite(lo)) low = Math.min(low, lo);
      if (finite(hi)) high = Math.max(high, hi);
    });
  }
  const bands = [];
  if (!(finite(low) && finite(high) && step > 0)) return bands;
  for (let at = low; at < high - 1e-9; at += step) bands.push([Math.round(at * 1000) / 1000, Math.round((at + step) * 1000) / 1000]);
  return bands;
}

// The angle columns of one course.
export function angleColumns(models, course, version2) {
  const policy = models[0]?.policy ?? {};
  const step = finite(policy.angleBinDeg) && policy.angleBinDeg > 0 ? policy.angleBinDeg : 10;
  const range = Array.isArray(policy.courseAngleRanges?.[course]) ? policy.courseAngleRanges[course] : DEFAULT_RANGES[course];
  const from = Math.round(range[0] / step) * step;
  const to = Math.round(range[1] / step) * step;
  const angles = new Set();
  for (let a = from; version2 && course !== 'downwind' ? a < to : a <= to; a += step) angles.add(a);
  for (const model of models) eachCell(model, (item, c, kind) => { if (kind === 'cell' && c === course && finite(item.twaCenterDeg)) angles.add(item.twaCenterDeg); });
  return [...angles].sort((a, b) => a - b);
}

export function profileCounts(profile) {
  let total = 0;
  let supported = 0;
  let provisional = 0;
  for (const course of COURSES) {
    for (const cell of profile?.courses?.[course]?.cells ?? []) {
      total += 1;
      if (cell.supportStatus === 'supported') supported += 1;
      else if (cell.supportStatus === 'provisional') provisional += 1;
    }
  }
  return { total, supported, provisional };
}

export const summaryText = ({ total, supported, provisional }) =>
  `${total} native surface cells · ${supported} supported · ${provisional} provisional. Green is evidence support, not a confidence interval.`;
