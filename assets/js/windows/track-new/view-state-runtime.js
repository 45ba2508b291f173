// The track window's camera choice: fitted automatically, or placed by the user through zoom
// about a point and panning; an automatic view is frozen into a manual one from the last drawn
// projection.

const finite = (value) => Number.isFinite(value);
const finiteOr = (value, fallback) => (Number.isFinite(value) ? value : fallback);
const finiteOrNull = (value) => (Number.isFinite(value) ? value : null);
const clamp = (value, lo, hi) => Math.min(hi, Math.max(lo, value));

function startState() {
  return { autoFit: true, zoom: 1, panX: 0, panY: 0, manualBoundsHint: null, manualFitScalePct: null,
    centerXM: null, centerYM: null, pixelsPerMeter: null };
}

function copyHint(hint) {
  if (!hint || typeof hint !== 'object') return null;
  return JSON.parse(JSON.stringify(hint));
}

export function buildTrackBoundsHintFromProjection(projection) {
  const p = projection ?? {};
  const { width, height, scale, xOffset, yOffset, minX, minY } = p;
  if (![width, height, scale, xOffset, yOffset, minX, minY].every(finite) || width <= 0 || height <= 0 || scale <= 0) return null;
  if (finite(p.maxX) && finite(p.maxY) && p.maxX > minX && p.maxY > minY) {
    return { explicitBounds: { minX, maxX: p.maxX, minY, maxY: p.maxY } };
  }
  const usedWidth = width - 2 * xOffset;
  const usedHeight = height - 2 * yOffset;
  if (!(usedWidth > 0) || !(usedHeight > 0)) return null;
  return { explicitBounds: { minX, maxX: minX + usedWidth / scale, minY, maxY: minY + usedHeight / scale } };
}

