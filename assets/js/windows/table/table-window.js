// The Table window on the window shell: boats as columns, the chosen values as rows, from the
// table payload of the resident session; rank pills, best and worst colours, a sort menu, the
// tack split and its settings popup. Every log text is escaped or set as text.
import { TillerwiseTablePresentationContract as CONTRACT, TABLE_PREFS_STORAGE_KEY } from './table-presentation-contract.js';
import {
  adaptTablePayload, aggregationShortLabel, aggregationSummary, boatHeaderLabel, boatTextColor, buildTableRequest, explainTableValue, isSpecialKey,
  metricLabel, normalizeSelectedValues, normalizeTablePrefs, orderBoats, renderTableHtml, visibleTableRows,
} from './table-model.js';
import { createTableRedrawScheduler } from './table-redraw-scheduler.js';
import { createTableExportController } from './export-controller.js';
import { createTableSnapshotRuntime } from './table-snapshot-runtime.js';
import { tableSortLine } from '../../shared/export/export-module.js';
import { adoptWindowStyles, createElementFactory, windowMountContext, pageWindowOptions } from '../window-dom.js';
import { applyBoatColorHtml } from '../../shared/render/boat-readability-renderer.js';

const STYLE_ID = '__twTableStyles';
const STYLES = `
.window-body.table-body{position:relative;display:flex;flex-direction:column;padding:0;overflow:hidden}
.table-wrap{flex:1;min-height:0;overflow:auto;position:relative}
.table-wrap.table-fit{overflow:hidden}
.table-message{padding:10px;opacity:.85;font-size:12px}
.table-grid{border-collapse:collapse;font-size:var(--table-font-size,14px);transform-origin:0 0;background:#0B0F13;color:#DCEAF5}
.table-grid th,.table-grid td{border:1px solid rgba(255,255,255,0.13);padding:2px 6px;white-space:nowrap;height:40px;box-sizing:border-box}
.table-grid thead th{height:42px;background:#121A21;min-width:92px;text-align:right}
.table-grid thead th.table-value-head{text-align:left;min-width:132px;background:#0F151C}
.table-grid td.table-row-label{background:#0F151C;color:#F0F7FC;font-weight:600;min-width:132px;text-align:left}
.table-grid .table-row-units{font-size:.72em;opacity:.7;font-weight:500}
.table-grid td.metric-cell{text-align:right;font-weight:var(--table-number-weight,520);min-width:92px;position:relative;vertical-align:bottom}
.table-grid tr.divider-row td{background:#101820;font-weight:700;height:24px;text-align:left;color:#AFC3D3}
.table-grid td.metric-best{background:#26A04C47}
.table-grid td.metric-worst{background:#B8343447}
.table-grid td.metric-focus{box-shadow:inset 0 0 0 2px rgba(255,215,0,.55)}
.table-grid td.metric-watch{box-shadow:inset 0 0 0 1px rgba(120,200,255,.45)}
.table-grid .fleet-rank{position:absolute;left:3px;top:2px;font-size:9px;font-weight:700;opacity:.85}
.table-grid .fleet-rank-edge{background:var(--fleet-rank-pill-bg);color:#FFFFFF;border-radius:7px;padding:0 5px;line-height:13px;opacity:1}
.table-grid .table-col-team-btn{font:inherit;font-weight:700;color:inherit;background:none;border:0;padding:0;cursor:context-menu}
.table-grid .table-role-badge{font:inherit;font-size:10px;margin-left:3px;background:none;border:1px solid currentColor;border-radius:3px;color:inherit;padding:0 2px}
.table-grid tr.table-metric-row{cursor:default}
body.app-light .table-grid{background:#F7FBFF;color:#132737}
body.app-light .table-grid thead th{background:#DCE9F5}
body.app-light .table-grid th,body.app-light .table-grid td{border-color:rgba(40,60,82,0.22)}
body.app-light .table-grid td.table-row-label,body.app-light .table-grid thead th.table-value-head{background:#EEF4FA;color:#132737}
body.app-light .table-grid tr.divider-row td{background:#E0ECF7;color:#132737}
body.app-light .table-grid td.metric-best{background:#50AA624D}
body.app-light .table-grid td.metric-worst{background:#C4585847}
.table-sort-menu{position:fixed;width:220px;z-index:20000;background:#15212B;color:#E6F0F8;border:1px solid rgba(255,255,255,.2);border-radius:6px;padding:6px;font-size:12px;box-shadow:0 6px 18px rgba(0,0,0,.45)}
.table-sort-menu .table-sort-title{font-weight:700;margin-bottom:2px}
.table-sort-menu .table-sort-key{opacity:.7;font-size:11px;margin-bottom:4px}
.table-sort-menu button{display:block;width:100%;text-align:left;margin:2px 0;font:inherit;background:#1F2F3C;color:inherit;border:1px solid rgba(255,255,255,.12);border-radius:4px;padding:3px 6px;cursor:pointer}
.table-settings{font-size:12px;display:flex;flex-direction:column;gap:4px;min-width:240px;max-width:420px}
.table-settings select,.table-settings input[type="number"]{font:inherit;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px;padding:1px 4px}
.table-settings input[type="number"]{width:80px}
.table-settings input:disabled{opacity:.5}
.table-settings label{display:flex;gap:6px;align-items:center}
.table-settings .table-values{display:flex;flex-wrap:wrap;gap:2px 10px;max-height:140px;overflow:auto}
.table-settings h4{margin:6px 0 2px;font-size:12px}
`;

