// The wind drag preview of the track window: while the user drags the wind direction, bitmaps of
// the map, grid and tracks prepared for the last settled wind are turned by the change on a layer
// above the track canvas; the settled frame of the released wind replaces them with a short fade.

const SETTLE_TIMEOUT_MS = 3000;
const FADE_MS = 100;
const FADE_TIMER_MS = 105;
const MISMATCH_DEG = 0.51;
const POINTER_LAG_DEG = 3;
const SNAP_DEG = 0.05;
const DEFAULT_MAP_OPACITY = 0.32;

export const normalizeWindDeg = (deg) => {
  const value = Number(deg) % 360;
  const wrapped = value < 0 ? value + 360 : value;
  return Number.isFinite(wrapped) ? (wrapped === 360 ? 0 : wrapped) : 0;
};

// The smallest signed change from a to b, in (-180, 180].
export function windDeltaDeg(a, b) {
  let delta = (normalizeWindDeg(b) - normalizeWindDeg(a)) % 360;
  if (delta > 180) delta -= 360;
  if (delta <= -180) delta += 360;
  return delta;
}

const closeBitmap = (bitmap) => {
  try {
    bitmap?.close?.();
  } catch {
    // already closed
  }
};

export function createTrackNewWindPreviewRuntime(options = {}) {
  const doc = options.documentRef ?? globalThis.document ?? null;
  const settledCanvas = options.settledCanvas ?? null;
  const host = options.viewport ?? settledCanvas?.parentNode ?? null;
  const now = options.now ?? (() => (globalThis.performance?.now?.() ?? Date.now()));
  const raf = options.requestAnimationFrame ?? globalThis.requestAnimationFrame?.bind(globalThis) ?? ((f) => setTimeout(() => f(now()), 16));
  const caf = options.cancelAnimationFrame ?? globalThis.cancelAnimationFrame?.bind(globalThis) ?? clearTimeout;
  const setTimer = options.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearTimer = options.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const getBackgroundColor = options.getBackgroundColor ?? (() => globalThis.TillerwiseBoatColorPolicy?.backgrounds?.trackSea ?? '#9fd4e1');
  const emitPerf = typeof options.emitPerf === 'function' ? options.emitPerf : () => {};
  const log = typeof options.log === 'function' ? options.log : () => {};
  const formatWindBearing = options.formatWindBearing ?? ((deg) => `${Math.round(normalizeWindDeg(deg)) % 360}°T`);

  const s = {
    phase: 'cold', token: null, session: 0, baseline: 0, input: 0, target: 0, displayed: 0, releaseWind: null,
    source: 'pointer', gridStepM: null, attribution: '', mapState: 'off', width: 0, height: 0, scaleFactor: 1,
    frame: null, lastFrameAt: null, settleTimer: null, fadeTimer: null, presented: false,
  };

  // ---- the layer ----------------------------------------------------------------------------------
  let layer = null;
  const canvases = {};
  function ensureLayer() {
    if (layer || !doc || typeof doc.createElement !== 'function') return layer;
    layer = doc.createElement('div');
    layer.className = 'track-wind-preview-layer';
    layer.setAttribute?.('aria-hidden', 'true');
    Object.assign(layer.style, { position: 'absolute', left: '0', top: '0', overflow: 'hidden', pointerEvents: 'none', display: 'none',
      opacity: '1', transition: `opacity ${FADE_MS}ms linear` });
    for (const name of ['world', 'grid', 'path', 'hud']) {
      const canvas = doc.createElement('canvas');
      canvas.setAttribute?.('data-wind-preview', name);
      Object.assign(canvas.style, { position: 'absolute', left: '0', top: '0', transformOrigin: '50% 50%' });
      layer.appendChild(canvas);
      canvases[name] = canvas;
    }
    host?.appendChild?.(layer);
    return layer;
  }

  function sizeCanvas(canvas) {
    canvas.width = Math.max(1, Math.round(s.width * s.scaleFactor));
    canvas.height = Math.max(1, Math.round(s.height * s.scaleFactor));
    canvas.style.width = `${s.width}px`;
    canvas.style.height = `${s.height}px`;
  }

  function showLayer(shown) {
    if (!layer) return;
    layer.style.display = shown ? 'block' : 'none';
    layer.style.opacity = '1';
  }

  function setRotation(deg) {
    for (const name of ['world', 'path']) if (canvases[name]) canvases[name].style.transform = deg ? `rotate(${deg}deg)` : '';
  }

  function drawBitmap(canvas, bitmap, alpha = 1) {
    const ctx = canvas?.getContext?.('2d');
    if (!ctx || !bitmap) return;
    ctx.save();
    ctx.globalAlpha = alpha;
    try {
      ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    } catch {
      // an unusable bitmap draws nothing
    }
    ctx.restore();
  }

  function clearCanvases() {
    for (const canvas of Object.values(canvases)) canvas.getContext?.('2d')?.clearRect(0, 0, canvas.width, canvas.height);
  }

  function drawHud() {
    const canvas = canvases.hud;
    const ctx = canvas?.getContext?.('2d');
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.setTransform(s.scaleFactor, 0, 0, s.scaleFactor, 0, 0);
    const w = s.width;
    const h = s.height;
    ctx.fillStyle = '#54606c';
    ctx.font = '600 11px IBM Plex Sans, sans-serif';
    ctx.textBaseline = 'bottom';
    ctx.textAlign = 'left';
    if (Number.isFinite(s.gridStepM)) ctx.fillText(`${Math.round(s.gridStepM)} m`, 10, h - 8);
    ctx.font = '700 12px IBM Plex Sans, sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    ctx.fillText(formatWindBearing(normalizeWindDeg(s.displayed)), w / 2, 8);
    ctx.strokeStyle = '#d22626';
    ctx.fillStyle = '#d22626';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(w / 2, 26);
    ctx.lineTo(w / 2, 39);
    ctx.stroke();
    ctx.beginPath();
    ctx.moveTo(w / 2 - 5, 38);
    ctx.lineTo(w / 2 + 5, 38);
    ctx.lineTo(w / 2, 44);
    ctx.closePath();
    ctx.fill();
    const attribution = String(s.attribution ?? '').replace(/&copy;/g, '©').trim();
    if (attribution) {
      ctx.font = '500 9px IBM Plex Sans, sans-serif';
      const tw = ctx.measureText(attribution).width;
      ctx.fillStyle = 'rgba(255,255,255,0.8)';
      ctx.fillRect(w - tw - 10, h - 16, tw + 8, 14);
      ctx.fillStyle = '#26323c';
      ctx.textAlign = 'right';
      ctx.textBaseline = 'bottom';
      ctx.fillText(attribution, w - 6, h - 4);
    }
  }

  const perf = (status, extra = {}) => {
    try {
      emitPerf({ status, phase: s.phase, token: s.token, session: s.session, baselineWindDeg: s.baseline,
        targetWindDeg: normalizeWindDeg(s.target), displayedWindDeg: normalizeWindDeg(s.displayed), mapState: s.mapState, ...extra });
    } catch {
      // a listener's failure changes nothing
    }
  };

  // ---- priming -----------------------------------------------------------------------------------
  function prime(bundle, windDeg, token, mapUnderlay) {
    s.width = Math.max(1, Number(bundle?.width) || settledCanvas?.clientWidth || 1);
    s.height = Math.max(1, Number(bundle?.height) || settledCanvas?.clientHeight || 1);
    s.scaleFactor = Math.max(0.5, Number(bundle?.scaleFactor) || 1);
    s.baseline = normalizeWindDeg(Number.isFinite(Number(bundle?.windDeg)) ? bundle.windDeg : windDeg);
    s.input = s.baseline;
    s.target = s.baseline;
    s.displayed = s.baseline;
    s.token = token ?? null;
    s.gridStepM = Number.isFinite(Number(bundle?.gridStepM)) ? Number(bundle.gridStepM) : null;
    s.attribution = bundle?.attribution ?? mapUnderlay?.attribution ?? '';
    const map = mapUnderlay?.bitmap ?? bundle?.mapUnderlay ?? null;
    s.mapState = map ? 'ready' : 'off';
    if (ensureLayer()) {
      Object.assign(layer.style, { width: `${s.width}px`, height: `${s.height}px`, background: getBackgroundColor() });
      for (const canvas of Object.values(canvases)) sizeCanvas(canvas);
      clearCanvases();
      const baked = mapUnderlay?.baked === true || bundle?.mapBaked === true;
      if (map) drawBitmap(canvases.world, map, baked ? 1 : Number(mapUnderlay?.opacity ?? bundle?.mapOpacity ?? DEFAULT_MAP_OPACITY));
      drawBitmap(canvases.world, bundle?.world);
      drawBitmap(canvases.grid, bundle?.grid);
      drawBitmap(canvases.path, bundle?.path);
      setRotation(0);
      drawHud();
    }
    closeWindPreviewBundle(bundle);
    s.phase = 'primed';
  }

  // ---- frames ------------------------------------------------------------------------------------
  function scheduleFrame() {
    if (s.frame !== null) return;
    s.frame = raf(onFrame);
  }

  function cancelFrame() {
    if (s.frame !== null) caf(s.frame);
    s.frame = null;
    s.lastFrameAt = null;
  }

  function onFrame() {
    s.frame = null;
    const t = now();
    const dt = s.lastFrameAt === null ? 16 : Math.min(32, Math.max(1, t - s.lastFrameAt));
    s.lastFrameAt = t;
    const pointer = s.source === 'pointer';
    let gap = s.target - s.displayed;
    if (pointer && Math.abs(gap) > POINTER_LAG_DEG) {
      s.displayed = s.target - Math.sign(gap) * POINTER_LAG_DEG;
      gap = s.target - s.displayed;
    }
    s.displayed += gap * (1 - Math.exp(-dt / (pointer ? 28 : 60)));
    if (Math.abs(s.target - s.displayed) <= SNAP_DEG) s.displayed = s.target;
    setRotation(-(s.displayed - s.baseline));
    drawHud();
    if (!s.presented) {
      s.presented = true;
      perf('presented');
    }
    if ((s.phase === 'dragging' || s.phase === 'awaiting_settle') && s.displayed !== s.target) scheduleFrame();
  }

  function moveTarget(windDeg) {
    const wind = normalizeWindDeg(windDeg);
    s.target += windDeltaDeg(s.input, wind);
    s.input = wind;
    scheduleFrame();
  }

  function cancelTimers() {
    if (s.settleTimer !== null) clearTimer(s.settleTimer);
    if (s.fadeTimer !== null) clearTimer(s.fadeTimer);
    s.settleTimer = null;
    s.fadeTimer = null;
  }

  // ---- operations --------------------------------------------------------------------------------
  function beginWindPreview({ windDeg, source = 'pointer' } = {}) {
    if (s.phase === 'cold') {
      perf('skipped_cold');
      return { started: false, reason: 'prepared_cold' };
    }
    if (s.phase === 'dragging') return { started: true, session: s.session };
    cancelTimers();
    s.phase = 'dragging';
    s.session += 1;
    s.source = source;
    s.presented = false;
    s.releaseWind = null;
    s.input = s.baseline;
    s.target = s.baseline;
    s.displayed = s.baseline;
    showLayer(true);
    moveTarget(windDeg);
    perf('began', { source });
    return { started: true, session: s.session };
  }

  function updateWindPreview({ windDeg, source } = {}) {
    if (s.phase === 'cold') return { updated: false, reason: 'prepared_cold' };
    if (s.phase !== 'dragging') {
      const begun = beginWindPreview({ windDeg, source: source ?? s.source });
      return { updated: begun.started, targetDeltaDeg: s.target - s.baseline, screenRotationDeg: -(s.displayed - s.baseline) };
    }
    if (source) s.source = source;
    moveTarget(windDeg);
    return { updated: true, targetDeltaDeg: s.target - s.baseline, screenRotationDeg: -(s.displayed - s.baseline) };
  }

  function releaseWindPreview({ windDeg } = {}) {
    if (s.phase !== 'dragging') return { released: false, session: s.session, windDeg: null };
    if (windDeg !== undefined && windDeg !== null) moveTarget(windDeg);
    s.phase = 'awaiting_settle';
    s.releaseWind = s.input;
    cancelTimers();
    s.settleTimer = setTimer(() => {
      s.settleTimer = null;
      log(`wind preview settle timeout wind=${s.releaseWind.toFixed(1)}`, 'WARN', 'wind_preview_timeout');
      perf('timeout');
    }, SETTLE_TIMEOUT_MS);
    perf('released', { windDeg: s.releaseWind });
    return { released: true, session: s.session, windDeg: s.releaseWind };
  }

  function acceptSettledWindFrame({ bundle, windDeg, token, mapUnderlay } = {}) {
    if (s.phase === 'dragging') {
      closeWindPreviewBundle(bundle);
      perf('stale_drop', { reason: 'drag_active' });
      return { accepted: false, reason: 'drag_active' };
    }
    if (s.phase === 'awaiting_settle') {
      if (Math.abs(windDeltaDeg(s.releaseWind, windDeg)) > MISMATCH_DEG) {
        closeWindPreviewBundle(bundle);
        perf('stale_drop', { reason: 'wind_mismatch', windDeg });
        return { accepted: false, reason: 'wind_mismatch' };
      }
      cancelTimers();
      cancelFrame();
      s.phase = 'crossfading';
      if (layer) layer.style.opacity = '0';
      s.fadeTimer = setTimer(() => {
        s.fadeTimer = null;
        showLayer(false);
        prime(bundle, windDeg, token, mapUnderlay);
        perf('settled');
      }, FADE_TIMER_MS);
      return { accepted: true, crossfading: true };
    }
    cancelTimers();
    showLayer(false);
    prime(bundle, windDeg, token, mapUnderlay);
    perf('primed');
    return { accepted: true, primed: true };
  }

  function cancelWindPreview(reason = 'cancel', { clearPrepared = false } = {}) {
    const active = s.phase === 'dragging' || s.phase === 'awaiting_settle' || s.phase === 'crossfading';
    cancelTimers();
    cancelFrame();
    showLayer(false);
    setRotation(0);
    const wasPrimed = s.phase !== 'cold';
    if (clearPrepared) {
      clearCanvases();
      s.mapState = 'off';
    }
    s.phase = clearPrepared || !wasPrimed ? 'cold' : 'primed';
    s.displayed = s.baseline;
    s.target = s.baseline;
    s.input = s.baseline;
    perf('canceled', { reason });
    return active;
  }

  function getWindPreviewSnapshot() {
    return {
      phase: s.phase, token: s.token, session: s.session, baselineWindDeg: s.baseline, inputWindDeg: s.input,
      targetWindDeg: s.target, displayedWindDeg: s.displayed, releaseWindDeg: s.releaseWind,
      width: s.width, height: s.height, scaleFactor: s.scaleFactor, gridStepM: s.gridStepM, mapState: s.mapState,
      framePending: s.frame !== null,
    };
  }

  function dispose() {
    cancelWindPreview('dispose', { clearPrepared: true });
    layer?.remove?.();
    layer = null;
  }

  return Object.freeze({
    acceptSettledWindFrame, beginWindPreview, updateWindPreview, releaseWindPreview, cancelWindPreview, getWindPreviewSnapshot,
    closeWindPreviewBundle, dispose,
  });
}

export function closeWindPreviewBundle(bundle) {
  if (!bundle) return;
  for (const key of ['world', 'grid', 'path', 'mapUnderlay']) closeBitmap(bundle[key]);
}

if (typeof globalThis === 'object' && globalThis) globalThis.createTrackNewWindPreviewRuntime = createTrackNewWindPreviewRuntime;
