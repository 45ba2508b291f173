// The Polar window on the window shell: the open logs' samples against the angle to the wind, in
// dots or heat maps, turned live by the wind slider, with long-press picks that become polar
// filters of the page's selection. Texts from logs are set as text.
import { adaptPolarPayload, createPolarCorePayloadRuntime, polarSampleLimit, POLAR_DISPOSED, POLAR_SUPERSEDED } from './polar-core-payload.js';
import { knotsPerUnit } from '../../shared/speed-units.js';
import { createPolarFilterActions, polarFilterLabel } from '../../services/selection/polar-filter-state.js';
import { drawCircleOverlay, drawPolarExportCanvas, drawPolarPreparedScene, pickPolarPoint, windPreviewRotation } from './polar-render.js';
import { createPolarSettingsStore, POLAR_LEGACY_FIELDS } from './polar-settings.js';
import { TillerwisePolarPresentationContract as CONTRACT } from './polar-presentation-contract.js';
import { adoptWindowStyles, createElementFactory, windowMountContext, pageWindowOptions } from '../window-dom.js';

const STYLE_ID = '__twPolarStyles';
const STYLES = `
.window-body.polar-body{position:relative;display:flex;flex-direction:column;padding:0;overflow:hidden}
.polar-toolbar{display:flex;gap:4px;padding:2px 4px;font-size:11px;align-items:center;flex-wrap:wrap}
.polar-toolbar select{font-size:11px;max-width:48%;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.polar-settings select{background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.polar-toolbar .polar-filter-label{opacity:.8;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;flex:1}
.polar-canvas-box{position:relative;flex:1;min-height:0}
.polar-canvas-box canvas{position:absolute;inset:0;width:100%;height:100%;touch-action:none}
.polar-canvas-box canvas.polar-overlay{pointer-events:none;z-index:1}
.polar-readout{position:absolute;left:6px;top:34px;z-index:2;font-size:11px;line-height:1.35;padding:3px 6px;border-radius:4px;background:rgba(15,23,32,.85);color:#e6f0f8;pointer-events:none;white-space:pre}
.polar-popup,.polar-radius{position:absolute;z-index:3;display:flex;flex-direction:column;gap:2px;min-width:150px;font-size:12px;background:#1b2733;color:#e6f0f8;border:1px solid #445;border-radius:4px;padding:4px}
.polar-popup button,.polar-radius button{font:inherit;text-align:left}
.polar-radius{flex-direction:row;flex-wrap:wrap;align-items:center;left:8px;bottom:8px}
.polar-settings label{display:flex;gap:6px;align-items:center;margin:3px 0;font-size:12px}
.polar-settings [hidden],.polar-popup[hidden],.polar-radius[hidden],.polar-readout[hidden]{display:none}
.polar-target-label{font-size:11px;opacity:.8}
`;
const LONG_PRESS_MS = 420;
const MOVE_TOLERANCE_PX = 10;
const errorText = (error) => (error && error.message ? error.message : String(error));
const speedLabel = (unit) => ({ kn: 'kn', kmh: 'km/h', ms: 'm/s' }[unit] ?? 'kn');
const wrap360 = (deg) => ((deg % 360) + 360) % 360;
const trimNumber = (value, digits) => String(Number(value.toFixed(digits)));

const NO_SAMPLES = 'No polar samples in current selection';
const DISPLAY_MODE_LABELS = Object.fromEntries(CONTRACT.options.displayModes.map((m) => [m.value, m.label]));

// The report's polar: every row kept, dots, no cut-off, no target dots, on a 1080 × 1080 plot.
export const POLAR_REPORT_REQUEST = Object.freeze({ purpose: 'report', displayMode: 'dots', renderCadenceHz: 0, maxPoints: 60000,
  lowSpeedCutoffPercent: 0, targetDotsEnabled: false, targetFallbackFileName: null });
export const POLAR_REPORT_PLOT_PX = 1080;

