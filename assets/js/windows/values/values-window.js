// The Values window on the window shell: the open logs' channel inventory as a sortable,
// filterable table, one row per metric key; a row's key opens the value editor. Texts from logs
// are set as text.
import { createResidentCoreWindowClient, isResidentCoreStalePayload } from '../resident-core-window-client.js';
import {
  adaptValuesCorePayload, adaptValuesExportDocument, buildValuesRequest, filterValuesRows, sortValuesRows, valuesCellText, valuesExportLines,
  valuesExportOptions, valuesSummary,
} from './values-payload.js';
import { TillerwiseValuesPresentationContract as CONTRACT } from './values-presentation-contract.js';
import { adoptWindowStyles, createElementFactory, windowMountContext, pageWindowOptions } from '../window-dom.js';
import { installSurfaceFit } from '../surface-fit.js';

const STYLE_ID = '__twValuesStyles';
const STYLES = `
.window-body.values-body{display:flex;flex-direction:column;padding:0;overflow:hidden;font-size:12px}
.values-filters{display:flex;flex-wrap:wrap;gap:6px;padding:4px 6px;align-items:center}
.values-filters input[type="search"]{min-width:140px}
.values-filters select,.values-filters input[type="search"]{font-size:12px;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px}
.values-summary{padding:2px 6px;opacity:.8}
.values-scroll{flex:1;min-height:0;overflow:auto}
.values-table{border-collapse:collapse;width:100%}
.values-table th{position:sticky;top:0;background:#14202A;color:#D7E6F0;text-align:left;font-weight:600;height:30px;padding:0 6px;cursor:pointer;white-space:nowrap}
.values-table th[aria-sort="ascending"],.values-table th[aria-sort="descending"]{background:#1B2C39}
.values-table td{height:28px;padding:0 6px;border-bottom:1px solid #FFFFFF12;white-space:nowrap}
.values-table td.values-num{text-align:right}
.values-table button.values-key{font:inherit;background:none;border:0;color:inherit;text-decoration:underline dotted;cursor:pointer;padding:0}
.values-badge{margin-left:6px;font-size:10px;padding:0 4px;border-radius:3px;background:#2c3e50;color:#AEBFCB}
`;
const NUMERIC = new Set(['logs', 'points', 'stored', 'memory']);

