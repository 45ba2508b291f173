// An export document laid out on A4 landscape pages and written as a PDF with the embedded
// fonts: tables too wide for a page cut into column groups that repeat the identity columns, the
// race document in a layout of its own, a projected document drawn with the screen's widths,
// header cells, alignments and ranks, and a plot image on the first page.
import {
  asciiBytes, buildPdfBlob, buildPdfBytes, buildPdfFontUse, buildPdfObjects, collectDocumentCodePoints, loadPdfFontSources, lowWidthOf, lowWidthTable, NUMBER_ROOM,
  parseCssColor, pdfNumber, pdfRgb, PdfStreamWriter, pdfThousandths, printableText, putThousandths, writeThousandths,
} from './pdf-writer.js';

export const EXPORT_DOCUMENT_CONTRACT = 'TillerwiseExportDocument';
const PAGE_W = 842;
const PAGE_H = 595;
const MARGIN = 28;
const SIZE = 8.5;
const LEADING = 11;
const IDENTITY_KEYS = new Set(['rank', 'index', 'boat', 'team', 'teamname', 'metric', 'logs', 'key']);
const TEXT_FALLBACK = { r: 20, g: 30, b: 40 };
const WHITE = Object.freeze({ r: 255, g: 255, b: 255, a: 1 });
const NO_CELL = Object.freeze({ text: '' });
// The characters of the footers and the column group suffixes.
const FOOTER_TEXTS = Object.freeze(['Tillerwise   0123456789 / - columns']);

// The light export palette of the table window's exports.
export const LIGHT_EXPORT_PALETTE = Object.freeze({
  light: true, htmlRootBg: '#ffffff', htmlRootBorder: '#d7e1ea', rootBg: '#f7fbff', rootText: '#12202b', defaultText: '#132737',
  headerBg: '#dce9f5', firstColBg: '#eef4fa', firstColText: '#132737', borderColor: 'rgba(40,60,82,0.22)',
  oddRowBg: 'rgba(239,246,252,0.72)', evenRowBg: 'rgba(227,237,246,0.74)', dividerBg: '#e0ecf7',
  metricBestBg: 'rgba(80,170,98,0.30)', metricWorstBg: 'rgba(196,88,88,0.28)',
});

const text = (v) => (v === null || v === undefined ? '' : String(v));
// A list mapped into a new one. Array.prototype.map answers a packed array until its caller is
// optimised and a holey one after, and the code reading the lists falls back to the interpreter
// when their kind changes; this one answers the same kind either way.
function mapList(list, fn) {
  const out = [];
  for (let i = 0; i < list.length; i += 1) out.push(fn(list[i], i));
  return out;
}
const composites = new WeakMap();
const asColor = (c) => (typeof c === 'object' && c ? c : parseCssColor(c));
// `color` composited over `under` (CSS texts or {r, g, b, a}); answers a shared object.
const over = (color, under = WHITE) => {
  const c = asColor(color);
  const u = asColor(under) || WHITE;
  if (!c) return u;
  let byUnder = composites.get(c);
  if (!byUnder) {
    byUnder = new WeakMap();
    composites.set(c, byUnder);
  }
  let out = byUnder.get(u);
  if (!out) {
    const a = Number.isFinite(c.a) ? c.a : 1;
    out = a >= 1 ? c : Object.freeze({ r: Math.round(c.r * a + u.r * (1 - a)), g: Math.round(c.g * a + u.g * (1 - a)), b: Math.round(c.b * a + u.b * (1 - a)), a: 1 });
    byUnder.set(u, out);
  }
  return out;
};

// The palette the PDF draws with: white row grounds, best and worst composited over white.
export function pdfPalette(palette = LIGHT_EXPORT_PALETTE) {
  return {
    ...palette, rootBg: '#ffffff', firstColBg: '#ffffff', evenRowBg: '#ffffff', oddRowBg: '#ffffff',
    metricBestBg: over(palette.metricBestBg), metricWorstBg: over(palette.metricWorstBg),
  };
}

export function columnHeading(column) {
  const label = text(column?.label).trim();
  const units = text(column?.units).trim();
  return units ? `${label} (${units})` : label;
}

// ---- normalisation ---------------------------------------------------------------------------

function normalizeCell(c) {
  const cell = c && typeof c === 'object' ? c : {};
  const out = { text: typeof cell.text === 'string' ? cell.text : text(cell.text), token: typeof cell.token === 'string' ? cell.token : text(cell.token),
    textColor: typeof cell.textColor === 'string' ? cell.textColor : text(cell.textColor) };
  if (cell.rank) out.rank = cell.rank;
  if (cell.align !== undefined) out.align = cell.align;
  if (cell.bold !== undefined) out.bold = cell.bold;
  if (cell.fontSize !== undefined) out.fontSize = cell.fontSize;
  return out;
}

// Whether every cell is an object whose text is a text and whose token and colour are texts or
// absent: the PDF reads such cells as they are, as it reads their normalised copies.
function cellsAreClean(cells) {
  for (let i = 0; i < cells.length; i += 1) {
    const c = cells[i];
    if (!c || typeof c !== 'object' || typeof c.text !== 'string') return false;
    const { token, textColor } = c;
    if ((token !== undefined && typeof token !== 'string') || (textColor !== undefined && typeof textColor !== 'string')) return false;
  }
  return true;
}

// A row of only a kind and cells (in that order) is made as a literal, which keeps one shape for
// all such rows; any other row is copied with its own fields. With `keepCells`, for the PDF's own
// reading, clean cells are kept as given and a row keeps only what the PDF reads of it.
function normalizeRow(r, keepCells) {
  const kind = r?.kind === 'divider' || r?.kind === 'empty' ? r.kind : 'data';
  const given = Array.isArray(r?.cells) ? r.cells : [];
  if (keepCells) return { kind, cells: cellsAreClean(given) ? given : mapList(given, normalizeCell), height: r?.height };
  const cells = mapList(given, normalizeCell);
  if (r && typeof r === 'object' && hasOnlyKeys(r, ROW_KEYS)) return { kind, cells };
  return { ...r, kind, cells };
}

const ROW_KEYS = ['kind', 'cells'];
const COLUMN_KEYS = ['key', 'label', 'units', 'textColor'];

// A column of only its own fields (in their order) is made as a literal, which keeps one shape
// for all such columns and gives the keys in the order a copy gives them.
function normalizeColumn(c, i) {
  const key = text(c?.key) || `column-${i + 1}`;
  // A projected column's synthetic key ("display-0") is never shown as its heading.
  const label = text(c?.label) || (String(c?.key ?? '').startsWith('display-') ? '' : text(c?.key));
  const units = text(c?.units);
  const textColor = text(c?.textColor);
  if (c && typeof c === 'object' && hasOnlyKeys(c, COLUMN_KEYS)) return { key, label, units, textColor };
  return { ...c, key, label, units, textColor };
}
const SECTION_KEYS = ['id', 'title', 'columns', 'rows'];

// Whether an object's own keys are the first of `keys`, in their order (a copy of it with all of
// `keys` set then has them in that order).
function hasOnlyKeys(object, keys) {
  let count = 0;
  for (const key in object) {
    if (!Object.hasOwn(object, key)) continue;
    if (key !== keys[count]) return false;
    count += 1;
  }
  return Object.getOwnPropertySymbols(object).length === 0;
}

function normalizeSection(section, index, keepCells = false) {
  const s = section && typeof section === 'object' ? section : {};
  const columns = mapList(Array.isArray(s.columns) ? s.columns : [], normalizeColumn);
  let rows = mapList(Array.isArray(s.rows) ? s.rows : [], (r) => normalizeRow(r, keepCells));
  if (columns.length === 0) {
    columns.push({ key: 'status', label: 'Status', units: '', textColor: '' });
    if (rows.length === 0) rows = [{ kind: 'empty', cells: [{ text: 'No data', token: 'text', textColor: '' }] }];
  }
  const id = text(s.id) || `section-${index + 1}`;
  const title = text(s.title);
  if (hasOnlyKeys(s, SECTION_KEYS)) return { id, title, columns, rows };
  return { ...s, id, title, columns, rows };
}

// The document in the form the renderers read; throws on another contract.
export function normalizeExportDocument(document) {
  return normalizeDocument(document, false);
}

// The same, with `keepCells` keeping the clean cells of a row as given.
function normalizeDocument(document, keepCells) {
  if (!document || document.contractName !== EXPORT_DOCUMENT_CONTRACT || document.contractVersion !== 1) {
    throw new Error('Unsupported shared export document contract');
  }
  const seen = new Set();
  const headerLines = [];
  for (const line of Array.isArray(document.headerLines) ? document.headerLines : []) {
    const t = text(line);
    if (t === '' || seen.has(t)) continue;
    seen.add(t);
    headerLines.push(t);
  }
  const presentation = document.presentation && Array.isArray(document.presentation.sections) ? document.presentation : null;
  const source = presentation ? presentation.sections : (Array.isArray(document.sections) ? document.sections : []);
  let sections = mapList(source, (section, i) => normalizeSection(section, i, keepCells));
  if (sections.length === 0) sections = [normalizeSection({ id: 'empty' }, 0)];
  return {
    windowId: text(document.windowId),
    title: text(document.title) || text(document.windowId) || 'Tillerwise Export',
    headerLines,
    sections,
    plot: document.plot || null,
    plotCanvas: presentation ? presentation.plotCanvas || null : null,
    presented: Boolean(presentation),
    csv: text(document.csv),
    html: text(document.html),
  };
}

// ---- layout helpers --------------------------------------------------------------------------

