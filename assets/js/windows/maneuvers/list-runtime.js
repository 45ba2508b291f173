// The maneuvers list and summary tables, their row interactions (check, alternate colour, long
// press and quick menu) and the shared controls of the maneuver windows (type, boat, tack list).
// The tables come from the core's list payload; every change of the checked and alternate-colour
// sets goes through the core's selection reducer. Texts from logs are set as text.
import { TillerwiseManeuversPresentationContract as CONTRACT } from './presentation-contract.js';

const LONG_PRESS_MS = 360;
const QUICK_ACTIONS = Object.freeze([
  ['select_above', 'Check all above'], ['select_below', 'Check all below'], ['deselect_above', 'Uncheck all above'],
  ['deselect_below', 'Uncheck all below'], ['select_log', 'Check all of this boat'], ['deselect_log', 'Uncheck all of this boat'],
]);

const roundHalfUp = (value) => Math.floor(value + 0.5);

export function maneuverEventId(event) {
  const time = Number.isFinite(Number(event?.eventTs)) && event?.eventTs !== null ? Number(event.eventTs)
    : Number.isFinite(Number(event?.htwTs)) && event?.htwTs !== null ? Number(event.htwTs) : 0;
  return `${event?.logId ?? ''}|${roundHalfUp(time)}`;
}

// The direction of a side change, from-tack first: "P->S" for a tack from port to starboard.
export function maneuverDirectionText(event) {
  const from = String(event?.fromTack ?? '').trim().toUpperCase();
  const to = String(event?.toTack ?? '').trim().toUpperCase();
  const tack = (v) => v === 'P' || v === 'S';
  if (tack(from) && tack(to)) return `${from}->${to}`;
  if (event?.transitionLabel) return String(event.transitionLabel);
  return `${event?.fromTack || '?'}->${event?.toTack || '?'}`;
}

export function createManeuversListInteractionRuntimeUtils() {
  const normalizeSelectedDrawMode = (mode) => {
    const m = String(mode ?? '').trim().toLowerCase();
    return m === 'selected_only' || m === 'selected' ? 'selected_only' : 'emphasize';
  };
  // Keeps the checked ids still listed when the listed set changed; drops stale alternate ids.
  function syncManeuverDrawSelection(listState, events) {
    const ids = events.map((e) => e._id || e.eventId || maneuverEventId(e));
    const sig = [...ids].sort().join(',');
    const present = new Set(ids);
    if (sig !== listState.selectionSig) {
      listState.selectedIds = new Set([...listState.selectedIds].filter((id) => present.has(id)));
      listState.selectionSig = sig;
    }
    listState.alternateColorIds = new Set([...listState.alternateColorIds].filter((id) => present.has(id)));
    return ids;
  }
  const getVisibleManeuverEvents = (listState, events) => {
    syncManeuverDrawSelection(listState, events);
    return events;
  };
  const getActiveDrawManeuverEvents = (listState, events) => {
    const visible = getVisibleManeuverEvents(listState, events);
    if (normalizeSelectedDrawMode(listState.selectedDrawMode) !== 'selected_only') return visible;
    return visible.filter((e) => listState.selectedIds.has(e._id || e.eventId || maneuverEventId(e)));
  };
  function hideManeuverListQuickMenu(menu) {
    if (menu) menu.classList.add('hidden');
  }
  // Placed at the point, kept 6 px inside the area (10 px from its corner without a point).
  function showManeuverListQuickMenuAt(menu, area, x, y) {
    if (!menu) return null;
    menu.classList.remove('hidden');
    const w = Math.max(150, menu.offsetWidth || 156);
    const h = Math.max(150, menu.offsetHeight || 156);
    const aw = area ? area.clientWidth : w + 12;
    const ah = area ? area.clientHeight : h + 12;
    const left = Number.isFinite(x) ? Math.max(6, Math.min(x, aw - w - 6)) : 10;
    const top = Number.isFinite(y) ? Math.max(6, Math.min(y, ah - h - 6)) : 10;
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    menu.style.zIndex = '9000';
    return { left, top };
  }
  const applyManeuverListQuickAction = (apply, action, rowId) => apply(action, rowId);
  return Object.freeze({
    normalizeSelectedDrawMode, syncManeuverDrawSelection, hideManeuverListQuickMenu, showManeuverListQuickMenuAt,
    applyManeuverListQuickAction, getVisibleManeuverEvents, getActiveDrawManeuverEvents, getDrawnManeuverEvents: getActiveDrawManeuverEvents,
  });
}