// options: minZoom (0.2), maxZoom (64), initial snapshot.
export function createTrackViewStateRuntime(options = {}) {
  const minZoom = Math.max(0.001, finiteOr(Number(options.minZoom), 0.2));
  const maxZoom = Math.max(minZoom, finiteOr(Number(options.maxZoom), 64));
  const clampZoom = (value) => {
    const number = Number(value);
    return clamp(finite(number) && number !== 0 ? number : 1, minZoom, maxZoom);
  };

  function normalizeSnapshot(source) {
    const s = source && typeof source === 'object' ? source : {};
    if (s.autoFit !== false) return startState();
    return {
      autoFit: false,
      zoom: clampZoom(s.zoom),
      panX: finiteOr(Number(s.panX), 0),
      panY: finiteOr(Number(s.panY), 0),
      manualBoundsHint: copyHint(s.manualBoundsHint),
      manualFitScalePct: finiteOrNull(s.manualFitScalePct),
      centerXM: finiteOrNull(s.centerXM ?? s.centerX),
      centerYM: finiteOrNull(s.centerYM ?? s.centerY),
      pixelsPerMeter: finiteOrNull(s.pixelsPerMeter),
    };
  }

  let state = normalizeSnapshot(options.initial);
  let drag = null;
  const snapshot = () => ({ ...state, manualBoundsHint: copyHint(state.manualBoundsHint) });

  function freezeManualFromProjection(projection, freezeOptions = {}) {
    if (!state.autoFit) return false;
    const hint = buildTrackBoundsHintFromProjection(projection);
    if (!hint) return false;
    const p = projection;
    const fitScale = clamp(finiteOr(Number(freezeOptions.fitScale), 0.85), 0.05, 1);
    const denominator = clamp(finiteOr(Number(freezeOptions.zoomDenominator), 0.95), 0.05, 1);
    const camera = p.camera ?? {};
    state = {
      autoFit: false,
      zoom: clampZoom(finite(p.zoom) ? p.zoom : fitScale / denominator),
      panX: finiteOr(p.panX, 0),
      panY: finiteOr(p.panY, 0),
      manualBoundsHint: hint,
      manualFitScalePct: fitScale,
      centerXM: finiteOrNull(p.centerX ?? camera.centerXM),
      centerYM: finiteOrNull(p.centerY ?? camera.centerYM),
      pixelsPerMeter: finiteOrNull(p.pixelsPerMeter ?? p.scale ?? camera.pixelsPerMeter),
    };
    return true;
  }

  function setAutoZoom() {
    state = startState();
    drag = null;
    return snapshot();
  }

  function applyZoomAtPoint(factor, canvasSize = {}, anchor = null, projection = null, zoomOptions = {}) {
    const f = Number(factor);
    if (!finite(f) || f <= 0) return snapshot();
    if (state.autoFit) freezeManualFromProjection(projection, zoomOptions);
    const width = finiteOr(Number(canvasSize.width), 0);
    const height = finiteOr(Number(canvasSize.height), 0);
    const oldZoom = clampZoom(state.zoom);
    let newZoom = clampZoom(oldZoom * f);
    const span = Number(projection?.camera?.minimumViewSpanM);
    if (span > 0 && state.pixelsPerMeter > 0 && width > 0 && height > 0) {
      const limit = oldZoom * (Math.min(width, height) / span) / state.pixelsPerMeter;
      if (newZoom > limit) newZoom = limit;
    }
    const cx = width / 2;
    const cy = height / 2;
    const ax = finite(anchor?.x) ? anchor.x : cx;
    const ay = finite(anchor?.y) ? anchor.y : cy;
    const baseX = (ax - cx - state.panX) / oldZoom + cx;
    const baseY = (ay - cy - state.panY) / oldZoom + cy;
    const next = { ...state, zoom: newZoom, panX: ax - ((baseX - cx) * newZoom + cx), panY: ay - ((baseY - cy) * newZoom + cy), autoFit: false };
    if (state.pixelsPerMeter > 0 && finite(state.centerXM) && finite(state.centerYM)) {
      const oldScale = state.pixelsPerMeter;
      const newScale = oldScale * newZoom / oldZoom;
      const worldX = state.centerXM + (ax - cx) / oldScale;
      const worldY = state.centerYM - (ay - cy) / oldScale;
      next.pixelsPerMeter = newScale;
      next.centerXM = worldX - (ax - cx) / newScale;
      next.centerYM = worldY + (ay - cy) / newScale;
    }
    state = next;
    return snapshot();
  }

  function recordDrag(x, y) {
    drag = { x, y, panX: state.panX, panY: state.panY, centerXM: state.centerXM, centerYM: state.centerYM,
      scale: state.pixelsPerMeter, moved: drag?.moved ?? false };
  }

  return Object.freeze({
    clampZoom,
    getSnapshot: snapshot,
    normalizeSnapshot,
    setSnapshot(source) {
      state = normalizeSnapshot(source);
      return snapshot();
    },
    setAutoZoom,
    toggleAutoZoom(projection, freezeOptions) {
      if (state.autoFit) freezeManualFromProjection(projection, freezeOptions);
      else setAutoZoom();
      return snapshot();
    },
    freezeManualFromProjection,
    applyZoomAtPoint,
    beginPan(x, y) {
      drag = null;
      recordDrag(Number(x), Number(y));
      drag.moved = false;
      return snapshot();
    },
    movePan(x, y, projection = null, freezeOptions = {}) {
      if (!drag) return snapshot();
      const px = Number(x);
      const py = Number(y);
      if (!drag.moved) {
        const dx0 = px - drag.x;
        const dy0 = py - drag.y;
        if (dx0 * dx0 + dy0 * dy0 < 1) return snapshot();
        if (state.autoFit) freezeManualFromProjection(projection, freezeOptions);
        const { x: sx, y: sy } = drag;
        recordDrag(sx, sy);
        drag.moved = true;
      }
      const dx = px - drag.x;
      const dy = py - drag.y;
      const next = { ...state, panX: drag.panX + dx, panY: drag.panY + dy, autoFit: false };
      if (drag.scale > 0 && finite(drag.centerXM) && finite(drag.centerYM)) {
        next.centerXM = drag.centerXM - dx / drag.scale;
        next.centerYM = drag.centerYM + dy / drag.scale;
      }
      state = next;
      return snapshot();
    },
    endPan() {
      const moved = drag?.moved === true;
      drag = null;
      return { ...snapshot(), moved };
    },
    isPanning: () => drag !== null,
    buildBoundsHintFromProjection: buildTrackBoundsHintFromProjection,
  });
}