// The white space of a text pattern (\s) above U+007F.
const isWideSpace = (c) => c === 0xA0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200A) || c === 0x2028 || c === 0x2029 || c === 0x202F
  || c === 0x205F || c === 0x3000 || c === 0xFEFF;

// Whether a text is one line as it stands: not empty, and no white space but single blanks
// between words.
function isPlainLine(value) {
  const n = value.length;
  if (n === 0 || value.charCodeAt(0) === 32 || value.charCodeAt(n - 1) === 32) return false;
  let blank = false;
  for (let i = 0; i < n; i += 1) {
    const c = value.charCodeAt(i);
    if (c === 32) {
      if (blank) return false;
      blank = true;
    } else {
      blank = false;
      if (c < 14 ? c >= 9 : c >= 0xA0 && isWideSpace(c)) return false;
    }
  }
  return true;
}

// Lines of `value` within `width` by `measure(text)`; never empty.
export function wrapTextByWidth(value, width, measure) {
  const limit = Math.max(8, Number(width) || 0);
  const whole = text(value);
  // One line that fits as it is.
  if (isPlainLine(whole) && measure(whole) <= limit) return [whole];
  const out = [];
  for (const source of text(value).replace(/\r/g, '').split('\n')) {
    const words = source.split(/\s+/).filter(Boolean);
    if (words.length === 0) {
      out.push('');
      continue;
    }
    const pieces = [];
    for (const word of words) {
      if (measure(word) <= limit) {
        pieces.push(word);
        continue;
      }
      let piece = '';
      for (const ch of word) {
        if (piece !== '' && measure(piece + ch) > limit) {
          pieces.push(piece);
          piece = ch;
        } else piece += ch;
      }
      if (piece !== '') pieces.push(piece);
    }
    let line = '';
    for (const piece of pieces) {
      if (line === '') line = piece;
      else if (measure(`${line} ${piece}`) <= limit) line = `${line} ${piece}`;
      else {
        out.push(line);
        line = piece;
      }
    }
    out.push(line);
  }
  return out.length ? out : [''];
}

const isIdentity = (column) => IDENTITY_KEYS.has(text(column?.key).toLowerCase());

// The first two identity columns; column 0 when there is none.
export function identityColumnIndexes(section) {
  const found = [];
  section.columns.forEach((c, i) => {
    if (found.length < 2 && isIdentity(c)) found.push(i);
  });
  return found.length ? found : [0];
}

// Column widths in points for a document without a presentation. `cellWidths`, when given, keeps
// the width of the text of row r's cell i at r × columns + i (NaN where the row has no such cell);
// `widestCells`, when given, holds the widest cell text of each column, measured already.
export function measureDocumentColumns(section, measure, scale = 0.75, cellWidths = null, widestCells = null) {
  const anyIdentity = section.columns.some(isIdentity);
  const count = section.columns.length;
  // The widest of each column's heading and cell texts, row by row.
  const widest = Float64Array.from(section.columns, (column) => measure(columnHeading(column)));
  if (widestCells) {
    for (let i = 0; i < count; i += 1) widest[i] = Math.max(widest[i], widestCells[i]);
  } else {
    if (cellWidths) cellWidths.fill(NaN);
    const rows = section.rows;
    for (let r = 0; r < rows.length; r += 1) {
      const cells = rows[r].cells;
      for (let i = 0; i < count; i += 1) {
        const cell = cells[i];
        if (!cell) continue;
        const width = measure(cell.text);
        if (cellWidths) cellWidths[r * count + i] = width;
        widest[i] = Math.max(widest[i], width);
      }
    }
  }
  return mapList(section.columns, (column, i) => {
    const desired = widest[i] + 18 * scale;
    let width = isIdentity(column) ? Math.min(190 * scale, Math.max(90 * scale, desired)) : Math.min(240 * scale, Math.max(64 * scale, desired));
    if (!anyIdentity && i === 0) width = Math.min(width, 160);
    return width;
  });
}

// Groups of column indexes that each fit `availableWidth`, each led by the identity columns,
// with their widths: [{columns, widths}].
export function buildHorizontalColumnGroups(section, widths, availableWidth) {
  const identity = identityColumnIndexes(section);
  const identityWidth = identity.reduce((sum, i) => sum + Math.min(widths[i], 0.42 * availableWidth), 0);
  const cap = Math.max(72, availableWidth - identityWidth);
  const groups = [];
  let current = [];
  let used = identityWidth;
  section.columns.forEach((_, i) => {
    if (identity.includes(i)) return;
    const w = Math.min(widths[i], cap);
    if (current.length > 0 && used + w > availableWidth) {
      groups.push(current);
      current = [];
      used = identityWidth;
    }
    current.push(i);
    used += w;
  });
  if (current.length || groups.length === 0) groups.push(current);
  return mapList(groups, (own) => {
    const columns = [...identity, ...own];
    let ws = mapList(columns, (i) => Math.min(widths[i], Math.max(20, availableWidth - 1)));
    const sum = ws.reduce((a, b) => a + b, 0);
    if (sum > availableWidth) ws = mapList(ws, (w) => Math.max(42, (w * availableWidth) / sum));
    return { columns, widths: ws };
  });
}

// The cell texts of a section without a presentation, read once before its layout: their regular
// widths at the body size (`widths`, as measureDocumentColumns keeps them), whether each is one
// plain line as it stands (`plain`, 1 where isPlainLine holds) and whether all the texts of a row
// are printable ASCII, with no rank (`asciiRows`), each column's widest (`widest`, -Infinity
// without cells) and whether a row has a rank with a text in any cell (`ranked`). Null when a
// text holds a character from U+0800 on: the layout then measures through the font use.
function premeasureSection(section, font, size) {
  if (Array.isArray(section.columnWidths) && section.columnWidths.length === section.columns.length) return null;
  const table = lowWidthTable(font);
  for (let c = 0x20; c < 0x7F; c += 1) if (table[c] < 0) lowWidthOf(font, table, c);
  const count = section.columns.length;
  const rows = section.rows;
  const widths = new Float64Array(rows.length * count).fill(NaN);
  const plain = new Uint8Array(rows.length * count);
  const asciiRows = new Uint8Array(rows.length);
  const ranked = new Uint8Array(rows.length);
  const widest = new Float64Array(count).fill(-Infinity);
  for (let r = 0; r < rows.length; r += 1) {
    const cells = rows[r].cells;
    let ascii = cells.length <= count ? 1 : 0;
    for (let i = 0; i < count; i += 1) {
      const cell = cells[i];
      if (!cell) continue;
      if (cell.rank) {
        ascii = 0;
        if (text(cell.rank.text)) ranked[r] = 1;
      }
      const s = cell.text;
      const n = s.length;
      let sum = 0;
      // One plain line: not empty, no blank first or last, no two blanks running, no other white space.
      let line = n > 0 && s.charCodeAt(0) !== 32 && s.charCodeAt(n - 1) !== 32;
      let blank = false;
      for (let j = 0; j < n; j += 1) {
        const c = s.charCodeAt(j);
        // Printable ASCII, whose widths are in the table.
        if (c > 32 && c < 0x7F) {
          sum += table[c];
          blank = false;
          continue;
        }
        if (c === 32) {
          sum += table[32];
          if (blank) line = false;
          blank = true;
          continue;
        }
        if (c >= 0x800) return null;
        let w = table[c];
        if (w < 0) w = lowWidthOf(font, table, c);
        sum += w;
        blank = false;
        ascii = 0;
        if ((c >= 9 && c <= 13) || c === 0xA0) line = false;
      }
      const width = (sum * size) / 1000;
      widths[r * count + i] = width;
      if (width > widest[i]) widest[i] = width;
      plain[r * count + i] = line ? 1 : 0;
    }
    asciiRows[r] = ascii;
    for (let i = count; i < cells.length; i += 1) if (cells[i] && cells[i].rank && text(cells[i].rank.text)) ranked[r] = 1;
  }
  return { widths, plain, asciiRows, widest, ranked };
}

// ---- page drawing ----------------------------------------------------------------------------

// An ASCII text into `out` from `at`; answers the end.
function putAscii(out, at, value) {
  const n = value.length;
  for (let i = 0; i < n; i += 1) out[at + i] = value.charCodeAt(i);
  return at + n;
}

function putBytes(out, at, bytes) {
  const n = bytes.length;
  for (let i = 0; i < n; i += 1) out[at + i] = bytes[i];
  return at + n;
}

// Stream buffers kept from one export for the next: an export takes them for its pages and its
// waiting texts and gives them back once its file is written (a failed export just drops them).
const spareStreams = [];
const MAX_SPARE_STREAMS = 16;
const MAX_SPARE_STREAM_BYTES = 1 << 18;
function takeStream(capacity) {
  const writer = spareStreams.pop();
  if (!writer) return new PdfStreamWriter(capacity);
  writer.length = 0;
  return writer;
}
function giveBackStreams(writers) {
  for (const writer of writers) {
    if (spareStreams.length < MAX_SPARE_STREAMS && writer.bytes.length <= MAX_SPARE_STREAM_BYTES) spareStreams.push(writer);
  }
}

const OP_BT = asciiBytes('BT ');
const OP_BT_FILL = asciiBytes('BT 0 Tr ');
const OP_LINE_WIDTH = asciiBytes('0.35 w ');

const rgbOf = (color, fallback) => pdfRgb(typeof color === 'object' && color ? color : parseCssColor(color) || fallback);