// options: documentRef, windowElement, body, storage, hostRuntime, getSession, fleetRoles,
// windowShell, drawPipeline, filterState (the page's polar filter state), settingsPopup,
// getSpeedUnit, subscribeDisplay(listener) (display preference changes), getWindAngle, getSwd,
// getSurface, exportServices (the page's export services), exportHeaderLines(kind), debugLog.
export function mountPolarWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, view, debugLog, session, getSurface, isVisible } = context;
  const filterState = options.filterState;
  if (!filterState) return null;
  const speedUnit = () => (typeof options.getSpeedUnit === 'function' ? options.getSpeedUnit() : 'kn') || 'kn';
  const unitPerKnot = () => 1 / knotsPerUnit(speedUnit());
  const windAngle = () => {
    const value = Number(typeof options.getWindAngle === 'function' ? options.getWindAngle() : 0);
    return Number.isFinite(value) ? wrap360(value) : 0;
  };
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const hostCall = (name, ...args) => {
    const s = session();
    if (!s.host || typeof s.host[name] !== 'function') return Promise.reject(new Error('No logs are open'));
    const run = () => s.host[name](...args);
    return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
  };
  const prepareCall = (request) => hostCall('preparePolarWindowPayloadPacked', request);
  const core = createPolarCorePayloadRuntime({ preparePolarWindowPayloadPacked: prepareCall });
  // Screenshots and the report prepare their own payloads beside the window's.
  const exportCore = createPolarCorePayloadRuntime({ preparePolarWindowPayloadPacked: prepareCall });
  const actions = createPolarFilterActions({
    filterState,
    reduce: (state, action) => hostCall('reducePolarFilterState', state, action),
    log: (code) => debugLog(`[polar] filter ${code}`, 'WARN'),
  });
  const store = createPolarSettingsStore({ hostRuntime: options.hostRuntime || null, storage: options.storage || null });

  // ---- skeleton --------------------------------------------------------------------------------
  body.replaceChildren();
  body.classList.add('polar-body');
  const toolbar = el('div', { class: 'polar-toolbar', 'data-polar': 'toolbar' });
  const angleSelect = el('select', { 'data-polar': 'angle-source', 'aria-label': 'Angle source' });
  const filterLabel = el('span', { class: 'polar-filter-label', 'data-polar': 'filter-label' }, 'Polar filter: off');
  toolbar.append(angleSelect, filterLabel);
  const box = el('div', { class: 'polar-canvas-box' });
  const canvas = el('canvas', { 'data-polar': 'canvas', 'aria-label': 'Polar' });
  const overlay = el('canvas', { class: 'polar-overlay', 'data-polar': 'overlay', 'aria-hidden': 'true' });
  const readout = el('div', { class: 'polar-readout', 'data-polar': 'readout', hidden: '' }, CONTRACT.options.labels.filterHint);
  const popup = el('div', { class: 'polar-popup', 'data-polar': 'popup', role: 'menu', hidden: '' });
  const POPUP_BUTTONS = [['circle', 'Circle'], ['sog-above', 'SOG above'], ['sog-below', 'SOG below'], ['vmg-above', 'VMG above'],
    ['vmg-below', 'VMG below'], ['atw-above', 'ATW above'], ['atw-below', 'ATW below'], ['clear', 'Remove polar filters']];
  const popupButtons = new Map(POPUP_BUTTONS.map(([id, label]) => {
    const button = el('button', { type: 'button', 'data-polar-action': id, role: 'menuitem' }, label);
    popup.append(button);
    return [id, button];
  }));
  const radiusPanel = el('div', { class: 'polar-radius', 'data-polar': 'radius', hidden: '' });
  const radiusValue = el('span', { 'data-polar': 'radius-value' });
  const radiusSlider = el('input', { type: 'range', 'data-polar': 'radius-slider', 'aria-label': 'Radius' });
  const radiusOk = el('button', { type: 'button', 'data-polar': 'radius-ok' }, 'OK');
  const radiusCancel = el('button', { type: 'button', 'data-polar': 'radius-cancel' }, 'Cancel');
  radiusPanel.append(el('span', {}, 'Radius'), radiusValue, radiusSlider, radiusOk, radiusCancel);
  box.append(canvas, overlay, readout, popup, radiusPanel);
  body.append(toolbar, box);

  // Settings, in the window's settings popup.
  const settingsPanel = el('div', { class: 'polar-settings', 'data-polar': 'settings' });
  const labels = CONTRACT.options.labels;
  const row = (text, control, key) => {
    const label = el('label', { 'data-polar-row': key }, text);
    label.append(control);
    settingsPanel.append(label);
    return label;
  };
  const modeSelect = el('select', { 'data-polar-setting': 'displayMode' });
  for (const mode of CONTRACT.options.displayModes) modeSelect.append(el('option', { value: mode.value }, mode.label));
  const slider = (key) => el('input', { type: 'range', min: CONTRACT.options[key].min, max: CONTRACT.options[key].max, step: CONTRACT.options[key].step, 'data-polar-setting': key });
  const dotSize = slider('dotSizePx');
  const dotAlpha = slider('dotAlpha');
  const cutoff = slider('lowSpeedCutoffPercent');
  const targetToggle = el('input', { type: 'checkbox', 'data-polar-setting': 'targetDotsEnabled' });
  const fallbackSelect = el('select', { 'data-polar-setting': 'targetFallbackFileName' });
  const dotSizeText = el('span');
  const dotAlphaText = el('span');
  const cutoffText = el('span');
  row(labels.displayMode, modeSelect, 'displayMode');
  const dotSizeRow = row(labels.dotSizePx, dotSize, 'dotSizePx');
  dotSizeRow.append(dotSizeText);
  row(labels.dotAlpha, dotAlpha, 'dotAlpha').append(dotAlphaText);
  const targetRow = row(labels.targetDotsEnabled, targetToggle, 'targetDotsEnabled');
  // The target polar for SailGP logs whose own configuration names none.
  const fallbackRow = row('Fallback target polar', fallbackSelect, 'targetFallbackFileName');
  row(labels.lowSpeedCutoffPercent, cutoff, 'lowSpeedCutoffPercent').append(cutoffText);
  const targetLabel = el('div', { class: 'polar-target-label', 'data-polar': 'target-label' });
  settingsPanel.append(targetLabel);
  const popupBody = options.settingsPopup ? (options.settingsPopup.querySelector('.popup-body') || options.settingsPopup) : null;
  if (popupBody) popupBody.replaceChildren(settingsPanel);

  // ---- state -----------------------------------------------------------------------------------
  let cache = null; // {key, prepared, angleSource}
  let pendingKey = null;
  let geometry = null;
  let status = 'idle';
  let lastFrame = null;
  let lastError = null;
  let revision = 0;
  let disposed = false;
  // The committed angle source lives in the host's picker state.
  const host = options.hostRuntime || null;
  const pickers = () => host?.readFeatureSettings?.('picker')?.pickers ?? {};
  const storeAngleSource = (id) => {
    if (typeof host?.updateFeatureSettings !== 'function') return;
    host.updateFeatureSettings('picker', 'TillerwisePickerState', 1, (current) => ({ v: 1, pickers: { ...(current?.pickers ?? {}), polarAngleSource: id } }))
      .catch?.((error) => debugLog(`[polar] picker commit failed err=${errorText(error)}`, 'WARN'));
  };
  let committedAngleSource = typeof pickers().polarAngleSource === 'string' && pickers().polarAngleSource !== '' ? pickers().polarAngleSource : 'atw';
  // The target polar chosen in the settings, kept in the host's picker state beside the angle source.
  let fallbackChoice = typeof pickers().polarTargetFallbackFileName === 'string' ? pickers().polarTargetFallbackFileName.trim() : '';
  const fallbackFileName = () => fallbackChoice;
  const storeFallbackFileName = (name) => {
    fallbackChoice = String(name ?? '').trim();
    if (typeof host?.updateFeatureSettings !== 'function') return;
    host.updateFeatureSettings('picker', 'TillerwisePickerState', 1, (current) => ({ v: 1, pickers: { ...(current?.pickers ?? {}), polarTargetFallbackFileName: name } }))
      .catch?.((error) => debugLog(`[polar] picker commit failed err=${errorText(error)}`, 'WARN'));
  };
  let catalogNames = [];
  let angleSources = [{ id: 'atw', label: 'ATW' }];
  let inspection = null;
  let pickGeneration = 0;
  let rasterFailureKey = null;
  let pipelineRevision = 0;
  let frameHandle = null;
  let settleTimer = null;
  const raster = { prepared: null, key: null, canvas: null };

  const effectiveAngleSource = () => {
    if (angleSources.some((s) => s.id === committedAngleSource)) return committedAngleSource;
    if (committedAngleSource === 'hdg_wind') return angleSources.find((s) => s.id.startsWith('heading:'))?.id ?? 'atw';
    return 'atw';
  };
  const angleLabel = () => (angleSources.find((s) => s.id === effectiveAngleSource()) || { label: 'ATW' }).label;
  const selectionKey = () => {
    const cacheState = session().selectionRuntime?.getSelectionCache?.();
    return cacheState ? `${cacheState.selectedKey || ''}/${cacheState.filterKey || ''}` : '';
  };
  const fleetRevision = () => {
    const scope = options.fleetRoles && typeof options.fleetRoles.getScope === 'function' ? options.fleetRoles.getScope() : null;
    return scope && Number.isFinite(scope.revision) ? scope.revision : 0;
  };
  const hasSailGp = () => {
    const s = session();
    const ids = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds() : [];
    return ids.some((id) => s.logStore?.getMeta?.(id)?.isSailGpCsv === true);
  };
  const targetDotsInEffect = () => store.get().targetDotsEnabled && store.get().displayMode === 'dots' && hasSailGp();
  const size = () => {
    const rect = box.getBoundingClientRect();
    return { width: Math.max(0, Math.floor(rect.width)), height: Math.max(0, Math.floor(rect.height)) };
  };
  const preparedKey = (width, height, wind) => ['polar-core-v2', speedUnit(), pipelineRevision, selectionKey(), wind.toFixed(3), effectiveAngleSource(),
    store.get().displayMode, store.get().lowSpeedCutoffPercent.toFixed(2), targetDotsInEffect() ? 1 : 0, fallbackFileName(), fleetRevision(), width, height].join('|');

  function syncCanvas(target, width, height) {
    const ratio = Math.min(3, Math.max(1, view.devicePixelRatio || 1));
    const w = Math.round(width * ratio);
    const h = Math.round(height * ratio);
    if (target.width !== w || target.height !== h) {
      target.width = w;
      target.height = h;
    }
    const ctx = target.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { ctx, ratio };
  }

  function drawOverlay() {
    const { width, height } = size();
    const { ctx } = syncCanvas(overlay, width, height);
    ctx.clearRect(0, 0, width, height);
    drawCircleOverlay(ctx, geometry, filterState.getPreviewCircle());
  }

  function refreshLabel() {
    filterLabel.textContent = polarFilterLabel(filterState.getSnapshot(), { unitLabel: speedLabel(speedUnit()), unitPerKnot: unitPerKnot(), angleLabel: angleLabel() });
    popupButtons.get('clear').hidden = !filterState.hasActiveFilters();
  }

  function refreshReadout() {
    const snap = filterState.getSnapshot();
    if (!Number.isFinite(snap.pickedAtw) || !Number.isFinite(snap.pickedSog)) {
      readout.hidden = true;
      readout.textContent = CONTRACT.options.labels.filterHint;
      return;
    }
    const unit = speedLabel(speedUnit());
    const lines = [`SOG: ${(snap.pickedSog * unitPerKnot()).toFixed(2)} ${unit}`,
      `${angleLabel()}: ${snap.pickedAtw >= 0 ? '+' : ''}${snap.pickedAtw.toFixed(2)}°`];
    if (inspection && Number.isFinite(inspection.vmg)) lines.push(`VMG: ${(inspection.vmg * unitPerKnot()).toFixed(2)} ${unit}`);
    readout.textContent = lines.join('\n');
    readout.hidden = false;
  }

  function say(text) {
    readout.textContent = text;
    readout.hidden = false;
  }

  function paint(prepared, { wind, fast = false, previewOnly = false } = {}) {
    const { width, height } = size();
    if (width < 4 || height < 4) return false;
    const { ctx, ratio } = syncCanvas(canvas, width, height);
    if (!prepared) {
      ctx.fillStyle = getSurface() === 'light' ? '#f4f8fd' : '#0f1720';
      ctx.fillRect(0, 0, width, height);
      ctx.fillStyle = getSurface() === 'light' ? 'rgba(20,36,52,0.86)' : 'rgba(214,232,246,0.86)';
      ctx.font = '12px sans-serif';
      ctx.textAlign = 'left';
      ctx.textBaseline = 'alphabetic';
      ctx.fillText('Computing polar...', 10, height - 20);
      lastFrame = { status: 'computing' };
      return true;
    }
    // A prepared polar of another canvas size is drawn in its own geometry, centred.
    const geometryFor = prepared.sourceWidth === width && prepared.sourceHeight === height ? prepared
      : adaptGeometry(prepared, width, height);
    const rotationDeg = windPreviewRotation(wind, prepared.windAngleDeg, prepared.rotationPerDegree);
    const swd = typeof options.getSwd === 'function' ? options.getSwd() : null;
    const settings = store.get();
    const result = drawPolarPreparedScene(ctx, geometryFor, {
      width, height, dpr: ratio, surface: getSurface(), dotSizePx: settings.dotSizePx, dotAlpha: settings.dotAlpha, angleLabel: angleLabel(),
      unitLabel: speedLabel(speedUnit()), unitPerKnot: unitPerKnot(), windAngleDeg: wind, swdDeg: Number.isFinite(swd) ? swd : null,
      formatBearing: (deg) => `${Math.round(wrap360(deg)) % 360}°T`, filterSnapshot: filterState.getSnapshot(), fast, rotationDeg,
      raster, makeCanvas: (w, h) => {
        const c = doc.createElement('canvas');
        c.width = w;
        c.height = h;
        return c;
      },
      drawOverlay: () => {},
      documentRef: doc,
    });
    if (result && result.error) {
      if (rasterFailureKey !== cache?.key) debugLog(`[polar] polar:raster_render_error reason=${result.error}`, 'WARN');
      rasterFailureKey = cache?.key ?? null;
      lastFrame = { status: 'raster_error' };
      return false;
    }
    if (result) {
      rasterFailureKey = null;
      geometry = result;
      drawOverlay();
    }
    lastFrame = { status: 'drawn', previewOnly, rotationDeg, fast, pointCount: prepared.pointCount, wind };
    return true;
  }

  function adaptGeometry(prepared, width, height) {
    const plotSize = Math.max(2, Math.min(width, height));
    const plotLeft = (width - plotSize) / 2;
    const plotTop = (height - plotSize) / 2;
    const maxR = Math.max(1, plotSize / 2 - Math.max(6, Math.round(plotSize * CONTRACT.rendering.plotPadPercent)));
    return { ...prepared, plotSize, plotLeft, plotTop, cx: plotLeft + plotSize / 2, cy: plotTop + plotSize / 2, maxR, sourceWidth: width, sourceHeight: height };
  }

  function request(key, width, height, wind, fast) {
    if (pendingKey === key) return;
    pendingKey = key;
    status = 'pending';
    const settings = store.get();
    core.prepare({
      angleSource: effectiveAngleSource(), displayMode: settings.displayMode, speedUnit: speedUnit(), windAngleDeg: wind, renderCadenceHz: CONTRACT.rendering.renderCadenceHz,
      maxPoints: polarSampleLimit(width, height, fast ? latencyLevel() : 0), lowSpeedCutoffPercent: settings.lowSpeedCutoffPercent, targetDotsEnabled: targetDotsInEffect(),
      targetFallbackFileName: fallbackFileName(),
    }).then((decoded) => {
      if (disposed || pendingKey !== key) return;
      pendingKey = null;
      const prepared = adaptPolarPayload(decoded, { width, height, surface: getSurface(), dotSizePx: settings.dotSizePx, dotAlpha: settings.dotAlpha });
      cache = { key, prepared };
      lastError = null;
      status = 'ready';
      const sources = Array.isArray(decoded.metadata.availableAngleSources) ? decoded.metadata.availableAngleSources : [];
      if (sources.length > 0) setAngleSources(sources);
      refreshTargetLabel(decoded.metadata);
      setCatalogNames(decoded.metadata.targetCatalogFileNames);
      redraw({ reason: 'polar:payload' });
    }, (error) => {
      const message = errorText(error);
      if (message === POLAR_SUPERSEDED || message === POLAR_DISPOSED) return;
      if (pendingKey === key) pendingKey = null;
      lastError = message;
      status = cache ? 'ready' : 'error';
      debugLog(`[polar] polar:core_payload_error error=${message}`, 'WARN');
    });
  }

  // The page's adaptive latency level for the selected samples and open boats (fast draws only).
  function latencyLevel() {
    const adaptive = options.drawPipeline?.adaptivePreview;
    if (!adaptive || typeof adaptive.computeLatencyLevel !== 'function') return 0;
    const s = session();
    const selected = Number(s.selectionRuntime?.getSelectionCache?.()?.filteredCount) || 0;
    const boats = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds().length : 0;
    return adaptive.computeLatencyLevel(selected, boats, false);
  }

  function setCatalogNames(names) {
    const next = Array.isArray(names) ? names.map(String) : [];
    if (JSON.stringify(next) === JSON.stringify(catalogNames)) return;
    catalogNames = next;
    syncFallbackOptions();
  }
  function syncFallbackOptions() {
    const chosen = fallbackFileName();
    const names = chosen !== '' && !catalogNames.includes(chosen) ? [chosen, ...catalogNames] : catalogNames;
    fallbackSelect.replaceChildren(el('option', { value: '' }, 'None'), ...names.map((name) => el('option', { value: name }, name)));
    fallbackSelect.value = chosen;
  }

  function setAngleSources(sources) {
    const next = sources.map((s) => ({ id: String(s.id), label: String(s.label ?? s.id) }));
    if (JSON.stringify(next) === JSON.stringify(angleSources)) return;
    angleSources = next;
    angleSelect.replaceChildren(...angleSources.map((s) => el('option', { value: s.id }, s.id === 'atw' ? 'Calculated wind angle' : s.label)));
    angleSelect.value = effectiveAngleSource();
  }

  function refreshTargetLabel(metadata) {
    const names = targetDotsInEffect() ? [...new Set((metadata.series || []).filter((s) => s.targetStatus === 'loaded').map((s) => s.targetFileName))] : [];
    targetLabel.textContent = names.length === 0 ? '' : names.length === 1 ? `SailGP target polar: ${names[0]}` : `SailGP target polars: ${names.join(', ')}`;
  }

  // A full draw: the cached prepared polar for the current key, else a request and the last one.
  function redraw({ fast = false } = {}) {
    if (disposed || !isVisible()) return false;
    revision += 1;
    const { width, height } = size();
    if (width < 4 || height < 4) return false;
    const s = session();
    const hasLogs = typeof s.hasOpenLogs === 'function' ? s.hasOpenLogs() : false;
    const wind = windAngle();
    if (!hasLogs) {
      cache = null;
      pendingKey = null;
      core.invalidate();
      status = 'idle';
      return paint(emptyPrepared(width, height), { wind });
    }
    const key = preparedKey(width, height, wind);
    if (!cache || cache.key !== key) request(key, width, height, wind, fast);
    return paint(cache ? cache.prepared : null, { wind, fast });
  }

  function emptyPrepared(width, height) {
    return adaptGeometry({ payload: null, topScale: 10, ringValues: [2, 4, 6, 8, 10], ringValuesKn: [2, 4, 6, 8, 10], ringStep: 2, windAngleDeg: 0,
      rotationPerDegree: -1, pointCount: 0, pointLayer: null, seriesColors: [], targetSamples: [], heatmap: null, series: [] }, width, height);
  }

  // The wind slider's preview: the last picture turned, no request.
  function previewWind(wind) {
    if (disposed || !isVisible() || !cache) return false;
    const value = Number(wind);
    return paint(cache.prepared, { wind: Number.isFinite(value) ? wrap360(value) : windAngle(), fast: true, previewOnly: true });
  }

  function scheduleRedraw({ overlayOnly = false, preview = false, debounceMs = 0 } = {}) {
    if (frameHandle !== null) view.cancelAnimationFrame(frameHandle);
    if (settleTimer !== null) view.clearTimeout(settleTimer);
    settleTimer = null;
    if (overlayOnly) {
      frameHandle = view.requestAnimationFrame(() => {
        frameHandle = null;
        drawOverlay();
      });
      return;
    }
    if (debounceMs > 0 && !preview) {
      settleTimer = view.setTimeout(() => {
        settleTimer = null;
        redraw();
      }, debounceMs);
      return;
    }
    frameHandle = view.requestAnimationFrame(() => {
      frameHandle = null;
      if (preview && cache) paint(cache.prepared, { wind: windAngle(), fast: true });
      else redraw();
    });
    if (preview) {
      settleTimer = view.setTimeout(() => {
        settleTimer = null;
        raster.prepared = null;
        redraw();
      }, Math.max(150, debounceMs));
    }
  }

  // ---- settings --------------------------------------------------------------------------------
  function syncSettingsControls() {
    const s = store.get();
    modeSelect.value = s.displayMode;
    dotSize.value = String(s.dotSizePx);
    dotAlpha.value = String(s.dotAlpha);
    cutoff.value = String(s.lowSpeedCutoffPercent);
    targetToggle.checked = s.targetDotsEnabled;
    dotSizeText.textContent = `${s.dotSizePx.toFixed(1)} px`;
    dotAlphaText.textContent = `${Math.round(s.dotAlpha * 100)}%`;
    cutoffText.textContent = `${Number.isInteger(s.lowSpeedCutoffPercent) ? s.lowSpeedCutoffPercent : s.lowSpeedCutoffPercent.toFixed(1)}% of max speed`;
    const dots = s.displayMode === 'dots';
    dotSizeRow.hidden = !dots;
    dotSize.disabled = !dots;
    const sailGp = hasSailGp();
    targetRow.hidden = !(dots && sailGp);
    targetToggle.disabled = !(dots && sailGp);
    fallbackRow.hidden = !(dots && sailGp && s.targetDotsEnabled);
    targetToggle.title = !dots ? 'SailGP target polar dots are shown in Dots mode only' : !sailGp ? 'SailGP target polar dots require at least one visible SailGP log' : '';
  }
  const persist = (now = false) => store.schedulePersist(() => filterState.getPersistedSnapshot(), { now });
  function patchSettings(patch, how = {}) {
    const changed = store.patch(patch);
    syncSettingsControls();
    if (!changed) return false;
    persist();
    if (how.painter) {
      raster.prepared = null;
      scheduleRedraw({ preview: true });
    } else scheduleRedraw({ debounceMs: how.debounceMs || 0 });
    return true;
  }
  modeSelect.addEventListener('change', () => patchSettings({ displayMode: modeSelect.value }));
  dotSize.addEventListener('input', () => patchSettings({ dotSizePx: Number(dotSize.value) }, { painter: true }));
  dotAlpha.addEventListener('input', () => patchSettings({ dotAlpha: Number(dotAlpha.value) }, { painter: true }));
  cutoff.addEventListener('input', () => patchSettings({ lowSpeedCutoffPercent: Number(cutoff.value) }, { debounceMs: 150 }));
  targetToggle.addEventListener('change', () => patchSettings({ targetDotsEnabled: targetToggle.checked }));
  fallbackSelect.addEventListener('change', () => {
    storeFallbackFileName(fallbackSelect.value);
    cache = null;
    scheduleRedraw();
  });
  angleSelect.addEventListener('change', () => {
    committedAngleSource = angleSelect.value;
    storeAngleSource(committedAngleSource);
    cache = null;
    raster.prepared = null;
    refreshLabel();
    afterFilterChange('polar:angle_source');
  });

  // ---- picking and filters ---------------------------------------------------------------------
  const refreshAfterFilter = (reason) => {
    const s = session();
    if (typeof s.applyFilterChange === 'function') s.applyFilterChange({ reason }).catch?.(() => {});
    else if (options.drawPipeline) options.drawPipeline.draw({ reason });
  };
  function afterFilterChange(reason) {
    cache = null;
    refreshAfterFilter(reason);
    scheduleRedraw();
  }

  function pickAt(clientX, clientY, { openPopup = false } = {}) {
    if (!geometry) {
      say('Polar is not ready yet');
      return null;
    }
    const rect = canvas.getBoundingClientRect();
    const picked = pickPolarPoint(geometry, clientX - rect.left - geometry.cx, clientY - rect.top - geometry.cy);
    filterState.setPickedPoint(picked.atw, picked.sog);
    filterState.clearPreview();
    inspection = null;
    refreshReadout();
    pickGeneration += 1;
    const mine = pickGeneration;
    actions.inspectPolarPoint(picked.sog, picked.atw).then((answer) => {
      if (mine !== pickGeneration) return;
      inspection = answer;
      refreshReadout();
    });
    if (cache) paint(cache.prepared, { wind: windAngle() });
    if (openPopup) showPopup(clientX, clientY);
    return picked;
  }

  function showPopup(clientX, clientY) {
    refreshLabel();
    popup.hidden = false;
    const area = box.getBoundingClientRect();
    const w = Math.max(180, popup.offsetWidth);
    const h = Math.max(220, popup.offsetHeight);
    const left = Math.min(Math.max(8, clientX - area.left + 8), Math.max(8, area.width - w - 8));
    const top = Math.min(Math.max(8, clientY - area.top + 8), Math.max(8, area.height - h - 8));
    popup.style.left = `${Math.round(left)}px`;
    popup.style.top = `${Math.round(top)}px`;
  }
  const hidePopup = () => { popup.hidden = true; };

  let press = null;
  let swallowClick = false;
  canvas.addEventListener('pointerdown', (event) => {
    if (event.pointerType === 'mouse' && event.button !== 0) return;
    if (press) view.clearTimeout(press.timer);
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch {
      // capture is a convenience
    }
    const current = { id: event.pointerId, x: event.clientX, y: event.clientY, fired: false, timer: null };
    current.timer = view.setTimeout(() => {
      current.fired = true;
      pickAt(current.x, current.y);
    }, LONG_PRESS_MS);
    press = current;
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!press || event.pointerId !== press.id) return;
    if (!press.fired) {
      if (Math.hypot(event.clientX - press.x, event.clientY - press.y) > MOVE_TOLERANCE_PX) {
        view.clearTimeout(press.timer);
        press = null;
      } else {
        press.x = event.clientX;
        press.y = event.clientY;
      }
      return;
    }
    pickAt(event.clientX, event.clientY);
  });
  canvas.addEventListener('pointerup', (event) => {
    if (!press || event.pointerId !== press.id) return;
    view.clearTimeout(press.timer);
    const fired = press.fired;
    press = null;
    if (fired) {
      swallowClick = true;
      pickAt(event.clientX, event.clientY, { openPopup: true });
    }
  });
  canvas.addEventListener('pointercancel', () => {
    if (press) view.clearTimeout(press.timer);
    press = null;
  });
  canvas.addEventListener('click', (event) => {
    if (!swallowClick) return;
    swallowClick = false;
    event.stopPropagation();
    event.preventDefault();
  }, true);
  canvas.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    if (press) view.clearTimeout(press.timer);
    press = null;
    pickAt(event.clientX, event.clientY, { openPopup: true });
  });
  const outside = (event) => {
    if (popup.hidden) return;
    if (popup.contains(event.target) || event.target === canvas) return;
    hidePopup();
  };
  doc.addEventListener('pointerdown', outside, true);

  async function commit(actionId) {
    const snap = filterState.getSnapshot();
    const hasSog = Number.isFinite(snap.pickedSog);
    const hasAtw = Number.isFinite(snap.pickedAtw);
    let fields = null;
    if (actionId === 'sog-above' || actionId === 'sog-below') fields = hasSog ? { actionId, sogKn: snap.pickedSog } : null;
    else if (actionId === 'vmg-above' || actionId === 'vmg-below') fields = hasSog && hasAtw ? { actionId, sogKn: snap.pickedSog, atwDeg: snap.pickedAtw } : null;
    else if (actionId === 'atw-above' || actionId === 'atw-below') fields = hasAtw ? { actionId, atwDeg: snap.pickedAtw } : null;
    else if (actionId === 'clear') fields = { actionId };
    else if (actionId === 'circle') {
      const preview = filterState.getPreviewCircle();
      fields = { actionId, atwDeg: preview.centerAbsAtwDeg, sogKn: preview.centerSogKn, radiusKn: preview.radiusKn };
    }
    if (!fields) return false;
    const outcome = await actions.applyPolarFilterAction(fields);
    if (!outcome.ok) {
      say('Could not apply Polar filter. Try again.');
      return false;
    }
    hidePopup();
    filterState.clearPreview();
    refreshReadout();
    refreshLabel();
    persist();
    afterFilterChange(`filter:polar:${actionId}`);
    return true;
  }

  function radiusFactor() {
    return unitPerKnot();
  }
  function showRadiusPanel() {
    const f = radiusFactor();
    radiusSlider.min = String(0.2 * f);
    radiusSlider.max = String(30 * f);
    radiusSlider.step = String(0.1 * f);
    radiusSlider.value = String(filterState.getPreviewCircle().radiusKn * f);
    radiusValue.textContent = `${trimNumber(filterState.getPreviewCircle().radiusKn * f, 4)} ${speedLabel(speedUnit())}`;
    radiusPanel.hidden = false;
  }
  radiusSlider.addEventListener('input', () => {
    const f = radiusFactor();
    const kn = Number(radiusSlider.value) / f;
    filterState.setCirclePreview({ radiusKn: Number.isFinite(kn) ? kn : 1.5 });
    radiusValue.textContent = `${trimNumber(filterState.getPreviewCircle().radiusKn * f, 4)} ${speedLabel(speedUnit())}`;
    if (filterState.getPreviewCircle().visible) {
      refreshLabel();
      scheduleRedraw({ overlayOnly: true });
    }
  });
  radiusOk.addEventListener('click', async () => {
    const preview = filterState.getPreviewCircle();
    if (!preview.visible || !Number.isFinite(preview.centerAbsAtwDeg) || !Number.isFinite(preview.centerSogKn)) {
      say('Long press on polar first to pick circle center');
      return;
    }
    const radius = preview.radiusKn;
    if (await commit('circle')) {
      filterState.commitCircleRadius(radius);
      radiusPanel.hidden = true;
      persist();
    }
  });
  radiusCancel.addEventListener('click', () => {
    filterState.clearPreview();
    radiusPanel.hidden = true;
    refreshLabel();
    refreshReadout();
    hidePopup();
    if (cache) paint(cache.prepared, { wind: windAngle() });
  });
  popup.addEventListener('click', (event) => {
    const button = event.target.closest ? event.target.closest('[data-polar-action]') : null;
    if (!button) return;
    const id = button.getAttribute('data-polar-action');
    if (id === 'circle') {
      const snap = filterState.getSnapshot();
      if (!Number.isFinite(snap.pickedAtw) || !Number.isFinite(snap.pickedSog)) return;
      filterState.setCirclePreview({ centerAbsAtwDeg: Math.abs(snap.pickedAtw), centerSogKn: snap.pickedSog, radiusKn: filterState.getPreviewCircle().radiusKn || 1.5, visible: true });
      hidePopup();
      showRadiusPanel();
      refreshLabel();
      if (cache) paint(cache.prepared, { wind: windAngle() });
      return;
    }
    commit(id);
  });

  // ---- exports ---------------------------------------------------------------------------------
  const frameBasics = (surface, wind) => {
    const swd = typeof options.getSwd === 'function' ? options.getSwd() : null;
    const settings = store.get();
    return { surface, dotSizePx: settings.dotSizePx, dotAlpha: settings.dotAlpha, angleLabel: angleLabel(), unitLabel: speedLabel(speedUnit()),
      unitPerKnot: unitPerKnot(), windAngleDeg: wind, swdDeg: Number.isFinite(swd) ? swd : null, formatBearing: (deg) => `${Math.round(wrap360(deg)) % 360}°T`,
      filterSnapshot: filterState.getSnapshot(), documentRef: doc, makeCanvas: (w, h) => {
        const c = doc.createElement('canvas');
        c.width = w;
        c.height = h;
        return c;
      } };
  };
  const hasSamples = (prepared) => Boolean(prepared && (prepared.pointCount > 0 || prepared.heatmap?.sampleCount > 0));
  const headerLines = () => {
    const lines = typeof options.exportHeaderLines === 'function' ? options.exportHeaderLines('polar') ?? [] : [];
    return filterState.hasActiveFilters() ? [...lines, filterLabel.textContent] : lines;
  };
  // The screenshot: the window's request (every sample the contract allows) prepared for the
  // export's square plot and painted in the shared screenshot appearance; no samples, no picture.
  async function exportCanvas() {
    const s = session();
    if (!(typeof s.hasOpenLogs === 'function' && s.hasOpenLogs())) throw new Error(NO_SAMPLES);
    const surface = options.exportServices?.getScreenshotPreferences?.()?.lightMode === false ? 'dark' : 'light';
    const settings = store.get();
    const wind = windAngle();
    const size = CONTRACT.export.logicalPlotSizePx;
    const decoded = await exportCore.prepare({
      angleSource: effectiveAngleSource(), displayMode: settings.displayMode, speedUnit: speedUnit(), windAngleDeg: wind,
      renderCadenceHz: CONTRACT.rendering.renderCadenceHz, maxPoints: CONTRACT.rendering.maxPoints, lowSpeedCutoffPercent: settings.lowSpeedCutoffPercent,
      targetDotsEnabled: targetDotsInEffect(), targetFallbackFileName: fallbackFileName(),
    });
    const prepared = adaptPolarPayload(decoded, { width: size, height: size, surface, dotSizePx: settings.dotSizePx, dotAlpha: settings.dotAlpha });
    if (!hasSamples(prepared)) throw new Error(NO_SAMPLES);
    const summary = [DISPLAY_MODE_LABELS[settings.displayMode] ?? settings.displayMode, `Angle: ${angleLabel()}`, `Speed: ${speedLabel(speedUnit())}`,
      `Wind ${Math.round(wind) % 360}°T`, `${prepared.pointCount || prepared.heatmap?.sampleCount || 0} samples`].join(' \u00b7 ');
    const canvas = doc.createElement('canvas');
    const lines = options.exportServices?.getScreenshotPreferences?.()?.includeDataContext === false ? [] : headerLines();
    const result = drawPolarExportCanvas(canvas, prepared, frameBasics(surface, wind), { title: 'Polar', summary, lines, legend: prepared.exportLegend });
    if (!result || result.error) throw new Error('Polar raster unavailable');
    return canvas;
  }
  const exportFailure = (prefix, error) => ({ ok: false, message: errorText(error) === NO_SAMPLES ? NO_SAMPLES : `${prefix}: ${errorText(error)}` });
  async function exportImage() {
    if (!isVisible() || !options.exportServices) return { ok: false, message: '' };
    try {
      const canvas = await exportCanvas();
      // The picture carries its own header: the saver adds none.
      const result = await options.exportServices.exportCanvasWithHeader(canvas, { kind: 'polar', name: CONTRACT.export.filePrefix,
        headerLines: [], quality: 0.98 });
      if (result.canceled) return { ok: true, message: 'Polar image export canceled.' };
      return result.ok ? { ok: true, message: '' } : { ok: false, message: `Export Polar failed: ${result.message}` };
    } catch (error) {
      return exportFailure('Export Polar failed', error);
    }
  }
  async function sendTelegram() {
    if (!isVisible() || !options.exportServices) return { ok: false, message: '' };
    try {
      const canvas = await exportCanvas();
      const blob = await options.exportServices.buildTelegramScreenshot(canvas, { headerLines: [] });
      await options.exportServices.sendTelegramScreenshot({ blob, fileName: CONTRACT.export.filePrefix, caption: 'Polar' });
      return { ok: true, message: 'Polar screenshot sent to Telegram.' };
    } catch (error) {
      debugLog(`[telegram/export] Polar screenshot send failed: ${errorText(error)}`, 'ERROR');
      return exportFailure('Telegram export failed', error);
    }
  }
  // The report's polar: the same payload prepared for the report (every row, dots, no cut-off, no
  // target dots, no fleet-role scope) on its square plot.
  async function prepareReportPolar() {
    const decoded = await exportCore.prepare({ ...POLAR_REPORT_REQUEST, angleSource: effectiveAngleSource(), speedUnit: speedUnit(), windAngleDeg: windAngle() });
    const settings = store.get();
    return adaptPolarPayload(decoded, { width: POLAR_REPORT_PLOT_PX, height: POLAR_REPORT_PLOT_PX, surface: getSurface(), dotSizePx: settings.dotSizePx,
      dotAlpha: settings.dotAlpha });
  }

  // ---- restore and wiring ----------------------------------------------------------------------
  const restored = store.restore();
  if (restored.filterSnapshot) filterState.applySnapshot(restored.filterSnapshot);
  syncSettingsControls();
  refreshLabel();
  if (restored.status === 'rejected') debugLog(`[polar] settings restore rejected reason=${restored.reason}`, 'WARN');

  const unregister = options.drawPipeline ? options.drawPipeline.registerWindowRenderer('polar', (payload) => {
    if (payload && Number.isFinite(payload.revision)) pipelineRevision = payload.revision;
    syncSettingsControls();
    redraw({ reason: payload && payload.reason });
  }) : () => {};
  const unsubscribeFilter = filterState.subscribe(() => refreshLabel());
  const unsubscribeDisplay = typeof options.subscribeDisplay === 'function' ? options.subscribeDisplay(() => {
    refreshLabel();
    refreshReadout();
    scheduleRedraw();
  }) : () => {};
  const resizeObserver = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => scheduleRedraw()) : null;
  if (resizeObserver) resizeObserver.observe(box);

  return Object.freeze({
    key: 'polar',
    draw: (reason) => redraw({ reason }),
    exportActions: Object.freeze({ exportImage, sendTelegram }),
    exportCanvas,
    prepareReportPolar,
    previewWind,
    scheduleRedraw,
    cancelPending(reason = '__polar_hidden__') {
      pendingKey = null;
      core.invalidate();
      debugLog(`[polar] cancel reason=${reason}`, 'DEBUG');
    },
    patchSettings,
    // The page's older polar settings (an object, or {legacyOffline}: the combined offline
    // snapshot, whose polar fields move here once), taken over while nothing newer is stored.
    migrateLegacyState(legacy) {
      const take = (value) => {
        const migrated = store.migrateLegacyState(value);
        if (migrated.status !== 'migrated') return migrated;
        if (migrated.filterSnapshot) filterState.applySnapshot(migrated.filterSnapshot);
        syncSettingsControls();
        refreshLabel();
        afterFilterChange('polar:legacy_state');
        return migrated;
      };
      const offline = legacy && typeof legacy === 'object' ? legacy.legacyOffline : null;
      if (offline && typeof offline.migrateFields === 'function') {
        return offline.migrateFields({
          fields: [...POLAR_LEGACY_FIELDS], ownerId: 'polar', targetVersion: 1,
          isValid: (value) => value !== null && typeof value === 'object' && !Array.isArray(value),
          apply: (value) => {
            const answer = take(value);
            return answer.status === 'migrated' || answer.reason === 'canonical_snapshot_present';
          },
        });
      }
      return take(legacy);
    },
    getRestoreResult: () => ({ status: restored.status, ...(restored.reason ? { reason: restored.reason } : {}) }),
    getSettingsSnapshot: () => store.get(),
    getStatus: () => status,
    getPrepared: () => (cache ? cache.prepared : null),
    getGeometry: () => geometry,
    getLastFrame: () => lastFrame,
    getLastError: () => lastError,
    getFilterLabel: () => filterLabel.textContent,
    getAngleSource: effectiveAngleSource,
    commitAngleSourceSelection(id) {
      committedAngleSource = String(id || 'atw');
      storeAngleSource(committedAngleSource);
      angleSelect.value = effectiveAngleSource();
      afterFilterChange('polar:angle_source');
    },
    // Clearing from the filters panel: entries, preview and pick, persisted at once.
    clearFilters() {
      const had = filterState.hasActiveFilters();
      filterState.clearFilters({ clearPicked: true });
      refreshReadout();
      persist(true);
      if (had) afterFilterChange('filter:polar:clear');
      else if (cache) paint(cache.prepared, { wind: windAngle() });
    },
    dispose() {
      disposed = true;
      core.dispose();
      exportCore.dispose();
      unregister();
      unsubscribeFilter();
      if (typeof unsubscribeDisplay === 'function') unsubscribeDisplay();
      if (resizeObserver) resizeObserver.disconnect();
      doc.removeEventListener('pointerdown', outside, true);
      cache = null;
    },
  });
}

