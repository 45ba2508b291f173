// The Library list in the sidebar: a search box, the filter panel (open state, log type, marks,
// archived logs, a date range and the facets with their counts), the grouping by title and by
// day, a selection mode with its batch actions, and a virtual list of day headers, log cards and
// title groups (title, identity line, time, the tracks drawn behind the text, the open state's
// colour). Which records match, in which order and under which day, and the facet counts come
// from the shared application read "library-query"; the selection counts from
// "library-selection".

import { libraryQueryRecord, listKeyOf } from '../catalog/library-catalog-records.mjs';
import {
  activeFilterCount, DEFAULT_FILTERS, GENERAL_FACETS, groupAction, groupState, groupTracks, layoutRows, loadLibraryPrefs,
  presentationStateOf, queryFilters, recordsById, SAILGP_FACETS, saveLibraryPrefs, titleOf,
} from './library-list-model.mjs';

export { layoutRows } from './library-list-model.mjs';
export const LIBRARY_PANEL_CONTRACT = Object.freeze({ contractName: 'TillerwiseLibraryPanelContract', contractVersion: 11 });
const OVERSCAN = 420;
const SEARCH_DEBOUNCE_MS = 120;
const LONG_PRESS_MS = 550;
const SVG_NS = 'http://www.w3.org/2000/svg';
export const ROW_BACKGROUNDS = Object.freeze({ open: 'rgba(30, 196, 206, 0.35)', opening: 'rgba(255, 196, 71, 0.12)', closed: '' });
export const SELECTION_ACTIONS = Object.freeze([['open', 'Open'], ['close', 'Close'], ['edit', 'Edit'], ['export', 'Export'], ['archive', 'Archive'],
  ['restore', 'Restore'], ['delete', 'Delete']]);

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
// A calendar day written yyyy-MM-dd.
export function isDayKey(value) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text(value));
  if (!match) return false;
  const date = new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3])));
  return date.toISOString().slice(0, 10) === match[0];
}

// "J70: Team" (class and boat), or the boat alone; the boat is the team, "Unnamed" when missing.
export function identityLine(record) {
  const boat = text(record?.teamName) || 'Unnamed';
  const klass = text(record?.sailingClass);
  return klass && klass.toLowerCase() !== 'unknown' ? `${klass}: ${boat}` : boat;
}

export function rowState(record) {
  if (record?.isOpening) return 'opening';
  return record?.isOpen ? 'open' : 'closed';
}

const hhmm = (ms) => new Date(ms).toISOString().slice(11, 16);
const finiteTs = (value) => (value === null || value === undefined || !Number.isFinite(Number(value)) ? null : Number(value));

function timeLine(record) {
  const start = finiteTs(record?.startTs);
  if (start === null) return 'Date unknown';
  const end = finiteTs(record?.endTs);
  return `${new Date(start).toISOString().slice(0, 10)} ${hhmm(start)}${end !== null ? `\u2013${hhmm(end)}` : ''} UTC`;
}

function groupTimeLine(records) {
  const starts = records.map((r) => finiteTs(r?.startTs)).filter((v) => v !== null);
  const ends = records.map((r) => finiteTs(r?.endTs)).filter((v) => v !== null);
  if (starts.length === 0) return 'Date unknown';
  const first = Math.min(...starts);
  const last = ends.length > 0 ? Math.max(...ends) : null;
  return `${new Date(first).toISOString().slice(0, 10)} ${hhmm(first)}${last !== null ? `\u2013${hhmm(last)}` : ''} UTC`;
}

