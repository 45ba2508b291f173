// The page's own PDF 1.4 writer: TrueType fonts parsed and embedded whole as Type0 fonts with
// CIDFontType2 descendants (Identity-H, a CID-to-glyph map and a ToUnicode map), page streams,
// an optional JPEG image and the information dictionary, followed by the cross-reference table.

export const PDF_FONT_FILES = Object.freeze([
  Object.freeze({ file: 'IBMPlexSans-Medium.ttf', pdfName: 'IBMPlexSansMedium', resource: 'F1' }),
  Object.freeze({ file: 'IBMPlexSans-SemiBold.ttf', pdfName: 'IBMPlexSansSemiBold', resource: 'F2' }),
]);
const MAX_CODE_POINTS = 65534;
const REQUIRED_TABLES = ['head', 'hhea', 'hmtx', 'maxp', 'cmap'];
// The smallest length of each table that its fixed fields need.
const TABLE_MIN = { head: 54, hhea: 36, maxp: 6, cmap: 4 };

const HEX2 = Array.from({ length: 256 }, (_, i) => i.toString(16).toUpperCase().padStart(2, '0'));
// Four upper-case hexadecimal digits (more for a number above 0xFFFF).
export const hex4 = (n) => (n >= 0 && n <= 0xFFFF && Number.isInteger(n) ? HEX2[n >> 8] + HEX2[n & 255] : n.toString(16).toUpperCase().padStart(4, '0'));
const CONTROL = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/;
const isControl = (cp) => cp <= 8 || cp === 11 || cp === 12 || (cp >= 14 && cp <= 31) || cp === 127;

// Non-breaking spaces to blanks; the C0 controls other than tab, line feed and carriage return,
// and DEL, removed.
export function printableText(text) {
  const s = String(text ?? '');
  if (!CONTROL.test(s) && !s.includes('\u00A0')) return s;
  return s.replace(/\u00A0/g, ' ').replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g, '');
}

// The decimals of 0..999 thousandths: "", ".001" .. ".999" without trailing zeros.
const DECIMALS = Array.from({ length: 1000 }, (_, k) => (k === 0 ? '' : `.${String(k).padStart(3, '0').replace(/0+$/, '')}`));

// A number with at most three decimals and no trailing zeros; a non-finite number as 0.
export function pdfNumber(value) {
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return '0';
  return pdfThousandths(Math.round(n * 1000));
}

// A whole number of thousandths written as pdfNumber writes it.
export function pdfThousandths(thousandths) {
  if (thousandths === 0 || !Number.isFinite(thousandths)) return '0';
  const magnitude = thousandths < 0 ? -thousandths : thousandths;
  if (magnitude < 1e15) {
    // Whole part and decimals from integers: the same digits as the shortest form of n / 1000.
    const whole = Math.floor(magnitude / 1000);
    const digits = `${whole}${DECIMALS[magnitude - whole * 1000]}`;
    return thousandths < 0 ? `-${digits}` : digits;
  }
  return (thousandths / 1000).toFixed(3).replace(/\.?0+$/, '');
}

const encoder = new TextEncoder();
const ascii = (text) => encoder.encode(text);
const HEX_DIGITS = new Uint8Array([...'0123456789ABCDEF'].map((c) => c.charCodeAt(0)));
const DIGIT_SCRATCH = new Uint8Array(16);
// The bytes of DECIMALS, four a thousandth, and their lengths.
const DECIMAL_BYTES = new Uint8Array(4000);
const DECIMAL_LENGTHS = new Uint8Array(1000);
DECIMALS.forEach((d, k) => {
  DECIMAL_LENGTHS[k] = d.length;
  for (let j = 0; j < d.length; j += 1) DECIMAL_BYTES[k * 4 + j] = d.charCodeAt(j);
});
// The digits of 0..999 and the decimals of 0..999 thousandths as little-endian words.
const WHOLE_WORDS = new Uint32Array(1000);
const WHOLE_LENGTHS = new Uint8Array(1000);
const DECIMAL_WORDS = new Uint32Array(1000);
for (let k = 0; k < 1000; k += 1) {
  const digits = String(k);
  WHOLE_LENGTHS[k] = digits.length;
  for (let j = 0; j < digits.length; j += 1) WHOLE_WORDS[k] |= digits.charCodeAt(j) << (8 * j);
  for (let j = 0; j < 4; j += 1) DECIMAL_WORDS[k] |= DECIMAL_BYTES[k * 4 + j] << (8 * j);
}
// writeThousandths through a view, two words for a number of 0 to 999.999 (four bytes after its
// end may be overwritten).
export function putThousandths(view, at, thousandths) {
  const t = thousandths;
  if (!(t >= 0 && t < 1e6)) return writeWideThousandths(new Uint8Array(view.buffer, view.byteOffset, view.byteLength), at, t);
  const whole = (t / 1000) | 0;
  const fraction = t - whole * 1000;
  view.setUint32(at, WHOLE_WORDS[whole], true);
  const end = at + WHOLE_LENGTHS[whole];
  view.setUint32(end, DECIMAL_WORDS[fraction], true);
  return end + DECIMAL_LENGTHS[fraction];
}
// The room a number may take in a stream.
export const NUMBER_ROOM = 32;

