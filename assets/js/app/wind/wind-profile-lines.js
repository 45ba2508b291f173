// The timing profiles that a wind result carries ("wind_calculation_profile" diagnostics of the
// result and of its parts) as debug lines, and the benchmark hook through which a harness hears
// of host operations, presentations, suggestions and trusted input.

const PROFILE_CONTRACT = 'TillerwiseWindOperationTiming';
const PARTS = ['selection', 'windResult', 'autoDerivedResult', 'legCalculationResult', 'maneuverDetectionResult', 'crossLogResult'];
const ACCOUNTED = new Set(['exclusive', 'shared', 'step']);
const BENCHMARK_TYPES = new Set(['host-operation', 'presentation', 'swd', 'trusted-input']);
const PRESENTATION_WINDOWS = new Set(['track', 'graph', 'table', 'polar']);

const ms = (value) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(3) : 'unavailable');

function parseProfile(diagnostic) {
  if (diagnostic?.code !== 'wind_calculation_profile' || typeof diagnostic.message !== 'string') return null;
  try {
    const profile = JSON.parse(diagnostic.message);
    return profile?.contractName === PROFILE_CONTRACT && profile.contractVersion === 1 ? profile : null;
  } catch {
    return null;
  }
}

// Every timing profile of a result and of its parts, in that order.
export function windCalculationProfiles(result) {
  const holders = [result, ...PARTS.map((part) => result?.[part])];
  const profiles = [];
  for (const holder of holders) {
    for (const diagnostic of Array.isArray(holder?.diagnostics) ? holder.diagnostics : []) {
      const profile = parseProfile(diagnostic);
      if (profile) profiles.push(profile);
    }
  }
  return profiles;
}

const stageValues = (stage) => (Array.isArray(stage.values) ? stage.values.join(',') : '');

// Stages of equal name, values, accounting and (with details) log id, summed.
function groupStages(stages) {
  const groups = new Map();
  for (const stage of Array.isArray(stages) ? stages : []) {
    const id = [stage.stage, stageValues(stage), stage.accounting, stage.details ? stage.logId ?? '' : ''].join('\u0000');
    const group = groups.get(id) ?? { stage: stage.stage, values: stageValues(stage), accounting: stage.accounting, logIds: new Set(),
      rows: 0, durationMs: 0, count: 0 };
    if (stage.logId) group.logIds.add(stage.logId);
    group.rows += Number(stage.rows) || 0;
    group.durationMs += Number(stage.durationMs) || 0;
    group.count += 1;
    groups.set(id, group);
  }
  return [...groups.values()];
}

const logLabel = (group) => (group.logIds.size > 1 ? 'fleet' : [...group.logIds][0] ?? '-');
const slowest = (list, n) => [...list].sort((a, b) => b.durationMs - a.durationMs).slice(0, n);
const stageText = (group) => `${group.stage}${group.values ? `[${group.values}]` : ''}=${ms(group.durationMs)}`;

export function windCalculationProfileLines(profile, context = {}) {
  if (!profile || typeof profile !== 'object') return [];
  const prefix = `[WindProfile] operation=${profile.operation ?? '-'}${context.reason ? ` reason=${context.reason}` : ''}`;
  const groups = groupStages(profile.stages);
  const lines = groups.map((group) => `${prefix} stage=${group.stage} values=${group.values || '-'} accounting=${group.accounting}`
    + ` log=${logLabel(group)} rows=${group.rows} ms=${ms(group.durationMs)}`);
  const accounted = groups.filter((group) => ACCOUNTED.has(group.accounting));
  const totals = new Map();
  for (const group of accounted) totals.set(group.stage, (totals.get(group.stage) ?? 0) + group.durationMs);
  const singles = groups.filter((group) => group.accounting === 'exclusive' && group.count === 1);
  const cached = groups.filter((group) => group.accounting === 'cached').map((group) => group.stage);
  lines.push(`${prefix} summary totalMs=${ms(profile.totalMs)} accountedMs=${ms(profile.accountedMs)} unattributedMs=${ms(profile.unattributedMs)}`
    + ` slowest=${slowest(accounted, 5).map(stageText).join(';') || '-'}`
    + ` stageTotals=${[...totals].map(([stage, total]) => `${stage}=${ms(total)}`).join(';') || '-'}`
    + ` slowestSingle=${slowest(singles, 5).map(stageText).join(';') || '-'}`
    + ` cached=${[...new Set(cached)].join(',') || '-'}`);
  return lines;
}

// The benchmark hook: a harness may install `globalThis.__TW_WIND_BENCHMARK_HOOK__`.
export function publishWindBenchmarkEvent(type, fields = {}, { root = globalThis, now = () => Date.now() } = {}) {
  const hook = root?.__TW_WIND_BENCHMARK_HOOK__;
  if (typeof hook !== 'function' || !BENCHMARK_TYPES.has(type)) return false;
  if (type === 'presentation' && !PRESENTATION_WINDOWS.has(fields.window)) return false;
  try {
    hook({ type, atMs: now(), ...fields });
  } catch {
    // the harness's failure changes nothing
  }
  return true;
}

export function createWindBenchmarkEventPublisher(options = {}) {
  return Object.freeze({
    publish: (type, fields) => publishWindBenchmarkEvent(type, fields, options),
    presentation: (window, fields = {}) => publishWindBenchmarkEvent('presentation', { ...fields, window }, options),
  });
}