function el(doc, tag, attrs = {}, text = undefined) {
  const node = doc.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    node.setAttribute(k, v === true ? '' : String(v));
  }
  if (text !== undefined) node.textContent = String(text);
  return node;
}

const fontSizeOf = (value) => {
  const n = Math.round(Number(value));
  return Number.isFinite(n) ? Math.min(22, Math.max(10, n)) : 12;
};

function tableFrame(doc, size) {
  const table = el(doc, 'table', { class: 'maneuvers-table' });
  table.style.fontSize = `${size}px`;
  table.style.setProperty('--mv-pad', `${Math.max(3, Math.round(size * 0.34))}px ${Math.max(5, Math.round(size * 0.5))}px`);
  return table;
}

function titleOf(payload, context) {
  const p = payload.activeTypePresentation || {};
  const label = p.label || payload.activeType || 'Maneuvers';
  const cross = String(p.crossLabel ?? '').trim() ? ` (${p.crossLabel} aligned)` : '';
  const filter = String(payload.filterContextLabel ?? '').trim() ? ` | Filter: ${payload.filterContextLabel}` : '';
  return context ? `${label} ${context}${cross}${filter}` : `${label} list${cross}${filter}`;
}

// Every header names the export document column it shows (`data-export-column-key`).
function sortHeader(doc, label, key, payload, onSort, alsoTime = false, columnKey = key) {
  const th = el(doc, 'th', { scope: 'col', 'data-maneuver-sort': key, class: 'sortable', 'data-export-column-key': columnKey });
  const current = payload.sortKey === key || (alsoTime && payload.sortKey === 'time');
  th.textContent = `${label}${current ? (payload.sortDirection === 'desc' ? ' ▼' : ' ▲') : ''}`;
  th.addEventListener('click', () => onSort(key));
  return th;
}

const plainHeader = (doc, label, columnKey) => el(doc, 'th', { scope: 'col', 'data-export-column-key': columnKey }, label);

