// On-screen HTML tables for the exports: an export document laid over the table the user sees
// (widths, header cells, alignments, weights, colours, ranks; refused when screen and document
// disagree), and tables drawn cell by cell onto a canvas and saved as a screenshot.

const UPDATING = 'The table is updating. Wait for it to finish and export again.';
const COLUMNS_UPDATING = 'The table columns are updating. Export again when ready.';
const SAME_INDEX_WINDOWS = new Set(['table', 'segments', 'values']);
const TRANSPARENT = new Set(['', 'transparent', 'rgba(0, 0, 0, 0)', 'rgba(0,0,0,0)']);
const FONT_FAMILY = '"IBM Plex Sans", "Segoe UI", Arial, sans-serif';

const collapse = (text) => String(text ?? '').replace(/\u00A0/g, ' ').replace(/[ \t\r\n]+/g, ' ').trim();
const noArrows = (text) => collapse(String(text ?? '').replace(/[▲▼]/g, ''));

// The comparable form of a cell text.
export function comparableText(text) {
  let t = String(text ?? '').toLowerCase().replace(/[\u2013\u2212]/g, '-');
  t = t.replace(/(\p{L})[-_](?=\p{L})/gu, '$1').replace(/[\s,]+/g, '');
  return t === '-' ? '' : t;
}