function readPrefs(storage) {
  try {
    return normalizeTablePrefs(JSON.parse(storage?.getItem?.(TABLE_PREFS_STORAGE_KEY) ?? 'null'));
  } catch {
    return normalizeTablePrefs(null);
  }
}

// options: documentRef, windowElement, body, storage, hostRuntime, getSession, windowShell,
// drawPipeline, settingsPopup, popups, fleetRoles, getSpeedUnit, getBearingReference,
// getWindDeg, openValueEditor, explainValue, openLogEditor, exportServices, domExport, debugLog.
export function mountTableWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, view, debugLog, session, getSurface, isVisible } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const labels = CONTRACT.labels;
  let prefs = readPrefs(options.storage);
  let selectedValues = normalizeSelectedValues(options.hostRuntime?.readFeatureSettings?.('picker')?.pickers?.tableValues);
  let adapted = null;
  let shownBoats = [];
  let shownRows = [];
  let status = 'idle';
  let disposed = false;
  let revision = 0;
  let generation = 0;
  let openMenu = null;
  let menuOpenedAt = 0;
  let lastRequest = null;

  body.replaceChildren();
  body.classList.add('table-body');
  const wrap = el('div', { class: 'table-wrap', 'data-table': 'wrap' });
  body.append(wrap);
  const titleMode = doc.getElementById('tableAggTitleMode');

  const storePrefs = () => {
    try {
      options.storage?.setItem?.(TABLE_PREFS_STORAGE_KEY, JSON.stringify(prefs));
    } catch {
      // storage is best effort
    }
  };
  const storeValues = () => {
    const host = options.hostRuntime;
    if (typeof host?.updateFeatureSettings !== 'function') return;
    host.updateFeatureSettings('picker', 'TillerwisePickerState', 1, (current) => ({ v: 1, pickers: { ...(current?.pickers ?? {}), tableValues: [...selectedValues] } }))
      ?.catch?.((error) => debugLog(`[TABLE] picker commit failed err=${error?.message ?? error}`, 'WARN'));
  };

  function message(text) {
    wrap.replaceChildren(el('div', { class: 'table-message', 'data-table': 'message' }, text));
    shownBoats = [];
    shownRows = [];
  }

  const surface = () => getSurface();
  const textColorOf = (boat) => boatTextColor(boat, { mode: prefs.tableTextColorMode, surface: surface() });

  function applyFit() {
    const table = wrap.querySelector('table.table-grid');
    if (!table) return;
    table.style.transform = '';
    wrap.classList.toggle('table-fit', prefs.tableAutoFit);
    if (!prefs.tableAutoFit) return;
    const w = table.offsetWidth;
    const h = table.offsetHeight;
    if (!w || !h) return;
    const scale = Math.min(CONTRACT.layout.maxFitScale, wrap.clientWidth / w, wrap.clientHeight / h);
    if (Number.isFinite(scale) && scale > 0) table.style.transform = `scale(${scale})`;
  }

  function paint() {
    if (!adapted) return;
    const hidden = new Set();
    let sortMetric = prefs.tableSortMetric;
    if (sortMetric && !adapted.columns.has(sortMetric)) sortMetric = adapted.columns.has('!Time') ? '!Time' : null;
    const boats = orderBoats(adapted.boats.filter((b) => b.fleetRole !== 'hidden'), {
      sortMetric, sortOrder: prefs.tableSortOrder, comparisonMode: sortMetric ? adapted.comparisonModes[sortMetric] : undefined,
    });
    for (const key of selectedValues) if (!isSpecialKey(key) && !adapted.columns.has(key)) hidden.add(key);
    for (const key of selectedValues) if (isSpecialKey(key) && !adapted.columns.has(key)) hidden.add(key);
    const rows = visibleTableRows(selectedValues, boats, hidden);
    if (boats.length === 0) return message('No table rows available for current selection.');
    if (!rows.some((r) => r.kind === 'metric')) return message('No table metrics available for current selection.');
    const { html } = renderTableHtml({
      boats, rows, columns: adapted.columns, comparisonModes: adapted.comparisonModes, comparisonSource: 'core',
      colorBestWorst: prefs.colorBestWorst, showFleetRank: prefs.showFleetRank, split: prefs.tableShowPortStarboardSplit, unsplit: adapted.unsplit,
      textColor: (boat) => textColorOf(boat),
    });
    wrap.innerHTML = html;
    const table = wrap.querySelector('table.table-grid');
    table.style.setProperty('--table-font-size', `${prefs.tableFontSizePx}px`);
    table.style.setProperty('--table-number-weight', String(Math.min(1000, prefs.tableNumberWeight)));
    for (const th of table.querySelectorAll('thead th[data-log-id]')) {
      const role = th.className.replace('metric-', '');
      if (role === 'focus' || role === 'watch') {
        const col = th.cellIndex;
        for (const tr of table.tBodies[0].rows) tr.cells[col]?.classList.add(`metric-${role}`);
      }
    }
    // Boat colours over the dark grid and the best/worst tints keep their readable style.
    applyBoatColorHtml(table);
    shownBoats = boats;
    shownRows = rows;
    applyFit();
  }

  function renderKey() {
    return JSON.stringify([selectedValues, prefs.tableSortMetric, prefs.tableSortOrder, prefs.tableAggMode, prefs.tableModeBucketSize, prefs.tableShowPortStarboardSplit,
      prefs.colorBestWorst, prefs.showFleetRank, prefs.tableTextColorMode, prefs.tableAbsoluteMetricKeys, options.getSpeedUnit?.() ?? 'kn']);
  }

  const windDeg = () => {
    const s = session();
    const w = typeof options.getWindDeg === 'function' ? options.getWindDeg() : s.getWindSliderValue?.();
    return Number.isFinite(Number(w)) ? Number(w) : 0;
  };

  async function compute(request, isCurrent) {
    const s = session();
    if (!(typeof s.hasOpenLogs === 'function' && s.hasOpenLogs())) {
      adapted = null;
      status = 'idle';
      message('No points in current filter/time selection.');
      return true;
    }
    if (!s.host || typeof s.host.buildTableWindowPayload !== 'function') {
      status = 'error';
      message('Resident Core Table v2 is unavailable');
      return true;
    }
    const openBefore = s.getOpenLogIds().join('\n');
    const mine = ++generation;
    status = 'pending';
    let payload;
    try {
      const built = buildTableRequest({
        selectedValues, prefs, windDegrees: request.windDeg, bearingReference: options.getBearingReference?.() ?? 'true',
        speedUnit: options.getSpeedUnit?.() ?? 'kn', absoluteMetricKeys: prefs.tableAbsoluteMetricKeys,
      });
      lastRequest = built;
      const run = () => s.host.buildTableWindowPayload(built);
      payload = await (s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run());
    } catch (error) {
      if (mine !== generation) return false;
      status = 'error';
      message(error?.message || 'Table compute failed.');
      return true;
    }
    if (disposed || mine !== generation || !isCurrent('apply')) return false;
    const openNow = s.getOpenLogIds();
    if (openNow.join('\n') !== openBefore || (payload?.rows ?? []).some((row) => !openNow.includes(row.logId))) return false;
    for (const p of payload?.progressDiagnostics ?? []) {
      debugLog(`[TABLE][CORE] progress log=${p.logId} source=${p.source} fragments=${p.eligibleFragmentCount} seconds=${p.eligibleSeconds}`);
    }
    adapted = adaptTablePayload(payload);
    status = 'ready';
    if (titleMode) titleMode.textContent = aggregationShortLabel(prefs);
    paint();
    return true;
  }

  const scheduler = createTableRedrawScheduler({
    render: compute, isVisible, setTimer: (f, ms) => view.setTimeout(f, ms), clearTimer: (t) => view.clearTimeout(t), log: (line) => debugLog(line, 'WARN'),
  });

  function redraw({ reason = 'table', immediate = false } = {}) {
    if (disposed) return Promise.resolve(false);
    return scheduler.request({ windDeg: windDeg(), reason, revision, renderKey: renderKey(), immediate }).catch(() => false);
  }
  const refresh = (reason) => {
    revision += 1;
    return redraw({ reason, immediate: true });
  };

  // ---- sort and fleet role menus ---------------------------------------------------------------
  function closeMenu() {
    if (openMenu) openMenu.remove();
    openMenu = null;
  }
  function placeMenu(menu, x, y) {
    doc.body.append(menu);
    const w = menu.offsetWidth || 220;
    const h = menu.offsetHeight || 120;
    menu.style.left = `${Math.max(4, Math.min(x, view.innerWidth - w - 4))}px`;
    menu.style.top = `${Math.max(4, Math.min(y, view.innerHeight - h - 4))}px`;
    openMenu = menu;
    menuOpenedAt = view.performance.now();
  }
  function openSortMenu(key, x, y) {
    closeMenu();
    const label = metricLabel(key, adapted?.columns);
    const menu = el('div', { class: 'table-sort-menu', role: 'menu', 'data-table': 'sort-menu' });
    menu.append(el('div', { class: 'table-sort-title' }, `Sort by ${label}`));
    if (label !== key) menu.append(el('div', { class: 'table-sort-key' }, key));
    const item = (text, action, attrs = {}) => {
      const b = el('button', { type: 'button', role: 'menuitem', ...attrs }, text);
      b.addEventListener('click', () => {
        closeMenu();
        action();
      });
      menu.append(b);
      return b;
    };
    const sortBy = (order) => {
      prefs = { ...prefs, tableSortMetric: key, tableSortOrder: order };
      storePrefs();
      if (adapted) paint();
      redraw({ reason: 'table:sort', immediate: true });
    };
    item(labels.bestLeft, () => sortBy('best-left'), { 'data-table-sort': 'best-left' });
    item(labels.worstLeft, () => sortBy('worst-left'), { 'data-table-sort': 'worst-left' });
    // The leg columns are computed, not registry values: nothing to edit.
    const edit = item(labels.editValue, () => options.openValueEditor?.(key), { 'data-table-sort': 'edit' });
    if (isSpecialKey(key) || typeof options.openValueEditor !== 'function') edit.disabled = true;
    item(labels.explainValue, () => options.explainValue?.(explainTableValue(key, {
      columns: adapted?.columns, comparisonModes: adapted?.comparisonModes, boats: shownBoats, prefs,
    })), { 'data-table-sort': 'explain' });
    placeMenu(menu, x, y);
  }
  function openRoleMenu(logId, x, y) {
    closeMenu();
    const boat = shownBoats.find((b) => b.logId === logId);
    const menu = el('div', { class: 'table-sort-menu', role: 'menu', 'data-table': 'role-menu' });
    menu.append(el('div', { class: 'table-sort-title' }, boat?.teamName || 'Log'));
    const item = (text, action, attrs = {}) => {
      const b = el('button', { type: 'button', role: 'menuitem', ...attrs }, text);
      b.addEventListener('click', () => {
        closeMenu();
        action();
      });
      menu.append(b);
    };
    item(labels.editLog, () => options.openLogEditor?.(logId), { 'data-table-role': 'edit-log' });
    for (const role of CONTRACT.fleetRoles) item(role.label, () => options.fleetRoles?.setRole?.(logId, role.value), { 'data-table-role': role.value });
    placeMenu(menu, x, y);
  }
  wrap.addEventListener('dblclick', (event) => {
    const row = event.target.closest?.('tr.table-metric-row');
    if (row) openSortMenu(row.getAttribute('data-sort-key'), event.clientX, event.clientY);
  });
  wrap.addEventListener('contextmenu', (event) => {
    const head = event.target.closest?.('th[data-log-id]');
    if (head) {
      event.preventDefault();
      openRoleMenu(head.getAttribute('data-log-id'), event.clientX, event.clientY);
      return;
    }
    const row = event.target.closest?.('tr.table-metric-row');
    if (row) {
      event.preventDefault();
      openSortMenu(row.getAttribute('data-sort-key'), event.clientX, event.clientY);
    }
  });
  wrap.addEventListener('click', (event) => {
    const badge = event.target.closest?.('[data-fleet-role-menu]');
    if (badge) openRoleMenu(badge.getAttribute('data-fleet-role-menu'), event.clientX, event.clientY);
  });
  const onDocClick = (event) => {
    if (!openMenu) return;
    if (openMenu.contains(event.target) || event.target.closest?.('tr.table-metric-row') || event.target.closest?.('[data-fleet-role-menu]')) return;
    closeMenu();
  };
  const onScroll = () => {
    if (openMenu && view.performance.now() - menuOpenedAt > 100) closeMenu();
  };
  doc.addEventListener('click', onDocClick, true);
  wrap.addEventListener('scroll', onScroll);
  view.addEventListener('resize', closeMenu);
  const resizeObserver = typeof view.ResizeObserver === 'function' ? new view.ResizeObserver(() => applyFit()) : null;
  resizeObserver?.observe(wrap);

  // ---- settings popup --------------------------------------------------------------------------
  const popup = options.settingsPopup || null;
  const popupBody = popup ? (popup.querySelector('.popup-body') || popup) : null;
  const panel = el('div', { class: 'table-settings', 'data-table': 'settings' });
  const valuesBox = el('div', { class: 'table-values', 'data-table': 'values' });
  const absoluteBox = el('div', { class: 'table-values', 'data-table': 'absolute' });
  const select = (key, list) => {
    const s = el('select', { 'data-table-setting': key });
    for (const o of list) s.append(el('option', { value: o.value }, o.label));
    return s;
  };
  const check = (key) => el('input', { type: 'checkbox', 'data-table-setting': key });
  const row = (text, control) => {
    const label = el('label', {}, text);
    label.append(control);
    panel.append(label);
    return control;
  };
  panel.append(el('h4', {}, labels.values), valuesBox);
  const controls = {
    tableAggMode: row(labels.aggregate, select('tableAggMode', CONTRACT.options.aggregateModes)),
    bucketMode: row(labels.modeBucket, select('bucketMode', [{ value: 'auto', label: labels.auto }, { value: 'manual', label: labels.manual }])),
    bucketSize: row('', el('input', { type: 'number', min: CONTRACT.limits.modeBucket.min, step: CONTRACT.limits.modeBucket.step, 'data-table-setting': 'bucketSize' })),
    colorBestWorst: row(labels.colorBestWorst, check('colorBestWorst')),
    showFleetRank: row(labels.showFleetRank, check('showFleetRank')),
    tableShowPortStarboardSplit: row(labels.split, check('tableShowPortStarboardSplit')),
  };
  panel.append(el('h4', {}, labels.absolute), absoluteBox, el('h4', {}, labels.typography));
  Object.assign(controls, {
    tableFontSizePx: row(labels.textSize, el('input', { type: 'number', min: 11, max: 24, step: 1, 'data-table-setting': 'tableFontSizePx' })),
    tableNumberWeight: row(labels.numberWeight, el('input', { type: 'number', min: 300, max: 900, step: 50, 'data-table-setting': 'tableNumberWeight' })),
    tableTextColorMode: row(labels.textColors, select('tableTextColorMode', CONTRACT.options.textColorModes)),
    tableAutoFit: row(labels.fit, check('tableAutoFit')),
  });
  const ok = el('button', { type: 'button', 'data-table': 'settings-ok' }, labels.ok);
  panel.append(ok);
  if (popupBody) popupBody.replaceChildren(panel);

  function syncSettings() {
    const offered = [...new Set([...selectedValues, ...(adapted ? [...adapted.columns.keys()] : [])])];
    valuesBox.replaceChildren(...offered.map((key) => {
      const label = el('label', {}, metricLabel(key, adapted?.columns));
      const box = el('input', { type: 'checkbox', 'data-table-value': key });
      box.checked = selectedValues.includes(key);
      box.addEventListener('change', () => {
        selectedValues = box.checked ? [...selectedValues, key] : selectedValues.filter((k) => k !== key);
        storeValues();
        redraw({ reason: 'table:values', immediate: true });
      });
      label.prepend(box);
      return label;
    }));
    absoluteBox.replaceChildren(...selectedValues.filter((k) => !isSpecialKey(k) && !k.startsWith('!') && !/^divider:/i.test(k)).map((key) => {
      const label = el('label', {}, metricLabel(key, adapted?.columns));
      const box = el('input', { type: 'checkbox', 'data-table-absolute': key });
      box.checked = prefs.tableAbsoluteMetricKeys.includes(key);
      box.addEventListener('change', () => {
        const keys = prefs.tableAbsoluteMetricKeys.filter((k) => k !== key);
        prefs = { ...prefs, tableAbsoluteMetricKeys: box.checked ? [...keys, key] : keys };
        storePrefs();
        redraw({ reason: 'table:absolute', immediate: true });
      });
      label.prepend(box);
      return label;
    }));
    controls.tableAggMode.value = prefs.tableAggMode;
    controls.bucketMode.value = prefs.tableModeBucketSize ? 'manual' : 'auto';
    controls.bucketSize.value = String(prefs.tableModeBucketSize ?? CONTRACT.limits.modeBucket.manualStart);
    controls.bucketSize.disabled = !prefs.tableModeBucketSize;
    for (const key of ['colorBestWorst', 'showFleetRank', 'tableShowPortStarboardSplit', 'tableAutoFit']) controls[key].checked = prefs[key];
    controls.tableFontSizePx.value = String(prefs.tableFontSizePx);
    controls.tableNumberWeight.value = String(prefs.tableNumberWeight);
    controls.tableTextColorMode.value = prefs.tableTextColorMode;
  }
  const change = (control, apply, { store = true, recompute = true } = {}) => control.addEventListener('change', () => {
    prefs = normalizeTablePrefs({ ...prefs, ...apply() });
    if (store) storePrefs();
    syncSettings();
    if (recompute) redraw({ reason: 'table:settings', immediate: true });
    else paint();
  });
  change(controls.tableAggMode, () => ({ tableAggMode: controls.tableAggMode.value }));
  change(controls.bucketMode, () => {
    const n = Number(controls.bucketSize.value);
    return { tableModeBucketSize: controls.bucketMode.value === 'manual' ? (n > 0 ? n : 1) : null };
  });
  change(controls.bucketSize, () => ({ tableModeBucketSize: Number(controls.bucketSize.value) > 0 ? Number(controls.bucketSize.value) : 1 }));
  change(controls.tableShowPortStarboardSplit, () => ({ tableShowPortStarboardSplit: controls.tableShowPortStarboardSplit.checked }));
  change(controls.colorBestWorst, () => ({ colorBestWorst: controls.colorBestWorst.checked }), { store: false, recompute: false });
  change(controls.showFleetRank, () => ({ showFleetRank: controls.showFleetRank.checked }), { store: false, recompute: false });
  change(controls.tableFontSizePx, () => ({ tableFontSizePx: controls.tableFontSizePx.value }), { recompute: false });
  change(controls.tableNumberWeight, () => ({ tableNumberWeight: controls.tableNumberWeight.value }), { recompute: false });
  change(controls.tableTextColorMode, () => ({ tableTextColorMode: controls.tableTextColorMode.value }), { recompute: false });
  change(controls.tableAutoFit, () => ({ tableAutoFit: controls.tableAutoFit.checked }), { recompute: false });
  ok.addEventListener('click', () => options.popups?.close?.(popup?.id));
  const popupObserver = popup && typeof view.MutationObserver === 'function' ? new view.MutationObserver(() => {
    if (!popup.classList.contains('hidden')) syncSettings();
  }) : null;
  popupObserver?.observe(popup, { attributes: true, attributeFilter: ['class'] });
  syncSettings();

  // ---- exports ---------------------------------------------------------------------------------
  const labelOf = (key) => metricLabel(key, adapted?.columns);
  const headerLines = () => {
    const s = session();
    const range = s.getSelectedTimeRange?.();
    const sortLine = tableSortLine({ sortLabel: prefs.tableSortMetric ? labelOf(prefs.tableSortMetric) : '', sortOrder: prefs.tableSortOrder,
      legFilter: options.getSelectedLegFilter?.() ?? 'all' });
    return options.exportServices?.getExportHeaderLines?.('table', {
      range: range ? { start: range.fromTs, end: range.toTs } : null, timeZone: s.getDisplayTimeZone?.() ?? 'UTC', extra: [aggregationSummary(prefs), sortLine],
    }) ?? [aggregationSummary(prefs), sortLine];
  };
  const exportController = options.exportServices ? createTableExportController({
    windowElement,
    getTableWrap: () => wrap,
    isVisible: () => isVisible() && !disposed,
    host: () => session().host,
    services: options.exportServices,
    domExport: options.domExport,
    debugLog,
    telegramButton: () => options.telegramButton?.() ?? null,
    shell: () => options.windowShell ?? null,
    showToggle: () => (options.switchId ? doc.getElementById(options.switchId) : null),
    redraw: (reason) => (isVisible() ? refresh(reason) : Promise.resolve(false)),
    waitForUiFrames: (n = 1) => new Promise((resolve) => {
      let left = Math.max(1, n);
      const step = () => (--left <= 0 ? resolve() : view.requestAnimationFrame(step));
      view.requestAnimationFrame(step);
    }),
    polarFilters: () => options.getPolarFilters?.() ?? [],
    getSelectionRange: () => {
      const range = session().getSelectedTimeRange?.();
      return range ? { start: range.fromTs, end: range.toTs } : null;
    },
    getTimeZone: () => session().getDisplayTimeZone?.() ?? 'UTC',
    boatNumberOfLog: (logId) => shownBoats.find((b) => b.logId === logId)?.boatNumber ?? null,
    getState: () => ({
      selectedValues, prefs, visibleRows: shownRows, windDegrees: windDeg(), bearingReference: options.getBearingReference?.() ?? 'true',
      speedUnit: options.getSpeedUnit?.() ?? 'kn', headerLines: headerLines(), light: surface() === 'light', labelOf,
      boatHeaderLabels: Object.fromEntries(shownBoats.map((b) => [b.logId, boatHeaderLabel(b)])),
      rankingMode: (key) => adapted?.comparisonModes?.[key],
    }),
  }) : null;

  // The table of any selection (the report's snapshots): the payload of the given intervals as
  // the window's boats and columns.
  async function computeTableRowsForIntervalsAsync(intervalsByLog, computeOptions = {}) {
    const s = session();
    if (!s.host || typeof s.host.buildTableWindowPayload !== 'function') return { status: 'error', message: 'Resident Core Table v2 is unavailable', rows: [] };
    const started = view.performance.now();
    const localPrefs = normalizeTablePrefs({ ...prefs, tableAggMode: computeOptions.aggregationMode ?? prefs.tableAggMode,
      tableModeBucketSize: computeOptions.modeBucketSize ?? null, tableShowPortStarboardSplit: computeOptions.portStarboardSplit === true, tableSortMetric: null });
    const built = buildTableRequest({
      selectedValues: computeOptions.values ?? selectedValues, prefs: localPrefs, windDegrees: computeOptions.windAngle ?? windDeg(),
      bearingReference: options.getBearingReference?.() ?? 'true', speedUnit: options.getSpeedUnit?.() ?? 'kn', intervalsByLog,
      absoluteMetricKeys: computeOptions.absoluteMetricKeys ?? prefs.tableAbsoluteMetricKeys,
    });
    const payload = await s.host.buildTableWindowPayload(built);
    if (computeOptions.isCancelled?.()) return { status: 'stale', message: 'cancelled', rows: [] };
    const result = adaptTablePayload(payload);
    const keys = built.metricKeys;
    return {
      status: 'ok', message: '', rows: result.boats, columns: result.columns, comparisonModes: result.comparisonModes,
      hiddenTableValues: keys.filter((k) => !result.columns.has(k)), unsplitTableValues: [...result.unsplit],
      profile: { coreMs: view.performance.now() - started },
    };
  }

  const unregister = options.drawPipeline && typeof options.drawPipeline.registerWindowRenderer === 'function'
    ? options.drawPipeline.registerWindowRenderer('table', (payload) => {
      revision += 1;
      return redraw({ reason: typeof payload?.reason === 'string' ? payload.reason : 'pipeline' });
    }) : () => {};
  const unsubscribeRoles = typeof options.fleetRoles?.subscribe === 'function' ? options.fleetRoles.subscribe(() => refresh('table:fleet-roles')) : null;
  message('No points in current filter/time selection.');
  if (titleMode) titleMode.textContent = aggregationShortLabel(prefs);

  return Object.freeze({
    key: 'table',
    draw: (reason) => refresh(reason || 'table:draw'),
    redraw,
    getStatus: () => status,
    getAdapted: () => adapted,
    getShownBoats: () => shownBoats,
    getShownRows: () => shownRows,
    getPrefs: () => ({ ...prefs }),
    getSelectedValues: () => [...selectedValues],
    // The request of the latest table payload.
    getLastRequest: () => (lastRequest ? structuredClone(lastRequest) : null),
    schedulerStats: () => scheduler.stats(),
    exportActions: exportController,
    computeTableRowsForIntervalsAsync,
    // The report's table snapshots: no entry of their own until the written report exists.
    createSnapshotRuntime: (deps = {}) => createTableSnapshotRuntime({ tableRuntime: { computeTableRowsForIntervalsAsync }, ...deps }),
    handleVisibility(visible) {
      if (!visible) {
        scheduler.cancelAll();
        closeMenu();
      } else refresh('window:shown');
    },
    dispose() {
      disposed = true;
      scheduler.cancelAll();
      closeMenu();
      unregister();
      if (typeof unsubscribeRoles === 'function') unsubscribeRoles();
      doc.removeEventListener('click', onDocClick, true);
      view.removeEventListener('resize', closeMenu);
      resizeObserver?.disconnect();
      popupObserver?.disconnect();
      wrap.replaceChildren();
    },
  });
}

