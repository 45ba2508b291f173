// The SWD requesters: every wind suggestion and every filled series is an analysis control intent
// over the page's current selection that the core answers detached (Parts of the pipeline's SWD
// steps); the page keeps only what comes back.

export const SWD_MESSAGES = Object.freeze({
  anchor: 'Fill SWD requires a valid wind anchor',
  noSeries: 'Core did not return the calculated SWD series',
  unavailable: 'Canonical SWD is unavailable',
  fillUnavailable: 'Canonical SWD Fill is unavailable',
});

const wrap360 = (v) => ((v % 360) + 360) % 360;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// The intent's shared fields: the selection of `buildSelection(wind)` ({timeRange, filters,
// options, legTypeLabels}) at the slider wind.
export function swdIntent(reason, selection, windDeg, fields = {}) {
  const range = selection?.timeRange ?? {};
  return {
    contractName: 'TillerwiseAnalysisControlIntent',
    contractVersion: 1,
    reason,
    fromTsMs: finite(range.fromTsMs) ? range.fromTsMs : null,
    toTsMs: finite(range.toTsMs) ? range.toTsMs : null,
    windDeg: finite(windDeg) ? windDeg : 0,
    commitWind: false,
    detached: true,
    ...(selection?.filters ? { filters: selection.filters } : {}),
    ...(selection?.options ? { selectionOptions: selection.options } : {}),
    legTypeLabels: Array.isArray(selection?.legTypeLabels) ? selection.legTypeLabels : [],
    ...fields,
  };
}

// deps: applyIntent(intent) (the selection lane; answers {accepted, result}), buildSelection(wind),
// getWind(), log(line, level).
export function createAppSwdRuntimeUtils(deps = {}) {
  const log = (line, level) => deps.log?.(line, level);
  const send = async (intent, unavailable) => {
    if (typeof deps.applyIntent !== 'function') throw new Error(unavailable);
    const answer = await deps.applyIntent(intent);
    if (answer?.accepted !== true) {
      const error = new Error(`SWD request was not accepted (${answer?.reason ?? 'unknown'})`);
      error.superseded = true;
      throw error;
    }
    return answer.result;
  };
  const selectionAt = (wind) => deps.buildSelection?.(wind) ?? null;

  async function recommend(windDeg = deps.getWind?.()) {
    const result = await send(swdIntent('swd:recommend', selectionAt(windDeg), windDeg,
      { recommendSwd: true, applySwd: false, applySailGpSwd: false, resetSwdAction: false }), SWD_MESSAGES.unavailable);
    return result?.swdRecommendation ?? null;
  }

  // The suggestion applied: the wind the core answers when it has a preferred direction.
  async function applySuggestion({ sailGp = false, resetSwdAction = true, windDeg = deps.getWind?.() } = {}) {
    const variant = sailGp ? 'sailgp' : 'track';
    try {
      const result = await send(swdIntent(sailGp ? 'wind:suggest_gp' : 'wind:suggest', selectionAt(windDeg), windDeg,
        { recommendSwd: true, applySwd: !sailGp, applySailGpSwd: sailGp, resetSwdAction: resetSwdAction === true }), SWD_MESSAGES.unavailable);
      const recommendation = result?.swdRecommendation ?? null;
      const preferred = sailGp ? recommendation?.sailGpSwdDeg : recommendation?.swdDeg;
      const wind = finite(preferred) && finite(result?.windDeg) ? wrap360(result.windDeg) : null;
      log(`[WIND][SWD_CALC] manual applied=${wind ?? 'none'} variant=${variant} suggested=${finite(preferred) ? preferred : 'none'}`
        + ` reason=${recommendation?.diagnostics?.reason ?? '-'} diagnostics=${JSON.stringify(recommendation?.diagnostics ?? null)}`,
      wind === null ? 'WARN' : 'DEBUG');
      return { windDeg: wind, recommendation };
    } catch (error) {
      log(`[WIND][SWD_CALC] manual unavailable reason=calculation_failed error=${JSON.stringify(String(error?.message ?? error))}`, 'ERROR');
      throw error;
    }
  }

  async function fillSeries({ settings, anchorDeg }) {
    if (!finite(anchorDeg)) throw new Error(SWD_MESSAGES.anchor);
    const anchor = wrap360(anchorDeg);
    const result = await send(swdIntent('swd:fill', selectionAt(anchor), anchor,
      { fillSwdSettings: { windowSec: settings.windowSec, intervalSec: settings.intervalSec, maxDeviationDeg: settings.maxDeviationDeg } }),
    SWD_MESSAGES.fillUnavailable);
    if (!Array.isArray(result?.swdSeries)) throw new Error(SWD_MESSAGES.noSeries);
    return { series: result.swdSeries, stats: result.swdSeriesStats ?? {}, diagnostics: result.swdSeriesDiagnostics ?? null, anchor };
  }

  return Object.freeze({ recommend, applySuggestion, fillSeries });
}