// Whether a displayed cell text shows a document cell's text (with its rank and units read off).
export function exportTextMatches(displayed, documentText, { units = '', hasRank = false } = {}) {
  let canonical = String(documentText ?? '');
  if (hasRank) canonical = canonical.replace(/^#\d+\s/, '');
  const forms = [canonical];
  const u = String(units ?? '').trim();
  if (u && canonical.trim().toLowerCase().endsWith(u.toLowerCase())) forms.push(canonical.trim().slice(0, -u.length).trim());
  const shown = comparableText(displayed);
  return { ok: forms.some((f) => comparableText(f) === shown), canonical };
}

const SKIPPED_PARTS = '.fleet-rank, .table-role-badge, [data-fleet-role-menu]';
const BLOCKS = new Set(['DIV', 'P', 'LI', 'TR']);

// The text a cell shows, its line breaks kept (a <br> or a block starts a new line), without
// its rank and badge elements.
function renderedText(node) {
  let out = '';
  for (let child = node.firstChild; child; child = child.nextSibling) {
    if (child.nodeType === 3) out += child.nodeValue;
    else if (child.nodeType === 1) {
      if (child.matches(SKIPPED_PARTS)) continue;
      if (child.tagName === 'BR') out += '\n';
      else if (BLOCKS.has(child.tagName) || child.ownerDocument.defaultView?.getComputedStyle(child).display === 'block') out += `${out && !out.endsWith('\n') ? '\n' : ''}${renderedText(child)}\n`;
      else out += renderedText(child);
    }
  }
  return out;
}

function cellDisplayedText(cell) {
  const box = cell.querySelector('input[type="checkbox"]');
  if (box) return box.checked ? 'Yes' : 'No';
  return renderedText(cell).replace(/\u00A0/g, ' ').replace(/[ \t]+/g, ' ').split('\n').map((l) => l.trim()).filter(Boolean).join('\n');
}

// The header rows (the head's, else the leading rows of header cells only) and the body rows.
function splitRows(table) {
  const all = [...table.rows];
  let head = all.filter((tr) => tr.parentElement?.tagName === 'THEAD');
  if (head.length === 0) {
    head = [];
    for (const tr of all) {
      if (tr.cells.length > 0 && [...tr.cells].every((c) => c.tagName === 'TH')) head.push(tr);
      else break;
    }
  }
  return { headRows: head, bodyRows: all.filter((tr) => !head.includes(tr) && tr.parentElement?.tagName !== 'TFOOT') };
}

function cellRank(cell) {
  const rank = cell.querySelector('.fleet-rank');
  if (!rank) return null;
  return { text: collapse(rank.textContent), edge: rank.getAttribute('data-rank-edge') || 'none', color: rank.getAttribute('data-pill-color') || '' };
}

const hexOf = (color) => {
  const m = /^rgba?\(\s*(\d+)[ ,]+(\d+)[ ,]+(\d+)/.exec(String(color ?? '').trim());
  if (m) return `#${[m[1], m[2], m[3]].map((v) => Number(v).toString(16).padStart(2, '0')).join('')}`.toUpperCase();
  return /^#[0-9a-f]{6}$/i.test(String(color ?? '')) ? String(color).toUpperCase() : '';
};

// The colour a screen text prints in on white: a boat colour keeps its readable form, any other
// colour prints as the document text colour.
export function printColorOf(color, { readability = globalThis.TillerwiseBoatReadability, palette = globalThis.TillerwiseBoatColorPolicy } = {}) {
  const hex = hexOf(color);
  if (!hex) return '#132737';
  const boat = new Set();
  for (const entry of readability?.palette ?? []) for (const c of [entry?.brand, entry?.dark]) if (c) boat.add(String(c).toUpperCase());
  for (const c of palette?.palette ?? []) boat.add(String(c).toUpperCase());
  if (palette?.neutralLight) boat.add(String(palette.neutralLight).toUpperCase());
  if (!boat.has(hex)) return '#132737';
  try {
    const fill = readability?.style?.({ color: hex, background: '#ffffff', kind: 'text' })?.fill;
    if (fill && boat.has(String(fill).toUpperCase())) return fill;
  } catch {
    // the readable form is optional
  }
  return hex;
}

export function createDomTableExportRuntime({ documentRef = globalThis.document, exportCanvasWithHeader = null, includeExportDataContext = () => true, debugLog = () => {}, now = () => Date.now(), printColor = (c) => printColorOf(c) } = {}) {
  const doc = documentRef;
  const view = doc.defaultView;

  function tablesOf(spec = {}) {
    const out = [];
    const add = (t) => {
      if (t && t.tagName === 'TABLE' && !out.includes(t)) out.push(t);
    };
    for (const t of spec.tables || []) add(t);
    add(spec.table);
    const root = typeof spec.root === 'string' ? doc.querySelector(spec.root) : spec.root;
    if (root) {
      const matches = [...root.querySelectorAll(spec.tableSelector || 'table')];
      for (const t of spec.includeAllTables ? matches : matches.slice(0, 1)) add(t);
    }
    return out;
  }

  function sectionTitle(table, index, spec) {
    const custom = spec.sectionTitleForTable?.(table, index);
    if (custom) return collapse(custom);
    const scope = (spec.sectionSelector && table.closest(spec.sectionSelector)) || table.parentElement;
    const found = scope?.querySelector(spec.sectionTitleSelector || '.race-section-title, .section-title, caption, h2, h3');
    if (found && found !== table && !found.contains(table)) return collapse(found.textContent);
    return collapse(table.caption?.textContent ?? '');
  }

  // Runs `work(clone, holder)` on a measured copy of the tables, removing it afterwards.
  function withMeasuredClones(tables, spec, work) {
    const holder = doc.createElement('div');
    holder.className = 'tw-dom-table-export-measure';
    holder.style.cssText = 'position:absolute;left:-100000px;top:0;opacity:0;pointer-events:none;z-index:-1;width:max-content';
    const clones = tables.map((table, index) => {
      const block = doc.createElement('div');
      block.style.marginBottom = '12px';
      const title = spec.includeSectionTitles === false ? '' : sectionTitle(table, index, spec);
      let titleElement = null;
      if (title && tables.length > 1) {
        titleElement = doc.createElement('div');
        titleElement.textContent = title;
        titleElement.style.cssText = `font:800 12px/1.25 ${FONT_FAMILY};margin-bottom:4px;color:${spec.sectionTitleColor || '#f0f7f9'}`;
        block.append(titleElement);
      }
      const clone = table.cloneNode(true);
      if (spec.fontSizePx) clone.style.fontSize = `${Math.round(spec.fontSizePx)}px`;
      clone.style.position = 'static';
      clone.style.transform = 'none';
      clone.style.zoom = '1';
      if (spec.preserveMeasuredWidth !== false) {
        const width = Math.max(1, Math.ceil(table.scrollWidth || table.getBoundingClientRect().width || table.offsetWidth || 1));
        clone.style.width = `${width}px`;
      } else clone.style.width = 'auto';
      for (const cell of clone.querySelectorAll('th, td')) cell.style.position = 'static';
      const excluded = (spec.excludeHeaderLabels || []).map((l) => noArrows(l).toLowerCase());
      if (excluded.length) {
        const head = clone.querySelector('thead tr:last-child') || clone.rows[0];
        const drop = head ? [...head.cells].map((c, i) => (excluded.includes(noArrows(c.textContent).toLowerCase()) ? i : -1)).filter((i) => i >= 0) : [];
        for (const row of clone.rows) for (const i of [...drop].reverse()) row.cells[i]?.remove();
      }
      spec.prepareClone?.(clone, table);
      block.append(clone);
      holder.append(block);
      return { table, clone, title, titleElement };
    });
    doc.body.append(holder);
    try {
      return work(clones, holder);
    } finally {
      holder.remove();
    }
  }

  function projectDocumentPresentation(document, spec = {}) {
    const tables = tablesOf(spec);
    if (tables.length === 0) throw new Error('Table not available');
    const windowId = String(document.windowId ?? '');
    return withMeasuredClones(tables, spec, (clones) => {
      const sections = clones.map(({ clone, table, title }, index) => {
        const section = document.sections?.[index];
        if (!section) throw new Error(UPDATING);
        const { headRows, bodyRows } = splitRows(clone);
        if (bodyRows.length !== section.rows.length) throw new Error(UPDATING);
        const tableBox = clone.getBoundingClientRect();
        const headerCells = [];
        for (const tr of headRows) {
          for (const cell of tr.cells) {
            const box = cell.getBoundingClientRect();
            const style = view.getComputedStyle(cell);
            const raw = collapse(cell.textContent);
            const label = cell.querySelector('.table-col-team-btn, .race-boat-name');
            headerCells.push({
              text: noArrows(raw), sort: raw.includes('▲') ? 'asc' : raw.includes('▼') ? 'desc' : null,
              x: box.left - tableBox.left, y: box.top - tableBox.top, width: box.width, height: box.height,
              align: style.textAlign, fontSize: parseFloat(style.fontSize) || 14,
              textColor: printColor(view.getComputedStyle(label || cell).color),
            });
          }
        }
        const firstBody = bodyRows.find((r) => r.cells.length > 1) || bodyRows[0];
        const columnCount = firstBody ? firstBody.cells.length : 0;
        const leaf = (i) => clone.querySelector(`thead [data-start-column-index="${i}"]`) || headRows[headRows.length - 1]?.cells[i] || headRows[0]?.cells[i] || null;
        const columnWidths = [];
        const columns = [];
        const sourceIndex = [];
        for (let i = 0; i < columnCount; i += 1) {
          columnWidths.push(Math.max(20, firstBody.cells[i].getBoundingClientRect().width));
          const head = leaf(i);
          const label = noArrows(head?.textContent ?? '');
          columns.push({ key: `display-${i}`, label, units: '' });
          if (SAME_INDEX_WINDOWS.has(windowId)) sourceIndex.push(i);
          else {
            let key = head?.getAttribute('data-export-column-key') || head?.getAttribute('data-start-column-key') || head?.getAttribute('data-start-column');
            if (key === 'team') key = 'teamName';
            const found = key ? section.columns.findIndex((c) => c.key === key)
              : section.columns.findIndex((c) => noArrows(c.label).toLowerCase() === label.toLowerCase());
            if (found < 0) throw new Error(COLUMNS_UPDATING);
            sourceIndex.push(found);
          }
        }
        const rows = bodyRows.map((tr, r) => {
          const docRow = section.rows[r];
          const cells = [...tr.cells].map((cell, i) => {
            const style = view.getComputedStyle(cell);
            const rank = cellRank(cell);
            const displayed = cellDisplayedText(cell);
            const source = sourceIndex[i] ?? i;
            const docCell = docRow.cells[source] || { text: '' };
            const column = section.columns[source] || {};
            const exempt = (windowId === 'table' && i === 0) || column.key === 'memory' || docRow.kind === 'divider';
            const match = exportTextMatches(displayed, docCell.text, { units: column.units, hasRank: Boolean(rank) });
            if (!exempt && !match.ok) {
              debugLog(`pdf_presentation_mismatch window=${windowId} row=${r} column=${column.key ?? i} expected=${JSON.stringify(match.canonical)} actual=${JSON.stringify(displayed)}`, 'WARN');
              throw new Error(UPDATING);
            }
            const label = cell.querySelector('.table-col-team-btn, .race-boat-name, .segments-boat-label');
            return {
              text: exempt || match.ok ? displayed : match.canonical,
              token: cell.classList.contains('metric-best') ? 'best' : cell.classList.contains('metric-worst') ? 'worst' : 'text',
              textColor: printColor(view.getComputedStyle(label || cell).color),
              align: style.textAlign, bold: (parseInt(style.fontWeight, 10) || 400) >= 600, fontSize: parseFloat(style.fontSize) || 14, rank,
            };
          });
          return { kind: docRow.kind, height: tr.getBoundingClientRect().height, cells };
        });
        const headerHeight = headRows.length ? headRows[headRows.length - 1].getBoundingClientRect().bottom - headRows[0].getBoundingClientRect().top : 24;
        return {
          ...section, title: title || section.title, columnWidths, headerCells, headerHeight, columns, rows,
          _table: table,
        };
      });
      const metadata = metadataLines(spec, tables[0]);
      const plot = spec.imageSceneCanvas && spec.imageSceneCanvas.width > 0 && spec.imageSceneCanvas.height > 0 ? spec.imageSceneCanvas : null;
      return {
        ...document,
        title: spec.title || document.title,
        headerLines: metadata.length ? metadata : [...new Set(document.headerLines || [])],
        presentation: { sections: sections.map(({ _table, ...s }) => s), plotCanvas: plot },
      };
    });
  }

  function metadataLines(spec, table) {
    const lines = [];
    const given = typeof spec.metadataLines === 'function' ? spec.metadataLines() : spec.metadataLines;
    for (const l of Array.isArray(given) ? given : given ? [given] : []) lines.push(l);
    for (const e of spec.metadataElements || []) lines.push(e.textContent);
    const root = typeof spec.root === 'string' ? doc.querySelector(spec.root) : spec.root;
    if (root && spec.includeRootText !== false) {
      for (const child of root.children) {
        if (child.contains(table)) break;
        if (child.querySelector('table')) continue;
        // The text a reader sees: form controls (their option lists) left out.
        const copy = child.cloneNode(true);
        for (const control of copy.querySelectorAll('select, option, input, textarea, button')) control.remove();
        lines.push(copy.textContent);
      }
    }
    const out = [];
    for (const l of lines.map(collapse)) {
      if (!l || out.includes(l) || /^Text: \d+px$/.test(l)) continue;
      out.push(l);
    }
    return out.slice(0, 8);
  }

  function backgroundOf(cell, rowIndex) {
    for (let e = cell; e && e.nodeType === 1; e = e.parentElement) {
      const bg = view.getComputedStyle(e).backgroundColor;
      if (!TRANSPARENT.has(bg)) return bg;
    }
    return rowIndex % 2 === 1 ? '#edf5fb' : '#f7fbff';
  }

  // One or several on-screen tables drawn onto one canvas.
  function captureTablesCanvas(tables, spec = {}) {
    return withMeasuredClones(tables, spec, (clones, holder) => {
      const origin = holder.getBoundingClientRect();
      const cells = [];
      let width = 1;
      let height = 1;
      let rowIndex = 0;
      const titles = [];
      for (const { clone, titleElement } of clones) {
        if (titleElement) {
          const b = titleElement.getBoundingClientRect();
          titles.push({ el: titleElement, x: Math.max(0, Math.round(b.left - origin.left)), y: Math.max(0, Math.round(b.top - origin.top)), w: Math.ceil(b.width), h: Math.ceil(b.height) });
        }
        for (const tr of clone.rows) {
          for (const cell of tr.cells) {
            const b = cell.getBoundingClientRect();
            const c = { cell, row: rowIndex, header: cell.tagName === 'TH' && tr.parentElement?.tagName === 'THEAD', first: cell.cellIndex === 0,
              x: Math.max(0, Math.round(b.left - origin.left)), y: Math.max(0, Math.round(b.top - origin.top)), w: Math.max(1, Math.ceil(b.width)), h: Math.max(1, Math.ceil(b.height)) };
            cells.push(c);
            width = Math.max(width, c.x + c.w);
            height = Math.max(height, c.y + c.h);
          }
          rowIndex += 1;
        }
        const box = clone.getBoundingClientRect();
        width = Math.max(width, Math.ceil(box.left - origin.left + clone.scrollWidth));
        height = Math.max(height, Math.ceil(box.top - origin.top + clone.scrollHeight));
      }
      let scale = Math.min(2, Math.max(0.5, Number(spec.renderScale) || 1.5));
      scale = Math.min(scale, Math.sqrt(14000000 / (width * height)), 12000 / Math.max(width, height));
      scale = Math.max(0.35, scale);
      const canvas = doc.createElement('canvas');
      canvas.width = Math.max(1, Math.round(width * scale));
      canvas.height = Math.max(1, Math.round(height * scale));
      const ctx = canvas.getContext('2d');
      if (!ctx) throw new Error('Table export canvas unavailable');
      ctx.scale(scale, scale);
      ctx.fillStyle = spec.backgroundColor || '#f7fbff';
      ctx.fillRect(0, 0, width, height);
      for (const t of titles) {
        const style = view.getComputedStyle(t.el);
        const size = Math.min(28, Math.max(9, parseFloat(style.fontSize) || 12));
        ctx.font = `${style.fontWeight || 800} ${size}px ${style.fontFamily || FONT_FAMILY}`;
        ctx.fillStyle = style.color || '#102436';
        ctx.fillText(collapse(t.el.textContent), t.x, t.y + Math.max(size, (t.h + size) / 2 - 1));
      }
      for (const c of cells) {
        const style = view.getComputedStyle(c.cell);
        ctx.fillStyle = backgroundOf(c.cell, c.row);
        ctx.fillRect(c.x, c.y, c.w, c.h);
        ctx.strokeStyle = style.borderBottomColor || style.borderColor || 'rgba(40,60,82,0.22)';
        ctx.lineWidth = 1;
        ctx.strokeRect(c.x + 0.5, c.y + 0.5, c.w - 1, c.h - 1);
        const size = Math.min(28, Math.max(8, parseFloat(style.fontSize) || 12));
        const weight = style.fontWeight || (c.header ? 700 : 500);
        const lineHeight = Math.min(1.8 * size, Math.max(1.05 * size, parseFloat(style.lineHeight) || 1.18 * size));
        const lines = String(c.cell.innerText ?? c.cell.textContent ?? '').split('\n').map((l) => l.trim()).filter(Boolean).slice(0, 4);
        const align = style.textAlign === 'center' ? 'center' : style.textAlign === 'right' || style.textAlign === 'end' ? 'right' : 'left';
        const padL = parseFloat(style.paddingLeft);
        const padR = parseFloat(style.paddingRight);
        const left = Number.isFinite(padL) ? padL : 6;
        const right = Number.isFinite(padR) ? padR : 6;
        const maxWidth = Math.max(8, c.w - left - right);
        const label = c.cell.querySelector('.race-boat-name,.segments-boat-label,.segments-value-main');
        ctx.fillStyle = (label ? view.getComputedStyle(label).color : style.color) || '#102436';
        ctx.font = `${weight} ${size}px ${style.fontFamily || FONT_FAMILY}`;
        ctx.textAlign = align;
        let shift = 0;
        const swatch = c.cell.querySelector('.race-boat-swatch,.segments-color');
        if (swatch && swatch.offsetParent !== null) {
          const sw = view.getComputedStyle(swatch);
          const side = Math.min(10, Math.max(6, parseFloat(sw.width) || 8));
          const gap = Math.max(3, parseFloat(sw.marginRight) || 5);
          const sx = align === 'left' ? c.x + left : align === 'right' ? c.x + c.w - right - ctx.measureText(lines[0] || '').width - gap - side : c.x + c.w / 2 - (side + gap + ctx.measureText(lines[0] || '').width) / 2;
          const saved = ctx.fillStyle;
          ctx.fillStyle = sw.backgroundColor;
          ctx.fillRect(sx, c.y + (c.h - side) / 2, side, side);
          ctx.fillStyle = saved;
          if (align === 'left') shift = side + gap;
          if (align === 'center') shift = (side + gap) / 2;
        }
        const x = align === 'left' ? c.x + left + shift : align === 'right' ? c.x + c.w - right : c.x + c.w / 2 + shift;
        const first = Math.max(lineHeight, (c.h - lines.length * lineHeight) / 2 + 0.85 * size);
        lines.forEach((line, i) => ctx.fillText(line, x, c.y + first + i * lineHeight, maxWidth));
      }
      ctx.textAlign = 'left';
      debugLog(`dom_table_capture_done target=${spec.target || 'table'} ms=${0} tables=${tables.length} rows=${rowIndex} cells=${cells.length} size=${width}x${height} scale=${scale.toFixed(3)} canvas=${canvas.width}x${canvas.height}`);
      return canvas;
    });
  }

  const captureTableCanvasDirect = (table, spec = {}) => captureTablesCanvas([table], spec);

  async function exportImage(spec = {}) {
    const title = spec.title || 'Table';
    try {
      const tables = tablesOf(spec);
      if (tables.length === 0) throw new Error('Table not available');
      if (typeof exportCanvasWithHeader !== 'function') return { ok: false, message: 'Image export helper unavailable.' };
      debugLog(`dom_table_image_start target=${spec.target || 'table'} tables=${tables.length} rows=${tables.reduce((n, t) => n + t.rows.length, 0)}`);
      let canvas = captureTablesCanvas(tables, spec);
      const scene = spec.imageSceneCanvas;
      if (scene && scene.width > 0 && scene.height > 0) {
        const sceneHeight = Math.round((scene.height * canvas.width) / scene.width);
        const w = canvas.width;
        const h = canvas.height + sceneHeight;
        const k = Math.min(1, 8192 / Math.max(w, h), Math.sqrt(16000000 / (w * h)));
        const combined = doc.createElement('canvas');
        combined.width = Math.floor(w * k);
        combined.height = Math.floor(h * k);
        const ctx = combined.getContext('2d');
        if (!ctx) throw new Error('Scene export canvas unavailable');
        ctx.scale(k, k);
        ctx.drawImage(scene, 0, 0, w, sceneHeight);
        ctx.drawImage(canvas, 0, sceneHeight);
        canvas = combined;
      }
      const prefix = String(spec.prefix || spec.target || 'table').replace(/[^A-Za-z0-9_-]+/g, '_').replace(/^_+|_+$/g, '') || 'table';
      const headerLines = [title, ...(includeExportDataContext() ? metadataLines(spec, tables[0]) : [])];
      const result = await exportCanvasWithHeader(canvas, { kind: 'table', name: prefix, headerLines, quality: 0.98 });
      if (result.canceled) return { ok: true, message: `${title} image export canceled.` };
      if (!result.ok) return { ok: false, message: `${title} image export failed: ${result.message}` };
      debugLog(`dom_table_image_handoff target=${spec.target || 'table'}`);
      return { ok: true, message: '' };
    } catch (error) {
      debugLog(`dom_table_image_failed target=${spec.target || 'table'} error=${error?.message}`, 'ERROR');
      return { ok: false, message: `Export image failed: ${error?.message || 'Unknown error'}` };
    }
  }

  return Object.freeze({ projectDocumentPresentation, captureTableCanvasDirect, captureTablesCanvas, exportImage, tablesOf });
}
