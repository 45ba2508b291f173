// The Library list in the sidebar: a search box and a virtual list of day headers and log cards
// (title, identity line, time, the track's thumbnail behind the text, the open state's colour).
// Which records match, in which order and under which day, comes from the shared application
// read "library-query"; a record's main action toggles it open or closed.

import { libraryQueryRecord, listKeyOf } from '../catalog/library-catalog-records.mjs';

export const LIBRARY_PANEL_CONTRACT = Object.freeze({ contractName: 'TillerwiseLibraryPanelContract', contractVersion: 11 });
const ROW_HEIGHT = 78;
const DAY_HEIGHT = 46;
const OVERSCAN = 420;
const SEARCH_DEBOUNCE_MS = 120;
const SVG_NS = 'http://www.w3.org/2000/svg';
export const ROW_BACKGROUNDS = Object.freeze({ open: 'rgba(30, 196, 206, 0.35)', opening: 'rgba(255, 196, 71, 0.12)', closed: '' });

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();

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

function timeLine(record) {
  const start = Number(record?.startTs);
  if (!Number.isFinite(start) || record?.startTs === null) return 'Date unknown';
  const date = new Date(start);
  const end = Number(record?.endTs);
  const hhmm = (d) => d.toISOString().slice(11, 16);
  return `${date.toISOString().slice(0, 10)} ${hhmm(date)}${Number.isFinite(end) && record?.endTs !== null ? `\u2013${hhmm(new Date(end))}` : ''} UTC`;
}

// Rows of the list: day headers and cards with their offsets.
export function layoutRows(sections, byId) {
  const rows = [];
  let top = 0;
  for (const section of sections || []) {
    rows.push({ kind: 'day', dateKey: section.dateKey, top, height: DAY_HEIGHT });
    top += DAY_HEIGHT;
    for (const id of section.ids || []) {
      const record = byId.get(id);
      if (!record) continue;
      rows.push({ kind: 'log', id, record, top, height: ROW_HEIGHT });
      top += ROW_HEIGHT;
    }
  }
  return { rows, height: top };
}