// The fill operators of text colours, kept for the page's life. None is longer than FILL_ROOM:
// three numbers of 0..1 to three decimals and " rg ".
const FILL_ROOM = 24;
const textFills = new Map();
let lastTextColor = null;
let lastTextFill = '';
function fillOpOf(color) {
  if (typeof color !== 'string') return `${rgbOf(color, TEXT_FALLBACK)} rg `;
  if (color === lastTextColor) return lastTextFill;
  let op = textFills.get(color);
  if (op === undefined) {
    op = `${rgbOf(color, TEXT_FALLBACK)} rg `;
    if (textFills.size > 4096) textFills.clear();
    textFills.set(color, op);
  }
  lastTextColor = color;
  lastTextFill = op;
  return op;
}

// The fill and stroke operators of a rectangle on `fill` bordered by `border` (the border
// composited over the fill), by border and fill, kept for the page's life.
const boxColorsByBorder = new Map();
let lastBorder = null;
let lastBorderColors = null;
let lastFill = null;
let lastColors = null;
function boxColorsOf(fill, border) {
  if (lastColors !== null && fill === lastFill && border === lastBorder) return lastColors;
  if (lastBorderColors === null || border !== lastBorder) {
    let byFill = boxColorsByBorder.get(border);
    if (!byFill) {
      if (boxColorsByBorder.size > 256) boxColorsByBorder.clear();
      byFill = new Map();
      boxColorsByBorder.set(border, byFill);
    }
    lastBorder = border;
    lastBorderColors = byFill;
  }
  let colors = lastBorderColors.get(fill);
  if (!colors) {
    const fillColor = over(fill, WHITE);
    const fillOp = `${pdfRgb(fillColor)} rg `;
    const strokeOp = `${pdfRgb(over(border, fillColor))} RG `;
    colors = { fill: fillOp, stroke: strokeOp, fillWords: opWordsOf(fillOp), strokeWords: opWordsOf(strokeOp) };
    if (lastBorderColors.size > 4096) lastBorderColors.clear();
    lastBorderColors.set(fill, colors);
  }
  lastFill = fill;
  lastColors = colors;
  return colors;
}

// Page streams written straight into bytes with the least operators that give the same picture:
// colours, line width and font are written only when they change, a rectangle is filled and
// stroked by one operator, and consecutive texts share one text object, each at its own absolute
// position. Within a row (holdTexts .. releaseTexts) the texts wait until the row's grounds are
// drawn.
class PdfCanvas {
  constructor(fonts, palette, pageWidth, readability) {
    this.fonts = fonts;
    this.palette = palette;
    this.readability = readability;
    this.pages = [];
    this.width = pageWidth;
    this.height = PAGE_H;
    this.readable = Boolean(readability);
    this.current = null;
    this.holding = false;
    // The readability paints (by ground and colour, and by their texts) and font operators met so far.
    this.paints = new Map();
    this.paintsByGround = new Map();
    this.fontOps = new Map();
    this.lastFont = '';
    this.lastFontSize = NaN;
    this.lastFontBold = false;
    // The last text measured, which a right or centred line measures again.
    this.measuredText = null;
    this.measuredSize = 0;
    this.measuredBold = false;
    this.measuredWidth = 0;
    // Texts wait here, as the operators of an open text object, until the next other drawing (or
    // the end of a held row). The state they set is known from their own first text on.
    this.waiting = takeStream(1 << 13);
    this.waitingOpen = false;
    this.waitingFont = '';
    this.waitingFill = '';
  }

  get page() {
    return this.current;
  }

  flush() {
    const waiting = this.waiting;
    if (waiting.length === 0) return;
    if (this.waitingOpen) waiting.text(' ET\n');
    this.current.out.append(waiting);
    waiting.length = 0;
    this.waitingOpen = false;
    if (this.waitingFont) {
      this.current.font = this.waitingFont;
      this.current.fill = this.waitingFill;
    }
    this.waitingFont = '';
    this.waitingFill = '';
  }

  newPage() {
    if (this.current) this.flush();
    this.holding = false;
    // The graphics state as the stream has left it: '' is unknown.
    const page = { out: takeStream(1 << 16), width: this.width, height: PAGE_H, hasImage: false, bodyRows: 0, fill: '', stroke: '', lineWidth: '', font: '' };
    this.current = page;
    this.pages.push(page);
    return page;
  }

  // What a fresh page's head has written, once its texts are flushed: its bytes and the state
  // they leave, with the y below it.
  headOf(page, y) {
    return { bytes: page.out.bytes.slice(0, page.out.length), y, fill: page.fill, stroke: page.stroke, lineWidth: page.lineWidth, font: page.font };
  }

  // The same head written again onto a fresh page (the texts flushed, as they were).
  repeatHead(page, head) {
    page.out.reserve(head.bytes.length);
    page.out.bytes.set(head.bytes, page.out.length);
    page.out.length += head.bytes.length;
    page.fill = head.fill;
    page.stroke = head.stroke;
    page.lineWidth = head.lineWidth;
    page.font = head.font;
  }

  // The stream buffers in use, for giving back.
  streams() {
    const streams = [this.waiting];
    for (const page of this.pages) streams.push(page.out);
    return streams;
  }

  holdTexts() {
    this.flush();
    this.holding = true;
  }

  releaseTexts() {
    this.holding = false;
    this.flush();
  }

  finish() {
    this.holding = false;
    if (this.current) this.flush();
  }

  // A finished operator written as it is (after the waiting texts).
  raw(op) {
    this.flush();
    this.current.out.text(op);
    this.current.out.byte(10);
  }

  // The width of a text in the regular font, not kept as the last one measured.
  regularWidth(value, size) {
    return this.fonts.regular.width(value, size);
  }

  measure(value, size = SIZE, bold = false) {
    if (value === this.measuredText && size === this.measuredSize && bold === this.measuredBold) return this.measuredWidth;
    this.measuredWidth = (bold ? this.fonts.bold : this.fonts.regular).width(value, size);
    this.measuredText = value;
    this.measuredSize = size;
    this.measuredBold = bold;
    return this.measuredWidth;
  }

  rgb(color, fallback) {
    return rgbOf(color, fallback);
  }

  rect(x, y, w, h, fill, options) {
    const border = options && options.border !== undefined ? options.border : this.palette.borderColor;
    const stroke = options && options.stroke !== undefined ? options.stroke : true;
    this.ground(Math.round(x * 1000), Math.round((PAGE_H - y - h) * 1000), Math.round(w * 1000), Math.round(h * 1000), fill, border, stroke);
  }

  // A rectangle in thousandths of a point from the page's lower left corner.
  ground(x, y, w, h, fill, border, stroke) {
    if (!this.holding) this.flush();
    const colors = boxColorsOf(fill, border);
    const page = this.current;
    const writer = page.out;
    writer.reserve(colors.fill.length + colors.stroke.length + 4 * NUMBER_ROOM + 16);
    const out = writer.bytes;
    let at = writer.length;
    if (page.fill !== colors.fill) {
      at = putAscii(out, at, colors.fill);
      page.fill = colors.fill;
    }
    if (stroke) {
      if (page.stroke !== colors.stroke) {
        at = putAscii(out, at, colors.stroke);
        page.stroke = colors.stroke;
      }
      if (page.lineWidth !== '0.35') {
        at = putBytes(out, at, OP_LINE_WIDTH);
        page.lineWidth = '0.35';
      }
    }
    at = writeThousandths(out, at, x);
    out[at] = 32;
    at = writeThousandths(out, at + 1, y);
    out[at] = 32;
    at = writeThousandths(out, at + 1, w);
    out[at] = 32;
    at = writeThousandths(out, at + 1, h);
    // " re B\n" (fill and stroke) or " re f\n", byte by byte.
    out[at] = 32;
    out[at + 1] = 114;
    out[at + 2] = 101;
    out[at + 3] = 32;
    out[at + 4] = stroke ? 66 : 102;
    out[at + 5] = 10;
    writer.length = at + 6;
  }

  fillShape(points, color) {
    if (!this.holding) this.flush();
    const page = this.current;
    const fill = `${rgbOf(color, TEXT_FALLBACK)} rg `;
    const [first, ...rest] = points;
    page.out.text(`${page.fill === fill ? '' : fill}${pdfNumber(first[0])} ${pdfNumber(PAGE_H - first[1])} m ${rest.map((p) => `${pdfNumber(p[0])} ${pdfNumber(PAGE_H - p[1])} l`).join(' ')} h f\n`);
    page.fill = fill;
  }

  // One line of text with its baseline at `baseline` (from the top).
  text(value, x, baseline, { size = SIZE, bold = false, color = TEXT_FALLBACK, background = null } = {}) {
    this.textAt(value, x, baseline, size, bold, color, background);
  }

  // The same with its settings in order, as the cells of every row call it.
  textAt(value, x, baseline, size, bold, color = TEXT_FALLBACK, background = null) {
    this.textIn(value, Math.round(x * 1000), Math.round((PAGE_H - baseline) * 1000), size, bold, color, background);
  }

  // The same at x, y in thousandths of a point from the page's lower left corner.
  textIn(raw, x, y, size, bold, color = TEXT_FALLBACK, background = null) {
    const value = typeof raw === 'string' ? raw : String(raw ?? '');
    const use = bold ? this.fonts.bold : this.fonts.regular;
    const paint = this.readability && background && typeof color === 'string' ? this.paintOf(color, background) : null;
    const fillColor = paint && paint.fill ? paint.fill : color;
    const font = size === this.lastFontSize && bold === this.lastFontBold ? this.lastFont : this.fontOpOf(size, bold);
    const fill = fillOpOf(fillColor);
    if (paint && paint.outline && Number(paint.outlineWidth) > 0) this.outlinedText(value, x, y, size, use, font, fill, paint);
    else this.plainText(value, x, y, use, font, fill);
  }