// The bytes of an ASCII text, for operators written again and again.
export const asciiBytes = (value) => Uint8Array.from(value, (c) => c.charCodeAt(0));

// A number as pdfNumber writes it, into `out` from `at` (NUMBER_ROOM bytes free); answers the end.
export function writeNumber(out, at, value) {
  return writeThousandths(out, at, Math.round(value * 1000));
}

// A whole number of thousandths (Math.round of the number × 1000) written as writeNumber writes
// the number: from 0 to 999.999 here, in few enough steps for the compiler to take into its
// callers, any other number in writeWideThousandths.
export function writeThousandths(out, at, thousandths) {
  const t = thousandths;
  if (!(t >= 0 && t < 1e6)) return writeWideThousandths(out, at, t);
  const whole = (t / 1000) | 0;
  if (whole < 10) {
    out[at] = 48 + whole;
    at += 1;
  } else if (whole < 100) {
    const a = (whole / 10) | 0;
    out[at] = 48 + a;
    out[at + 1] = 48 + whole - a * 10;
    at += 2;
  } else {
    const a = (whole / 100) | 0;
    const rest = whole - a * 100;
    const b = (rest / 10) | 0;
    out[at] = 48 + a;
    out[at + 1] = 48 + b;
    out[at + 2] = 48 + rest - b * 10;
    at += 3;
  }
  return writeFraction(out, at, t - whole * 1000);
}

// The decimals of a fraction of 0..999 thousandths (none for 0), four bytes from a table.
function writeFraction(out, at, fraction) {
  if (fraction === 0) return at;
  const from = fraction * 4;
  out[at] = DECIMAL_BYTES[from];
  out[at + 1] = DECIMAL_BYTES[from + 1];
  out[at + 2] = DECIMAL_BYTES[from + 2];
  out[at + 3] = DECIMAL_BYTES[from + 3];
  return at + DECIMAL_LENGTHS[fraction];
}

// The same for a number of thousandths below 0 or from a million on.
function writeWideThousandths(out, at, thousandths) {
  let t = thousandths;
  if (t < 0) {
    if (!(t > -1e15)) return writeDigits(out, at, t);
    out[at] = 45;
    at += 1;
    t = -t;
  }
  if (!(t < 2e9)) return writeDigits(out, at, t);
  if (t < 1e6) return writeThousandths(out, at, t);
  // From a thousand to two million points: 32-bit integer arithmetic.
  const whole = (t / 1000) | 0;
  let k = 0;
  let rest = whole;
  while (rest > 0) {
    const q = (rest / 10) | 0;
    DIGIT_SCRATCH[k] = 48 + rest - q * 10;
    k += 1;
    rest = q;
  }
  while (k > 0) {
    k -= 1;
    out[at] = DIGIT_SCRATCH[k];
    at += 1;
  }
  return writeFraction(out, at, t - whole * 1000);
}

// A number of thousandths outside the 32-bit range (or not finite) as pdfThousandths writes it,
// its sign included.
function writeDigits(out, at, thousandths) {
  const digits = pdfThousandths(thousandths);
  for (let i = 0; i < digits.length; i += 1) out[at + i] = digits.charCodeAt(i);
  return at + digits.length;
}

// A content stream written straight into bytes: operators, names and numbers are ASCII.
export class PdfStreamWriter {
  constructor(capacity = 4096) {
    this.bytes = new Uint8Array(capacity);
    // The same bytes, for writing four at a time.
    this.view = new DataView(this.bytes.buffer);
    this.length = 0;
  }

  reserve(count) {
    const need = this.length + count;
    if (need <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < need) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
    this.view = new DataView(grown.buffer);
  }

  // ASCII text (anything else is written as UTF-8).
  text(value) {
    const n = value.length;
    this.reserve(n);
    const out = this.bytes;
    let at = this.length;
    for (let i = 0; i < n; i += 1) {
      const c = value.charCodeAt(i);
      if (c > 0x7F) {
        this.length = at;
        this.utf8(value.slice(i));
        return;
      }
      out[at] = c;
      at += 1;
    }
    this.length = at;
  }

  utf8(value) {
    const encoded = encoder.encode(value);
    this.reserve(encoded.length);
    this.bytes.set(encoded, this.length);
    this.length += encoded.length;
  }

  byte(code) {
    if (this.length >= this.bytes.length) this.reserve(1);
    this.bytes[this.length] = code;
    this.length += 1;
  }

  // A number as pdfNumber writes it.
  number(value) {
    this.reserve(NUMBER_ROOM);
    this.length = writeNumber(this.bytes, this.length, typeof value === 'number' ? value : Number(value));
  }

  append(other) {
    this.reserve(other.length);
    this.bytes.set(other.bytes.subarray(0, other.length), this.length);
    this.length += other.length;
  }

  result() {
    return this.bytes.slice(0, this.length);
  }
}

const parsedColors = new Map();

// "#rgb", "#rrggbb", "#rrggbbaa", "rgb()"/"rgba()" -> {r, g, b, a} in 0..255 (a 0..1), or null.
export function parseCssColor(text) {
  const key = String(text ?? '');
  if (parsedColors.has(key)) return parsedColors.get(key);
  const value = parseColorText(key);
  if (parsedColors.size > 4096) parsedColors.clear();
  parsedColors.set(key, value ? Object.freeze(value) : null);
  return parsedColors.get(key);
}