// options: documentRef, windowElement, body, getSession, windowShell, drawPipeline, getSpeedUnit,
// actions ({edit(key)}: the page's value editor), debugLog.
export function mountValuesWindow(options) {
  const context = windowMountContext(options);
  if (!context) return null;
  const { doc, windowElement, body, debugLog, session, isVisible } = context;
  adoptWindowStyles(doc, STYLE_ID, STYLES);
  const el = createElementFactory(doc);
  const client = createResidentCoreWindowClient({
    feature: 'values',
    requestContractName: 'TillerwiseValuesWindowRequest', requestContractVersion: 3,
    payloadContractName: 'TillerwiseValuesWindowPayload', payloadContractVersion: 3,
    buildRequest: (input) => buildValuesRequest(input),
    invoke: (request) => {
      const s = session();
      if (!s.host || typeof s.host.buildValuesWindowPayload !== 'function') throw new Error('Values Core returned no payload');
      const run = () => s.host.buildValuesWindowPayload(request);
      return s.model && s.model.coordinator ? s.model.coordinator.runConsistentRead(run) : run();
    },
    adaptPayload: (payload) => adaptValuesCorePayload(payload),
    createErrorPayload: (message) => ({ coreError: true, errorMessage: message || 'Values Core returned no payload', rows: [], logOptions: [], totals: { rows: 0 } }),
    appendDebugLog: debugLog,
  });

  const labels = CONTRACT.options.labels;
  body.replaceChildren();
  body.classList.add('values-body');
  const filtersBar = el('div', { class: 'values-filters', role: 'group', 'aria-label': labels.title });
  const query = el('input', { type: 'search', placeholder: labels.filter, 'aria-label': labels.filter, 'data-values': 'query' });
  const team = el('select', { 'aria-label': labels.team, 'data-values': 'team' });
  const storage = el('select', { 'aria-label': labels.storage, 'data-values': 'storage' });
  storage.append(el('option', { value: 'all' }, labels.allStorage), ...CONTRACT.options.storageKinds.map((k) => el('option', { value: k }, CONTRACT.stateLabels.storage[k])));
  const derived = el('select', { 'aria-label': labels.derived, 'data-values': 'derived' });
  derived.append(el('option', { value: 'all' }, `${labels.derived}: ${labels.all}`), ...CONTRACT.options.derivedKinds.map((k) => el('option', { value: k }, `${labels.derived}: ${CONTRACT.stateLabels.derived[k]}`)));
  const definedOnly = el('input', { type: 'checkbox', 'data-values': 'defined-only' });
  const definedLabel = el('label', {}, labels.definedOnly);
  definedLabel.prepend(definedOnly);
  filtersBar.append(query, team, storage, derived, definedLabel);
  const summary = el('div', { class: 'values-summary', 'data-values': 'summary' });
  const scroll = el('div', { class: 'values-scroll' });
  const table = el('table', { class: 'values-table', 'data-values': 'table' });
  const thead = el('thead');
  const tbody = el('tbody');
  table.append(thead, tbody);
  scroll.append(table);
  body.append(filtersBar, summary, scroll);

  const filters = { ...CONTRACT.defaults };
  let adapted = null;
  let status = 'idle';
  let disposed = false;
  let lastKey = null;
  let shownRows = [];
  const columns = CONTRACT.layout.tabletColumns;

  function renderHead() {
    const tr = el('tr');
    for (const column of columns) {
      const th = el('th', { scope: 'col', 'data-values-column': column }, CONTRACT.options.columnLabels[column]);
      if (filters.sortKey === column) th.setAttribute('aria-sort', filters.sortDirection === 'desc' ? 'descending' : 'ascending');
      th.addEventListener('click', () => {
        if (filters.sortKey === column) filters.sortDirection = filters.sortDirection === 'asc' ? 'desc' : 'asc';
        else {
          filters.sortKey = column;
          filters.sortDirection = 'asc';
        }
        render();
      });
      tr.append(th);
    }
    thead.replaceChildren(tr);
  }

  function syncTeams() {
    const offered = adapted?.logOptions ?? [];
    if (filters.logId !== 'all' && !offered.some((o) => o.logId === filters.logId)) filters.logId = 'all';
    team.replaceChildren(el('option', { value: 'all' }, labels.allTeams), ...offered.map((o) => el('option', { value: o.logId }, o.label)));
    team.value = filters.logId;
  }

  function render() {
    renderHead();
    syncTeams();
    const rows = adapted ? adapted.rows : [];
    shownRows = sortValuesRows(filterValuesRows(rows, filters), filters.sortKey, filters.sortDirection);
    if (adapted?.coreError) {
      summary.textContent = adapted.errorMessage;
    } else summary.textContent = valuesSummary(shownRows, adapted ? adapted.totals.rows : 0);
    if (shownRows.length === 0) {
      const td = el('td', { colspan: columns.length }, 'No values match the current filters.');
      const tr = el('tr');
      tr.append(td);
      tbody.replaceChildren(tr);
      return;
    }
    tbody.replaceChildren(...shownRows.map((row) => {
      const tr = el('tr', { 'data-values-key': row.key });
      for (const column of columns) {
        const td = el('td', NUMERIC.has(column) ? { class: 'values-num' } : {});
        if (column === 'key') {
          const button = el('button', { type: 'button', class: 'values-key', title: 'Edit value' }, valuesCellText(row, column));
          button.addEventListener('click', () => options.actions?.edit?.(row.key));
          td.append(button);
        } else td.textContent = valuesCellText(row, column);
        if (column === 'storage' && row.residency !== 'resident') td.append(el('span', { class: 'values-badge' }, row.residencyLabel));
        tr.append(td);
      }
      return tr;
    }));
  }

  query.addEventListener('input', () => { filters.query = query.value; render(); });
  team.addEventListener('change', () => { filters.logId = team.value; render(); });
  storage.addEventListener('change', () => { filters.storage = storage.value; render(); });
  derived.addEventListener('change', () => { filters.derived = derived.value; render(); });
  definedOnly.addEventListener('change', () => { filters.definedOnly = definedOnly.checked; render(); });

  async function refresh({ revision = 0 } = {}) {
    if (disposed || !isVisible()) return;
    const s = session();
    if (!(typeof s.hasOpenLogs === 'function' && s.hasOpenLogs())) {
      adapted = null;
      lastKey = null;
      status = 'idle';
      render();
      return;
    }
    const speedUnit = typeof options.getSpeedUnit === 'function' ? options.getSpeedUnit() : 'kn';
    const ids = typeof s.getOpenLogIds === 'function' ? s.getOpenLogIds().join(',') : '';
    // A definition edit (a value's name or unit) changes the session, not the draw pass.
    const model = s.model?.coordinator?.snapshotState?.()?.revisions?.modelRevision ?? '';
    const key = `${revision}|${model}|${speedUnit}|${ids}`;
    if (key === lastKey) return;
    lastKey = key;
    status = 'pending';
    const answer = await client.request({ speedUnit });
    if (disposed || isResidentCoreStalePayload(answer)) return;
    adapted = answer;
    status = answer.coreError ? 'error' : 'ready';
    render();
  }
  render();

  let passRevision = 0;
  const unregister = options.drawPipeline && typeof options.drawPipeline.registerPassWindow === 'function'
    ? options.drawPipeline.registerPassWindow('values', { isVisible, render: (payload) => {
      passRevision = Number(payload?.revision) || 0;
      refresh({ revision: passRevision });
    } }) : () => {};
  // Shown from the Windows menu: drawn at once.
  const view = doc.defaultView;
  const shownObserver = typeof view.MutationObserver === 'function' ? new view.MutationObserver(() => {
    if (isVisible()) refresh({ revision: passRevision });
  }) : null;
  if (shownObserver) shownObserver.observe(windowElement, { attributes: true, attributeFilter: ['style', 'class'] });
  const surfaceFit = installSurfaceFit({ id: 'values', hostRuntime: options.hostRuntime, documentRef: doc, area: scroll, content: table, debugLog,
    place: (choice) => filtersBar.append(choice) });

  return Object.freeze({
    key: 'values',
    getSurfaceFit: () => surfaceFit,
    draw: () => refresh({ revision: passRevision }),
    getStatus: () => status,
    getAdapted: () => adapted,
    getShownRows: () => shownRows,
    getExportRequest: () => buildValuesRequest({ speedUnit: typeof options.getSpeedUnit === 'function' ? options.getSpeedUnit() : 'kn' }),
    // The export: the session's document of the screen's filters and sort, holding the rows and
    // texts the table shows.
    getExportOptions: () => valuesExportOptions(filters),
    adaptExportDocument: (document) => adaptValuesExportDocument(document, shownRows, columns),
    getExportSnapshot: () => ({
      filters: { ...filters },
      lines: valuesExportLines(filters, summary.textContent, adapted?.logOptions?.find((o) => o.logId === filters.logId)?.label ?? 'All teams'),
    }),
    dispose() {
      disposed = true;
      client.dispose();
      unregister();
      if (shownObserver) shownObserver.disconnect();
      surfaceFit?.dispose();
      tbody.replaceChildren();
    },
  });
}

export const VALUES_WINDOW = Object.freeze({
  key: 'values',
  windowId: 'valuesWindow',
  switchId: 'showValues',
  exports: [{ windowId: 'valuesWindow', menuId: 'valuesExportMenu', title: 'Values', documentWindowId: 'values', tableSelector: 'table.values-table',
    project: false, includeRootText: false }],
  mount(page) {
    return mountValuesWindow({
      ...pageWindowOptions(page, 'valuesWindow', 'valuesBody'),
      actions: typeof page.openValueEditor === 'function' ? { edit: (key) => page.openValueEditor(key) } : null,
    });
  },
  provides: (values) => (values ? { valueRows: () => values.getAdapted?.()?.rows } : null),
});
