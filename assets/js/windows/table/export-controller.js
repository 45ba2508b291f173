// The Table window's export actions: CSV and HTML straight from the core's table export
// document, the PDF through the shared document renderer laid over the table on screen, the
// picture drawn cell by cell, and that picture sent to the messaging service.
import { buildExportDocumentVectorPdfBlob, LIGHT_EXPORT_PALETTE } from '../../shared/export/document-pdf.js';
import { buildExportDocumentHtml } from '../../shared/export/document-html.js';
import { captionStart, exportFileName } from '../../shared/export/export-module.js';
import { drawTableExportCanvas, getTableExportThemePalette, readTableGrid, resolveTableScreenshotRenderScale } from './export-image-runtime.js';
import { boatNumberColor, buildTableRequest, isDividerKey, lowerIsBetter } from './table-model.js';

const COLOR_LOG_LIMIT = 80;

// Whether the sort puts the best boat first: best-left with a higher-is-better key, worst-left
// with a lower-is-better one.
export function tableSortDescending(sortOrder, rankingMode) {
  const lower = lowerIsBetter(rankingMode);
  return sortOrder === 'worst-left' ? lower : !lower;
}

// The table export document in the shared export document form.
export function toSharedExportDocument(tableDocument, { boatColor = () => '', monochrome = false } = {}) {
  const rows = tableDocument.table_payload_rows || tableDocument.tablePayload?.rows || [];
  const headerLines = [...(tableDocument.headerLines || []), tableDocument.aggregationSummary].filter((l) => typeof l === 'string' && l.trim() !== '');
  const columns = [{ key: 'metric', label: 'Metric', units: '' }, ...(tableDocument.boatHeaders || []).map((text, i) => {
    const boatNumber = rows[i]?.boatNumber;
    return { key: `boat-${i + 1}`, label: text || `Boat ${i + 1}`, units: '', textColor: !monochrome && Number.isInteger(boatNumber) && boatNumber > 0 ? boatColor(boatNumber) : '' };
  })];
  const sectionRows = (tableDocument.matrixRows || []).map((row) => ({
    kind: row.kind === 'divider' ? 'divider' : 'data',
    cells: [
      { text: row.units ? `${row.label} (${row.units})` : row.label, token: 'label' },
      ...(row.cells || []).map((cell) => ({
        text: tableDocument.showFleetRank && Number.isInteger(cell.fleetRank) && cell.fleetRank > 0 ? `#${cell.fleetRank} ${cell.text}` : cell.text,
        token: tableDocument.colorBestWorst ? (cell.comparisonKind || 'metric') : 'metric',
      })),
    ],
  }));
  return {
    contractName: 'TillerwiseExportDocument', contractVersion: 1, windowId: 'table', title: 'Table', headerLines, plot: null,
    csv: tableDocument.csv || '', html: tableDocument.html || '',
    sections: [{ id: 'table', title: '', columns, rows: sectionRows }],
  };
}