export const POLAR_WINDOW = Object.freeze({
  key: 'polar',
  windowId: 'polarWindow',
  switchId: 'showPolar',
  timeRefresh: 'secondary',
  exports: [{ windowId: 'polarWindow', menuId: 'polarExportMenu', title: 'Polar', own: true }],
  mount(page) {
    return mountPolarWindow({
      ...pageWindowOptions(page, 'polarWindow', 'polarBody', 'polarOverlay'),
      filterState: page.polarFilter,
      exportServices: page.exportServices || null,
      exportHeaderLines: (kind) => page.exportHeaderLines?.(kind) ?? [],
      subscribeDisplay: (listener) => page.displayPreferences?.subscribe?.(listener),
      getWindAngle: () => page.getSession()?.getWindSliderValue?.() ?? 0,
      getSwd: () => page.getWindControl?.()?.swd?.getValues?.()?.swd ?? null,
    });
  },
  provides: (polar) => (polar ? {
    clearPolarFilter: () => polar.clearFilters(),
    polarAngleSource: () => polar.getAngleSource(),
    previewWind: (wind) => polar.previewWind(wind),
    polarReportSnapshot: () => polar.prepareReportPolar(),
  } : null),
  persistence: {
    polar: {
      migrate: (polar, { legacyOffline }) => polar.migrateLegacyState({ legacyOffline }),
      restore: (polar) => polar.getRestoreResult(),
    },
  },
});