  // A text in the open text object (opened when it is not), its font and fill set where they
  // change.
  plainText(value, x, y, use, font, fill) {
    const waiting = this.waiting;
    const mark = waiting.length;
    waiting.reserve(4 * value.length + font.length + fill.length + 2 * NUMBER_ROOM + 24);
    const out = waiting.bytes;
    const open = this.waitingOpen;
    let at = mark;
    if (!open) at = putBytes(out, at, this.waitingFont ? OP_BT : OP_BT_FILL);
    else {
      out[at] = 32;
      at += 1;
    }
    if (font !== this.waitingFont) at = putAscii(out, at, font);
    if (fill !== this.waitingFill) at = putAscii(out, at, fill);
    if (open) {
      // "1 0 0 1 "
      out[at] = 49;
      out[at + 1] = 32;
      out[at + 2] = 48;
      out[at + 3] = 32;
      out[at + 4] = 48;
      out[at + 5] = 32;
      out[at + 6] = 49;
      out[at + 7] = 32;
      at += 8;
    }
    at = writeThousandths(out, at, x);
    out[at] = 32;
    at = writeThousandths(out, at + 1, y);
    // " Tm <" in an open text object, else " Td <"
    out[at] = 32;
    out[at + 1] = 84;
    out[at + 2] = open ? 109 : 100;
    out[at + 3] = 32;
    out[at + 4] = 60;
    const cids = at + 5;
    at = use.writeCidWords(waiting.view, cids, value);
    // Nothing printable: the text leaves no trace.
    if (at === cids) return;
    // "> Tj"
    out[at] = 62;
    out[at + 1] = 32;
    out[at + 2] = 84;
    out[at + 3] = 106;
    waiting.length = at + 4;
    this.waitingFont = font;
    this.waitingFill = fill;
    this.waitingOpen = true;
  }

  // The readability paint of a text colour on a ground.
  paintOf(color, background) {
    // By the ground as given (a text or a shared colour) first, then by its text.
    let byColor = this.paintsByGround.get(background);
    if (byColor === undefined) {
      byColor = new Map();
      this.paintsByGround.set(background, byColor);
    }
    const known = byColor.get(color);
    if (known !== undefined) return known;
    const bg = typeof background === 'string' ? background : `rgb(${background.r},${background.g},${background.b})`;
    const key = `${color}|${bg}`;
    if (this.paints.has(key)) {
      byColor.set(color, this.paints.get(key));
      return this.paints.get(key);
    }
    let paint;
    try {
      paint = this.readability.style({ color, background: bg, kind: 'text' });
    } catch {
      paint = null;
    }
    this.paints.set(key, paint);
    byColor.set(color, paint);
    return paint;
  }

  fontOpOf(size, bold) {
    const key = bold ? -size : size;
    let op = this.fontOps.get(key);
    if (!op) {
      op = `/${bold ? 'F2' : 'F1'} ${pdfNumber(size)} Tf `;
      this.fontOps.set(key, op);
    }
    this.lastFont = op;
    this.lastFontSize = size;
    this.lastFontBold = bold;
    return op;
  }

  // A text filled and outlined in a saved state of its own, which leaves the tracked state as it
  // was.
  outlinedText(value, x, y, size, use, font, fill, paint) {
    const waiting = this.waiting;
    const mark = waiting.length;
    if (this.waitingOpen) waiting.text(' ET\n');
    waiting.text(`q /BoatEdge gs ${rgbOf(paint.outline, WHITE)} RG ${pdfNumber((Number(paint.outlineWidth) * size) / 14)} w BT ${font}${fill}2 Tr `);
    waiting.reserve(2 * NUMBER_ROOM);
    waiting.length = writeThousandths(waiting.bytes, waiting.length, x);
    waiting.byte(32);
    waiting.length = writeThousandths(waiting.bytes, waiting.length, y);
    waiting.text(' Td <');
    if (use.writeHex(waiting, value) === 0) {
      waiting.length = mark;
      return;
    }
    waiting.text('> Tj ET Q\n');
    this.waitingOpen = false;
  }

  // Wrapped lines inside a box: left, right or centre, 4 pt in.
  textLines(lines, box, { size = SIZE, leading = LEADING, bold = false, align = 'left', color, background, top = 0, smallContinuation = false } = {}) {
    this.linesIn(lines, 0, lines.length, box.x, box.y, box.w, size, leading, bold, align, color, background, top, smallContinuation);
  }

  // Lines first..end of a list inside the box at x, y of width w, settings in order.
  linesIn(lines, first, end, x, y, w, size, leading, bold, align, color, background, top, smallContinuation) {
    for (let n = first; n < end; n += 1) {
      const line = lines[n];
      const k = n - first;
      const lineSize = smallContinuation && k > 0 ? size * 0.72 : size;
      let left = x + 4;
      if (align === 'right') left = Math.max(x + 4, x + w - 4 - this.measure(line, lineSize, bold));
      else if (align === 'center') left = Math.max(x + 4, x + (w - this.measure(line, lineSize, bold)) / 2);
      this.textAt(line, left, y + top + size + k * leading, lineSize, bold, color, background);
    }
  }

  image(x, y, w, h) {
    this.current.hasImage = true;
    this.raw(`q ${pdfNumber(w)} 0 0 ${pdfNumber(h)} ${pdfNumber(x)} ${pdfNumber(PAGE_H - y - h)} cm /Im1 Do Q`);
  }
}

// The characters of a text, a pair of surrogates counting once.
function codePointCount(t) {
  let n = t.length;
  for (let i = 0; i + 1 < t.length; i += 1) {
    const c = t.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      const d = t.charCodeAt(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        n -= 1;
        i += 1;
      }
    }
  }
  return n;
}

const estimateWrap = (value, width, size) => wrapTextByWidth(value, width, (t) => codePointCount(t) * 0.52 * size);

// The ground a cell token asks for: 'best', 'worst', 'baseline' or '' (the row's own), by token.
const TOKEN_GROUNDS = new Map();
const NO_TOKEN = Symbol('no token');
let lastToken = NO_TOKEN;
let lastGround = '';
function tokenGround(token) {
  if (token === lastToken) return lastGround;
  let ground = TOKEN_GROUNDS.get(token);
  if (ground === undefined) {
    const t = text(token).toLowerCase();
    ground = t === 'positive' || t === 'best' ? 'best' : t === 'negative' || t === 'worst' ? 'worst' : t === 'baseline' ? 'baseline' : '';
    if (TOKEN_GROUNDS.size > 4096) TOKEN_GROUNDS.clear();
    TOKEN_GROUNDS.set(token, ground);
  }
  lastToken = token;
  lastGround = ground;
  return ground;
}

function tokenColors(token, rowIndex, palette) {
  const ground = tokenGround(token);
  if (ground === 'best') return palette.metricBestBg;
  if (ground === 'worst') return palette.metricWorstBg;
  if (ground === 'baseline') return palette.dividerBg;
  return rowIndex % 2 === 1 ? palette.oddRowBg : palette.evenRowBg;
}

const HEADER_TEXT = '#132737';

function commonHeader(canvas, doc, { suffix = '', sectionLabel = '' } = {}) {
  const width = canvas.width - 2 * MARGIN;
  // Each line in the box from MARGIN - 4 across width + 8, left aligned.
  const x = MARGIN - 4;
  let y = MARGIN;
  const titleLines = estimateWrap(`${doc.title}${suffix}`, width, 15);
  canvas.linesIn(titleLines, 0, titleLines.length, x, y, width + 8, 15, 18, true, 'left', HEADER_TEXT, null, 0, false);
  y += titleLines.length * 18 + 2;
  for (const line of doc.headerLines) {
    const lines = estimateWrap(line, width, SIZE);
    canvas.linesIn(lines, 0, lines.length, x, y, width + 8, SIZE, 10.5, false, 'left', HEADER_TEXT, null, 0, false);
    y += lines.length * 10.5;
  }
  if (sectionLabel) {
    y += 4;
    canvas.linesIn([sectionLabel], 0, 1, x, y, width + 8, 11, 13, true, 'left', HEADER_TEXT, null, 0, false);
    y += 13 + 6;
  } else y += 6;
  return y;
}

function drawRank(canvas, rank, x, top, size, fallbackColor, background) {
  if (!rank || !text(rank.text)) return;
  const rankSize = Math.max(6, 0.7 * size);
  const edge = text(rank.edge) || 'none';
  if (edge !== 'none' && rank.color) {
    canvas.rect(x + 3, top + 1, canvas.measure(rank.text, rankSize, true) + 6, rankSize + 3, rank.color, { stroke: false });
    canvas.text(rank.text, x + 6, top + 1 + rankSize, { size: rankSize, bold: true, color: '#FFFFFF' });
  } else canvas.text(rank.text, x + 6, top + 1 + rankSize, { size: rankSize, bold: true, color: fallbackColor, background });
}

