// The adaptive preview: a running average of interactive frame times and the latency level that
// decides how coarse the fast previews draw.

export function createAdaptivePreviewRuntime({ initialAverageMs = 14 } = {}) {
  let averageMs = initialAverageMs;
  return Object.freeze({
    noteFrame(ms) {
      if (typeof ms === 'number' && Number.isFinite(ms) && ms > 0) averageMs = 0.85 * averageMs + 0.15 * ms;
      return averageMs;
    },
    computeLatencyLevel(selectedPointCount = 0, boatCount = 0, forcedFastPreview = false) {
      let score = forcedFastPreview ? 2 : 0;
      if (selectedPointCount > 12000) score += 1;
      if (selectedPointCount > 42000) score += 1;
      if (boatCount > 4) score += 1;
      if (boatCount > 8) score += 1;
      if (averageMs > 16) score += 1;
      if (averageMs > 24) score += 1;
      return score >= 4 ? 2 : score >= 1 ? 1 : 0;
    },
    getSnapshot: () => ({ averageMs }),
  });
}