function parseColorText(text) {
  const s = text.trim().toLowerCase();
  let m = /^#([0-9a-f]{3})$/.exec(s);
  if (m) return { r: parseInt(m[1][0] + m[1][0], 16), g: parseInt(m[1][1] + m[1][1], 16), b: parseInt(m[1][2] + m[1][2], 16), a: 1 };
  m = /^#([0-9a-f]{6})([0-9a-f]{2})?$/.exec(s);
  if (m) {
    return { r: parseInt(m[1].slice(0, 2), 16), g: parseInt(m[1].slice(2, 4), 16), b: parseInt(m[1].slice(4, 6), 16), a: m[2] ? parseInt(m[2], 16) / 255 : 1 };
  }
  m = /^rgba?\(([^)]*)\)$/.exec(s);
  if (m) {
    const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    if (parts.length >= 3 && parts.slice(0, 3).every(Number.isFinite)) {
      return { r: parts[0], g: parts[1], b: parts[2], a: Number.isFinite(parts[3]) ? parts[3] : 1 };
    }
  }
  if (s === 'white') return { r: 255, g: 255, b: 255, a: 1 };
  if (s === 'black') return { r: 0, g: 0, b: 0, a: 1 };
  return null;
}

// Three components from 0 to 1; `fallback` ({r,g,b} 0..255) when the colour does not parse.
const rgbTexts = new WeakMap();
export function pdfRgb(color, fallback = { r: 0, g: 0, b: 0 }) {
  const c = (typeof color === 'object' && color) ? color : parseCssColor(color) || fallback;
  const known = rgbTexts.get(c);
  if (known) return known;
  const text = `${pdfNumber(Math.min(255, Math.max(0, c.r)) / 255)} ${pdfNumber(Math.min(255, Math.max(0, c.g)) / 255)} ${pdfNumber(Math.min(255, Math.max(0, c.b)) / 255)}`;
  rgbTexts.set(c, text);
  return text;
}

// ---- TrueType ------------------------------------------------------------------------------

function fail(message) {
  throw new Error(message);
}

// bytes (Uint8Array or ArrayBuffer), pdfName -> the parsed font; throws the font's fault.
export function parseTrueTypeFont(input, pdfName) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  const name = pdfName;
  const size = bytes.length;
  if (size < 12) fail(`Embedded PDF font ${name} is truncated`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const count = view.getUint16(4);
  if (12 + count * 16 > size) fail(`Embedded PDF font ${name} has an invalid table directory`);
  const tables = new Map();
  for (let i = 0; i < count; i += 1) {
    const at = 12 + i * 16;
    const tag = String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
    const offset = view.getUint32(at + 8);
    const length = view.getUint32(at + 12);
    if (offset + length > size) fail(`Embedded PDF font ${name} table ${tag.replace(/[^\x20-\x7e]/g, '?')} is truncated`);
    if (!tables.has(tag)) tables.set(tag, { offset, length });
  }
  for (const tag of REQUIRED_TABLES) {
    const table = tables.get(tag);
    if (!table) fail(`Embedded PDF font ${name} is missing ${tag}`);
    if (table.length < (TABLE_MIN[tag] ?? 0)) fail(`Embedded PDF font ${name} table ${tag} is truncated`);
  }
  const head = tables.get('head').offset;
  const hhea = tables.get('hhea').offset;
  const hmtx = tables.get('hmtx');
  const unitsPerEm = view.getUint16(head + 18);
  const metricCount = view.getUint16(hhea + 34);
  const glyphCount = view.getUint16(tables.get('maxp').offset + 4);
  if (unitsPerEm === 0 || metricCount === 0 || glyphCount === 0) fail(`Embedded PDF font ${name} has invalid metrics`);
  if (hmtx.length < metricCount * 4) fail(`Embedded PDF font ${name} table hmtx is truncated`);
  const scale = (v) => Math.round((v * 1000) / unitsPerEm);

  const cmap = tables.get('cmap');
  const cmapEnd = cmap.offset + cmap.length;
  const records = view.getUint16(cmap.offset + 2);
  let best = null;
  for (let i = 0; i < records; i += 1) {
    const at = cmap.offset + 4 + i * 8;
    if (at + 8 > cmapEnd) break;
    const platform = view.getUint16(at);
    const encoding = view.getUint16(at + 2);
    const sub = cmap.offset + view.getUint32(at + 4);
    if (sub + 4 > cmapEnd) continue;
    const format = view.getUint16(sub);
    let score = 0;
    if (format === 12) score = platform === 3 && encoding === 10 ? 4 : 3;
    else if (format === 4) score = platform === 3 ? 2 : 1;
    if (score > 0 && (!best || score > best.score)) best = { score, format, sub };
  }
  if (!best) fail(`Embedded PDF font ${name} has no Unicode cmap`);
  const lookup = best.format === 12 ? format12Lookup(view, best.sub, cmapEnd) : format4Lookup(view, best.sub, cmapEnd);

  const advance = (glyph) => {
    const id = Math.min(Math.max(0, glyph), glyphCount - 1);
    const index = Math.min(id, metricCount - 1);
    return scale(view.getUint16(hmtx.offset + index * 4));
  };
  return Object.freeze({
    bytes,
    pdfName: name,
    unitsPerEm,
    glyphCount,
    glyphOf: (codePoint) => lookup(codePoint),
    advanceWidth: advance,
    bbox: [view.getInt16(head + 36), view.getInt16(head + 38), view.getInt16(head + 40), view.getInt16(head + 42)].map(scale),
    ascent: scale(view.getInt16(hhea + 4)),
    descent: scale(view.getInt16(hhea + 6)),
  });
}