// A column group as its data rows draw it, with room for one row's cells: their lines (a text
// alone when it is one line) and the width of a lone line (NaN: not measured).
function groupLayout(section, group, xs, palette, presented, cellWidths, cellPlain) {
  const count = group.columns.length;
  return {
    columns: group.columns,
    widths: group.widths,
    xs,
    count,
    presented,
    palette,
    cellWidths,
    cellPlain,
    columnTotal: section.columns.length,
    // Positions and widths in thousandths of a point, and the text colour of a cell without one.
    columnX: mapList(xs, (x) => Math.round(x * 1000)),
    columnW: mapList(group.widths, (w) => Math.round(w * 1000)),
    // The widest a cell's text may be to stay one line.
    lineLimits: mapList(group.widths, (w) => Math.max(8, Number(w - 8) || 0)),
    columnColors: mapList(group.columns, (i, k) => (k === 0 ? palette.firstColText : section.columns[i].textColor || palette.defaultText)),
    cells: new Array(count),
    lines: new Array(count),
    lineWidths: new Float64Array(count),
    // Whether every cell of the row wrapped last is one line as it stands.
    oneLine: false,
    // Whether the one-line row drawn last wrote a text (and so left its text object open).
    textsWritten: false,
    // Each column's "x 0 w " in a one-line row moved to its lower edge (columnGroundsOf makes
    // them), and the row height's "h re B\n" as words.
    columnGroundView: null,
    columnGroundStride: 0,
    columnGroundLengths: null,
    groundHeight: NaN,
    heightOp: null,
    // The bytes after a text's x in such a row (textTailsOf), for the baseline they were made for.
    tails: null,
    tailBase: NaN,
    // The font operators of such a row, for its size.
    regularFont: '',
    boldFont: '',
    fontSize: NaN,
    // The grounds of the one-line row being drawn, and the two kinds of such rows drawn last with
    // where their bytes lie on their page.
    rowGrounds: new Array(count).fill(null),
    groundRows: [groundRow(count), groundRow(count)],
    lastGroundRow: null,
    // The fill of each text of a one-line row drawn with a readability policy (plainPaints).
    textColors: new Array(count).fill(''),
    // The text colour of each column's heading.
    headerColors: mapList(group.columns, (i) => section.columns[i].textColor || palette.defaultText),
    // Where the rows drawn last have left the page's y.
    y: 0,
  };
}

// A one-line row's grounds as drawn, and where their bytes lie on its page.
function groundRow(count) {
  return { grounds: new Array(count).fill(null), page: null, height: 0, fill: '', stroke: '', lineWidth: '', start: 0, end: 0, endFill: '', endStroke: '' };
}

// A data row's cells wrapped into the layout, each measured in its own weight; answers the most
// lines of a cell.
function wrapRowCells(canvas, layout, row, rowIndex, size) {
  const { columns, widths, count, presented, cellWidths, cellPlain, columnTotal } = layout;
  const cells = row.cells;
  if (cellPlain !== null && !presented && row.kind === 'data' && premeasuredOneLine(layout, cells, rowIndex)) return 1;
  const emptyRow = row.kind === 'empty';
  let total = 1;
  let oneLine = true;
  for (let k = 0; k < count; k += 1) {
    const i = columns[k];
    const given = cells[i];
    const cell = given || NO_CELL;
    const heavy = presented && cell.bold === true;
    const value = emptyRow && k === 0 ? (cell.text || 'No data') : cell.text;
    const limit = widths[k] - 8;
    let lines = null;
    let width = NaN;
    if (cellWidths && given && value === given.text) {
      const at = rowIndex * columnTotal + i;
      if (cellPlain ? cellPlain[at] === 1 : isPlainLine(value)) {
        width = cellWidths[at];
        if (width <= Math.max(8, Number(limit) || 0)) lines = value;
      }
    } else if (isPlainLine(value)) {
      width = canvas.measure(value, size, heavy);
      if (width <= Math.max(8, Number(limit) || 0)) lines = value;
    }
    if (lines === null) {
      lines = wrapCell(canvas, value, limit, size, heavy);
      width = NaN;
      oneLine = false;
      if (lines.length > total) total = lines.length;
    }
    layout.cells[k] = cell;
    layout.lines[k] = lines;
    layout.lineWidths[k] = width;
  }
  layout.oneLine = oneLine;
  return total;
}

// Whether every cell of a data row in the group is given, one plain line as premeasured and within
// its column (as wrapRowCells finds it); the layout's cells, lines and widths are then set.
function premeasuredOneLine(layout, cells, rowIndex) {
  const { columns, count, cellWidths, cellPlain, columnTotal, lineLimits } = layout;
  const base = rowIndex * columnTotal;
  for (let k = 0; k < count; k += 1) {
    const i = columns[k];
    const cell = cells[i];
    const at = base + i;
    if (!cell || cellPlain[at] !== 1 || !(cellWidths[at] <= lineLimits[k])) return false;
    layout.cells[k] = cell;
    layout.lines[k] = cell.text;
    layout.lineWidths[k] = cellWidths[at];
  }
  layout.oneLine = true;
  return true;
}

// A cell text wrapped in its weight (outside the loop over cells, whose iterations then need no
// context of their own).
function wrapCell(canvas, value, limit, size, heavy) {
  return wrapTextByWidth(value, limit, (t) => canvas.measure(t, size, heavy));
}

// The data rows of a column group from row `from` up to the next divider (whose index it answers),
// at `y` and on: each row's cells wrapped, then the row written in fragments, each fragment's
// cells with their grounds, their lines (`take` of them from `offset`) and, in the first
// fragment, their ranks; `nextPage(y)` begins a page and answers its first free y. The y reached
// is left in `layout.y`. The loop over the cells is the loop over the rows' own, so that it is
// optimised within the first export.
function drawDataRows(canvas, layout, rows, from, y, bottom, scale, rankedRows, nextPage) {
  const { count, presented, palette, xs, widths, columnX, columnW, columnColors, cells, lines: cellLines, lineWidths } = layout;
  for (let rowIndex = from; rowIndex < rows.length; rowIndex += 1) {
    const row = rows[rowIndex];
    if (row.kind === 'divider') {
      layout.y = y;
      return rowIndex;
    }
    const measured = presented ? Number(row.height) || 0 : 0;
    const size = presented ? presentedRowSize(row, scale) : SIZE;
    const leading = presented ? 1.25 * size : LEADING;
    const hasRank = rankedRows[rowIndex] === 1;
    const total = wrapRowCells(canvas, layout, row, rowIndex, size);
    if (layout.oneLine && !presented && !hasRank && (!canvas.readable || plainPaints(canvas, layout, rowIndex, false))) {
      if (bottom - y < 18) y = nextPage(y);
      const h = Math.max(18, leading + 6);
      drawOneLineRow(canvas, layout, rowIndex, y, h, size, false);
      y += h;
      canvas.page.bodyRows += 1;
      continue;
    }
    let offset = 0;
    while (offset < total || (offset === 0 && total === 0)) {
      if (bottom - y < Math.max(18, measured * scale)) y = nextPage(y);
      const capacity = Math.max(1, Math.floor((bottom - y - 6) / leading));
      const take = Math.min(capacity, Math.max(1, total - offset));
      const h = Math.max(18, take * leading + 6 + (hasRank ? 10 : 0), measured * scale);
      canvas.holdTexts();
      // The grounds and the first baseline in thousandths of a point from the bottom.
      const groundY = Math.round((PAGE_H - y - h) * 1000);
      const groundH = Math.round(h * 1000);
      const top = hasRank ? 13 : 3;
      const baseline = Math.round((PAGE_H - (y + top + size)) * 1000);
      for (let k = 0; k < count; k += 1) {
        const cell = cells[k];
        const lines = cellLines[k];
        const bold = presented ? cell.bold === true : k === 0;
        const x = xs[k];
        const w = widths[k];
        const bg = k === 0 ? palette.firstColBg : tokenColors(cell.token, rowIndex, palette);
        canvas.ground(columnX[k], groundY, columnW[k], groundH, bg, palette.borderColor, true);
        const align = presented && (cell.align === 'right' || cell.align === 'center' || cell.align === 'left') ? cell.align : (k === 0 ? 'left' : 'right');
        const color = cell.textColor || columnColors[k];
        // The ground a text is made readable against (only a readability policy reads it).
        const background = canvas.readable ? over(bg, WHITE) : null;
        if (typeof lines === 'string') {
          if (offset === 0) {
            let left = x + 4;
            if (align === 'right' || align === 'center') {
              const width = Number.isNaN(lineWidths[k]) ? canvas.measure(lines, size, bold) : lineWidths[k];
              left = align === 'right' ? Math.max(x + 4, x + w - 4 - width) : Math.max(x + 4, x + (w - width) / 2);
            }
            canvas.textIn(lines, Math.round(left * 1000), baseline, size, bold, color, background);
          }
        } else canvas.linesIn(lines, offset, Math.min(lines.length, offset + take), x, y, w, size, leading, bold, align, color, background, top, false);
        if (offset === 0 && cell.rank) drawRank(canvas, cell.rank, x, y, size, color, background);
      }
      canvas.releaseTexts();
      y += h;
      canvas.page.bodyRows += 1;
      offset += take;
      if (offset < total) y = nextPage(y);
      if (total === 0) break;
    }
  }
  layout.y = y;
  return rows.length;
}