export function createAppRenderManeuversListUtils() {
  function renderCoreManeuversListWindow({ documentRef: doc, host, payload, listState, formatTime, logColor, onSort }) {
    const size = fontSizeOf(listState.fontSizePx);
    const rows = Array.isArray(payload.detailRows) ? payload.detailRows : [];
    const title = titleOf(payload, '');
    if (rows.length === 0) {
      host.replaceChildren(el(doc, 'div', { class: 'maneuvers-note' }, `${title}: ${payload.emptyReason || 'No maneuvers in current selection.'}`));
      return;
    }
    const perTeam = new Map();
    for (const row of rows) if (row.selected) perTeam.set(row.teamName, (perTeam.get(row.teamName) || 0) + 1);
    const teams = [...perTeam.keys()].sort((a, b) => a.localeCompare(b));
    const meta1 = el(doc, 'div', { class: 'maneuvers-meta' }, `${title} | In list: ${rows.length}`);
    const meta2 = el(doc, 'div', { class: 'maneuvers-meta' },
      `Checked: ${payload.selectedCount ?? 0} of ${rows.length} (${teams.length ? teams.map((t) => `${t}: ${perTeam.get(t)}`).join(', ') : 'none'})`);
    const table = tableFrame(doc, size);
    const head = el(doc, 'tr');
    head.append(plainHeader(doc, '#', 'index'), plainHeader(doc, 'Selected', 'selected'), plainHeader(doc, 'Alternate line colour', 'alternateColor'),
      sortHeader(doc, 'Time', 'time', payload, onSort), sortHeader(doc, 'Boat', 'boat', payload, onSort));
    const columns = (payload.detailColumns || []).filter((c) => c.key !== 'time' && c.key !== 'boat');
    for (const column of columns) head.append(sortHeader(doc, column.label || column.key, column.key, payload, onSort));
    const thead = el(doc, 'thead');
    thead.append(head);
    const tbody = el(doc, 'tbody');
    rows.forEach((row, i) => {
      const tr = el(doc, 'tr', { 'data-event-id': row.eventId, 'data-log-id': row.logId, class: row.selected ? 'selected' : '' });
      if (row.selected) tr.style.fontWeight = '700';
      const index = i + 1;
      const check = el(doc, 'input', { type: 'checkbox', 'data-maneuver-check': 'selected', 'aria-label': `Check maneuver ${index} for comparison`,
        title: 'Emphasise this path, or include it when Checked rows is set to Selected only' });
      check.checked = row.selected === true;
      const alt = el(doc, 'input', { type: 'checkbox', 'data-maneuver-check': 'alternate', 'aria-label': `Alternate line colour for maneuver ${index}`,
        title: 'Changes this individual maneuver path, not the boat colour or calculations. Show individual paths to see it.' });
      alt.checked = row.alternateColor === true;
      const cells = [el(doc, 'td', {}, index), el(doc, 'td'), el(doc, 'td')];
      cells[1].append(check);
      cells[2].append(alt);
      const time = Number(row.eventTs);
      cells.push(el(doc, 'td', { 'data-col': 'time' }, Number.isFinite(time) && row.eventTs !== null ? formatTime(time, row) : '-'));
      const boat = el(doc, 'td', { 'data-col': 'boat' }, row.teamName || '-');
      boat.style.color = logColor(row.logId) || '';
      cells.push(boat);
      const byKey = new Map((row.cells || []).map((c) => [c.key, c]));
      for (const column of columns) {
        const td = el(doc, 'td', { 'data-col': column.key }, byKey.get(column.key)?.displayValue ?? '');
        td.style.textAlign = column.alignment || 'right';
        cells.push(td);
      }
      tr.append(...cells);
      tbody.append(tr);
    });
    table.append(thead, tbody);
    host.replaceChildren(meta1, meta2, table);
  }

  function renderSummaryTable({ documentRef: doc, host, payload, listState, logColor, onSort, context }) {
    const size = fontSizeOf(listState.fontSizePx);
    const rows = Array.isArray(payload.overallRows) ? payload.overallRows : [];
    const title = titleOf(payload, context);
    if (rows.length === 0) {
      const reason = payload.emptyReason || (Number(payload.visibleCount) > 0 ? 'No checked maneuvers in current selection.' : 'No maneuvers in current selection.');
      host.replaceChildren(el(doc, 'div', { class: 'maneuvers-note' }, `${title}: ${reason}`));
      return;
    }
    const checked = rows.reduce((n, r) => n + (Number(r.count) || 0), 0);
    const meta1 = el(doc, 'div', { class: 'maneuvers-meta' }, `${title} | Boats: ${rows.length} | Checked: ${checked}`);
    const meta2 = el(doc, 'div', { class: 'maneuvers-meta' }, `${payload.aggregateMode === 'average' ? 'Average' : 'Median'} values from checked maneuvers`);
    const table = tableFrame(doc, size);
    const head = el(doc, 'tr');
    head.append(plainHeader(doc, '#', 'index'), sortHeader(doc, 'Count', 'time', payload, onSort, true, 'count'), sortHeader(doc, 'Boat', 'boat', payload, onSort));
    const columns = (payload.overallColumns || []).filter((c) => c.key !== 'count' && c.key !== 'boat');
    for (const column of columns) head.append(sortHeader(doc, column.label || column.key, column.key, payload, onSort));
    const thead = el(doc, 'thead');
    thead.append(head);
    const tbody = el(doc, 'tbody');
    rows.forEach((row, i) => {
      const tr = el(doc, 'tr', { 'data-log-id': row.logId });
      const boat = el(doc, 'td', { 'data-col': 'boat' }, row.teamName || '-');
      boat.style.color = logColor(row.logId) || '';
      boat.style.fontWeight = row.fleetRole === 'focus' ? '700' : row.fleetRole === 'watch' ? '600' : '500';
      tr.append(el(doc, 'td', {}, i + 1), el(doc, 'td', { 'data-col': 'count' }, row.count ?? 0), boat);
      const byKey = new Map((row.cells || []).map((c) => [c.key, c]));
      for (const column of columns) {
        const td = el(doc, 'td', { 'data-col': column.key }, byKey.get(column.key)?.displayValue ?? '');
        td.style.textAlign = column.alignment || 'right';
        tr.append(td);
      }
      tbody.append(tr);
    });
    table.append(thead, tbody);
    host.replaceChildren(meta1, meta2, table);
  }

  return Object.freeze({
    renderCoreManeuversListWindow,
    renderCoreManeuversSummaryWindow: (args) => renderSummaryTable({ ...args, context: 'summary' }),
    renderSummaryTable,
  });
}

