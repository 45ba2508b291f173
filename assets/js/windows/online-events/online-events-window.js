// The Online Events window: the catalogue searched, an event opened, its races listed with their
// library status, up to eight ticked and downloaded (or checked for changes). Its entry point is
// the library's "Online Events…" button; names from the catalogue are set as text.

import { createOnlineEventsCatalogClient, PROVIDER_NAMES } from '../../imports/providers/online-events/online-events-catalog-client.js';
import { createOnlineEventsDownloads, MAX_RACES_PER_DOWNLOAD, DOWNLOAD_MESSAGES } from '../../imports/providers/online-events/online-events-downloads.js';
import { createOnlineImportSupport } from '../../imports/core/online-import-support.js';
import { readServiceHosts } from '../../shared/service-hosts.js';

export const ONLINE_EVENTS_WINDOW_ID = 'onlineEventsWindow';
const FEATURE = 'online_events';
const text = (value) => (value === undefined || value === null ? '' : String(value));
const errorText = (error) => (error && error.message ? error.message : String(error));

// The status words of a race in the list.
export function raceStatusText(race, status, available) {
  if (!available) return 'Unavailable';
  if (status.archived) return 'Archived';
  if (status.complete) return 'Saved';
  if (status.logs.length > 0) return 'Partly saved';
  return 'Not saved';
}