function format12Lookup(view, sub, end) {
  if (sub + 16 > end) return () => 0;
  const declared = view.getUint32(sub + 12);
  const groups = Math.min(declared, Math.floor((end - sub - 16) / 12));
  return (cp) => {
    let lo = 0;
    let hi = groups - 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      const at = sub + 16 + mid * 12;
      const start = view.getUint32(at);
      const stop = view.getUint32(at + 4);
      if (cp < start) hi = mid - 1;
      else if (cp > stop) lo = mid + 1;
      else return view.getUint32(at + 8) + cp - start;
    }
    return 0;
  };
}

function format4Lookup(view, sub, end) {
  if (sub + 14 > end) return () => 0;
  const segX2 = view.getUint16(sub + 6);
  const segments = Math.floor(segX2 / 2);
  const ends = sub + 14;
  const starts = ends + segX2 + 2;
  const deltas = starts + segX2;
  const ranges = deltas + segX2;
  if (ranges + segX2 > end) return () => 0;
  return (cp) => {
    if (cp > 0xFFFF) return 0;
    for (let i = 0; i < segments; i += 1) {
      if (view.getUint16(ends + i * 2) < cp) continue;
      const start = view.getUint16(starts + i * 2);
      if (cp < start) return 0;
      const delta = view.getUint16(deltas + i * 2);
      const rangeAt = ranges + i * 2;
      const range = view.getUint16(rangeAt);
      if (range === 0) return (cp + delta) % 65536;
      const address = rangeAt + range + 2 * (cp - start);
      if (address + 2 > view.byteLength) return 0;
      const glyph = view.getUint16(address);
      return glyph === 0 ? 0 : (glyph + delta) % 65536;
    }
    return 0;
  };
}

// ---- code points and font use ----------------------------------------------------------------

// Code points below U+0800 in a bitmap (printable ASCII already set; its entry 0, which no
// character takes, marks any other), the others in the set.
function addText(set, text, low) {
  const s = typeof text === 'string' ? text : String(text ?? '');
  for (let i = 0; i < s.length; i += 1) {
    let cp = s.charCodeAt(i);
    if (cp >= 0x20 && cp < 0x7F) continue;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.length) {
      cp = s.codePointAt(i);
      i += 1;
    }
    if (cp === 9 || cp === 10 || cp === 13 || cp === 0xA0) cp = 0x20;
    else if (isControl(cp)) continue;
    if (cp < 0x800) {
      if (cp !== 0x20) low[0] = 1;
      low[cp] = 1;
    } else set.add(cp);
  }
}

// `known`, when given, marks the rows whose texts are known to be printable ASCII alone.
function addSectionTexts(set, section, low, known) {
  addText(set, section.id, low);
  addText(set, section.title, low);
  for (const column of section.columns || []) {
    addText(set, column.label, low);
    addText(set, column.units, low);
  }
  for (const cell of section.headerCells || []) addText(set, cell.text, low);
  const rows = section.rows || [];
  for (let r = 0; r < rows.length; r += 1) if (!(known && known[r] === 1)) addRowTexts(set, rows[r].cells || [], low);
}

function addRowTexts(set, cells, low) {
  for (let i = 0; i < cells.length; i += 1) {
    const cell = cells[i];
    addText(set, cell.text, low);
    if (cell.rank) addText(set, cell.rank.text, low);
  }
}

const ASCII_CODE_POINTS = Object.freeze(Array.from({ length: 0x7F - 0x20 }, (_, i) => 0x20 + i));

// The sorted code points of a normalised export document: printable ASCII always, plus every
// character of its texts and of `extraTexts`. `asciiRows[s]`, when given, marks the rows of
// section s whose texts are printable ASCII alone, which need no reading.
export function collectDocumentCodePoints(document, extraTexts = [], asciiRows = null) {
  const set = new Set();
  const low = new Uint8Array(0x800);
  for (let cp = 0x20; cp <= 0x7E; cp += 1) low[cp] = 1;
  const doc = document || {};
  addText(set, doc.title, low);
  for (const line of doc.headerLines || []) addText(set, line, low);
  const sections = doc.sections || [];
  for (let i = 0; i < sections.length; i += 1) addSectionTexts(set, sections[i], low, asciiRows && asciiRows[i]);
  for (const extra of doc.extraTexts || []) addText(set, extra, low);
  for (const extra of extraTexts) addText(set, extra, low);
  const list = ASCII_CODE_POINTS.slice();
  if (low[0] === 1) for (let cp = 0x7F; cp < 0x800; cp += 1) if (low[cp]) list.push(cp);
  if (set.size > 0) list.push(...[...set].sort((a, b) => a - b));
  if (list.length > MAX_CODE_POINTS) fail('PDF export contains too many distinct Unicode characters');
  return list;
}