export function buildManeuversListRequest({ listState, activeType, speedUnit, fleetRoleScope } = {}) {
  const request = {
    contractName: 'TillerwiseManeuversWindowRequest',
    contractVersion: 1,
    allowedTypeIds: CONTRACT.types.map((t) => String(t.type ?? '').trim().toLowerCase()).filter((t) => t !== ''),
    allowedTypePrefixes: [CONTRACT.dynamicTypeDefaults?.prefix || 'moment:'],
    activeType: activeType || 'tack',
    viewMode: listState.viewMode || 'detail',
    aggregateMode: listState.aggregateMode || 'median',
    sortKey: listState.sortKey || 'time',
    sortDirection: listState.sortDir || 'asc',
    selectedEventIds: [...listState.selectedIds],
    alternateColorEventIds: [...listState.alternateColorIds],
    speedUnit: speedUnit || 'kn',
  };
  if (fleetRoleScope) request.fleetRoleScope = fleetRoleScope;
  return request;
}

// deps: documentRef, listState, elements {listWindow, summaryWindow, listHost, summaryHost,
// quickMenu}, windowClient ({request}), reduceCoreSelection(state, action), isVisible(id),
// getActiveType(), formatTime(ts,row), logColor(logId), onChanged(reason), debugLog, scheduler.
export function createManeuversListWindowsRuntime(deps) {
  const doc = deps.documentRef;
  const state = deps.listState;
  const interactions = deps.interactions || createManeuversListInteractionRuntimeUtils();
  const renderer = createAppRenderManeuversListUtils();
  const els = deps.elements;
  const log = deps.debugLog || (() => {});
  const onChanged = deps.onChanged || (() => {});
  const isVisible = deps.isVisible || (() => true);
  let payload = null;
  let disposed = false;

  function orderedRows() {
    return (payload?.detailRows || []).filter((r) => r.eventId).map((r) => ({ eventId: r.eventId, logId: r.logId }));
  }

  async function applyCoreSelectionAction(action, targetId = '') {
    if (!deps.windowClient || typeof deps.reduceCoreSelection !== 'function') {
      log(`[maneuvers] selection action unavailable action=${action}`, 'WARN');
      return false;
    }
    const selectionState = {
      contractName: 'TillerwiseManeuverSelectionState', contractVersion: 1,
      selectedEventIds: [...state.selectedIds], alternateColorEventIds: [...state.alternateColorIds],
      selectedDrawMode: state.selectedDrawMode || 'emphasize',
    };
    const request = { contractName: 'TillerwiseManeuverSelectionAction', contractVersion: 1, actionId: action || 'sync', targetEventId: targetId, orderedRows: orderedRows() };
    try {
      const result = await deps.reduceCoreSelection(selectionState, request);
      const next = result?.state || result;
      if (!next || !Array.isArray(next.selectedEventIds)) throw new Error('Maneuver selection reducer returned no state');
      state.selectedIds = new Set(next.selectedEventIds);
      state.alternateColorIds = new Set(Array.isArray(next.alternateColorEventIds) ? next.alternateColorEventIds : []);
      if (result.changed !== false) onChanged(`maneuvers:core_selection_${action}`);
      else deps.scheduleSoon?.();
      return true;
    } catch (error) {
      log(`[maneuvers] selection action failed action=${action} error=${error?.message ?? error}`, 'WARN');
      return false;
    }
  }

  function onSort(key) {
    if (state.sortKey === key) state.sortDir = state.sortDir === 'desc' ? 'asc' : 'desc';
    else {
      state.sortKey = key;
      state.sortDir = 'asc';
    }
    onChanged('maneuvers:list_sort');
  }

  function drawTables() {
    if (!payload) return;
    const common = { documentRef: doc, payload, listState: state, formatTime: deps.formatTime, logColor: deps.logColor || (() => ''), onSort };
    if (isVisible('maneuversListWindow') && els.listHost) {
      if (String(state.viewMode).trim().toLowerCase() === 'overall') renderer.renderSummaryTable({ ...common, host: els.listHost, context: 'overall' });
      else renderer.renderCoreManeuversListWindow({ ...common, host: els.listHost });
    }
    if (isVisible('maneuversSummaryWindow') && els.summaryHost) renderer.renderCoreManeuversSummaryWindow({ ...common, host: els.summaryHost });
  }

  function showError(message) {
    for (const [id, host] of [['maneuversListWindow', els.listHost], ['maneuversSummaryWindow', els.summaryHost]]) {
      if (host && isVisible(id)) host.replaceChildren(el(doc, 'div', { class: 'maneuvers-note' }, message || 'Maneuvers are unavailable.'));
    }
  }

  function render() {
    if (!deps.windowClient) return false;
    deps.windowClient.request({}).then((answer) => {
      if (disposed || !answer || answer.residentCoreStale === true) return;
      if (answer.coreError) {
        showError(answer.errorMessage);
        return;
      }
      payload = answer;
      const rows = answer.detailRows || [];
      state.selectionSig = rows.map((r) => r.eventId).sort().join(',');
      state.selectedIds = new Set(rows.filter((r) => r.selected).map((r) => r.eventId));
      state.alternateColorIds = new Set(rows.filter((r) => r.alternateColor).map((r) => r.eventId));
      drawTables();
      deps.onPayload?.(answer);
    }, (error) => showError(error?.message));
    return true;
  }

  // Row interactions: clicks, the long press and the context menu of a list host.
  function bindHost(host) {
    if (!host) return;
    let press = null;
    const cancel = () => {
      if (press) clearTimeout(press.timer);
      press = null;
      state.longPressTimer = null;
    };
    host.addEventListener('click', (event) => {
      if (state.suppressNextRowClick) {
        state.suppressNextRowClick = false;
        event.preventDefault();
        return;
      }
      const th = event.target.closest('th');
      if (th) return;
      const row = event.target.closest('tr[data-event-id]');
      if (!row) return;
      const id = row.getAttribute('data-event-id');
      const kind = event.target.getAttribute?.('data-maneuver-check');
      if (kind === 'alternate') applyCoreSelectionAction('toggle_alternate_color', id);
      else applyCoreSelectionAction('toggle_selected', id);
    });
    host.addEventListener('pointerdown', (event) => {
      const row = event.target.closest('tr[data-event-id]');
      if (!row || event.target.closest('input,button,select,textarea')) return;
      cancel();
      const id = row.getAttribute('data-event-id');
      state.longPressRowId = id;
      state.longPressAnchorX = event.clientX;
      state.longPressAnchorY = event.clientY;
      press = { x: event.clientX, y: event.clientY, touch: event.pointerType === 'touch' };
      press.timer = setTimeout(() => {
        state.suppressNextRowClick = true;
        press = null;
        showQuickMenuAt(event.clientX, event.clientY, id);
      }, LONG_PRESS_MS);
      state.longPressTimer = press.timer;
    });
    host.addEventListener('pointermove', (event) => {
      if (!press) return;
      const limit = press.touch ? 12 : 8;
      if (Math.abs(event.clientX - press.x) > limit || Math.abs(event.clientY - press.y) > limit) cancel();
    });
    host.addEventListener('pointerup', cancel);
    host.addEventListener('pointercancel', cancel);
    host.addEventListener('contextmenu', (event) => {
      const row = event.target.closest('tr[data-event-id]');
      if (!row) return;
      event.preventDefault();
      showQuickMenuAt(event.clientX, event.clientY, row.getAttribute('data-event-id'));
    });
  }

  function showQuickMenuAt(clientX, clientY, rowId) {
    const menu = els.quickMenu;
    if (!menu) return;
    const area = els.area || menu.offsetParent || doc.body;
    const box = area.getBoundingClientRect();
    menu.replaceChildren(...QUICK_ACTIONS.map(([action, label]) => {
      const button = el(doc, 'button', { type: 'button', 'data-maneuver-quick': action }, label);
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        hideQuickMenu();
        applyCoreSelectionAction(action, rowId);
      });
      return button;
    }));
    interactions.showManeuverListQuickMenuAt(menu, area, clientX - box.left, clientY - box.top);
  }
  const hideQuickMenu = () => interactions.hideManeuverListQuickMenu(els.quickMenu);
  const outside = (event) => {
    if (els.quickMenu && !els.quickMenu.classList.contains('hidden') && !els.quickMenu.contains(event.target)) hideQuickMenu();
  };
  doc.addEventListener('pointerdown', outside, true);
  bindHost(els.listHost);
  bindHost(els.summaryHost);

  return Object.freeze({
    maneuverEventId,
    syncSelection: () => applyCoreSelectionAction('sync'),
    applyCoreSelectionAction,
    hideQuickMenu,
    showQuickMenuAt,
    applyQuickAction: (action, rowId) => applyCoreSelectionAction(action, rowId),
    getVisibleEvents: (events) => interactions.getVisibleManeuverEvents(state, events),
    getActiveEvents: (events) => interactions.getActiveDrawManeuverEvents(state, events),
    getDrawnEvents: (events) => interactions.getActiveDrawManeuverEvents(state, events),
    getEventRenderColor: (event, color) => (state.alternateColorIds.has(event._id || event.eventId) ? complementColor(color) : color),
    getEventHandlers: () => ({ onSort }),
    getPayload: () => payload,
    drawTables,
    render,
    dispose() {
      disposed = true;
      hideQuickMenu();
      doc.removeEventListener('pointerdown', outside, true);
      deps.windowClient?.dispose?.();
      payload = null;
    },
  });
}