// A row of one line a cell (or, with `header`, the header row of one line a heading), without
// ranks or outlined texts, as the fragment loop draws it, straight into the page's stream
// and in a saved state moved to the row's lower edge ("q 1 0 0 1 0 y cm ... Q"): its grounds,
// each the same bytes for its column on every row (the row before's bytes when all are the
// same), then its texts in one text object, each at its place in the row. The state the row
// leaves is the one it found, with the first ground's colours and the line width set.
function drawOneLineRow(canvas, layout, rowIndex, y, h, size, header) {
  if (canvas.waiting.length !== 0) canvas.flush();
  const { count, palette, xs, widths, columnColors, headerColors, cells, lines, lineWidths } = layout;
  const page = canvas.current;
  const writer = page.out;
  const border = palette.borderColor;
  const groundY = Math.round((PAGE_H - y - h) * 1000);
  const groundH = Math.round(h * 1000);
  if (layout.columnGroundView === null) columnGroundsOf(layout);
  if (layout.groundHeight !== groundH) {
    layout.heightOp = opWords(`${pdfThousandths(groundH)} re B\n`);
    layout.groundHeight = groundH;
  }
  const base = Math.round((PAGE_H - (y + 3 + size)) * 1000) - groundY;
  if (layout.tailBase !== base) {
    layout.tails = textTailsOf(base);
    layout.tailBase = base;
  }
  if (layout.fontSize !== size) {
    layout.regularFont = canvas.fontOpOf(size, false);
    layout.boldFont = canvas.fontOpOf(size, true);
    layout.fontSize = size;
  }
  const grounds = layout.rowGrounds;
  for (let k = 0; k < count; k += 1) grounds[k] = header ? palette.headerBg : k === 0 ? palette.firstColBg : tokenColors(cells[k].token, rowIndex, palette);
  // The first ground's colours and the line width are set before the saved state, which the
  // next row then finds set.
  const first = boxColorsOf(grounds[0], border);
  writer.reserve(first.fill.length + first.stroke.length + NUMBER_ROOM + 48);
  const view = writer.view;
  let at = writer.length;
  at = putGroundColors(view, at, page, first);
  if (page.lineWidth !== '0.35') {
    at = putOp(view, at, OP_LINE_WIDTH_WORDS);
    page.lineWidth = '0.35';
  }
  const fill0 = page.fill;
  const stroke0 = page.stroke;
  const lineWidth0 = page.lineWidth;
  const font0 = page.font;
  // "q 1 0 0 1 0 {y} cm\n"
  at = putOp(view, at, OP_ROW_OPEN);
  at = writeThousandths(writer.bytes, at, groundY);
  at = putOp(view, at, OP_ROW_CM);
  // The grounds: the bytes of one of the two kinds of row drawn last on the page (rows alternate
  // their grounds) when they are the same.
  const [one, other] = layout.groundRows;
  const known = sameGroundRow(one, grounds, count, page, groundH, fill0, stroke0, lineWidth0) ? one
    : sameGroundRow(other, grounds, count, page, groundH, fill0, stroke0, lineWidth0) ? other : null;
  if (known !== null) {
    const length = known.end - known.start;
    writer.length = at;
    writer.reserve(length);
    writer.bytes.copyWithin(at, known.start, known.end);
    at += length;
    page.fill = known.endFill;
    page.stroke = known.endStroke;
    layout.lastGroundRow = known;
  } else {
    const start = at;
    for (let k = 0; k < count; k += 1) at = putRowGround(writer, at, page, boxColorsOf(grounds[k], border), layout, k);
    // Kept in place of the kind used the longer ago.
    const row = layout.lastGroundRow === one ? other : one;
    for (let k = 0; k < count; k += 1) row.grounds[k] = grounds[k];
    row.page = page;
    row.height = groundH;
    row.fill = fill0;
    row.stroke = stroke0;
    row.lineWidth = lineWidth0;
    row.start = start;
    row.end = at;
    row.endFill = page.fill;
    row.endStroke = page.stroke;
    layout.lastGroundRow = row;
  }
  // The texts, each at its place in the row.
  at = putRowTexts(canvas, layout, writer, at, size, header);
  if (at + 8 > writer.bytes.length) {
    writer.length = at;
    writer.reserve(8);
  }
  writer.length = putOp(writer.view, at, layout.textsWritten ? OP_ROW_CLOSE_TEXT : OP_ROW_CLOSE);
  page.fill = fill0;
  page.stroke = stroke0;
  page.lineWidth = lineWidth0;
  page.font = font0;
}

// The texts of a one-line row from `at` (the writer's own end not yet moved there), in one text
// object that the first printable one opens, each at its place in the row, its font and fill set
// where they change; answers the end, with `layout.textsWritten` set when any text was written.
function putRowTexts(canvas, layout, writer, at, size, header) {
  const { count, xs, widths, columnColors, headerColors, cells, lines, lineWidths, tails, regularFont, boldFont } = layout;
  const regular = canvas.fonts.regular;
  const bold = canvas.fonts.bold;
  const readable = canvas.readable;
  const tailView = tails.view;
  const tailLength = tails.length;
  let font = '';
  let fill = '';
  // Room for every text at once: four CID digits a character, its font, fill and place; the
  // widths of texts not measured yet (headings) measured first.
  let chars = 0;
  for (let k = 0; k < count; k += 1) {
    chars += lines[k].length;
    if (k !== 0 && Number.isNaN(lineWidths[k])) lineWidths[k] = canvas.measure(lines[k], size, header);
  }
  const need = 4 * chars + count * (Math.max(regularFont.length, boldFont.length) + FILL_ROOM + NUMBER_ROOM + 48);
  if (at + need > writer.bytes.length) {
    writer.length = at;
    writer.reserve(need);
  }
  const out = writer.bytes;
  const view = writer.view;
  for (let k = 0; k < count; k += 1) {
    const value = lines[k];
    const heavy = header || k === 0;
    const x = xs[k];
    let left = x + 4;
    if (k !== 0) {
      left = Math.max(x + 4, x + widths[k] - 4 - lineWidths[k]);
    }
    const cellFont = heavy ? boldFont : regularFont;
    const cellFill = fillOpOf(readable ? layout.textColors[k] : header ? headerColors[k] : cells[k].textColor || columnColors[k]);
    const first = font === '';
    let end = at;
    if (first) end = putOp(view, end, OP_BT_FILL_WORDS);
    else {
      out[end] = 32;
      end += 1;
    }
    if (cellFont !== font) end = putOp(view, end, opWords(cellFont));
    if (cellFill !== fill) end = putOp(view, end, opWords(cellFill));
    if (!first) {
      // "1 0 0 1 "
      view.setUint32(end, 0x20302031, true);
      view.setUint32(end + 4, 0x20312030, true);
      end += 8;
    }
    end = putThousandths(view, end, Math.round(left * 1000));
    // " {base} Td <" for the first text, " {base} Tm <" for the others.
    const tail = first ? 0 : 16;
    view.setUint32(end, tailView.getUint32(tail, true), true);
    view.setUint32(end + 4, tailView.getUint32(tail + 4, true), true);
    view.setUint32(end + 8, tailView.getUint32(tail + 8, true), true);
    view.setUint32(end + 12, tailView.getUint32(tail + 12, true), true);
    const cids = end + tailLength;
    end = (heavy ? bold : regular).writeCidWords(view, cids, value);
    // Nothing printable: the text leaves no trace.
    if (end === cids) continue;
    // "> Tj"
    view.setUint32(end, 0x6A54203E, true);
    at = end + 4;
    font = cellFont;
    fill = cellFill;
  }
  layout.textsWritten = font !== '';
  return at;
}

// Whether a kept row's grounds are those of a row about to be drawn on `page` at height `height`
// (thousandths), the page's state before its grounds the same.
function sameGroundRow(row, grounds, count, page, height, fill, stroke, lineWidth) {
  if (row.page !== page || row.height !== height || row.fill !== fill || row.stroke !== stroke || row.lineWidth !== lineWidth) return false;
  const kept = row.grounds;
  for (let k = 0; k < count; k += 1) if (kept[k] !== grounds[k]) return false;
  return true;
}

// Whether the readability paint of every text of a one-line row (or header row) is a plain fill,
// without an outline; the fills are kept in the layout's text colours.
function plainPaints(canvas, layout, rowIndex, header) {
  const { count, palette, cells, columnColors, headerColors, textColors } = layout;
  for (let k = 0; k < count; k += 1) {
    const color = header ? headerColors[k] : cells[k].textColor || columnColors[k];
    const background = header ? palette.headerBg : over(k === 0 ? palette.firstColBg : tokenColors(cells[k].token, rowIndex, palette), WHITE);
    const paint = canvas.paintOf(color, background);
    if (paint && paint.outline && Number(paint.outlineWidth) > 0) return false;
    textColors[k] = paint && paint.fill ? paint.fill : color;
  }
  return true;
}

// A ground's fill and stroke colours written where they change from the page's; answers the end.
function putGroundColors(view, at, page, colors) {
  if (page.fill !== colors.fill) {
    at = putOp(view, at, colors.fillWords);
    page.fill = colors.fill;
  }
  if (page.stroke !== colors.stroke) {
    at = putOp(view, at, colors.strokeWords);
    page.stroke = colors.stroke;
  }
  return at;
}

// Column k's ground in a one-line row, from `at` (the writer's own end not yet moved there), its
// colours set where they change from the page's; answers the end.
function putRowGround(writer, at, page, colors, layout, k) {
  const heightOp = layout.heightOp;
  const stride = layout.columnGroundStride;
  const need = colors.fill.length + colors.stroke.length + stride + heightOp.length + 8;
  if (at + need > writer.bytes.length) {
    writer.length = at;
    writer.reserve(need);
  }
  const view = writer.view;
  at = putGroundColors(view, at, page, colors);
  // "x 0 w " and "h re B\n", four bytes at a time.
  const grounds = layout.columnGroundView;
  const from = k * stride;
  for (let j = 0; j < stride; j += 4) view.setUint32(at + j, grounds.getUint32(from + j, true), true);
  return putOp(view, at + layout.columnGroundLengths[k], heightOp);
}

