// The Buttons window: its state kept as value picker entries of the host, the payload builder,
// the lane drawing on one canvas and the controls in its settings popup.
import {
  CREW_GROUPS, createButtonsWindowPayloadBuilder, normalizeCrewGroup, normalizeSelectedButtonValues, readMarkerToggle,
} from './buttons-payload.js';

export const BUTTONS_PICKER_KEYS = Object.freeze({
  crewGroup: 'buttonsCrewGroup', selectedValues: 'buttonsSelectedValues', showManeuvers: 'buttonsShowManeuvers', showRoundings: 'buttonsShowRoundings',
});
const EMPTY_MESSAGES = Object.freeze({
  no_sailgp: 'No SailGP button data',
  no_button_columns: 'No button columns found',
  no_presses: 'No presses in selection',
  markers_loading: 'Maneuver markers are not available for the current selection',
  markers_unavailable: 'Maneuver markers unavailable',
});
const LANE_HEIGHT = 28;
const BLOCK_GAP = 12;
const BLOCK_HEAD = 18;
const AXIS_HEIGHT = 22;
const MIN_HEIGHT = 190;
const LABEL_WIDTH = 190;
const DOT_RADIUS = 4.2;
const GRID_STEPS_MS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400].map((s) => s * 1000);

export function chooseTimeGridStep(spanMs) {
  for (const step of GRID_STEPS_MS) {
    const lines = Math.floor(spanMs / step);
    if (lines >= 4 && lines <= 8) return step;
  }
  return GRID_STEPS_MS.find((step) => spanMs / step <= 8) ?? GRID_STEPS_MS.at(-1);
}

const stepText = (ms) => (ms < 60000 ? `${ms / 1000} s` : ms < 3600000 ? `${ms / 60000} min` : `${ms / 3600000} h`);