// The glyphs of code points below U+0800 of each parsed font, looked up once for the page's life
// (-1: not looked up yet).
const lowGlyphs = new WeakMap();
function lowGlyphTable(font) {
  let table = lowGlyphs.get(font);
  if (!table) {
    table = new Float64Array(0x800).fill(-1);
    lowGlyphs.set(font, table);
  }
  return table;
}

// The widths texts are measured with, by code point below U+0800, of each parsed font, looked
// up once for the page's life (-1: not looked up yet). They are whole numbers, which a text's
// measuring adds as integers.
const lowWidths = new WeakMap();
export function lowWidthTable(font) {
  let table = lowWidths.get(font);
  if (!table) {
    table = new Int32Array(0x800).fill(-1);
    lowWidths.set(font, table);
  }
  return table;
}

// The width of a code point below U+0800 as a font use over any document holding it measures it
// (a control 0, a non-breaking space as a blank, a tab or line break 500), kept in the table.
export function lowWidthOf(font, table, codePoint) {
  let width;
  if (codePoint === 9 || codePoint === 10 || codePoint === 13) width = 500;
  else if (isControl(codePoint)) width = 0;
  else if (codePoint === 0xA0) width = table[0x20] >= 0 ? table[0x20] : lowWidthOf(font, table, 0x20);
  else {
    const glyphs = lowGlyphTable(font);
    let glyph = glyphs[codePoint];
    if (glyph < 0) {
      glyph = font.glyphOf(codePoint);
      glyphs[codePoint] = glyph;
    }
    width = font.advanceWidth(glyph);
  }
  table[codePoint] = width;
  return width;
}

// The CID table's mark of a control character, which texts leave out, and the same in the table
// of CID digits.
const SKIPPED = -1;
const HEX_SKIPPED = 1;

// Whether a code point list is printable ASCII alone, the list of every document without other
// characters.
function isAsciiOnly(codePoints) {
  if (codePoints.length !== 0x7F - 0x20) return false;
  for (let i = 0; i < codePoints.length; i += 1) if (codePoints[i] !== 0x20 + i) return false;
  return true;
}

// Each parsed font's use over printable ASCII alone, kept for the page's life.
const asciiUses = new WeakMap();

// One font's CIDs (from 1, in code point order), glyphs and widths; throws on a missing glyph.
export function buildPdfFontUse(font, codePoints) {
  if (!isAsciiOnly(codePoints)) return makePdfFontUse(font, codePoints);
  let use = asciiUses.get(font);
  if (!use) {
    use = makePdfFontUse(font, codePoints);
    use.entries.forEach(Object.freeze);
    Object.freeze(use.entries);
    asciiUses.set(font, use);
  }
  return use;
}

function makePdfFontUse(font, codePoints) {
  if (codePoints.length > MAX_CODE_POINTS) fail('PDF export contains too many distinct Unicode characters');
  const glyphs = lowGlyphTable(font);
  const entries = [];
  const cidOf = new Map();
  for (const codePoint of codePoints) {
    let glyph;
    if (codePoint >= 0 && codePoint < 0x800) {
      glyph = glyphs[codePoint];
      if (glyph < 0) {
        glyph = font.glyphOf(codePoint);
        glyphs[codePoint] = glyph;
      }
    } else glyph = font.glyphOf(codePoint);
    if (!glyph) fail(`Embedded PDF font ${font.pdfName} has no glyph for U+${hex4(codePoint)} (${String.fromCodePoint(codePoint)})`);
    const cid = entries.length + 1;
    entries.push({ codePoint, cid, glyph, width: font.advanceWidth(glyph) });
    cidOf.set(codePoint, cid);
  }
  // Code points below U+0800 by table (CID 0: missing, SKIPPED: a control left out; a
  // non-breaking space as a blank), the others through the maps.
  const lowCid = new Int32Array(0x800);
  const lowWidth = new Int32Array(0x800).fill(500);
  const highCid = new Map();
  const highWidth = new Map();
  // The four CID digits of each code point below U+0800 as one little-endian word (0: missing,
  // HEX_SKIPPED: a control left out).
  const lowHex = new Uint32Array(0x800);
  for (const e of entries) {
    if (e.codePoint < 0x800) {
      const cid = e.cid;
      lowCid[e.codePoint] = cid;
      lowWidth[e.codePoint] = e.width;
      lowHex[e.codePoint] = HEX_DIGITS[cid >> 12] | (HEX_DIGITS[(cid >> 8) & 15] << 8) | (HEX_DIGITS[(cid >> 4) & 15] << 16) | (HEX_DIGITS[cid & 15] << 24);
    } else {
      highCid.set(e.codePoint, e.cid);
      highWidth.set(e.codePoint, e.width);
    }
  }
  for (let cp = 0; cp < 0x80; cp += 1) {
    if (isControl(cp)) {
      lowCid[cp] = SKIPPED;
      lowWidth[cp] = 0;
      lowHex[cp] = HEX_SKIPPED;
    }
  }
  lowCid[0xA0] = lowCid[0x20];
  lowWidth[0xA0] = lowWidth[0x20];
  lowHex[0xA0] = lowHex[0x20];
  return Object.freeze(new PdfFontUse(font, entries, cidOf, lowCid, lowWidth, highCid, highWidth, lowHex));
}