// " {base} Td <" (after the first text's x) and " {base} Tm <" (after another's "1 0 0 1 {x}"),
// 16 bytes apart in the 32 of a view, and their length, by baseline, kept for the page's life.
const textTails = new Map();
function textTailsOf(base) {
  let tails = textTails.get(base);
  if (tails === undefined) {
    if (textTails.size > 256) textTails.clear();
    const view = new DataView(new ArrayBuffer(32));
    tails = { view, length: setTextTails(view, base) };
    textTails.set(base, tails);
  }
  return tails;
}
function setTextTails(tails, base) {
  const bytes = new Uint8Array(tails.buffer);
  bytes[0] = 32;
  let at = writeThousandths(bytes, 1, base);
  for (let i = 0; i < at; i += 1) bytes[16 + i] = bytes[i];
  at = putBytes(bytes, at, OP_FIRST_TEXT);
  putBytes(bytes, 16 + at - 5, OP_OTHER_TEXT);
  for (let i = at; i < 16; i += 1) {
    bytes[i] = 0;
    bytes[16 + i] = 0;
  }
  return at;
}

// An ASCII operator as little-endian words (the last one padded with zeros) and its length.
function opWordsOf(op) {
  const bytes = new Uint8Array(Math.ceil(op.length / 4) * 4);
  for (let i = 0; i < op.length; i += 1) bytes[i] = op.charCodeAt(i);
  const view = new DataView(bytes.buffer);
  return { words: Uint32Array.from({ length: bytes.length / 4 }, (_, j) => view.getUint32(4 * j, true)), length: op.length };
}

// An operator's words written through `view` from `at` (three bytes beyond its end may be
// overwritten); answers its end.
function putOp(view, at, op) {
  const words = op.words;
  for (let j = 0; j < words.length; j += 1) view.setUint32(at + 4 * j, words[j], true);
  return at + op.length;
}

// The words of the font and fill operators texts are written with, kept for the page's life.
const opWordArrays = new Map();
function opWords(op) {
  let words = opWordArrays.get(op);
  if (words === undefined) {
    if (opWordArrays.size > 4096) opWordArrays.clear();
    words = opWordsOf(op);
    opWordArrays.set(op, words);
  }
  return words;
}
const OP_BT_FILL_WORDS = opWordsOf('BT 0 Tr ');
const OP_ROW_OPEN = opWordsOf('q 1 0 0 1 0 ');
const OP_ROW_CM = opWordsOf(' cm\n');
const OP_ROW_CLOSE_TEXT = opWordsOf(' ET Q\n');
const OP_ROW_CLOSE = opWordsOf('Q\n');
const OP_LINE_WIDTH_WORDS = opWordsOf('0.35 w ');
const OP_FIRST_TEXT = asciiBytes(' Td <');
const OP_OTHER_TEXT = asciiBytes(' Tm <');

// Each column's "x 0 w " (thousandths), each in the same room of whole words, kept in the layout.
function columnGroundsOf(layout) {
  const { count, columnX, columnW } = layout;
  const room = 2 * NUMBER_ROOM + 4;
  const bytes = new Uint8Array(count * room);
  const lengths = [];
  let stride = 4;
  for (let k = 0; k < count; k += 1) {
    const start = k * room;
    let at = writeThousandths(bytes, start, columnX[k]);
    at = putBytes(bytes, at, GROUND_ZERO);
    at = writeThousandths(bytes, at, columnW[k]);
    bytes[at] = 32;
    lengths.push(at + 1 - start);
    stride = Math.max(stride, Math.ceil((at + 1 - start) / 4) * 4);
  }
  // The columns moved together, `stride` bytes apart.
  for (let k = 1; k < count; k += 1) bytes.copyWithin(k * stride, k * room, k * room + stride);
  layout.columnGroundView = new DataView(bytes.buffer);
  layout.columnGroundStride = stride;
  layout.columnGroundLengths = lengths;
}
const GROUND_ZERO = asciiBytes(' 0 ');

// The body size of a projected row: its largest cell font size (14 when none) scaled, 6..12.
function presentedRowSize(row, scale) {
  return Math.min(12, Math.max(6, Math.max(...row.cells.map((c) => Number(c.fontSize) || 0), 0) * scale || 14 * scale));
}

function layoutGeneral(canvas, doc, palette, plot, measured) {
  const available = canvas.width - 2 * MARGIN;
  let y = 0;
  let allowUnderPlot = false;
  if (plot) {
    canvas.newPage();
    y = commonHeader(canvas, doc);
    const aspect = plot.height / Math.max(1, plot.width);
    const h = Math.min(doc.presented ? 230 : PAGE_H - MARGIN - y, available * aspect);
    const w = h / aspect;
    canvas.image(MARGIN + (available - w) / 2, y, w, h);
    y += h + 12;
    allowUnderPlot = doc.presented;
  }
  doc.sections.forEach((section, sectionIndex) => {
    const label = section.title || (doc.sections.length > 1 ? section.id : '');
    const presentedWidths = Array.isArray(section.columnWidths) && section.columnWidths.length === section.columns.length ? section.columnWidths : null;
    const scale = presentedWidths ? Math.min(0.75, available / Math.max(1, presentedWidths.reduce((a, b) => a + b, 0))) : 0.75;
    // The regular widths of the cell texts at the body size, measured once for the columns and
    // the rows of every group.
    const known = presentedWidths ? null : measured[sectionIndex] || null;
    const cellWidths = presentedWidths ? null : known ? known.widths : new Float64Array(section.rows.length * section.columns.length);
    // The rows with a rank in any cell, which leave room for it.
    const rankedRows = known ? known.ranked : Uint8Array.from(section.rows, (row) => (row.cells.some((c) => c && c.rank && text(c.rank.text)) ? 1 : 0));
    const groups = presentedWidths
      ? [{ columns: mapList(section.columns, (_, i) => i), widths: mapList(presentedWidths, (w) => w * scale) }]
      : buildHorizontalColumnGroups(section, measureDocumentColumns(section, (t) => canvas.regularWidth(t, SIZE), 0.75, cellWidths, known ? known.widest : null), available);
    groups.forEach((group, groupIndex) => {
      const suffix = groups.length > 1 ? ` - columns ${groupIndex + 1}/${groups.length}` : '';
      const xs = [];
      let x = MARGIN;
      for (const w of group.widths) {
        xs.push(x);
        x += w;
      }
      const headerCells = presentedWidths && Array.isArray(section.headerCells) && section.headerCells.length ? section.headerCells : null;
      let head = null;
      const layout = groupLayout(section, group, xs, palette, presentedWidths !== null, cellWidths, known ? known.plain : null);
      const drawHeader = () => {
        if (headerCells) {
          for (const cell of headerCells) {
            const box = { x: MARGIN + cell.x * scale, y: y + cell.y * scale, w: cell.width * scale, h: cell.height * scale };
            canvas.rect(box.x, box.y, box.w, box.h, palette.headerBg);
            const size = Math.max(6, (Number(cell.fontSize) || 14) * scale);
            const lines = wrapTextByWidth(cell.text, box.w - 8, (t) => canvas.measure(t, size, true));
            const top = Math.max(2, (box.h - lines.length * size * 1.2) / 2);
            const align = cell.align === 'right' || cell.align === 'center' ? cell.align : 'left';
            canvas.textLines(lines, box, { size, leading: size * 1.2, bold: true, align, color: cell.textColor || palette.defaultText, background: palette.headerBg, top });
            if (cell.sort === 'asc' || cell.sort === 'desc') {
              const tx = box.x + box.w - 5 - 4;
              const ty = box.y + box.h / 2;
              canvas.fillShape(cell.sort === 'asc' ? [[tx, ty + 1.5], [tx + 4, ty + 1.5], [tx + 2, ty - 1.5]] : [[tx, ty - 1.5], [tx + 4, ty - 1.5], [tx + 2, ty + 1.5]], palette.defaultText);
            }
          }
          y += (Number(section.headerHeight) || 24) * scale;
          return;
        }
        const headings = mapList(group.columns, (i, k) => estimateWrap(columnHeading(section.columns[i]), group.widths[k] - 8, SIZE));
        const h = Math.max(20, Math.max(...headings.map((l) => l.length)) * LEADING + 6);
        if (headings.every((l) => l.length === 1) && (!canvas.readable || plainPaints(canvas, layout, 0, true))) {
          // One line a heading: drawn as the one-line rows are.
          for (let k = 0; k < group.columns.length; k += 1) {
            layout.lines[k] = headings[k][0];
            layout.lineWidths[k] = NaN;
          }
          drawOneLineRow(canvas, layout, 0, y, h, SIZE, true);
          y += h;
          return;
        }
        canvas.holdTexts();
        // Each heading's box and lines, as rect and textLines draw them.
        const groundY = Math.round((PAGE_H - y - h) * 1000);
        const groundH = Math.round(h * 1000);
        for (let k = 0; k < group.columns.length; k += 1) {
          const w = group.widths[k];
          canvas.ground(Math.round(xs[k] * 1000), groundY, Math.round(w * 1000), groundH, palette.headerBg, palette.borderColor, true);
          const color = section.columns[group.columns[k]].textColor || palette.defaultText;
          const lines = headings[k];
          canvas.linesIn(lines, 0, lines.length, xs[k], y, w, SIZE, LEADING, true, k === 0 ? 'left' : 'right', color, palette.headerBg, 3, false);
        }
        canvas.releaseTexts();
        y += h;
      };
      const startPage = () => {
        if (allowUnderPlot && groupIndex === 0 && sectionIndex === 0) {
          allowUnderPlot = false;
          const rowsHeight = section.rows.reduce((sum, r) => sum + (Number(r.height) || 24) * scale, 0) + (Number(section.headerHeight) || 24) * scale;
          if (y + rowsHeight <= PAGE_H - MARGIN) {
            drawHeader();
            return;
          }
        }
        allowUnderPlot = false;
        const page = canvas.newPage();
        // Every fresh page of the group begins with the same head: without header cells, whose
        // header row leaves its texts flushed, it is written once and copied onto the next pages.
        if (head) {
          canvas.repeatHead(page, head);
          y = head.y;
          return;
        }
        y = commonHeader(canvas, doc, { suffix, sectionLabel: label });
        drawHeader();
        if (!headerCells) head = canvas.headOf(page, y);
      };
      startPage();
      const bottom = PAGE_H - MARGIN;
      const drawDivider = (row) => {
        const lines = wrapTextByWidth(row.cells[0]?.text ?? '', available - 8, (t) => canvas.measure(t, SIZE, true));
        const h = Math.max(20, lines.length * LEADING + 6);
        if (y + h > bottom && canvas.page.bodyRows > 0) startPage();
        const width = group.widths.reduce((a, b) => a + b, 0);
        canvas.rect(MARGIN, y, width, h, palette.dividerBg);
        canvas.textLines(lines, { x: MARGIN, y, w: width, h }, { bold: true, top: 3, color: palette.firstColText, background: palette.dividerBg });
        y += h;
        canvas.page.bodyRows += 1;
      };
      const rows = section.rows;
      const nextPage = (at) => {
        y = at;
        startPage();
        return y;
      };
      let next = 0;
      while (next < rows.length) {
        next = drawDataRows(canvas, layout, rows, next, y, bottom, scale, rankedRows, nextPage);
        y = layout.y;
        if (next < rows.length) {
          drawDivider(rows[next]);
          next += 1;
        }
      }
      y += 10;
    });
  });
}