function clockText(ms, timeZone) {
  try {
    return new Intl.DateTimeFormat('en-GB', { timeZone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(ms));
  } catch {
    return new Date(ms).toISOString().slice(11, 19);
  }
}

export function laneLabel(lane, flatten) {
  if (flatten) return `All ${lane.count} total`;
  const badge = lane.fleetRole === 'focus' ? ' \u25CE Focus' : lane.fleetRole === 'watch' ? ' \u25C9 Watch' : '';
  return `${lane.logName}${badge} ${lane.count}`;
}

export function summaryLine(payload) {
  const s = payload.summary;
  const parts = [`${s.eventCount} presses`, `${s.groupCount} rows`, `${s.buttonSourceCount} sources`];
  if (payload.cacheHit) parts.push('cache');
  return parts.join(' | ');
}

export function emptyMessageFor(payload, { maneuverDetailState } = {}) {
  if (payload.groups.length > 0) return '';
  if (payload.summary.emptyReason && EMPTY_MESSAGES[payload.summary.emptyReason]) return EMPTY_MESSAGES[payload.summary.emptyReason];
  if (maneuverDetailState === 'loading' || maneuverDetailState === 'not_ready') return EMPTY_MESSAGES.markers_loading;
  if (maneuverDetailState === 'unavailable') return EMPTY_MESSAGES.markers_unavailable;
  return 'No button data';
}

export function createButtonsWindowRuntime(options = {}) {
  const doc = options.documentRef;
  const windowElement = options.windowElement;
  const popup = options.popupElement;
  if (!doc || !windowElement) throw new Error('Buttons window requires its window element');
  const host = options.hostRuntime ?? null;
  const getData = typeof options.getDataSource === 'function' ? options.getDataSource : () => ({});
  const setStatus = typeof options.setStatus === 'function' ? options.setStatus : () => {};
  const builder = createButtonsWindowPayloadBuilder();
  let revision = 0;
  let flatten = false;
  let payload = null;
  const removers = [];
  const on = (target, type, handler) => {
    target.addEventListener(type, handler);
    removers.push(() => target.removeEventListener(type, handler));
  };

  const pickers = () => host?.readFeatureSettings?.('picker')?.pickers ?? {};
  const state = () => {
    const p = pickers();
    return {
      crewGroup: normalizeCrewGroup(p[BUTTONS_PICKER_KEYS.crewGroup]),
      selectedValues: normalizeSelectedButtonValues(p[BUTTONS_PICKER_KEYS.selectedValues]),
      flatten,
      showManeuvers: readMarkerToggle(p[BUTTONS_PICKER_KEYS.showManeuvers] ?? true),
      showRoundings: readMarkerToggle(p[BUTTONS_PICKER_KEYS.showRoundings] ?? true),
    };
  };
  function store(entries) {
    if (typeof host?.updateFeatureSettings !== 'function') return Promise.resolve();
    return host.updateFeatureSettings('picker', 'TillerwisePickerState', 1, (current) => ({
      v: 1, pickers: { ...(current?.pickers ?? {}), ...entries },
    })).catch((error) => options.debugLog?.(`[buttons] picker commit failed err=${error?.message ?? error}`, 'WARN'));
  }

  // The window body: a summary line over the canvas.
  const body = windowElement.querySelector('.window-body') ?? windowElement;
  body.replaceChildren();
  body.classList.add('buttons-window-body');
  const summary = doc.createElement('div');
  summary.className = 'buttons-summary';
  const canvasWrap = doc.createElement('div');
  canvasWrap.className = 'buttons-canvas-wrap';
  const canvas = doc.createElement('canvas');
  canvas.className = 'buttons-canvas';
  canvas.setAttribute('aria-label', 'Button presses');
  canvasWrap.append(canvas);
  body.append(summary, canvasWrap);

  const actions = windowElement.querySelector('.window-actions');
  let settingsButton = null;
  if (actions && popup) {
    actions.querySelector('[data-buttons-settings]')?.remove();
    settingsButton = doc.createElement('button');
    settingsButton.dataset.buttonsSettings = '1';
    settingsButton.type = 'button';
    settingsButton.className = 'window-settings';
    settingsButton.textContent = '\u2699';
    settingsButton.title = 'Buttons settings';
    settingsButton.setAttribute('aria-label', 'Buttons settings');
    actions.prepend(settingsButton);
    on(settingsButton, 'click', () => toggleSettings());
  }

  function toggleSettings(open) {
    if (!popup) return;
    const show = open ?? popup.classList.contains('hidden');
    if (show) {
      renderSettings();
      if (typeof options.openPopup === 'function') options.openPopup(popup.id);
      else popup.classList.remove('hidden');
    } else if (typeof options.closePopup === 'function') options.closePopup(popup.id);
    else popup.classList.add('hidden');
  }

  function renderSettings() {
    if (!popup) return;
    const popupBody = popup.querySelector('.popup-body') ?? popup;
    const s = state();
    popupBody.replaceChildren();
    const heading = doc.createElement('div');
    heading.className = 'popup-title';
    heading.textContent = 'Buttons';
    const row = (labelText, control) => {
      const label = doc.createElement('label');
      label.className = 'settings-row';
      const span = doc.createElement('span');
      span.textContent = labelText;
      label.append(span, control);
      return label;
    };
    const crew = doc.createElement('select');
    crew.className = 'buttons-crew-group fleet-role-select';
    for (const group of CREW_GROUPS) {
      const option = doc.createElement('option');
      option.value = group.id;
      option.textContent = group.label;
      option.selected = group.id === s.crewGroup;
      crew.append(option);
    }
    crew.addEventListener('change', () => store({ [BUTTONS_PICKER_KEYS.crewGroup]: crew.value }).then(() => render('buttons:crew_group')));
    const check = (checked, onChange) => {
      const input = doc.createElement('input');
      input.type = 'checkbox';
      input.checked = checked;
      input.addEventListener('change', () => onChange(input.checked));
      return input;
    };
    const valuesButton = doc.createElement('button');
    valuesButton.type = 'button';
    valuesButton.className = 'buttons-values-button';
    valuesButton.textContent = 'Button Values';
    const valuesList = doc.createElement('div');
    valuesList.className = 'buttons-values-list';
    valuesButton.addEventListener('click', () => renderValuePicker(valuesList));
    const exportButton = doc.createElement('button');
    exportButton.type = 'button';
    exportButton.textContent = 'Export image';
    exportButton.addEventListener('click', () => exportImage());
    popupBody.append(heading, row('Crew', crew), valuesButton, valuesList,
      row('Flatten', check(flatten, (v) => { flatten = v; render('buttons:flatten'); })),
      row('Maneuver markers', check(s.showManeuvers, (v) => store({ [BUTTONS_PICKER_KEYS.showManeuvers]: v ? '1' : '0' }).then(() => render('buttons:markers')))),
      row('Rounding markers', check(s.showRoundings, (v) => store({ [BUTTONS_PICKER_KEYS.showRoundings]: v ? '1' : '0' }).then(() => render('buttons:markers')))),
      exportButton);
  }

  // The value picker over the payload's available values: every change stores the choice.
  function renderValuePicker(list) {
    list.replaceChildren();
    const available = payload?.availableValues ?? [];
    if (available.length === 0) {
      setStatus('No button values available.');
      return;
    }
    const chosen = new Set(state().selectedValues);
    for (const key of available) {
      const label = doc.createElement('label');
      label.className = 'settings-row';
      const input = doc.createElement('input');
      input.type = 'checkbox';
      input.value = key;
      input.checked = chosen.has(key);
      input.addEventListener('change', () => {
        const values = [...list.querySelectorAll('input:checked')].map((i) => i.value);
        store({ [BUTTONS_PICKER_KEYS.selectedValues]: values, [BUTTONS_PICKER_KEYS.crewGroup]: 'custom' }).then(() => render('buttons:values'));
      });
      const text = doc.createElement('span');
      text.textContent = key;
      label.append(input, text);
      list.append(label);
    }
  }

  async function exportImage() {
    try {
      const blob = await new Promise((resolve, reject) => canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('empty image'))), 'image/png'));
      const saved = typeof options.saveImage === 'function' ? await options.saveImage(blob, 'buttons.png') : downloadBlob(blob);
      setStatus(saved === false ? 'Buttons image export canceled.' : 'Buttons image exported.');
    } catch (error) {
      setStatus(`Buttons image export failed: ${error?.message ?? error}`);
    }
  }

  function downloadBlob(blob) {
    const link = doc.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = 'buttons.png';
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 0);
    return true;
  }

  function draw(current, data) {
    const box = canvasWrap.getBoundingClientRect();
    const width = Math.max(320, Math.floor(box.width || 640));
    const lanes = current.groups.reduce((n, g) => n + (current.flatten ? 1 : g.logs.length), 0);
    const contentHeight = AXIS_HEIGHT + current.groups.length * (BLOCK_HEAD + BLOCK_GAP) + lanes * LANE_HEIGHT;
    const height = Math.max(MIN_HEIGHT, Math.floor(box.height || 0), contentHeight);
    const ratio = doc.defaultView?.devicePixelRatio || 1;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    const ctx = canvas.getContext?.('2d');
    if (!ctx) return;
    const styles = doc.defaultView?.getComputedStyle?.(windowElement);
    const text = styles?.getPropertyValue('--text')?.trim() || '#e7edf2';
    const muted = styles?.getPropertyValue('--muted')?.trim() || '#9fb0bf';
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    ctx.font = '12px "IBM Plex Sans", Arial, sans-serif';
    ctx.textBaseline = 'middle';
    const message = emptyMessageFor(current, data);
    if (message) {
      ctx.fillStyle = muted;
      ctx.textAlign = 'center';
      ctx.font = '14px "IBM Plex Sans", Arial, sans-serif';
      ctx.fillText(message, width / 2, height / 2);
      return;
    }
    const allTs = current.groups.flatMap((g) => g.logs.flatMap((l) => l.events.map((e) => e.ts)));
    const from = current.fromTs < current.toTs ? current.fromTs : Math.min(...allTs);
    const to = current.fromTs < current.toTs ? current.toTs : Math.max(...allTs);
    const span = Math.max(1, to - from);
    const plotLeft = LABEL_WIDTH;
    const plotWidth = Math.max(10, width - plotLeft - 12);
    const xOf = (t) => plotLeft + ((t - from) / span) * plotWidth;
    const zone = data?.timeZone || 'UTC';
    const step = chooseTimeGridStep(span);
    ctx.strokeStyle = 'rgba(159,176,191,.22)';
    ctx.fillStyle = muted;
    ctx.textAlign = 'center';
    for (let t = Math.ceil(from / step) * step; t <= to; t += step) {
      const x = xOf(t);
      ctx.beginPath();
      ctx.moveTo(x, AXIS_HEIGHT - 4);
      ctx.lineTo(x, height);
      ctx.stroke();
      if (x - 28 >= plotLeft - 4) ctx.fillText(clockText(t, zone), x, 10);
    }
    ctx.textAlign = 'left';
    ctx.fillText(`Grid ${stepText(step)} \u00B7 ${zone}`, 6, 10);
    let y = AXIS_HEIGHT;
    for (const group of current.groups) {
      ctx.fillStyle = text;
      ctx.font = '600 12px "IBM Plex Sans", Arial, sans-serif';
      ctx.fillText(group.label, 6, y + BLOCK_HEAD / 2);
      y += BLOCK_HEAD;
      const laneList = current.flatten
        ? [{ logName: 'All', count: group.logs.reduce((n, l) => n + l.count, 0), events: group.logs.flatMap((l) => l.events.map((e) => ({ ...e, color: l.color, role: l.fleetRole }))), markers: group.logs.flatMap((l) => l.markers ?? []) }]
        : group.logs;
      for (const lane of laneList) {
        ctx.fillStyle = 'rgba(127,160,190,.07)';
        ctx.fillRect(plotLeft, y + 2, plotWidth, LANE_HEIGHT - 4);
        ctx.fillStyle = muted;
        ctx.font = '12px "IBM Plex Sans", Arial, sans-serif';
        ctx.fillText(laneLabel(lane, current.flatten), 14, y + LANE_HEIGHT / 2);
        for (const marker of lane.markers ?? []) {
          ctx.strokeStyle = marker.color;
          ctx.setLineDash(marker.kind === 'rounding' ? [7, 5] : []);
          ctx.beginPath();
          ctx.moveTo(xOf(marker.timestampMs), y + 1);
          ctx.lineTo(xOf(marker.timestampMs), y + LANE_HEIGHT - 1);
          ctx.stroke();
        }
        ctx.setLineDash([]);
        for (const event of lane.events) {
          const role = event.role ?? lane.fleetRole;
          const radius = DOT_RADIUS * (role === 'focus' ? 1.45 : role === 'watch' ? 1.18 : 1);
          ctx.fillStyle = event.color ?? lane.color;
          ctx.beginPath();
          ctx.arc(xOf(event.ts), y + LANE_HEIGHT / 2, radius, 0, Math.PI * 2);
          ctx.fill();
        }
        y += LANE_HEIGHT;
      }
      y += BLOCK_GAP;
    }
  }

  function render(reason = 'buttons:refresh') {
    const data = getData() ?? {};
    const s = state();
    revision += 1;
    try {
      payload = builder.build({ ...data, revision, reason, crewGroup: s.crewGroup, selectedValues: s.selectedValues, flatten: s.flatten,
        showManeuverMarkers: s.showManeuvers, showRoundingMarkers: s.showRoundings, fleetRoles: options.fleetRoles ?? data.fleetRoles,
        resolveColor: options.resolveColor ?? data.resolveColor });
    } catch (error) {
      summary.textContent = error?.message ?? String(error);
      payload = null;
      return null;
    }
    summary.textContent = summaryLine(payload);
    draw(payload, data);
    return payload;
  }

  return Object.freeze({
    render,
    openSettings: () => toggleSettings(true),
    getPayload: () => payload,
    getCanvas: () => canvas,
    dispose: () => {
      removers.splice(0).forEach((remove) => remove());
      settingsButton?.remove();
    },
  });
}