const missingMapping = (cp) => fail(`Embedded PDF font mapping is missing U+${hex4(cp === 0xA0 ? 0x20 : cp)}`);

// A font's use in one document (buildPdfFontUse makes it): its entries, the CID of each code
// point, and the tables texts are encoded and measured with.
class PdfFontUse {
  constructor(font, entries, cidOf, lowCid, lowWidth, highCid, highWidth, lowHex) {
    this.font = font;
    this.entries = entries;
    this.cidOf = cidOf;
    this.lowCid = lowCid;
    this.lowWidth = lowWidth;
    this.highCid = highCid;
    this.highWidth = highWidth;
    this.lowHex = lowHex;
  }

  // The CID digits of a text written through `view` (of a stream writer's bytes) from `at`, as
  // writeCids writes them; answers the end.
  writeCidWords(view, at, s) {
    const lowHex = this.lowHex;
    const n = s.length;
    for (let i = 0; i < n; i += 1) {
      const cp = s.charCodeAt(i);
      if (cp >= 0x800) return this.writeCids(new Uint8Array(view.buffer), at, i === 0 ? s : s.slice(i));
      const word = lowHex[cp];
      if (word <= HEX_SKIPPED) {
        if (word === HEX_SKIPPED) continue;
        missingMapping(cp);
      }
      view.setUint32(at, word, true);
      at += 4;
    }
    return at;
  }

  // The hexadecimal CID string of a text (its printable form).
  encode(text) {
    const s = typeof text === 'string' ? text : String(text ?? '');
    const bytes = new Uint8Array(s.length * 4);
    return String.fromCharCode.apply(null, bytes.subarray(0, this.writeCids(bytes, 0, s)));
  }

  // The CID digits of a text written into `out` from `at` (four bytes a character free); answers
  // the end.
  writeCids(out, at, s) {
    const lowCid = this.lowCid;
    for (let i = 0; i < s.length; i += 1) {
      let cp = s.charCodeAt(i);
      let cid;
      if (cp < 0x800) {
        cid = lowCid[cp];
        if (cid <= 0) {
          if (cid === SKIPPED) continue;
          missingMapping(cp);
        }
      } else {
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = s.codePointAt(i);
          if (cp > 0xFFFF) i += 1;
        }
        cid = this.highCid.get(cp) ?? 0;
        if (!cid) missingMapping(cp);
      }
      out[at] = HEX_DIGITS[cid >> 12];
      out[at + 1] = HEX_DIGITS[(cid >> 8) & 15];
      out[at + 2] = HEX_DIGITS[(cid >> 4) & 15];
      out[at + 3] = HEX_DIGITS[cid & 15];
      at += 4;
    }
    return at;
  }

  // The CID string of a text written into a stream writer, as encode gives it; answers the
  // number of characters written.
  writeHex(writer, text) {
    const s = typeof text === 'string' ? text : String(text ?? '');
    writer.reserve(s.length * 4);
    const from = writer.length;
    writer.length = this.writeCids(writer.bytes, from, s);
    return (writer.length - from) / 4;
  }

  // The width of a text at a size, in points.
  width(text, size) {
    const s = typeof text === 'string' ? text : String(text ?? '');
    const lowWidth = this.lowWidth;
    let sum = 0;
    for (let i = 0; i < s.length; i += 1) {
      let cp = s.charCodeAt(i);
      if (cp < 0x800) sum += lowWidth[cp];
      else {
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = s.codePointAt(i);
          if (cp > 0xFFFF) i += 1;
        }
        sum += this.highWidth.get(cp) ?? 500;
      }
    }
    return (sum * size) / 1000;
  }
}

// ---- file objects ----------------------------------------------------------------------------


function utf16Hex(codePoint) {
  if (codePoint <= 0xFFFF) return hex4(codePoint);
  const v = codePoint - 0x10000;
  return hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3FF));
}

const CMAP_HEAD = ['/CIDInit /ProcSet findresource begin', '12 dict begin', 'begincmap',
  '/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def', '/CMapName /TillerwiseUnicode def', '/CMapType 2 def',
  '1 begincodespacerange', '<0000> <FFFF>', 'endcodespacerange'].join('\n');
const CMAP_TAIL = ['endcmap', 'CMapName currentdict /CMap defineresource pop', 'end', 'end'].join('\n');

// Four hexadecimal digits of a 16-bit value into `out` from `at`.
function putHex4(out, at, value) {
  out[at] = HEX_DIGITS[(value >> 12) & 15];
  out[at + 1] = HEX_DIGITS[(value >> 8) & 15];
  out[at + 2] = HEX_DIGITS[(value >> 4) & 15];
  out[at + 3] = HEX_DIGITS[value & 15];
}

