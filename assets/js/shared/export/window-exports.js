// Every window's export menu and screenshot button from one descriptor: the window's title bar
// gets an export button (opening its menu: image, PDF, HTML, CSV, send screenshot, and the
// messaging fields) and a screenshot button that the X shortcut clicks. Windows that export a
// core document (race, start, values, segments, maneuvers) get their actions from
// `documentExportActions`; the table brings its own.
import { buildExportDocumentVectorPdfBlob, encodeCanvasJpeg, LIGHT_EXPORT_PALETTE } from './document-pdf.js';
import { buildExportDocumentHtml, renderStartDocumentPlotCanvas } from './document-html.js';
import { withExportTexts } from './document-text.js';
import { exportFileName } from './export-module.js';

const ACTIONS = Object.freeze([
  { id: 'image', label: 'Save image' }, { id: 'pdf', label: 'Save PDF' }, { id: 'html', label: 'Save HTML' }, { id: 'csv', label: 'Save CSV' },
  { id: 'telegram', label: 'Send screenshot' },
]);

// The export actions of a window whose document the core builds.
// descriptor: {windowId, documentWindowId, title, prefix, tableSelector, includeAllTables,
// sceneSelector}; page: {documentRef, getSession, getWindow, services, domExport,
// headerLines(kind), debugLog}.
export function documentExportActions(descriptor, page) {
  const doc = page.documentRef;
  const windowElement = () => doc.getElementById(descriptor.windowId);
  const visible = () => {
    const w = windowElement();
    return Boolean(w && w.style.display !== 'none' && w.offsetParent !== null);
  };
  const title = descriptor.title;
  const prefix = descriptor.prefix || descriptor.documentWindowId;
  // The scene above the tables: the one given, else the window's own export picture, else its
  // canvas on screen.
  const spec = (given) => {
    const root = windowElement()?.querySelector('.window-body') || windowElement();
    const own = given === undefined && descriptor.sceneSelector ? page.getWindow(descriptor.key)?.renderExportScene?.() : null;
    const scene = given !== undefined ? given : own || (descriptor.sceneSelector ? windowElement()?.querySelector(descriptor.sceneSelector) : null);
    return {
      root, tableSelector: descriptor.tableSelector || 'table', includeAllTables: descriptor.includeAllTables === true, title, prefix, target: prefix,
      imageSceneCanvas: scene && scene.width > 0 ? scene : null, includeRootText: descriptor.includeRootText !== false,
      metadataLines: () => headerLines(),
    };
  };
  // The page's lines of the export, then the window's own.
  const headerLines = () => {
    const own = page.getWindow(descriptor.key)?.getExportSnapshot?.()?.lines;
    return [...page.headerLines(descriptor.documentWindowId), ...(Array.isArray(own) ? own : [])];
  };
  async function buildDocument() {
    const session = page.getSession();
    const host = session?.host;
    if (!host || typeof host.buildExportDocument !== 'function') throw new Error(`${title} export document is not available`);
    const mounted = page.getWindow(descriptor.key);
    const request = mounted?.getExportRequest?.();
    if (!request) throw new Error(`${title} has nothing to export yet`);
    // The window's own lines follow the page's; its options carry what the session's document
    // needs of the screen (filters, sort, shown times); a window that presents its document its
    // own way (the race window's short names and clock cells, the values window's shown rows)
    // adapts it.
    const own = mounted.getExportOptions?.();
    const document = await host.buildExportDocument({
      contractName: 'TillerwiseExportDocumentRequest', contractVersion: 1, windowId: descriptor.documentWindowId, windowRequest: request,
      headerLines: headerLines(), options: { ...(own && typeof own === 'object' ? own : {}), exportLightMode: true },
    });
    // The CSV and HTML are written again from the sections as presented, so that they show what
    // the PDF and the window show.
    return withExportTexts(typeof mounted.adaptExportDocument === 'function' ? mounted.adaptExportDocument(document) : document, { light: true });
  }
  const run = (label, work) => async () => {
    if (!visible()) return { ok: false, message: '' };
    try {
      return await work();
    } catch (error) {
      return { ok: false, message: `${label}: ${error?.message || 'Unknown error'}` };
    }
  };
  // The start plot of a document, drawn from the document's payload with the start window's
  // painter; none for other documents.
  const startPlotCanvas = (doc) => renderStartDocumentPlotCanvas(doc, { painter: page.getWindow('start')?.exportPlotPainter ?? null, documentRef: page.documentRef });
  const captureCanvas = () => {
    const s = spec();
    const tables = page.domExport.tablesOf(s);
    if (tables.length) return page.domExport.captureTablesCanvas(tables, s);
    if (s.imageSceneCanvas) return s.imageSceneCanvas;
    throw new Error('Table not available');
  };
  return Object.freeze({
    exportCsv: run(`Export ${title} CSV failed`, async () => {
      const document = await buildDocument();
      if (!String(document?.csv ?? '').trim()) return { ok: false, message: `Export ${title} CSV: nothing to export.` };
      const r = await page.services.downloadTextFile(exportFileName(prefix, 'csv'), document.csv, { type: 'text/csv;charset=utf-8', extension: 'csv', filterName: 'CSV' });
      return { ok: true, message: r.canceled ? `${title} CSV export canceled.` : `${title} CSV exported.` };
    }),
    exportHtml: run(`Export ${title} HTML failed`, async () => {
      const document = await buildDocument();
      const html = await buildExportDocumentHtml(document, { renderPlot: (doc) => startPlotCanvas(doc) });
      const r = await page.services.downloadTextFile(exportFileName(prefix, 'html'), html, { type: 'text/html;charset=utf-8', extension: 'html', filterName: 'HTML' });
      return { ok: true, message: r.canceled ? `${title} HTML export canceled.` : `${title} HTML exported.` };
    }),
    exportPdf: run(`${title} PDF failed`, async () => {
      let document = await buildDocument();
      // A document with a plot of its own prints that plot, not the window's canvas.
      const plot = startPlotCanvas(document);
      const s = plot ? spec(plot) : spec();
      if (descriptor.project !== false && page.domExport.tablesOf(s).length) document = page.domExport.projectDocumentPresentation(document, s);
      const blob = await buildExportDocumentVectorPdfBlob(document, { palette: LIGHT_EXPORT_PALETTE, plot: plot && !document.presentation ? encodeCanvasJpeg(plot) : null });
      const r = await page.services.downloadBlob(exportFileName(prefix, 'pdf'), blob, { extension: 'pdf', filterName: 'PDF' });
      return { ok: true, message: r.canceled ? `${title} PDF export canceled.` : `${title} PDF exported.` };
    }),
    exportImage: run(`Export ${title} failed`, async () => {
      const s = spec();
      if (page.domExport.tablesOf(s).length) return page.domExport.exportImage(s);
      if (!s.imageSceneCanvas) return { ok: false, message: 'Table not available' };
      const result = await page.services.exportCanvasWithHeader(s.imageSceneCanvas, { kind: prefix, name: prefix, headerLines: [title, ...headerLines()] });
      if (result.canceled) return { ok: true, message: `${title} image export canceled.` };
      return result.ok ? { ok: true, message: '' } : { ok: false, message: `${title} image export failed: ${result.message}` };
    }),
    sendTelegram: run('Telegram export failed', async () => {
      const blob = await page.services.buildTelegramScreenshot(captureCanvas(), { headerLines: [title, ...headerLines()] });
      await page.services.sendTelegramScreenshot({ blob, fileName: `tillerwise-${prefix}`, caption: title });
      return { ok: true, message: `${title} screenshot sent to Telegram.` };
    }),
  });
}