// deps: windowElement, getTableWrap(), getState() ({selectedValues, prefs, visibleRows,
// windDegrees, bearingReference, speedUnit, headerLines, boatHeaderLabels, light, sortLabel}),
// host(), services (the page export services), domExport (shared DOM table runtime),
// isVisible(), debugLog, telegramButton, getSelectionRange(), getTimeZone(), polarFilters(), and
// for the report picture shell() (the window shell), showToggle(), redraw(reason), waitForUiFrames(n).
export function createTableExportController(deps) {
  const log = deps.debugLog || (() => {});
  let colorDecisions = 0;
  const hiddenResult = () => ({ ok: false, message: '' });
  const fail = (prefix, error) => ({ ok: false, message: `${prefix}: ${error?.message || 'Unknown error'}` });

  // `monochrome` (the text colour mode) may be given by a caller deciding many cells at once.
  function resolveTableExportCellTextColor({ cell, row, col, palette, monochrome }) {
    if (col === 0) return palette.firstColText;
    if (cell.header && row === 0) return resolveTableExportHeaderTextColor({ cell, palette, monochrome });
    return decide('cell', cell, row, col, palette, cell.color || palette.defaultText, monochrome);
  }
  function resolveTableExportHeaderTextColor({ cell, palette, row = 0, col = 0, monochrome }) {
    return decide('header', cell, row, col, palette, cell.color || palette.defaultText, monochrome);
  }
  function decide(kind, cell, row, col, palette, fallback, monochrome = deps.getState().prefs.tableTextColorMode === 'monochrome') {
    const boat = deps.boatNumberOfLog?.(cell.boatKey || deps.columnBoatKey?.(col)) ?? null;
    const mode = palette.light ? 'light' : 'dark';
    const canonical = boat ? boatNumberColor(boat, mode) : '';
    const final = monochrome ? fallback : canonical || fallback;
    if (colorDecisions < COLOR_LOG_LIMIT) {
      colorDecisions += 1;
      if (boat) log(`kind=${kind} row=${row} col=${col} boat=${boat} bgMode=${mode} bg=${palette.rootBg} canonical=${canonical || '-'} dom=${cell.color || '-'} final=${final} label="${String(cell.text).replace(/"/g, "'")}"`);
    }
    return final;
  }

  function tableElement() {
    const wrap = deps.getTableWrap();
    return wrap ? wrap.querySelector('table.table-grid') : null;
  }

  function captureCanvas(renderScale = 1) {
    if (!deps.isVisible()) throw new Error('Table window hidden');
    const table = tableElement();
    if (!table) throw new Error('Table not available');
    const state = deps.getState();
    const palette = getTableExportThemePalette(state.light);
    const canvas = deps.windowElement.ownerDocument.createElement('canvas');
    const grid = readTableGrid(table);
    const keys = grid.rows[0]?.cells.map((c) => c.boatKey) ?? [];
    deps.columnBoatKey = (col) => keys[col] || '';
    // The state is read once for the whole picture, not once for every cell.
    const monochrome = state.prefs.tableTextColorMode === 'monochrome';
    drawTableExportCanvas(canvas, grid, {
      palette, fontSizePx: state.prefs.tableFontSizePx, renderScale,
      textColor: (cell, row, col) => resolveTableExportCellTextColor({ cell, row, col, palette, monochrome }), log,
    });
    return canvas;
  }

  async function buildSharedDocument(reason) {
    const host = deps.host();
    if (!host || typeof host.buildTableExportDocument !== 'function' || typeof host.buildTableWindowPayload !== 'function') {
      throw new Error('Shared Table export document is not available.');
    }
    const state = deps.getState();
    const base = buildTableRequest({
      selectedValues: state.selectedValues, prefs: state.prefs, windDegrees: state.windDegrees, bearingReference: state.bearingReference,
      speedUnit: state.speedUnit, absoluteMetricKeys: state.prefs.tableAbsoluteMetricKeys,
    });
    const payload = await host.buildTableWindowPayload(base);
    const sortKey = state.prefs.tableSortMetric;
    const mode = sortKey ? payload?.comparisonModes?.[sortKey] : undefined;
    const sortDescending = sortKey ? tableSortDescending(state.prefs.tableSortOrder, mode ?? state.rankingMode?.(sortKey)) : false;
    const exportRows = state.visibleRows.map((row) => (row.kind === 'divider' ? { kind: 'divider', key: row.key, label: row.label } : { kind: 'metric', key: row.key, label: state.labelOf(row.key) }));
    const request = {
      contractName: 'TillerwiseTableExportDocumentRequest', contractVersion: 1,
      tableRequest: { ...base, ...(sortKey ? { sortMetricKey: sortKey } : {}), sortDescending },
      headerLines: state.headerLines, boatHeaderLabels: state.boatHeaderLabels, showFleetRank: state.prefs.showFleetRank,
      colorBestWorst: state.prefs.colorBestWorst, monochromeText: state.prefs.tableTextColorMode === 'monochrome',
      expectedModelRevision: payload?.modelRevision, expectedFleetRoleRevision: payload?.fleetRoleRevision, expectedSelectionRevision: payload?.selectionRevision,
      exportRows,
    };
    log(`[TABLE] export document reason=${reason} rows=${exportRows.length}`);
    return host.buildTableExportDocument(request);
  }

  const shared = async (reason) => {
    const doc = await buildSharedDocument(reason);
    const light = deps.getState().light;
    return toSharedExportDocument(doc, { boatColor: (n) => boatNumberColor(n, light ? 'light' : 'dark'), monochrome: doc.monochromeText === true });
  };

  async function buildDocumentPdfBlob(document, presentationSpec = null) {
    let doc = document;
    if (presentationSpec && deps.domExport) doc = deps.domExport.projectDocumentPresentation(document, presentationSpec);
    if (deps.services.getScreenshotPreferences?.()?.includeDataContext === false) doc = { ...doc, headerLines: [], aggregationSummary: '', sortSummary: '' };
    return buildExportDocumentVectorPdfBlob(doc, { palette: LIGHT_EXPORT_PALETTE });
  }

  async function exportCsv() {
    if (!deps.isVisible()) return hiddenResult();
    try {
      const doc = await buildSharedDocument('table_export_csv');
      if (!doc || !String(doc.csv ?? '').trim()) return { ok: false, message: 'Export CSV: failed to build table.' };
      const r = await deps.services.downloadTextFile(exportFileName('table', 'csv'), doc.csv, { type: 'text/csv;charset=utf-8', extension: 'csv', filterName: 'CSV' });
      return { ok: true, message: r.canceled ? 'Table CSV export canceled.' : 'Table CSV exported.' };
    } catch (error) {
      return fail('Export CSV failed', error);
    }
  }

  async function exportHtml() {
    if (!deps.isVisible()) return hiddenResult();
    try {
      const doc = await buildSharedDocument('table_export_html');
      if (!doc || !String(doc.html ?? '').trim()) return { ok: false, message: 'Export HTML: failed to build table.' };
      const r = await deps.services.downloadTextFile(exportFileName('table', 'html'), doc.html, { type: 'text/html;charset=utf-8', extension: 'html', filterName: 'HTML' });
      if (r.canceled) return { ok: true, message: 'Table HTML export canceled.' };
      try {
        await deps.windowElement.ownerDocument.defaultView.navigator.clipboard.writeText(doc.html);
        return { ok: true, message: 'Table HTML exported and copied to clipboard.' };
      } catch {
        return { ok: true, message: 'Table HTML exported (clipboard unavailable).' };
      }
    } catch (error) {
      return fail('Export HTML failed', error);
    }
  }

  async function exportPdf() {
    if (!deps.isVisible()) return hiddenResult();
    try {
      const doc = await shared('table_export_pdf');
      const blob = await buildDocumentPdfBlob(doc, { root: deps.getTableWrap(), tableSelector: 'table', includeRootText: false, title: 'Table' });
      const r = await deps.services.downloadBlob(exportFileName('table', 'pdf'), blob, { extension: 'pdf', filterName: 'PDF' });
      return { ok: true, message: r.canceled ? 'Table PDF export canceled.' : 'Table PDF exported.' };
    } catch (error) {
      return fail('Table PDF failed', error);
    }
  }

  async function exportImage() {
    if (!deps.isVisible()) return hiddenResult();
    try {
      const canvas = captureCanvas(deps.windowElement.ownerDocument.defaultView.devicePixelRatio || 1);
      const result = await deps.services.exportCanvasWithHeader(canvas, { kind: 'table', name: 'table', headerLines: ['Table', ...deps.getState().headerLines], quality: 0.98 });
      if (result.canceled) return { ok: true, message: 'Table image export canceled.' };
      if (!result.ok) return { ok: false, message: `Export Table failed: ${result.message}` };
      return { ok: true, message: '' };
    } catch (error) {
      return fail('Export Table failed', error);
    }
  }

  function polarTitle() {
    const filters = deps.polarFilters?.() || [];
    const angles = filters.filter((f) => f && (f.type === 'circle' || f.type === 'atw'))
      .map((f) => Number(f.type === 'circle' ? f.centerAngle ?? f.angle : f.threshold ?? f.angle));
    if (!filters.some((f) => f && (f.type === 'circle' || f.type === 'atw'))) return '';
    return angles.some((a) => Number.isFinite(a) && Math.abs(a) < 90) ? 'Upwind' : 'Downwind';
  }

  async function sendTelegram() {
    const button = deps.telegramButton?.();
    if (!deps.isVisible() || (button && button.disabled)) return hiddenResult();
    const title = button?.title || 'Send Table screenshot to Telegram';
    if (button) {
      button.disabled = true;
      button.title = 'Sending Table screenshot to Telegram...';
    }
    try {
      const canvas = captureCanvas(1);
      const heading = polarTitle();
      const headerLines = [heading, ...deps.getState().headerLines].filter(Boolean);
      const caption = [heading, captionStart(deps.getSelectionRange?.(), deps.getTimeZone?.())].filter(Boolean).join('\n');
      const blob = await deps.services.buildTelegramScreenshot(canvas, { headerLines });
      await deps.services.sendTelegramScreenshot({ blob, fileName: 'tillerwise-table', caption, title: 'Table' });
      return { ok: true, message: 'Table screenshot sent to Telegram.' };
    } catch (error) {
      log(`[telegram/export] Table screenshot send failed: ${error?.message}`, 'ERROR');
      return fail('Telegram export failed', error);
    } finally {
      if (button) {
        button.disabled = false;
        button.title = title;
      }
    }
  }

  // The picture a report takes: the window shown (its switch on) for the time of the capture and
  // drawn for it, then put back as it was and drawn again, also when the capture failed.
  async function buildReportBlob(options = {}) {
    const shell = deps.shell?.() ?? null;
    const toggle = deps.showToggle?.() ?? null;
    const windowId = deps.windowElement.id;
    const wasVisible = shell ? shell.isVisible(windowId) : true;
    const wasChecked = toggle ? toggle.checked : null;
    const display = deps.windowElement.style.display;
    try {
      if (toggle) toggle.checked = true;
      if (shell && !wasVisible) shell.setVisible(windowId, true, { front: false, reason: 'report:table_export' });
      deps.windowElement.style.display = '';
      await deps.redraw?.('report:table_export');
      await deps.waitForUiFrames?.(1);
      const canvas = captureCanvas(Number(options.renderScale ?? options.scale) || 1);
      const state = deps.getState();
      return await deps.services.buildReportImageBlob(canvas, { headerLines: ['Table', ...state.headerLines], quality: 0.98, light: state.light,
        scaleOverride: options.scaleOverride, sizeFactor: options.sizeFactor, includeHeader: options.includeHeader, reportTimeStamp: options.reportTimeStamp });
    } finally {
      if (toggle && wasChecked !== null) toggle.checked = wasChecked;
      if (shell && !wasVisible) shell.setVisible(windowId, false, { reason: 'report:table_export_restore' });
      deps.windowElement.style.display = display;
      deps.redraw?.('report:table_export_restore');
    }
  }

  return Object.freeze({
    buildSharedDocument: (reason) => shared(reason),
    buildReportBlob,
    buildDocumentHtml: (document) => buildExportDocumentHtml(document),
    buildDocumentPdfBlob,
    captureCanvas,
    exportCsv, exportHtml, exportImage, exportPdf, sendTelegram,
    getTableExportThemePalette,
    resolveScreenshotRenderScale: (w, h, s) => resolveTableScreenshotRenderScale(w, h, s).scale,
    resolveTableExportCellTextColor, resolveTableExportHeaderTextColor,
    isDividerKey,
  });
}