function toUnicodeCMap(use) {
  const out = new PdfStreamWriter(CMAP_HEAD.length + CMAP_TAIL.length + 32 + use.entries.length * 24);
  out.text(CMAP_HEAD);
  const entries = use.entries;
  for (let i = 0; i < entries.length; i += 100) {
    const end = Math.min(entries.length, i + 100);
    out.text(`\n${end - i} beginbfchar`);
    for (let k = i; k < end; k += 1) {
      const { cid, codePoint } = entries[k];
      if (cid > 0xFFFF || codePoint > 0x10FFFF) {
        out.text(`\n<${hex4(cid)}> <${utf16Hex(codePoint)}>`);
        continue;
      }
      // "\n<CID> <UTF-16BE>"
      out.reserve(22);
      const bytes = out.bytes;
      const at = out.length;
      bytes[at] = 10;
      bytes[at + 1] = 60;
      putHex4(bytes, at + 2, cid);
      bytes[at + 6] = 62;
      bytes[at + 7] = 32;
      bytes[at + 8] = 60;
      if (codePoint <= 0xFFFF) {
        putHex4(bytes, at + 9, codePoint);
        bytes[at + 13] = 62;
        out.length = at + 14;
      } else {
        const v = codePoint - 0x10000;
        putHex4(bytes, at + 9, 0xD800 + (v >> 10));
        putHex4(bytes, at + 13, 0xDC00 + (v & 0x3FF));
        bytes[at + 17] = 62;
        out.length = at + 18;
      }
    }
    out.text('\nendbfchar');
  }
  out.byte(10);
  out.text(CMAP_TAIL);
  return out.result();
}

// The widths, the CID-to-glyph map and the ToUnicode map of a font use, made once for each use.
const useTables = new WeakMap();
function tablesOf(use) {
  let tables = useTables.get(use);
  if (tables) return tables;
  const map = new Uint8Array((use.entries.length + 1) * 2);
  for (const e of use.entries) {
    map[e.cid * 2] = (e.glyph >> 8) & 0xFF;
    map[e.cid * 2 + 1] = e.glyph & 0xFF;
  }
  tables = Object.freeze({ widths: use.entries.map((e) => e.width).join(' '), map, cmap: toUnicodeCMap(use) });
  useTables.set(use, tables);
  return tables;
}

// The six objects of one embedded font whose first object number is `base`.
export function fontObjects(use, base) {
  const font = use.font;
  const name = font.pdfName;
  const { widths, map, cmap } = tablesOf(use);
  return [
    `<< /Type /Font /Subtype /Type0 /BaseFont /${name} /Encoding /Identity-H /DescendantFonts [${base + 1} 0 R] /ToUnicode ${base + 5} 0 R >>`,
    `<< /Type /Font /Subtype /CIDFontType2 /BaseFont /${name} /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor ${base + 2} 0 R /DW 500 /W [1 [${widths}]] /CIDToGIDMap ${base + 4} 0 R >>`,
    `<< /Type /FontDescriptor /FontName /${name} /Flags 32 /FontBBox [${font.bbox.join(' ')}] /ItalicAngle 0 /Ascent ${font.ascent} /Descent ${font.descent} /CapHeight ${font.ascent} /StemV 80 /FontFile2 ${base + 3} 0 R >>`,
    { dict: `<< /Length ${font.bytes.length} /Length1 ${font.bytes.length} >>`, stream: font.bytes, shared: true },
    { dict: `<< /Length ${map.length} >>`, stream: map },
    { dict: `<< /Length ${cmap.length} >>`, stream: cmap },
  ];
}

function titleHex(title) {
  let out = 'FEFF';
  for (const ch of printableText(title)) out += utf16Hex(ch.codePointAt(0));
  return out;
}