function layoutRace(canvas, doc, palette) {
  const available = canvas.width - 2 * MARGIN;
  canvas.newPage();
  let y = commonHeader(canvas, doc);
  const bottom = PAGE_H - MARGIN;
  for (const section of doc.sections) {
    const boats = Math.max(1, section.columns.length - 1);
    const first = Math.max(100, (available * 138) / (138 + 84 * boats));
    const other = section.columns.length > 1 ? (available - first) / (section.columns.length - 1) : 0;
    const widths = mapList(section.columns, (_, i) => (i === 0 ? first : other));
    const xs = mapList(widths, (_, i) => MARGIN + (i === 0 ? 0 : first + (i - 1) * other));
    const rows = mapList(section.rows, (row) => {
      const lines = mapList(section.columns, (_, i) => wrapTextByWidth(row.cells[i]?.text ?? '', widths[i] - 8, (t) => canvas.measure(t, SIZE)));
      return { row, lines, h: Math.max(18, Math.max(...lines.map((l) => l.length)) * LEADING + 6) };
    });
    const whole = 18 + 20 + rows.reduce((s, r) => s + r.h, 0);
    if (y + whole > bottom && y > MARGIN) {
      canvas.newPage();
      y = MARGIN;
    }
    const heading = () => {
      canvas.text(section.title || section.id, MARGIN, y + 2 + SIZE, { bold: true, color: palette.defaultText });
      y += 18;
      section.columns.forEach((column, i) => {
        canvas.rect(xs[i], y, widths[i], 20, palette.headerBg);
        const color = column.textColor || palette.defaultText;
        canvas.textLines([column.label], { x: xs[i], y, w: widths[i], h: 20 }, { bold: true, top: 3, align: i === 0 ? 'left' : 'right', color, background: palette.headerBg });
        if (i > 0 && column.textColor) {
          const labelWidth = canvas.measure(column.label, SIZE, true);
          const sx = Math.max(xs[i] + 4, xs[i] + widths[i] - 12 - labelWidth);
          canvas.rect(sx, y + 12 - 4, 4, 4, column.textColor, { stroke: false });
        }
      });
      y += 20;
    };
    heading();
    for (const { row, lines, h } of rows) {
      if (y + h > bottom) {
        canvas.newPage();
        y = MARGIN;
        heading();
      }
      canvas.holdTexts();
      section.columns.forEach((column, i) => {
        const bg = i === 0 ? palette.headerBg : palette.rootBg;
        canvas.rect(xs[i], y, widths[i], h, bg);
        const cell = row.cells[i] || {};
        const color = i === 0 ? palette.firstColText : cell.textColor || column.textColor || palette.defaultText;
        const small = /^\d{1,2}:\d{2}:\d{2}\n/.test(text(cell.text));
        canvas.textLines(lines[i], { x: xs[i], y, w: widths[i], h }, { bold: i === 0, top: 3, align: i === 0 ? 'left' : 'right', color, background: over(bg), smallContinuation: small });
      });
      canvas.releaseTexts();
      y += h;
    }
    y += 10;
  }
}

let footerHead = '';

// Each page's "Tillerwise   {page} / {pages}", written straight into its stream.
function footer(canvas) {
  footerHead ||= `BT /F1 7 Tf ${pdfRgb('#5b6b7a')} rg 0 Tr `;
  const total = canvas.pages.length;
  canvas.pages.forEach((page, i) => {
    const label = `Tillerwise   ${i + 1} / ${total}`;
    const width = canvas.measure(label, 7);
    const out = page.out;
    out.text(footerHead);
    out.number(page.width - MARGIN - width);
    out.text(' 11 Td <');
    canvas.fontsRegular.writeHex(out, label);
    out.text('> Tj ET');
  });
}

function pageWidthOf(doc) {
  if (doc.windowId === 'race') {
    const boats = Math.max(1, Math.max(...doc.sections.map((s) => s.columns.length)) - 1);
    return Math.max(PAGE_W, 100 + 52 * boats + 2 * MARGIN);
  }
  const widest = doc.presented ? Math.max(0, ...doc.sections.map((s) => (Array.isArray(s.columnWidths) ? s.columnWidths.reduce((a, b) => a + b, 0) : 0))) : 0;
  return Math.max(PAGE_W, Math.min(1191, 0.75 * widest + 2 * MARGIN));
}

// A canvas as JPEG bytes at quality 0.9: {width, height, bytes}.
export function encodeCanvasJpeg(canvas, { atobImpl = globalThis.atob } = {}) {
  if (typeof atobImpl !== 'function' || typeof canvas?.toDataURL !== 'function') throw new Error('Start PDF image encoder is unavailable');
  const url = canvas.toDataURL('image/jpeg', 0.9);
  const comma = url.indexOf(',');
  const binary = atobImpl(url.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return { width: canvas.width, height: canvas.height, bytes };
}

// The PDF bytes of an export document. deps: fonts ([regular, bold] parsed, else loaded),
// palette, readability (the boat readability policy), plot ({width, height, bytes} JPEG, or a
// function of the normalised document giving one).
export async function buildExportDocumentPdfBytes(document, deps = {}) {
  return buildExportDocumentPdf(document, deps, buildPdfBytes);
}

// The same as a blob of type "application/pdf" (deps.Blob, else the global one), made from the
// file's pieces without writing them into one buffer first.
export async function buildExportDocumentVectorPdfBlob(document, deps = {}) {
  const BlobType = deps.Blob || globalThis.Blob;
  return buildExportDocumentPdf(document, deps, (objects) => buildPdfBlob(objects, BlobType));
}

// The document's file objects handed to `write`, whose answer is the export's; the page streams
// are given back once it has written them.
async function buildExportDocumentPdf(document, deps, write) {
  // A plot function is given the document as normalizeExportDocument makes it.
  const doc = normalizeDocument(document, typeof deps.plot !== 'function');
  const [regularFont, boldFont] = deps.fonts || await loadPdfFontSources(deps.fontLoader || {});
  // The cell texts of the general layout's sections are read once, for their widths and their
  // characters, before the code points are collected.
  const measured = doc.windowId === 'race' ? [] : mapList(doc.sections, (section) => premeasureSection(section, regularFont, SIZE));
  const codePoints = collectDocumentCodePoints(doc, FOOTER_TEXTS, mapList(measured, (m) => (m ? m.asciiRows : null)));
  const regular = buildPdfFontUse(regularFont, codePoints);
  const bold = buildPdfFontUse(boldFont, codePoints);
  const palette = pdfPalette(deps.palette || LIGHT_EXPORT_PALETTE);
  const readability = deps.readability === undefined ? (globalThis.TillerwiseBoatReadability || null) : deps.readability;
  const canvas = new PdfCanvas({ regular, bold }, palette, pageWidthOf(doc), readability);
  canvas.fontsRegular = regular;
  let plot = typeof deps.plot === 'function' ? await deps.plot(doc) : deps.plot || null;
  // A projected document's scene canvas, else a start plot the caller draws, is the plot.
  if (!plot && doc.plotCanvas && doc.plotCanvas.width > 0 && doc.plotCanvas.height > 0) plot = encodeCanvasJpeg(doc.plotCanvas, deps);
  if (plot && !(plot.bytes && plot.bytes.length)) plot = null;
  if (doc.windowId === 'race' && !plot) layoutRace(canvas, doc, palette);
  else layoutGeneral(canvas, doc, palette, plot, measured);
  canvas.finish();
  footer(canvas);
  const edgeOpacity = Number(readability?.outlineOpacity ?? globalThis.TillerwiseBoatColorPolicy?.outlineOpacity);
  const objects = buildPdfObjects({
    pages: mapList(canvas.pages, (p) => ({ width: p.width, height: p.height, content: p.out.bytes.subarray(0, p.out.length), hasImage: p.hasImage })),
    regular, bold, image: plot, title: printableText(doc.title), edgeOpacity: Number.isFinite(edgeOpacity) ? edgeOpacity : 1,
  });
  const file = write(objects);
  giveBackStreams(canvas.streams());
  return file;
}