// The maneuver types whose stored events mark the lanes, by marker kind.
export const MARKER_KIND_BY_TYPE = Object.freeze({
  tack: 'maneuver', gybe: 'maneuver', roundup: 'rounding', bearaway: 'rounding', reachtodw: 'rounding',
});
const MARKER_TYPES = Object.freeze(Object.keys(MARKER_KIND_BY_TYPE));
// Per read projection store: the detail reads under way and those that failed, by dataset key.
const markerReads = new WeakMap();

// The lanes' markers from each log's stored maneuver dataset, read as detail intervals through
// the read projection store. A read that is not prepared yet is started and asks for a redraw
// when it lands; `key` names the datasets and their readiness, `state` is "ready", "loading",
// "not_ready" (a log without a dataset) or "unavailable" (a read failed).
export function readManeuverMarkers({ leanLogStore, logIds = [], requestRender } = {}) {
  if (typeof leanLogStore?.getManeuverDetail !== 'function') return null;
  let reads = markerReads.get(leanLogStore);
  if (!reads) markerReads.set(leanLogStore, (reads = { pending: new Set(), failed: new Set() }));
  const markers = new Map();
  const keys = [];
  let loading = false;
  let missing = false;
  let failed = false;
  for (const logId of logIds) {
    const summary = leanLogStore.get?.(logId)?.maneuverSummary;
    const datasetKey = summary ? `${logId}@${summary.residentIdentity}#${summary.maneuverRevision}` : `${logId}@none`;
    const args = { logId, kind: 'intervals', types: MARKER_TYPES };
    const held = leanLogStore.getManeuverDetail(args);
    if (held?.ready) {
      const list = [];
      for (const item of held.detail?.items ?? []) {
        const kind = MARKER_KIND_BY_TYPE[item?.type];
        if (kind && Number.isFinite(item.eventTs)) list.push({ kind, timestampMs: item.eventTs });
      }
      markers.set(logId, list);
      keys.push(`${datasetKey}:ready`);
    } else if (!summary || held?.reason === 'summary_unavailable') {
      missing = true;
      keys.push(datasetKey);
    } else if (reads.failed.has(datasetKey)) {
      failed = true;
      keys.push(`${datasetKey}:failed`);
    } else {
      loading = true;
      keys.push(`${datasetKey}:loading`);
      if (!reads.pending.has(datasetKey) && typeof leanLogStore.prepareManeuverDetail === 'function') {
        reads.pending.add(datasetKey);
        Promise.resolve().then(() => leanLogStore.prepareManeuverDetail(args)).then((answer) => {
          if (!answer?.ready && answer?.reason !== 'superseded') reads.failed.add(datasetKey);
        }, () => reads.failed.add(datasetKey)).finally(() => {
          reads.pending.delete(datasetKey);
          if (typeof requestRender === 'function') requestRender();
        });
      }
    }
  }
  const state = failed ? 'unavailable' : loading ? 'loading' : missing && markers.size === 0 ? 'not_ready' : 'ready';
  return { markers, key: keys.join('|'), state };
}

