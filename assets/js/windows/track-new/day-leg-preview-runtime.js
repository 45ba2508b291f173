// The leg preview of the legs chooser: while the user points at a leg, a detached preview
// payload of that leg is prepared (same view as the track window) and painted on a canvas of its
// own; leaving the leg, closing the chooser or a repaint of the normal picture clears it. A
// preview payload that leaves the cache (or comes too late for it) is released at once.
import { releaseTrackPayload } from '../../services/track-scene/core-payload.js';

const START_DELAY_MS = 60;
const CACHE_LIMIT = 2;

const clock = () => (globalThis.performance?.now?.() ?? Date.now());

export function createDayLegPreviewRuntime(options = {}) {
  const scheduler = options.scheduler ?? { setTimeout: globalThis.setTimeout.bind(globalThis), clearTimeout: globalThis.clearTimeout.bind(globalThis) };
  const { canvas = null, normalScene, payloadRuntime, painter } = options;
  const buildSelectionRequest = options.buildSelectionRequest ?? (() => null);
  const getQualification = options.getQualification ?? (() => null);
  const isTrackVisible = options.isTrackVisible ?? (() => true);
  const isChooserVisible = options.isChooserVisible ?? (() => true);
  const onStatus = typeof options.onStatus === 'function' ? options.onStatus : () => {};
  const debug = typeof options.debug === 'function' ? options.debug : () => {};

  const cache = new Map();
  let epoch = 0;
  let timer = null;
  let token = '';
  let current = null;
  let lastTimings = null;

  const qualificationText = () => JSON.stringify(getQualification() ?? null);

  function drop(payload) {
    if (!payload || payload === current?.payload || payload.ownedByCore !== true) return;
    painter?.forget?.(payload);
    releaseTrackPayload(payload);
  }
  function clearCache() {
    const payloads = [...cache.values()];
    cache.clear();
    payloads.forEach(drop);
  }

  function setCanvasShown(shown) {
    if (!canvas) return;
    canvas.hidden = !shown;
    if (typeof canvas.setAttribute === 'function') canvas.setAttribute('aria-hidden', shown ? 'false' : 'true');
  }

  function clear({ invalidate = false } = {}) {
    epoch += 1;
    if (timer !== null) scheduler.clearTimeout(timer);
    timer = null;
    token = '';
    current = null;
    onStatus(null);
    setCanvasShown(false);
    if (invalidate) {
      clearCache();
      payloadRuntime?.invalidate?.();
    }
  }

  function remember(key, payload) {
    cache.delete(key);
    cache.set(key, payload);
    while (cache.size > CACHE_LIMIT) {
      const [oldest, evicted] = cache.entries().next().value;
      cache.delete(oldest);
      drop(evicted);
    }
  }

  function detachedRequest(id, runEpoch) {
    const args = normalScene.getLastPaintArgs?.() ?? {};
    const camera = normalScene.getLastResult?.()?.camera ?? normalScene.getLastPayload?.()?.camera ?? {};
    return normalScene.createDetachedRequest({
      ...args,
      purpose: 'leg-preview',
      legPreviewValue: id,
      legPreviewKind: String(id).startsWith('day:') ? 'day' : 'ordinary',
      legPreviewSelectionJson: JSON.stringify(buildSelectionRequest() ?? null),
      viewState: { mode: 'manual', zoom: camera.zoom, centerXM: camera.centerXM, centerYM: camera.centerYM, pixelsPerMeter: camera.pixelsPerMeter },
    }, runEpoch);
  }

  async function run(id, runEpoch) {
    timer = null;
    const started = clock();
    if (!normalScene?.getLastPayload?.() || !normalScene?.getLastResult?.() || !isTrackVisible()) {
      clear();
      return;
    }
    const qualification = qualificationText();
    const key = `${qualification}|${id}`;
    try {
      let payload = cache.get(key) ?? null;
      const cached = payload !== null;
      const prepareStarted = clock();
      if (!payload) {
        payload = await payloadRuntime.prepare(detachedRequest(id, runEpoch));
        if (runEpoch !== epoch) {
          drop(payload);
          return;
        }
        remember(key, payload);
      }
      const prepareMs = clock() - prepareStarted;
      if (runEpoch !== epoch) return;
      if (qualificationText() !== qualification || !isChooserVisible() || !isTrackVisible()) {
        clear();
        return;
      }
      setCanvasShown(true);
      const paintStarted = clock();
      const result = painter.paint(payload, {
        ...(normalScene.getLastPaintArgs?.() ?? {}), purpose: 'leg-preview', timeWindow: payload?.timeWindow ?? null, transient: false, legPreview: true,
      });
      const paintMs = clock() - paintStarted;
      lastTimings = { cached, prepareMs, paintMs, totalMs: clock() - started };
      current = { id, qualification, payload, result, timings: lastTimings };
      onStatus({ id, preview: payload?.legPreview ?? null, diagnostics: result?.diagnostics ?? null });
    } catch (error) {
      if (runEpoch !== epoch) return;
      const reason = error && error.message ? error.message : String(error);
      clear();
      onStatus({ id, unavailable: true });
      debug(`day_leg_preview unavailable reason=${reason}`);
    }
  }

  function preview(id) {
    const value = id === null || id === undefined ? '' : String(id);
    if (value === '' || !isChooserVisible()) {
      clear();
      return;
    }
    if (token === value && (timer !== null || (current && current.qualification === qualificationText()))) return;
    clear();
    token = value;
    const runEpoch = epoch;
    timer = scheduler.setTimeout(() => {
      run(value, runEpoch);
    }, START_DELAY_MS);
  }

  function getState() {
    const preview = current?.payload?.legPreview ?? null;
    const memberships = Array.isArray(preview?.memberships) ? preview.memberships : [];
    return {
      id: current?.id ?? (token || null),
      pending: timer !== null,
      cacheSize: cache.size,
      camera: current?.result?.camera ?? null,
      timings: lastTimings,
      diagnostics: current ? {
        logCount: Array.isArray(current.payload?.logs) ? current.payload.logs.length : 0,
        membershipCount: memberships.length,
        membershipLogIds: [...new Set(memberships.map((m) => m.logId))],
        scopeLabel: preview?.scopeLabel ?? null,
        painter: current.result?.diagnostics ?? null,
      } : null,
    };
  }

  function onNormalPaint() {
    if (current || timer !== null) clear({ invalidate: true });
    else clearCache();
  }

  return Object.freeze({ preview, clear, getState, onNormalPaint });
}

// The status line of the legs chooser for a status report (null when cleared).
export function dayLegPreviewStatusText(status, optionLabel) {
  if (!status) return '';
  if (status.unavailable) return 'No preview available';
  const boats = Array.isArray(status.preview?.boats) ? status.preview.boats : [];
  const scope = boats.length > 0 && status.preview?.scopeLabel ? ` · ${status.preview.scopeLabel}` : '';
  return `Track preview · ${optionLabel ?? status.id}${scope}`;
}

if (typeof globalThis === 'object' && globalThis) globalThis.createDayLegPreviewRuntime = createDayLegPreviewRuntime;