// The object list of a document: pages [{width, height, content, hasImage}], the two font uses
// (regular, bold), an optional image {width, height, bytes}, the title, the edge opacity.
export function buildPdfObjects({ pages, regular, bold, image = null, title = '', edgeOpacity = 1 }) {
  const n = pages.length;
  const regularAt = 3 + 2 * n;
  const boldAt = regularAt + 6;
  const imageAt = image ? boldAt + 6 : 0;
  const objects = [];
  objects.push('<< /Type /Catalog /Pages 2 0 R >>');
  objects.push(`<< /Type /Pages /Kids [${pages.map((_, i) => `${3 + 2 * i} 0 R`).join(' ')}] /Count ${n} >>`);
  pages.forEach((page, i) => {
    const xobject = page.hasImage && image ? ` /XObject << /Im1 ${imageAt} 0 R >>` : '';
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${pdfNumber(page.width)} ${pdfNumber(page.height)}] /Resources << /Font << /F1 ${regularAt} 0 R /F2 ${boldAt} 0 R >>${xobject} /ExtGState << /BoatEdge << /Type /ExtGState /CA ${pdfNumber(edgeOpacity)} >> >> >> /Contents ${4 + 2 * i} 0 R >>`);
    const content = typeof page.content === 'string' ? ascii(page.content) : page.content;
    objects.push({ dict: `<< /Length ${content.length} >>`, stream: content });
  });
  if (objects.length + 1 !== regularAt) fail('Embedded PDF font object layout is invalid');
  objects.push(...fontObjects(regular, regularAt));
  if (objects.length + 1 !== boldAt) fail('Embedded PDF font object layout is invalid');
  objects.push(...fontObjects(bold, boldAt));
  if (image) {
    objects.push({ dict: `<< /Type /XObject /Subtype /Image /Width ${image.width} /Height ${image.height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${image.bytes.length} >>`, stream: image.bytes });
  }
  objects.push(`<< /Title <${titleHex(title)}> /Producer (Tillerwise) >>`);
  return objects;
}

const NOT_ASCII = /[^\x00-\x7F]/;

// The PDF file's pieces from its objects (dictionary texts, or {dict, stream, shared}), in order:
// ASCII texts and byte arrays (the streams themselves, not copied), and their byte count. A
// shared stream (a font file, the same in every export) is the piece `sharedPiece` makes of it
// when given: a blob of its bytes, made once, which a file blob refers to without copying it.
export function buildPdfParts(objects, sharedPiece = null) {
  const parts = [];
  let offset = 0;
  const put = (chunk) => {
    const part = typeof chunk === 'string' && NOT_ASCII.test(chunk) ? encoder.encode(chunk) : chunk;
    parts.push(part);
    offset += part.length;
  };
  put('%PDF-1.4\n%PDF\n');
  const offsets = [];
  objects.forEach((object, i) => {
    offsets.push(offset);
    if (typeof object === 'string') put(`${i + 1} 0 obj\n${object}\nendobj\n`);
    else {
      put(`${i + 1} 0 obj\n${object.dict}\nstream\n`);
      if (object.shared && sharedPiece) {
        parts.push(sharedPiece(object.stream));
        offset += object.stream.length;
      } else put(object.stream);
      put('\nendstream\nendobj\n');
    }
  });
  const xref = offset;
  let table = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) table += `${String(at).padStart(10, '0')} 00000 n \n`;
  table += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R /Info ${objects.length} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  put(table);
  return { parts, length: offset };
}

// The PDF file's bytes from its objects: the pieces are counted first and written into the file's
// one buffer.
export function buildPdfBytes(objects) {
  const { parts, length } = buildPdfParts(objects);
  const out = new Uint8Array(length);
  let at = 0;
  for (const part of parts) {
    if (typeof part === 'string') encoder.encodeInto(part, out.subarray(at, at + part.length));
    else out.set(part, at);
    at += part.length;
  }
  return out;
}

// Blobs of shared streams by blob type, each kept while its bytes are.
const sharedBlobs = new WeakMap();
function sharedBlobOf(bytes, BlobType) {
  let byType = sharedBlobs.get(bytes);
  if (byType === undefined) {
    byType = new Map();
    sharedBlobs.set(bytes, byType);
  }
  let blob = byType.get(BlobType);
  if (blob === undefined) {
    blob = new BlobType([bytes]);
    byType.set(BlobType, blob);
  }
  return blob;
}

// The short pieces of the file are written one after the other into this buffer, kept from one
// file for the next, which the blob copies as it is made.
let blobScratch = new Uint8Array(1 << 16);
// Pieces of bytes longer than this (the page streams) go to the blob as they stand.
const BLOB_OWN_PIECE = 4096;

// The file as a blob of few pieces: the font files are blobs of their own that every file refers
// to, the page streams are copied by the blob from where they were written, and the short pieces
// between them from runs of one buffer.
export function buildPdfBlob(objects, BlobType = globalThis.Blob) {
  const { parts, length } = buildPdfParts(objects, (bytes) => sharedBlobOf(bytes, BlobType));
  const runs = [];
  let at = 0;
  let runStart = 0;
  for (const part of parts) {
    if (typeof part !== 'string' && (!ArrayBuffer.isView(part) || part.length > BLOB_OWN_PIECE)) {
      if (at > runStart) runs.push([runStart, at]);
      runs.push(part);
      runStart = at;
      continue;
    }
    if (at + part.length > blobScratch.length) {
      const grown = new Uint8Array(Math.max(at + part.length, 2 * blobScratch.length));
      grown.set(blobScratch.subarray(0, at));
      blobScratch = grown;
    }
    // The pieces' texts are ASCII (buildPdfParts encodes any other): a short one a byte a
    // character, a longer one by the encoder.
    if (typeof part === 'string') {
      const n = part.length;
      if (n > 128) encoder.encodeInto(part, blobScratch.subarray(at, at + n));
      else for (let i = 0; i < n; i += 1) blobScratch[at + i] = part.charCodeAt(i);
    } else blobScratch.set(part, at);
    at += part.length;
  }
  if (at > runStart) runs.push([runStart, at]);
  return new BlobType(runs.map((run) => (Array.isArray(run) ? blobScratch.subarray(run[0], run[1]) : run)), { type: 'application/pdf' });
}

// ---- font loading ----------------------------------------------------------------------------

let fontSources = null;

// The two parsed fonts, regular first, fetched once for the life of the page (a failure stays).
export function loadPdfFontSources({ fetchImpl = globalThis.fetch, base = new URL('../../../fonts/', import.meta.url).href } = {}) {
  if (fontSources) return fontSources;
  fontSources = (async () => {
    if (typeof fetchImpl !== 'function') fail('Embedded PDF font loader is unavailable');
    return Promise.all(PDF_FONT_FILES.map(async ({ file, pdfName }) => {
      let bytes;
      try {
        const response = await fetchImpl(`${base}${file}`);
        if (!response || !response.ok) throw new Error(String(response && response.status));
        bytes = new Uint8Array(await response.arrayBuffer());
      } catch {
        fail(`Embedded PDF font ${file} could not be loaded`);
      }
      return parseTrueTypeFont(bytes, pdfName);
    }));
  })();
  return fontSources;
}