// The window's data from the page's session layer: the open logs as the read projection store
// holds them, their selected rows, the selected time range and the markers of their maneuvers.
export function createButtonsWindowDataSource({ getOpenRuntimeEntries, leanLogStore, selectionRuntime, getSelectedTimeRange,
  getTimeZone, getWindAngle, palette = [], requestRender } = {}) {
  const columnReader = Object.freeze({
    getTs: (log) => log.lean?.columns?.ts ?? null,
    listColumns: (log) => {
      const lean = log.lean ?? {};
      return [...Object.keys(lean.values ?? {}).map((key) => ({ key, sourceKind: 'value' })),
        ...Object.keys(lean.derived ?? {}).map((key) => ({ key, sourceKind: 'derived' })),
        ...Object.keys(lean.subsets ?? {}).map((key) => ({ key, sourceKind: 'subset' }))];
    },
    getColumn: (log, key) => {
      const lean = log.lean ?? {};
      const column = lean.values?.[key] ?? lean.derived?.[key];
      // The store holds dense columns as typed arrays, whose own `values` is their iterator.
      if (column) return { values: ArrayBuffer.isView(column) || Array.isArray(column) ? column : column.values };
      const subset = lean.subsets?.[key];
      return subset ? { rowIndexes: subset.idx ?? subset.rowIndexes ?? subset.indexes, timestamps: subset.ts ?? subset.timestamps,
        values: subset.val ?? subset.values } : null;
    },
    // One value per row: dense columns as held, a subset series (piecewise constant over its
    // change rows) expanded, NaN before its first change.
    getDenseValues: (log, key) => {
      const lean = log.lean ?? {};
      const dense = lean.values?.[key] ?? lean.derived?.[key];
      if (dense) return ArrayBuffer.isView(dense) || Array.isArray(dense) ? dense : dense.values ?? null;
      const subset = lean.subsets?.[key];
      const rows = subset?.idx ?? subset?.rowIndexes;
      const values = subset?.val ?? subset?.values;
      if (!rows || !values) return null;
      const out = new Float64Array(Number(lean.length) || 0).fill(Number.NaN);
      for (let k = 0; k < rows.length; k += 1) {
        const end = k + 1 < rows.length ? Math.min(out.length, rows[k + 1]) : out.length;
        out.fill(Number(values[k]), Math.max(0, rows[k]), end);
      }
      return out;
    },
  });
  const ids = () => (typeof getOpenRuntimeEntries === 'function' ? getOpenRuntimeEntries() ?? [] : [])
    .map((entry) => (typeof entry === 'string' ? entry : entry?.logId)).filter((id) => typeof id === 'string' && id !== '');
  return () => {
    const openIds = ids();
    const openLogs = openIds.map((logId) => {
      const lean = leanLogStore?.get?.(logId) ?? null;
      return { logId, logName: lean?.meta?.logName ?? lean?.meta?.headerTitle ?? logId, length: lean?.length ?? 0, meta: lean?.meta ?? {}, lean };
    });
    const intervalsByLog = new Map(openIds.map((id) => [id, selectionRuntime?.getCurrentSelectionIntervalsForLog?.(id) ?? []]));
    const range = typeof getSelectedTimeRange === 'function' ? getSelectedTimeRange() : null;
    const cache = selectionRuntime?.getSelectionCache?.();
    const markers = readManeuverMarkers({ leanLogStore, logIds: openIds, requestRender });
    return {
      openLogs, intervalsByLog, columnReader, fromTs: range?.fromTs, toTs: range?.toTs, selectedKey: cache?.selectedKey ?? '',
      analysisMarkers: markers?.markers, maneuverDetailKey: markers?.key ?? '', maneuverDetailState: markers?.state ?? 'unavailable',
      filterKey: cache?.filterKey ?? '', windAngleDeg: typeof getWindAngle === 'function' ? getWindAngle() : 0,
      timeZone: typeof getTimeZone === 'function' ? getTimeZone() : 'UTC',
      resolveColor: (log) => {
        const own = log.meta?.color ?? log.meta?.boatColor;
        if (typeof own === 'string' && own !== '') return own;
        return palette.length > 0 ? palette[Math.max(0, openIds.indexOf(log.logId)) % palette.length] : '#1f77b4';
      },
    };
  };
}