export async function mountOnlineEventsWindow({
  documentRef = globalThis.document, windowShell, hostRuntime, library, pipeline, hosts, fetch, classSpecs, ensureWritableFolder,
  resolveTimeZone, setStatus = () => {}, debugLog = () => {},
}) {
  const element = documentRef.getElementById(ONLINE_EVENTS_WINDOW_ID);
  const body = element ? element.querySelector('.window-body') : null;
  if (!body) return null;
  const make = (tag, props = {}) => Object.assign(documentRef.createElement(tag), props);
  const client = createOnlineEventsCatalogClient({ fetch, origin: hosts.onlineEvents, hosts });
  const parseKml = pipeline.nativeImports && typeof pipeline.nativeImports.parseNativeImportSource === 'function'
    ? async ({ bytes, fileName, metadataPatch }) => {
      const result = await pipeline.nativeImports.parseNativeImportSource({ providerId: 'kml', fileName, bytes, metadataPatch });
      const rowCount = Number(result && result.summary && result.summary.rows) || Number(result && result.meta && result.meta.rowsCount) || 0;
      return result && result.bytes && result.bytes.length > 0 ? { rowCount, bytes: result.bytes, meta: result.meta } : null;
    } : null;
  const downloads = createOnlineEventsDownloads({
    catalog: pipeline.catalog, registration: pipeline.registration, withImportLock: pipeline.withImportLock,
    refreshCatalog: () => library.refreshFromCache('online_download_reconcile'), ensureWritableFolder, fetch,
    endpoint: client.endpoint, telemetryBase: hosts.regattaTelemetry, tractracOrigin: hosts.tractracWeb, resolveTimeZone, parseKml,
  });

  const prefs = () => {
    try {
      return hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' ? hostRuntime.readFeatureSettings(FEATURE) || {} : {};
    } catch {
      return {};
    }
  };
  const savePrefs = (patch) => {
    if (!hostRuntime || typeof hostRuntime.updateFeatureSettings !== 'function') return;
    hostRuntime.updateFeatureSettings(FEATURE, 'TillerwiseOnlineEventPreferences', 1, (current) => ({ ...(current || {}), ...patch }))
      .catch((error) => debugLog(`[online-events] preferences not saved error=${errorText(error)}`, 'WARN'));
  };

  const root = make('div', { className: 'online-events' });
  const search = make('form', { className: 'online-events-search' });
  const query = make('input', { type: 'search', id: 'onlineEventsQuery', placeholder: 'Event name or provider page address', autocomplete: 'off' });
  query.setAttribute('aria-label', 'Search online events');
  const provider = make('select', { id: 'onlineEventsProvider' });
  provider.setAttribute('aria-label', 'Provider');
  for (const [value, label] of [['', 'All providers'], ['vakaros', PROVIDER_NAMES.vakaros], ['tractrac', PROVIDER_NAMES.tractrac]]) provider.append(make('option', { value, textContent: label }));
  const state = make('select', { id: 'onlineEventsState' });
  state.setAttribute('aria-label', 'State');
  for (const [value, label] of [['', 'Any time'], ['recent', 'Recent'], ['live', 'Live'], ['upcoming', 'Upcoming']]) state.append(make('option', { value, textContent: label }));
  const year = make('input', { type: 'number', id: 'onlineEventsYear', placeholder: 'Year', min: '2000', max: '2100' });
  year.setAttribute('aria-label', 'Year');
  const searchBtn = make('button', { type: 'submit', id: 'onlineEventsSearchBtn', textContent: 'Search' });
  search.append(query, provider, state, year, searchBtn);
  const columns = make('div', { className: 'online-events-columns' });
  const results = make('ul', { className: 'online-events-results', id: 'onlineEventsResults' });
  const detail = make('div', { className: 'online-events-detail', id: 'onlineEventsDetail' });
  const heading = make('h3', { className: 'online-events-title', textContent: 'Search the catalogue and open an event.' });
  const venue = make('p', { className: 'online-events-venue' });
  const classRow = make('label', { className: 'online-events-class', hidden: true });
  const classSelect = make('select', { id: 'onlineEventsClass' });
  classRow.append('Class ', classSelect);
  const raceList = make('table', { className: 'online-events-races', id: 'onlineEventsRaces' });
  const actions = make('div', { className: 'online-events-actions' });
  const downloadBtn = make('button', { type: 'button', id: 'onlineEventsDownloadBtn', textContent: 'Download', disabled: true });
  const checkBtn = make('button', { type: 'button', id: 'onlineEventsCheckBtn', textContent: 'Check', disabled: true });
  const refreshBtn = make('button', { type: 'button', id: 'onlineEventsRefreshBtn', textContent: 'Refresh', disabled: true });
  actions.append(downloadBtn, checkBtn, refreshBtn);
  detail.append(heading, venue, classRow, raceList, actions);
  columns.append(results, detail);
  const statusLine = make('p', { className: 'online-events-status', id: 'onlineEventsStatus', role: 'status' });
  root.append(search, columns, statusLine);
  body.replaceChildren(root);

  const saved = prefs();
  provider.value = text(saved.provider);
  state.value = text(saved.state);
  if (saved.year) year.value = text(saved.year);
  let current = null;
  let busy = false;
  const report = (line, bad = false) => {
    statusLine.textContent = text(line);
    statusLine.classList.toggle('bad', bad);
  };

  const ticked = () => [...raceList.querySelectorAll('input[type="checkbox"]:checked')].map((box) => current.races[Number(box.dataset.index)]);
  const updateButtons = () => {
    const n = current ? ticked().length : 0;
    downloadBtn.disabled = busy || n === 0;
    checkBtn.disabled = busy || n === 0;
    refreshBtn.disabled = busy || !current;
    searchBtn.disabled = busy;
  };

  function renderRaces() {
    raceList.replaceChildren();
    if (!current) return;
    const head = make('tr');
    for (const label of ['', 'Race', 'Start', 'Provider', 'Status']) head.append(make('th', { textContent: label }));
    raceList.append(head);
    current.races.forEach((race, index) => {
      const available = downloads.canDownload(race);
      const status = downloads.status(current, race, classSelect.value);
      const row = make('tr', { className: 'online-events-race' });
      row.dataset.raceId = text(race.id);
      const box = make('input', { type: 'checkbox', disabled: !available || busy });
      box.dataset.index = String(index);
      box.setAttribute('aria-label', `Choose ${text(race.name)}`);
      box.addEventListener('change', () => {
        if (ticked().length > MAX_RACES_PER_DOWNLOAD) {
          box.checked = false;
          report(DOWNLOAD_MESSAGES.tooMany, true);
        }
        updateButtons();
      });
      const cell = (value) => make('td', { textContent: text(value) });
      const tick = make('td');
      tick.append(box);
      const statusCell = cell(raceStatusText(race, status, available));
      statusCell.className = 'online-events-race-status';
      row.append(tick, cell(race.name), cell(text(race.startTime).replace('T', ' ').replace(/:\d\d(\.\d+)?Z$/, ' UTC')),
        cell(PROVIDER_NAMES[race.download && race.download.kind] || PROVIDER_NAMES[current.provider] || ''), statusCell);
      raceList.append(row);
    });
    updateButtons();
  }

  async function openEvent(id) {
    report('Opening the event…');
    try {
      current = await client.getEvent(id);
      if (!Array.isArray(current.races)) current.races = [];
      heading.textContent = text(current.name);
      venue.textContent = [PROVIDER_NAMES[current.provider] || '', current.location, current.country].map(text).filter(Boolean).join(' · ');
      const classes = [...new Set(current.races.flatMap((r) => (Array.isArray(r.classIds) ? r.classIds.map(text) : [])))];
      classSelect.replaceChildren(...classes.map((c) => make('option', { value: c, textContent: c })));
      if (classes.includes(text(saved.classId))) classSelect.value = text(saved.classId);
      classRow.hidden = classes.length <= 1;
      renderRaces();
      report(`${current.races.length} races.`);
    } catch (error) {
      report(errorText(error), true);
    }
  }

  async function runSearch() {
    savePrefs({ provider: provider.value, state: state.value, year: year.value ? Number(year.value) : null });
    report('Searching…');
    try {
      const found = await client.searchEvents({ q: query.value, provider: provider.value, state: state.value, year: year.value });
      results.replaceChildren(...found.events.map((event) => {
        const item = make('li');
        const button = make('button', { type: 'button', className: 'online-events-event' });
        button.dataset.eventId = text(event.id);
        button.append(make('span', { className: 'online-events-event-name', textContent: text(event.name) }),
          make('span', { className: 'online-events-event-meta', textContent: [PROVIDER_NAMES[event.provider] || '', text(event.startTime).slice(0, 10), event.location].map(text).filter(Boolean).join(' · ') }));
        button.addEventListener('click', () => openEvent(event.id));
        item.append(button);
        return item;
      }));
      report(found.events.length === 0 ? 'No events found.' : `${found.events.length} events.`);
    } catch (error) {
      report(errorText(error), true);
    }
  }

  async function download(check) {
    if (!current) return;
    busy = true;
    updateButtons();
    try {
      const result = await downloads.run({ event: current, races: ticked(), classId: classSelect.value, check, progress: (line) => report(line) });
      const line = check ? `Check complete. Added ${result.added}, changed ${result.changed}.` : `Download complete. Added ${result.added}.`;
      report(line);
      setStatus(line);
    } catch (error) {
      report(errorText(error), true);
    } finally {
      busy = false;
      await library.refreshFromCache('online_download_reconcile').catch(() => null);
      renderRaces();
    }
  }

  search.addEventListener('submit', (event) => {
    event.preventDefault();
    runSearch();
  });
  classSelect.addEventListener('change', () => {
    savePrefs({ classId: classSelect.value });
    renderRaces();
  });
  downloadBtn.addEventListener('click', () => download(false));
  checkBtn.addEventListener('click', () => download(true));
  refreshBtn.addEventListener('click', async () => {
    if (!current) return;
    try {
      await client.refreshEvent(current.id);
    } catch (error) {
      report(errorText(error), true);
      return;
    }
    openEvent(current.id);
  });

  // The library's entry point.
  const actionsBar = documentRef.querySelector('#logSidebarRoot .sidebar-actions');
  const openBtn = make('button', { type: 'button', id: 'openOnlineEventsBtn', textContent: 'Online Events…' });
  const show = () => {
    windowShell.setVisible(ONLINE_EVENTS_WINDOW_ID, true);
    query.focus();
  };
  openBtn.addEventListener('click', show);
  if (actionsBar) {
    const importBtn = actionsBar.querySelector('#importLogsBtn');
    if (importBtn) importBtn.after(openBtn);
    else actionsBar.append(openBtn);
  }
  return Object.freeze({
    client, downloads, show, openEvent, search: runSearch,
    dispose() {
      openBtn.remove();
    },
  });
}

// The window over the library's import pipeline, once the library is up.
export const ONLINE_EVENTS_WINDOW = Object.freeze({
  key: 'onlineEvents',
  windowId: ONLINE_EVENTS_WINDOW_ID,
  mountAfter: 'library',
  mount(page) {
    const library = page.getLibrary();
    const pipeline = library && library.importEntry ? library.importEntry.pipeline : null;
    if (!pipeline || !pipeline.registration) return null;
    const { fetch, classSpecs, ensureWritableFolder, resolveTimeZone } = createOnlineImportSupport({ pipeline, root: page.root });
    return mountOnlineEventsWindow({
      documentRef: page.documentRef, windowShell: page.windowShell, hostRuntime: page.hostRuntime, library, pipeline,
      hosts: readServiceHosts(page.documentRef), fetch, classSpecs, ensureWritableFolder, resolveTimeZone, setStatus: page.setStatus, debugLog: page.debugLog,
    });
  },
});