export function complementColor(color) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(color ?? ''));
  if (!m) return color;
  const n = 0xffffff ^ Number.parseInt(m[1], 16);
  return `#${n.toString(16).padStart(6, '0')}`;
}

// The shared controls: type options, boat options and the graph window's tack list.
export function createManeuverUiRuntime(deps = {}) {
  const doc = deps.documentRef;
  function refreshTypeOptions(selects, typeOptions, current, { gybeEnabled = true, privateEnabled = false, labelOf = (t) => t.label || t.type } = {}) {
    let offered = (typeOptions || []).filter((t) => (gybeEnabled || t.type !== 'gybe')
      && (privateEnabled || t.family !== 'sailgp_transition'));
    if (offered.length === 0) offered = [{ type: 'tack', label: 'Tacks' }];
    const value = offered.some((t) => t.type === current) ? current : offered[0].type;
    for (const select of selects) {
      if (!select) continue;
      select.replaceChildren(...offered.map((t) => el(doc, 'option', { value: t.type }, labelOf(t))));
      select.value = value;
    }
    return value;
  }
  function refreshBoatOptions(selects, logs, current) {
    const ids = new Set(logs.map((l) => l.logId));
    const value = ids.has(current) ? current : '__all';
    for (const select of selects) {
      if (!select) continue;
      select.replaceChildren(el(doc, 'option', { value: '__all' }, 'All open boats'),
        ...logs.map((l) => el(doc, 'option', { value: l.logId }, l.teamLabel || l.teamName || 'Unnamed')));
      select.value = value;
    }
    return value;
  }
  function renderTackList(host, events, { typeLabel = 'maneuvers', formatTime = (t) => String(t), colorOf = () => '#2196F3' } = {}) {
    if (!host) return;
    const sorted = [...events].sort((a, b) => (Number(a.eventTs ?? a.htwTs) || 0) - (Number(b.eventTs ?? b.htwTs) || 0));
    if (sorted.length === 0) {
      host.replaceChildren(el(doc, 'div', { class: 'maneuvers-note' }, `No ${String(typeLabel || 'maneuvers').toLowerCase()} in current selection.`));
      return;
    }
    host.replaceChildren(...sorted.map((event) => {
      const item = el(doc, 'div', { class: 'maneuver-tack-entry', 'data-event-id': event.eventId || event.id || '' });
      const dot = el(doc, 'span', { class: 'maneuver-tack-dot' }, '●');
      dot.style.color = colorOf(event);
      const up = Number(event.values?.updistm);
      const text = `${formatTime(event.eventTs ?? event.htwTs, event)} - ${event.teamName || '-'} (${maneuverDirectionText(event)})${Number.isFinite(up) && event.values?.updistm !== null ? `, Up ${Math.round(up)}m` : ''}`;
      item.append(dot, doc.createTextNode(` ${text}`));
      return item;
    }));
  }
  return Object.freeze({ refreshBoatOptions, refreshTypeOptions, renderTackList });
}

// The list options popup's handlers: view and aggregate modes and the type choice.
export function createManeuversEventsConfigRuntime(deps = {}) {
  const state = deps.listState;
  return Object.freeze({
    viewMode(value) {
      state.viewMode = String(value).trim().toLowerCase() === 'overall' ? 'overall' : 'detail';
      deps.redraw?.('maneuvers:list_view_mode');
    },
    aggregateMode(value) {
      state.aggregateMode = String(value).trim().toLowerCase() === 'average' ? 'average' : 'median';
      deps.redraw?.('maneuvers:list_aggregate_mode');
    },
    maneuverType(value) {
      let type = String(value ?? '').trim().toLowerCase() || 'tack';
      if (!deps.isPrivateEnabled?.() && ['h2h1', 'h1f', 'h2f'].includes(type)) type = 'tack';
      deps.setActiveType?.(type);
      deps.hideQuickMenu?.();
      state.selectedIds = new Set();
      state.alternateColorIds = new Set();
      state.selectionSig = '';
      deps.schedulePersist?.(120);
      deps.rebuild?.('maneuver_type');
      return type;
    },
  });
}