// The Buttons window of the main page: its runtime over the session layer's open logs and
// selection, drawn through the draw pipeline's "buttons" renderer.
export const BUTTONS_WINDOW = Object.freeze({
  key: 'buttons',
  windowId: 'buttonsWindow',
  switchId: 'showButtons',
  timeRefresh: 'secondary',
  mount(page) {
    const doc = page.documentRef;
    const windowElement = doc.getElementById('buttonsWindow');
    if (!windowElement) return null;
    const session = () => page.getSession() || {};
    const runtime = createButtonsWindowRuntime({
      documentRef: doc,
      windowElement,
      popupElement: doc.getElementById('buttonsSettingsPopup'),
      hostRuntime: page.hostRuntime,
      fleetRoles: page.fleetRoles,
      setStatus: page.setStatus,
      debugLog: page.debugLog,
      openPopup: (id) => page.popups.open(id),
      closePopup: (id) => page.popups.close(id),
      getDataSource: () => createButtonsWindowDataSource({
        getOpenRuntimeEntries: () => (typeof session().getOpenRuntimeEntries === 'function' ? session().getOpenRuntimeEntries() : []),
        leanLogStore: session().leanLogStore,
        selectionRuntime: session().selectionRuntime,
        getSelectedTimeRange: () => (typeof session().getSelectedTimeRange === 'function' ? session().getSelectedTimeRange() : null),
        getTimeZone: () => (typeof session().getDisplayTimeZone === 'function' ? session().getDisplayTimeZone() : 'UTC'),
        palette: page.palette,
        requestRender: () => runtime.render('buttons:maneuver_markers'),
      })(),
    });
    const unregister = page.drawPipeline ? page.drawPipeline.registerWindowRenderer('buttons', (payload) => runtime.render(payload && payload.reason)) : () => {};
    return Object.freeze({ ...runtime, dispose: () => { unregister(); runtime.dispose(); } });
  },
  // The window sizes its own backing store when it draws, so it is drawn again when its window's
  // size no longer matches the canvas.
  canvasEntries(mounted, page) {
    const canvas = typeof mounted.getCanvas === 'function' ? mounted.getCanvas() : null;
    if (!canvas) return [];
    return [{
      canvas,
      windowElement: page.documentRef.getElementById('buttonsWindow'),
      ownsBackingSize: true,
      afterMeasure: () => {
        if (!page.windowShell.isVisible('buttonsWindow') || !canvas.parentElement) return;
        const box = canvas.parentElement.getBoundingClientRect();
        const shownWidth = Number.parseFloat(canvas.style.width) || 0;
        const shownHeight = Number.parseFloat(canvas.style.height) || 0;
        if (Math.abs(Math.max(320, Math.floor(box.width)) - shownWidth) >= 1 || Math.floor(box.height) - shownHeight >= 1) {
          mounted.render('canvas:resize');
        }
      },
    }];
  },
});