export const TABLE_WINDOW = Object.freeze({
  key: 'table',
  windowId: 'tableWindow',
  switchId: 'showTable',
  exports: [{ windowId: 'tableWindow', menuId: 'tableExportMenu', title: 'Table', own: true }],
  mount(page) {
    return mountTableWindow({
      ...pageWindowOptions(page, 'tableWindow', 'tableBody', 'tableSettingsPopup'),
      getWindDeg: () => page.getWindControl?.()?.getWindSliderValue?.() ?? page.getSession?.()?.getWindSliderValue?.() ?? 0,
      openValueEditor: (key) => page.openValueEditor?.(key),
      // A value's explanation in the page's dialog; a log's metadata in the Edit Open Logs dialog.
      explainValue: ({ title, message }) => page.confirm?.({ title, message, confirmLabel: 'OK', showCancel: false, reason: 'table_explain_value' }),
      openLogEditor: (logId) => page.getLibrary?.()?.editing?.runtime?.editSingleOpenLogMeta?.(logId),
      getPolarFilters: () => page.polarFilter?.getFilters?.() ?? [],
      getSelectedLegFilter: () => page.getSelectedLegFilter?.() ?? 'all',
      switchId: 'showTable',
      exportServices: page.exportServices || null,
      domExport: page.domExport || null,
      telegramButton: () => page.documentRef.querySelector('#tableExportMenu [data-export-action="telegram"]'),
      getSurface: () => (page.documentRef.body.classList.contains('app-light') ? 'light' : 'dark'),
    });
  },
  provides: (table) => (table ? {
    openValueSelections: () => ({ tableValues: table.getSelectedValues?.(), tableSortKey: table.getPrefs?.()?.tableSortMetric }),
  } : null),
});