// deps: `documentRef`, `container` (the list element), `searchInput`, `catalog`, `applicationRead`
// (operation, fields -> result), `onToggle` (record), `onMenu` (record, event), `scheduler`, `debugLog`.
export function createLibraryListRuntime(deps = {}) {
  const {
    documentRef = globalThis.document, container, searchInput = null, catalog, applicationRead, onToggle = () => {},
    onMenu = null, scheduler = { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
    debugLog = () => {},
  } = deps;
  if (!container) throw new Error('Library list requires its container');
  let query = '';
  let filters = { openState: 'all', showMarks: false };
  let generation = 0;
  let layout = { rows: [], height: 0 };
  let result = null;
  let searchTimer = null;
  const removers = [];

  container.classList.add('library-virtual-list');
  const spacer = documentRef.createElement('div');
  spacer.className = 'library-list-spacer';
  const empty = documentRef.createElement('div');
  empty.className = 'log-sidebar-empty';

  function recordsById() {
    const map = new Map();
    for (const record of catalog.list()) map.set(listKeyOf(record), record);
    return map;
  }

  async function refresh({ reason = 'refresh' } = {}) {
    const current = ++generation;
    const records = catalog.list();
    const byId = recordsById();
    let answer;
    try {
      answer = await applicationRead('library-query', {
        records: records.map((record, index) => libraryQueryRecord(record, { isOpen: record.isOpen === true, importOrder: record.importOrder ?? index })),
        query,
        filters,
      });
    } catch (error) {
      debugLog(`[library] query failed reason=${reason} error=${error && error.message}`, 'WARN');
      return;
    }
    if (current !== generation) return;
    result = answer;
    layout = layoutRows(answer.sections, byId);
    empty.textContent = records.length === 0 ? 'No logs yet' : 'No matching logs';
    render();
  }

  function thumbnailSvg(record) {
    const thumbnail = record.thumbnail;
    if (!thumbnail || !thumbnail.points) return null;
    const svg = documentRef.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'library-row-thumb');
    svg.setAttribute('viewBox', '0 0 100 60');
    svg.setAttribute('preserveAspectRatio', 'xMidYMid meet');
    svg.setAttribute('aria-hidden', 'true');
    const line = documentRef.createElementNS(SVG_NS, 'polyline');
    line.setAttribute('points', thumbnail.points);
    line.setAttribute('fill', 'none');
    line.setAttribute('stroke-width', '1.6');
    line.setAttribute('stroke-linejoin', 'round');
    line.setAttribute('opacity', '0.92');
    svg.appendChild(line);
    return svg;
  }

  function card(row) {
    const { record } = row;
    const element = documentRef.createElement('li');
    const state = rowState(record);
    element.className = `library-row library-row-${state}${record.cacheMissing ? ' library-row-missing' : ''}`;
    element.dataset.key = row.id;
    element.dataset.state = state;
    element.style.top = `${row.top}px`;
    element.style.height = `${row.height - 6}px`;
    if (ROW_BACKGROUNDS[state]) element.style.background = ROW_BACKGROUNDS[state];
    element.setAttribute('role', 'button');
    element.setAttribute('tabindex', '0');
    element.setAttribute('aria-pressed', state === 'open' ? 'true' : 'false');
    const svg = thumbnailSvg(record);
    if (svg) element.appendChild(svg);
    const title = documentRef.createElement('div');
    title.className = 'library-row-title';
    title.textContent = text(record.logName) || text(record.fileName);
    const identity = documentRef.createElement('div');
    identity.className = 'library-row-identity';
    identity.textContent = identityLine(record);
    const when = documentRef.createElement('div');
    when.className = 'library-row-time';
    when.textContent = timeLine(record);
    element.append(title, identity, when);
    if (onMenu) {
      const more = documentRef.createElement('button');
      more.type = 'button';
      more.className = 'library-row-more';
      more.textContent = '\u22ef';
      more.setAttribute('aria-label', `Options for ${title.textContent}`);
      more.addEventListener('click', (event) => {
        event.stopPropagation();
        onMenu(record, event);
      });
      element.appendChild(more);
    }
    element.addEventListener('click', () => onToggle(catalog.get(row.id) ?? record));
    element.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        onToggle(catalog.get(row.id) ?? record);
      }
    });
    return element;
  }

  function dayHeader(row) {
    const element = documentRef.createElement('li');
    element.className = 'library-day';
    element.style.top = `${row.top}px`;
    element.style.height = `${row.height}px`;
    element.textContent = row.dateKey === 'Unknown' ? 'Unknown date' : row.dateKey;
    return element;
  }

  function render() {
    const scrollTop = container.scrollTop || 0;
    const viewHeight = container.clientHeight || 600;
    const from = scrollTop - Math.max(120, OVERSCAN);
    const to = scrollTop + viewHeight + Math.max(120, OVERSCAN);
    const children = [];
    spacer.style.height = `${layout.height}px`;
    children.push(spacer);
    if (layout.rows.length === 0) children.push(empty);
    for (const row of layout.rows) {
      if (row.top + row.height < from || row.top > to) continue;
      children.push(row.kind === 'day' ? dayHeader(row) : card(row));
    }
    container.replaceChildren(...children);
  }

  const onScroll = () => render();
  container.addEventListener('scroll', onScroll, { passive: true });
  removers.push(() => container.removeEventListener('scroll', onScroll));
  if (searchInput) {
    const onInput = () => {
      if (searchTimer !== null) scheduler.clearTimeout(searchTimer);
      searchTimer = scheduler.setTimeout(() => {
        searchTimer = null;
        query = String(searchInput.value || '').normalize('NFKD');
        refresh({ reason: 'search' });
      }, SEARCH_DEBOUNCE_MS);
    };
    searchInput.addEventListener('input', onInput);
    removers.push(() => searchInput.removeEventListener('input', onInput));
  }
  const unsubscribe = catalog.subscribe(() => refresh({ reason: 'catalog' }));
  removers.push(unsubscribe);

  return Object.freeze({
    refresh,
    render,
    setFilters(next) {
      filters = { ...filters, ...(next || {}) };
      return refresh({ reason: 'filters' });
    },
    getVisibleIds: () => (result ? [...result.visibleIds] : []),
    getResult: () => result,
    dispose: () => removers.splice(0).forEach((remove) => remove()),
  });
}