const MENU_STYLE_ID = 'tw-export-menu-styles';
const MENU_STYLES = `
.export-menu-actions{display:flex;flex-direction:column;gap:3px;min-width:200px;margin:4px 0}
.export-menu-actions button{font:inherit;font-size:12px;text-align:left;padding:3px 8px}
.export-menu-telegram{display:flex;flex-direction:column;gap:3px;margin-top:6px}
.export-menu-telegram input{font:inherit;font-size:12px;background:var(--bg,#0f1720);color:var(--text,#e6f0f8);border:1px solid var(--ui-panel-border,#445);border-radius:4px;padding:2px 4px}
.export-menu-status{font-size:11px;margin-top:4px;max-width:240px;opacity:.9}
`;

// Installs a window's export button, menu and screenshot button. actions: {exportImage,
// exportPdf, exportHtml, exportCsv, sendTelegram} each answering {ok, message}.
export function installWindowExportMenu({ documentRef: doc, windowId, menuId, title, actions, services, popups = null, setStatus = () => {}, debugLog = () => {} }) {
  const windowElement = doc.getElementById(windowId);
  const menu = doc.getElementById(menuId);
  const header = windowElement?.querySelector('.window-actions');
  if (!windowElement || !menu || !header || !actions) return () => {};
  const body = menu.querySelector('.popup-body') || menu;
  // A constructed style sheet, adopted once per document (the page's policy allows no inline styles).
  if (!doc[MENU_STYLE_ID]) {
    try {
      const sheet = new doc.defaultView.CSSStyleSheet();
      sheet.replaceSync(MENU_STYLES);
      doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
      doc[MENU_STYLE_ID] = true;
    } catch {
      // styles are cosmetic
    }
  }
  const make = (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const statusLine = make('div', { class: 'export-menu-status', 'data-export': 'status', role: 'status' });
  const list = make('div', { class: 'export-menu-actions' });
  const actionOf = (id) => ({ image: actions.exportImage, pdf: actions.exportPdf, html: actions.exportHtml, csv: actions.exportCsv, telegram: actions.sendTelegram }[id]);
  const run = async (id, button) => {
    const fn = actionOf(id);
    if (typeof fn !== 'function') return;
    statusLine.textContent = '';
    if (button) button.setAttribute('aria-busy', 'true');
    const result = await fn();
    if (button) button.removeAttribute('aria-busy');
    const text = result?.message || (result?.ok ? '' : `${title} export failed.`);
    statusLine.textContent = text || (result?.ok ? 'Done.' : '');
    statusLine.dataset.ok = result?.ok ? '1' : '0';
    if (text) setStatus(text, !result?.ok);
    debugLog(`[export] window=${windowId} action=${id} ok=${Boolean(result?.ok)}`);
    return result;
  };
  // Only the actions the window offers (a picture-only window has no PDF, HTML or CSV).
  for (const action of ACTIONS.filter((a) => typeof actionOf(a.id) === 'function')) {
    const b = make('button', { type: 'button', 'data-export-action': action.id, title: action.id === 'telegram' ? `Send ${title} screenshot to Telegram` : `${action.label} of ${title}` }, action.label);
    b.addEventListener('click', () => run(action.id, b));
    list.append(b);
  }
  // The messaging fields: kept in memory by the export services, never stored.
  const token = make('input', { type: 'password', autocomplete: 'off', spellcheck: 'false', placeholder: 'Telegram bot token', 'data-export': 'telegram-token', 'aria-label': 'Telegram bot token' });
  const chat = make('input', { type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: 'Telegram chat', 'data-export': 'telegram-chat', 'aria-label': 'Telegram chat' });
  const commit = () => services.setMessagingCredentials({ token: token.value, chat: chat.value });
  token.addEventListener('change', commit);
  chat.addEventListener('change', commit);
  const fields = make('div', { class: 'export-menu-telegram' });
  fields.append(token, chat);
  body.replaceChildren(make('div', { class: 'popup-title' }, `Export ${title}`), list, fields, statusLine);

  const exportButton = make('button', { type: 'button', class: 'window-export', 'data-window-export': menuId, title: `Export ${title}`, 'aria-label': `Export ${title}` }, '\u21E9');
  // A window that paints its own picture keeps its screenshot button; the menu's image is that one.
  const ownShot = windowElement.querySelector('[data-window-screenshot]');
  const shotButton = ownShot ? null : make('button', { type: 'button', class: 'window-screenshot', 'data-window-screenshot': '', title: `${title} screenshot`, 'aria-label': `${title} screenshot` }, '\u25A3');
  const imageButton = list.querySelector('[data-export-action="image"]');
  if (ownShot && imageButton) {
    const clone = imageButton.cloneNode(true);
    clone.addEventListener('click', () => ownShot.click());
    imageButton.replaceWith(clone);
  }
  header.prepend(...[exportButton, shotButton].filter(Boolean));
  const place = () => {
    const box = exportButton.getBoundingClientRect();
    const parent = menu.offsetParent || doc.body;
    const area = parent.getBoundingClientRect();
    const width = menu.offsetWidth || 220;
    menu.style.left = `${Math.round(Math.max(4, Math.min(box.right - area.left - width, area.width - width - 4)))}px`;
    menu.style.top = `${Math.round(box.bottom - area.top + 4)}px`;
  };
  const toggle = () => {
    if (popups && typeof popups.toggle === 'function') {
      if (popups.toggle(menuId)) place();
      return;
    }
    menu.classList.toggle('hidden');
    if (!menu.classList.contains('hidden')) place();
  };
  exportButton.addEventListener('click', toggle);
  shotButton?.addEventListener('click', () => run('image', null));
  return () => {
    exportButton.remove();
    shotButton?.remove();
    body.replaceChildren();
  };
}