// deps: `documentRef`, `container` (the list element), `searchInput`, `catalog`, `applicationRead`
// (operation, fields -> result), `storage` (the sidebar preferences), `onToggle` (record),
// `onRowAction` (action "info", "toggle" or "delete", record), `onGroupAction` (action, records), `onSelectionAction` (action,
// records -> {failedKeys}), `onRefresh`, `showSailGpFacets`, `canCutSailGpRaces` (selected records -> whether "Cut SailGP Races" is offered), `scheduler`, `debugLog`.
export function createLibraryListRuntime(deps = {}) {
  const {
    documentRef = globalThis.document, container, searchInput = null, catalog, applicationRead, onToggle = () => {},
    onRowAction = null, onGroupAction = null, onSelectionAction = null, onRefresh = null, storage = null, showSailGpFacets = false,
    canCutSailGpRaces = null, readLogMeta = null,
    scheduler = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) }, debugLog = () => {},
  } = deps;
  if (!container) throw new Error('Library list requires its container');
  // A row's names as the page's log metadata reader gives them, else the record's own.
  const shownOf = (record) => {
    const meta = typeof readLogMeta === 'function' ? readLogMeta(record) : null;
    if (!meta) return record;
    const pick = (key) => (text(meta[key]) !== '' ? meta[key] : record[key]);
    return { ...record, logName: pick('logName'), teamName: pick('teamName'), sailingClass: pick('sailingClass') };
  };
  let query = '';
  let filters = { ...DEFAULT_FILTERS, facets: {} };
  const prefs = loadLibraryPrefs(storage);
  let generation = 0;
  let layout = { rows: [], height: 0 };
  let result = null;
  let byId = new Map();
  let searchTimer = null;
  let filtersOpen = false;
  let selecting = false;
  let selectionBusy = false;
  const selected = new Set();
  const expandedDays = new Set();
  const expandedGroups = new Set();
  const removers = [];

  const el = (tag, props = {}, children = []) => {
    const node = documentRef.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === 'text') node.textContent = value;
      else if (key === 'className') node.className = value;
      else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role' || key === 'for') node.setAttribute(key, value);
      else node[key] = value;
    }
    for (const child of children) if (child) node.append(child);
    return node;
  };
  const listen = (node, type, handler, options) => {
    node.addEventListener(type, handler, options);
    removers.push(() => node.removeEventListener(type, handler, options));
  };

  container.classList.add('library-virtual-list');
  const spacer = el('div', { className: 'library-list-spacer' });
  const empty = el('div', { className: 'log-sidebar-empty' });

  // Toolbar, filter panel and selection bar, between the search box and the list.
  const filterButton = el('button', { type: 'button', className: 'library-tool library-filter-toggle', 'aria-expanded': 'false',
    'aria-controls': 'libraryFilterPanel', text: 'Filters' });
  const selectButton = el('button', { type: 'button', className: 'library-tool library-select-toggle', 'aria-pressed': 'false', text: 'Select' });
  const refreshButton = onRefresh ? el('button', { type: 'button', className: 'library-tool library-refresh', title: 'Refresh from the log folder',
    text: 'Refresh' }) : null;
  const toolbar = el('div', { className: 'library-toolbar' }, [filterButton, selectButton, refreshButton]);
  const filterPanel = el('div', { id: 'libraryFilterPanel', className: 'library-filter-panel', hidden: true, role: 'group',
    'aria-label': 'Library filters' });
  const selectionBar = el('div', { className: 'library-selection-bar', hidden: true, role: 'toolbar', 'aria-label': 'Selected logs' });
  const rowMenu = el('div', { className: 'library-row-menu', role: 'menu', hidden: true });
  let menuKey = null;
  const anchor = searchInput && searchInput.parentNode ? searchInput : container;
  if (anchor.parentNode) {
    if (anchor === container) anchor.parentNode.insertBefore(toolbar, container);
    else anchor.after(toolbar);
    toolbar.after(filterPanel, selectionBar);
    container.parentNode.append(rowMenu);
  }
  removers.push(() => {
    rowMenu.remove();
    toolbar.remove();
    filterPanel.remove();
    selectionBar.remove();
  });

  const filtered = () => query.trim() !== '' || activeFilterCount(filters, prefs) > 0;

  async function refresh({ reason = 'refresh' } = {}) {
    const current = ++generation;
    const records = catalog.list();
    const nextById = recordsById(records);
    let answer;
    try {
      answer = await applicationRead('library-query', {
        records: records.map((record, index) => libraryQueryRecord(record, { isOpen: record.isOpen === true, importOrder: record.importOrder ?? index })),
        query,
        filters: queryFilters(filters, prefs),
      });
    } catch (error) {
      debugLog(`[library] query failed reason=${reason} error=${error && error.message}`, 'WARN');
      return;
    }
    if (current !== generation) return;
    result = answer;
    byId = nextById;
    const visible = new Set(answer.visibleIds || []);
    for (const key of [...selected]) if (!visible.has(key)) selected.delete(key);
    empty.textContent = records.length === 0 ? 'No logs yet' : 'No matching logs';
    relayout();
    renderFilterPanel();
    await renderSelectionBar();
  }

  function relayout() {
    layout = layoutRows(result ? result.sections : [], byId, {
      groupByTitle: prefs.compactByTitleDay, collapseDays: prefs.compactDates, filtered: filtered(), expandedDays, expandedGroups,
    });
    render();
  }

  // An open-state change that cannot change which records match patches the rows in place.
  function onCatalogChange(change) {
    if (change && change.type === 'state' && result && result.lifecycleAffectsMembership !== true) {
      byId = recordsById(catalog.list());
      relayout();
      return;
    }
    refresh({ reason: 'catalog' });
  }

  function trackSvg(tracks) {
    if (tracks.length === 0) return null;
    const svg = documentRef.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'library-row-thumb');
    svg.setAttribute('viewBox', '0 0 100 60');
    svg.setAttribute('preserveAspectRatio', 'xMidYMid meet');
    svg.setAttribute('aria-hidden', 'true');
    for (const { points, opacity } of tracks) {
      const line = documentRef.createElementNS(SVG_NS, 'polyline');
      line.setAttribute('points', points);
      line.setAttribute('fill', 'none');
      line.setAttribute('stroke-width', '1.6');
      line.setAttribute('stroke-linejoin', 'round');
      line.setAttribute('opacity', String(opacity));
      svg.appendChild(line);
    }
    return svg;
  }

  // Long press shows the record's menu, as the overflow button does.
  function addLongPress(element, handler) {
    let timer = null;
    let fired = false;
    const cancel = () => {
      if (timer !== null) scheduler.clearTimeout(timer);
      timer = null;
    };
    element.addEventListener('pointerdown', (event) => {
      fired = false;
      if (event.button !== 0) return;
      cancel();
      timer = scheduler.setTimeout(() => {
        timer = null;
        fired = true;
        handler(event);
      }, LONG_PRESS_MS);
    });
    for (const type of ['pointerup', 'pointerleave', 'pointercancel']) element.addEventListener(type, cancel);
    element.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      cancel();
      fired = true;
      handler(event);
    });
    return () => fired;
  }

  function selectionCheck(keys) {
    const all = keys.every((key) => selected.has(key));
    const box = el('input', { type: 'checkbox', className: 'library-row-check', checked: all, tabIndex: -1, 'aria-hidden': 'true' });
    box.indeterminate = !all && keys.some((key) => selected.has(key));
    return box;
  }

  function toggleSelected(keys) {
    const all = keys.every((key) => selected.has(key));
    for (const key of keys) {
      if (all) selected.delete(key);
      else selected.add(key);
    }
    render();
    renderSelectionBar();
  }

  function cardShell(row, state, extraClass) {
    const element = el('li', { className: `library-row${extraClass}`, role: 'button', tabIndex: 0 });
    element.classList.add(`library-row-${state}`);
    element.dataset.state = state;
    element.style.top = `${row.top}px`;
    element.style.height = `${row.height - 6}px`;
    if (ROW_BACKGROUNDS[state]) element.style.background = ROW_BACKGROUNDS[state];
    element.setAttribute('aria-pressed', state === 'open' ? 'true' : 'false');
    return element;
  }

  function activate(element, action) {
    element.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        action();
      }
    });
  }

  function hideMenu() {
    rowMenu.hidden = true;
    rowMenu.replaceChildren();
    menuKey = null;
  }

  // The record's menu beside its card: file info, open or close, delete.
  function showMenu(key, element) {
    const record = catalog.get(key) ?? byId.get(key);
    if (!record || !onRowAction) return;
    menuKey = key;
    const items = [['info', 'File info'], ['toggle', record.isOpen || record.isOpening ? 'Close' : 'Open'], ['delete', 'Delete']].map(([action, label]) => {
      const item = el('button', { type: 'button', className: `library-row-menu-item${action === 'delete' ? ' library-row-menu-danger' : ''}`,
        role: 'menuitem', text: label, 'data-action': action });
      item.addEventListener('click', (event) => {
        event.stopPropagation();
        hideMenu();
        onRowAction(action, catalog.get(key) ?? record);
      });
      return item;
    });
    rowMenu.replaceChildren(el('div', { className: 'library-row-menu-title', text: titleOf(shownOf(record)) }), ...items);
    rowMenu.hidden = false;
    const host = rowMenu.offsetParent || rowMenu.parentNode;
    const hostRect = host && host.getBoundingClientRect ? host.getBoundingClientRect() : { top: 0, left: 0, height: 0 };
    const rect = element.getBoundingClientRect();
    const height = rowMenu.offsetHeight || 120;
    const below = rect.bottom - hostRect.top - 8;
    const top = below + height > (host.clientHeight || Infinity) ? Math.max(0, rect.top - hostRect.top - height + 8) : below;
    rowMenu.style.top = `${Math.round(top)}px`;
    rowMenu.style.right = '12px';
    const first = rowMenu.querySelector('button');
    if (first) first.focus();
  }

  function card(row) {
    const record = byId.get(row.id) ?? row.record;
    const state = rowState(record);
    const element = cardShell(row, state, `${record.cacheMissing ? ' library-row-missing' : ''}${row.member ? ' library-row-member' : ''}`);
    element.dataset.key = row.id;
    if (selecting && selected.has(row.id)) element.classList.add('library-row-selected');
    const svg = trackSvg(groupTracks([record]).map((t) => ({ ...t, opacity: 0.92 })));
    if (svg) element.appendChild(svg);
    if (selecting) element.appendChild(selectionCheck([row.id]));
    const shown = shownOf(record);
    const title = el('div', { className: 'library-row-title', text: titleOf(shown) });
    element.append(title, el('div', { className: 'library-row-identity', text: identityLine(shown) }),
      el('div', { className: 'library-row-time', text: timeLine(record) }));
    if (onRowAction && !selecting) {
      const more = el('button', { type: 'button', className: 'library-row-more', text: '\u22ef', 'aria-label': `Options for ${title.textContent}`,
        'aria-haspopup': 'menu' });
      more.addEventListener('click', (event) => {
        event.stopPropagation();
        if (menuKey === row.id) hideMenu();
        else showMenu(row.id, element);
      });
      element.appendChild(more);
    }
    const longPressed = onRowAction ? addLongPress(element, () => {
      if (!selecting) showMenu(row.id, element);
    }) : () => false;
    const act = () => {
      if (selecting) toggleSelected([row.id]);
      else onToggle(catalog.get(row.id) ?? record);
    };
    element.addEventListener('click', () => {
      if (!longPressed()) act();
    });
    activate(element, act);
    return element;
  }

  function groupCard(row) {
    const records = row.ids.map((id) => byId.get(id)).filter(Boolean);
    const state = groupState(records);
    const element = cardShell(row, state, ' library-group');
    element.dataset.group = row.key;
    element.dataset.members = String(records.length);
    if (selecting && row.ids.every((id) => selected.has(id))) element.classList.add('library-row-selected');
    const svg = trackSvg(groupTracks(records));
    if (svg) element.appendChild(svg);
    if (selecting) element.appendChild(selectionCheck(row.ids));
    const openCount = records.filter((r) => r.isOpen).length;
    const classes = [...new Set(records.map((r) => text(r.sailingClass)).filter((c) => c && c.toLowerCase() !== 'unknown'))];
    element.append(
      el('div', { className: 'library-row-title', text: row.title }),
      el('div', { className: 'library-row-identity', text: `${classes.length === 1 ? `${classes[0]}: ` : ''}${records.length} logs${openCount > 0 ? ` \u00b7 ${openCount} open` : ''}` }),
      el('div', { className: 'library-row-time', text: groupTimeLine(records) }),
    );
    const expander = el('button', { type: 'button', className: 'library-group-expand', text: row.expanded ? '\u25be' : '\u25b8',
      'aria-expanded': row.expanded ? 'true' : 'false', 'aria-label': `${row.expanded ? 'Hide' : 'Show'} the logs of ${row.title}` });
    expander.addEventListener('click', (event) => {
      event.stopPropagation();
      if (expandedGroups.has(row.key)) expandedGroups.delete(row.key);
      else expandedGroups.add(row.key);
      relayout();
    });
    element.appendChild(expander);
    const act = () => {
      if (selecting) {
        toggleSelected(row.ids);
        return;
      }
      const { action, records: targets } = groupAction(records);
      if (onGroupAction && targets.length > 0) onGroupAction(action, targets);
    };
    element.addEventListener('click', act);
    activate(element, act);
    return element;
  }

  function dayHeader(row) {
    const label = row.dateKey === 'Unknown' ? 'Unknown date' : row.dateKey;
    const element = el('li', { className: `library-day${row.collapsible ? ' library-day-collapsible' : ''}` });
    element.dataset.day = row.dateKey;
    element.style.top = `${row.top}px`;
    element.style.height = `${row.height}px`;
    const count = el('span', { className: 'library-day-count', text: `${row.count} ${row.count === 1 ? 'log' : 'logs'}` });
    if (!row.collapsible) {
      element.append(el('span', { text: label }), count);
      return element;
    }
    const button = el('button', { type: 'button', className: 'library-day-toggle', 'aria-expanded': row.open ? 'true' : 'false',
      text: `${row.open ? '\u25be' : '\u25b8'} ${label}` });
    button.addEventListener('click', () => {
      if (expandedDays.has(row.dateKey)) expandedDays.delete(row.dateKey);
      else expandedDays.add(row.dateKey);
      relayout();
    });
    element.append(button, count);
    return element;
  }

  function render() {
    const scrollTop = container.scrollTop || 0;
    const viewHeight = container.clientHeight || 600;
    const from = scrollTop - Math.max(120, OVERSCAN);
    const to = scrollTop + viewHeight + Math.max(120, OVERSCAN);
    const children = [spacer];
    spacer.style.height = `${layout.height}px`;
    if (layout.rows.length === 0) children.push(empty);
    for (const row of layout.rows) {
      if (row.top + row.height < from || row.top > to) continue;
      children.push(row.kind === 'day' ? dayHeader(row) : row.kind === 'group' ? groupCard(row) : card(row));
    }
    container.replaceChildren(...children);
    container.classList.toggle('library-selecting', selecting);
  }

  // The filter panel: its controls and the facets of the last answer.
  function setPref(key, value) {
    prefs[key] = value;
    saveLibraryPrefs(storage, prefs);
  }

  function choice(labelText, field, options, value, onChange) {
    const chooser = el('select', { className: 'library-filter-select', 'data-filter': field });
    for (const [optionValue, optionLabel] of options) chooser.append(el('option', { value: optionValue, text: optionLabel }));
    chooser.value = value;
    chooser.addEventListener('change', () => onChange(chooser.value));
    return el('label', { className: 'library-filter-row' }, [el('span', { text: labelText }), chooser]);
  }

  function toggle(labelText, field, checked, onChange) {
    const box = el('input', { type: 'checkbox', checked, 'data-filter': field });
    box.addEventListener('change', () => onChange(box.checked));
    return el('label', { className: 'library-filter-check' }, [box, ` ${labelText}`]);
  }

  // A day typed as yyyy-MM-dd (UTC), with the browser's date picker beside it where it has one.
  function dateInput(field, value) {
    const label = field === 'dateFrom' ? 'From date' : 'To date';
    const input = el('input', { type: 'text', className: 'library-filter-date', value, placeholder: 'yyyy-MM-dd', inputMode: 'numeric',
      maxLength: 10, 'data-filter': field, 'aria-label': label });
    const picker = el('input', { type: 'date', className: 'library-filter-picker', value, tabIndex: -1, 'aria-hidden': 'true' });
    const pick = el('button', { type: 'button', className: 'library-filter-pick', text: '\u25a6', 'aria-label': `Choose the ${label.toLowerCase()}` });
    const commit = (raw) => {
      const given = text(raw);
      const valid = given === '' || isDayKey(given);
      input.setAttribute('aria-invalid', valid ? 'false' : 'true');
      if (!valid || given === text(filters[field])) return;
      filters = { ...filters, [field]: given };
      refresh({ reason: 'filters' });
    };
    input.addEventListener('change', () => commit(input.value));
    picker.addEventListener('change', () => {
      input.value = picker.value;
      commit(picker.value);
    });
    pick.addEventListener('click', () => {
      if (typeof picker.showPicker === 'function') picker.showPicker();
      else input.focus();
    });
    return el('span', { className: 'library-filter-date-field' }, [input, pick, picker]);
  }

  function facetGroup(kind, labelText, options) {
    if (!Array.isArray(options) || options.length === 0) return null;
    const chips = el('div', { className: 'library-facet-values' });
    for (const option of options) {
      const on = option.selected === true;
      const chip = el('button', { type: 'button', className: `library-facet-chip${on ? ' library-facet-chip-on' : ''}`,
        'aria-pressed': on ? 'true' : 'false', 'data-facet': kind, 'data-value': text(option.value),
        text: `${text(option.label) || text(option.value)} (${Number(option.count) || 0})` });
      chip.addEventListener('click', () => {
        const current = new Set(filters.facets[kind] || []);
        if (current.has(option.value)) current.delete(option.value);
        else current.add(option.value);
        filters = { ...filters, facets: { ...filters.facets, [kind]: [...current] } };
        refresh({ reason: 'filters' });
      });
      chips.append(chip);
    }
    return el('fieldset', { className: 'library-facet' }, [el('legend', { text: labelText }), chips]);
  }

  function renderFilterPanel() {
    const count = activeFilterCount(filters, prefs);
    filterButton.textContent = count > 0 ? `Filters (${count})` : 'Filters';
    filterButton.classList.toggle('library-tool-active', count > 0);
    filterButton.setAttribute('aria-expanded', filtersOpen ? 'true' : 'false');
    filterPanel.hidden = !filtersOpen;
    if (!filtersOpen) return;
    const focused = documentRef.activeElement && filterPanel.contains(documentRef.activeElement)
      ? documentRef.activeElement.getAttribute('data-filter') || documentRef.activeElement.getAttribute('data-value') : null;
    const facets = result && result.facetOptions ? result.facetOptions : {};
    const children = [
      choice('Show', 'openState', [['all', 'All logs'], ['open', 'Open logs'], ['closed', 'Closed logs']], filters.openState, (value) => {
        filters = { ...filters, openState: value };
        refresh({ reason: 'filters' });
      }),
      choice('Type', 'logType', [['all', 'All types'], ['standard', 'Standard'], ['sailgp', 'SailGP']], prefs.logTypeMode, (value) => {
        setPref('logTypeMode', value);
        refresh({ reason: 'filters' });
      }),
      toggle('Show marks', 'showMarks', filters.showMarks, (on) => {
        filters = { ...filters, showMarks: on };
        refresh({ reason: 'filters' });
      }),
      toggle('Archived logs', 'archivedView', filters.archivedView, (on) => {
        filters = { ...filters, archivedView: on };
        refresh({ reason: 'filters' });
      }),
      toggle('Group by title', 'compactByTitleDay', prefs.compactByTitleDay, (on) => {
        setPref('compactByTitleDay', on);
        relayout();
      }),
      toggle('Collapse days', 'compactDates', prefs.compactDates, (on) => {
        setPref('compactDates', on);
        relayout();
      }),
      el('div', { className: 'library-filter-dates' }, [el('span', { text: 'From' }), dateInput('dateFrom', filters.dateFrom),
        el('span', { text: 'To' }), dateInput('dateTo', filters.dateTo)]),
    ];
    for (const [kind, labelText] of GENERAL_FACETS) children.push(facetGroup(kind, labelText, facets[kind]));
    if (showSailGpFacets) for (const [kind, labelText] of SAILGP_FACETS) children.push(facetGroup(kind, labelText, facets[kind]));
    const clear = el('button', { type: 'button', className: 'library-filter-clear', text: 'Clear filters', disabled: count === 0, 'data-filter': 'clear' });
    clear.addEventListener('click', () => {
      filters = { ...DEFAULT_FILTERS, facets: {} };
      setPref('logTypeMode', 'all');
      refresh({ reason: 'filters' });
    });
    children.push(clear);
    filterPanel.replaceChildren(...children.filter(Boolean));
    if (focused) {
      const again = filterPanel.querySelector(`[data-filter="${focused}"], [data-value="${CSS.escape ? CSS.escape(focused) : focused}"]`);
      if (again) again.focus();
    }
  }

  const selectedRecords = () => [...selected].map((key) => byId.get(key)).filter(Boolean);

  async function renderSelectionBar() {
    selectionBar.hidden = !selecting;
    selectButton.setAttribute('aria-pressed', selecting ? 'true' : 'false');
    selectButton.textContent = selecting ? 'Done' : 'Select';
    if (!selecting) return;
    const ids = result ? result.visibleIds || [] : [];
    let counts = { selectedCount: selected.size, allSelected: false };
    try {
      counts = await applicationRead('library-selection', { ids, selectedIds: [...selected] });
    } catch (error) {
      debugLog(`[library] selection read failed error=${error && error.message}`, 'WARN');
    }
    const n = Number(counts.selectedCount) || 0;
    const all = el('button', { type: 'button', className: 'library-select-all', text: counts.allSelected ? 'None' : 'All',
      disabled: ids.length === 0 || selectionBusy });
    all.addEventListener('click', () => {
      if (counts.allSelected) selected.clear();
      else for (const id of ids) selected.add(id);
      render();
      renderSelectionBar();
    });
    const buttons = SELECTION_ACTIONS.filter(([action]) => (filters.archivedView ? action !== 'archive' : action !== 'restore'))
      .map(([action, label]) => {
        const button = el('button', { type: 'button', className: `library-selection-action library-selection-${action}`, text: label,
          disabled: n === 0 || selectionBusy || !onSelectionAction, 'data-action': action });
        button.addEventListener('click', () => runSelectionAction(action));
        return button;
      });
    // The SailGP race cut, offered while a selected record is a SailGP log the leg counter can cut.
    if (typeof canCutSailGpRaces === 'function' && canCutSailGpRaces(selectedRecords())) {
      const button = el('button', { type: 'button', className: 'library-selection-action library-selection-sailgp-race-cut', text: 'Cut SailGP Races',
        disabled: n === 0 || selectionBusy || !onSelectionAction, 'data-action': 'sailgp-race-cut' });
      button.addEventListener('click', () => runSelectionAction('sailgp-race-cut'));
      buttons.push(button);
    }
    selectionBar.replaceChildren(el('span', { className: 'library-selection-count', text: `${n} selected` }), all, ...buttons);
  }

  async function runSelectionAction(action) {
    const records = selectedRecords();
    if (records.length === 0 || !onSelectionAction || selectionBusy) return;
    selectionBusy = true;
    await renderSelectionBar();
    let outcome = null;
    try {
      outcome = await onSelectionAction(action, records);
    } catch (error) {
      debugLog(`[library] selection ${action} failed error=${error && error.message}`, 'WARN');
      outcome = { failedKeys: records.map(listKeyOf), canceled: false };
    } finally {
      selectionBusy = false;
    }
    if (outcome && outcome.canceled) {
      await renderSelectionBar();
      return;
    }
    const failed = new Set(outcome && Array.isArray(outcome.failedKeys) ? outcome.failedKeys : []);
    selected.clear();
    for (const key of failed) selected.add(key);
    if (failed.size === 0) selecting = false;
    render();
    await renderSelectionBar();
  }

  listen(filterButton, 'click', () => {
    filtersOpen = !filtersOpen;
    renderFilterPanel();
  });
  listen(selectButton, 'click', () => {
    selecting = !selecting;
    selected.clear();
    render();
    renderSelectionBar();
  });
  if (refreshButton) {
    listen(refreshButton, 'click', async () => {
      refreshButton.disabled = true;
      try {
        await onRefresh();
      } finally {
        refreshButton.disabled = false;
      }
    });
  }
  listen(container, 'scroll', () => {
    hideMenu();
    render();
  }, { passive: true });
  listen(documentRef, 'pointerdown', (event) => {
    if (!rowMenu.hidden && !rowMenu.contains(event.target) && !(event.target.closest && event.target.closest('.library-row-more'))) hideMenu();
  }, true);
  listen(documentRef, 'keydown', (event) => {
    if (event.key === 'Escape' && !rowMenu.hidden) {
      event.preventDefault();
      hideMenu();
    }
  });
  if (searchInput) {
    listen(searchInput, 'input', () => {
      if (searchTimer !== null) scheduler.clearTimeout(searchTimer);
      searchTimer = scheduler.setTimeout(() => {
        searchTimer = null;
        query = String(searchInput.value || '').normalize('NFKD');
        refresh({ reason: 'search' });
      }, SEARCH_DEBOUNCE_MS);
    });
  }
  removers.push(catalog.subscribe(onCatalogChange));

  return Object.freeze({
    refresh,
    render,
    setFilters(next) {
      filters = { ...filters, ...(next || {}) };
      return refresh({ reason: 'filters' });
    },
    getFilters: () => ({ ...filters, facets: { ...filters.facets } }),
    getPrefs: () => ({ ...prefs }),
    setPrefs(next) {
      for (const key of ['compactByTitleDay', 'compactDates', 'logTypeMode']) if (next && key in next) prefs[key] = next[key];
      saveLibraryPrefs(storage, prefs);
      return refresh({ reason: 'prefs' });
    },
    presentationState: () => presentationStateOf(prefs),
    getVisibleIds: () => (result ? [...result.visibleIds] : []),
    getResult: () => result,
    isSelecting: () => selecting,
    getSelectedKeys: () => [...selected],
    dispose: () => {
      if (searchTimer !== null) scheduler.clearTimeout(searchTimer);
      removers.splice(0).forEach((remove) => remove());
    },
  });
}
