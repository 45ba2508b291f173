import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  buildPdfBytes, buildPdfFontUse, buildPdfObjects, collectDocumentCodePoints, parseTrueTypeFont, pdfNumber, PdfStreamWriter, printableText, putThousandths,
} from '../../js/shared/export/pdf-writer.js';

const FONTS = new URL('../../fonts/', import.meta.url);
const plex = (file, name) => parseTrueTypeFont(readFileSync(new URL(file, FONTS)), name);

// A minimal TrueType file: head, hhea, hmtx, maxp and a cmap of the given subtables
// ([{platform, encoding, bytes}]); `patch(tables)` may change a table before it is written.
function tinyFont({ subtables, glyphs = 8, unitsPerEm = 2048, metrics = 2, patch = (t) => t } = {}) {
  const u16 = (v) => [(v >> 8) & 255, v & 255];
  const u32 = (v) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
  const head = new Array(54).fill(0);
  head.splice(18, 2, ...u16(unitsPerEm));
  head.splice(36, 8, ...u16(0), ...u16(65536 - 200), ...u16(1000), ...u16(1800));
  const hhea = new Array(36).fill(0);
  hhea.splice(4, 4, ...u16(1600), ...u16(65536 - 400));
  hhea.splice(34, 2, ...u16(metrics));
  const hmtx = [];
  for (let i = 0; i < metrics; i += 1) hmtx.push(...u16(1024 * (i + 1)), ...u16(0));
  const maxp = [0, 0, 0x50, 0, ...u16(glyphs)];
  const cmap = [...u16(0), ...u16(subtables.length)];
  let offset = 4 + 8 * subtables.length;
  const bodies = [];
  for (const s of subtables) {
    cmap.push(...u16(s.platform), ...u16(s.encoding), ...u32(s.at ?? offset));
    bodies.push(...s.bytes);
    offset += s.bytes.length;
  }
  cmap.push(...bodies);
  const tables = patch({ cmap, head, hhea, hmtx, maxp });
  const tags = Object.keys(tables);
  const out = [0, 1, 0, 0, ...u16(tags.length), 0, 0, 0, 0, 0, 0];
  let at = 12 + 16 * tags.length;
  const data = [];
  for (const tag of tags) {
    const bytes = tables[tag];
    out.push(...[...tag].map((c) => c.charCodeAt(0)), 0, 0, 0, 0, ...u32(at), ...u32(bytes.length));
    data.push(...bytes);
    at += bytes.length;
  }
  return new Uint8Array([...out, ...data]);
}

// Format 4 mapping 'A'..'C' to glyphs 1..3 by delta, and 'x' through the glyph index array to 5.
function format4() {
  const u16 = (v) => [(v >> 8) & 255, v & 255];
  const seg = 3;
  const ends = [0x43, 0x78, 0xFFFF];
  const starts = [0x41, 0x78, 0xFFFF];
  const deltas = [65536 - 0x40, 0, 1];
  const ranges = [0, 4, 0];
  const glyphArray = [5];
  const body = [...u16(seg * 2), 0, 0, 0, 0, 0, 0, ...ends.flatMap(u16), 0, 0, ...starts.flatMap(u16), ...deltas.flatMap(u16), ...ranges.flatMap(u16), ...glyphArray.flatMap(u16)];
  return [...u16(4), ...u16(body.length + 4), ...u16(0), ...body];
}
// Format 12 mapping U+1F600 to glyph 6 and 'A' to glyph 7.
function format12() {
  const u16 = (v) => [(v >> 8) & 255, v & 255];
  const u32 = (v) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
  const groups = [[0x41, 0x41, 7], [0x1F600, 0x1F600, 6]];
  return [...u16(12), 0, 0, ...u32(16 + 12 * groups.length), ...u32(0), ...u32(groups.length), ...groups.flatMap((g) => g.flatMap(u32))];
}

test('both embedded fonts parse, map accented text and scale their metrics to 1000 units', () => {
  for (const [file, name] of [['IBMPlexSans-Medium.ttf', 'IBMPlexSansMedium'], ['IBMPlexSans-SemiBold.ttf', 'IBMPlexSansSemiBold']]) {
    const font = plex(file, name);
    assert.equal(font.pdfName, name);
    for (const ch of 'Aé#ÅøÜ–') assert.ok(font.glyphOf(ch.codePointAt(0)) > 0, `${name} maps ${ch}`);
    assert.equal(font.glyphOf(0x4E2D), 0, 'no CJK in Plex Sans');
    const w = font.advanceWidth(font.glyphOf(0x41));
    assert.ok(w > 400 && w < 800, `A is ${w} wide`);
    assert.ok(font.ascent > 0 && font.descent < 0);
  }
});

test('a format 12 map wins over format 4; format 4 reads deltas and the glyph index array', () => {
  const both = parseTrueTypeFont(tinyFont({ subtables: [{ platform: 3, encoding: 1, bytes: format4() }, { platform: 3, encoding: 10, bytes: format12() }] }), 'Tiny');
  assert.equal(both.glyphOf(0x1F600), 6);
  assert.equal(both.glyphOf(0x41), 7);
  assert.equal(both.glyphOf(0x42), 0);
  const four = parseTrueTypeFont(tinyFont({ subtables: [{ platform: 0, encoding: 3, bytes: format4() }] }), 'Tiny');
  assert.deepEqual([0x41, 0x43, 0x44, 0x78, 0x1F600].map(four.glyphOf), [1, 3, 0, 5, 0]);
  // Advance widths: 1024 and 2048 units of 2048; glyphs past the metrics take the last one.
  assert.deepEqual([0, 1, 5, 99].map(four.advanceWidth), [500, 1000, 1000, 1000]);
  assert.deepEqual(four.bbox, [0, -98, 488, 879]);

  // Above U+FFFF the ToUnicode entry is a surrogate pair; CIDs count from 1 in code point order.
  const use = buildPdfFontUse(both, [0x41, 0x1F600]);
  assert.deepEqual(use.entries.map((e) => [e.cid, e.glyph]), [[1, 7], [2, 6]]);
  assert.equal(use.encode('A\u{1F600}A'), '000100020001');
  // Written into a page stream: the same digits; controls left out, a no-break space as a blank.
  const stream = new PdfStreamWriter(1);
  assert.equal(use.writeHex(stream, 'A\u0007\u{1F600}A'), 3);
  assert.equal(new TextDecoder().decode(stream.result()), '000100020001');
  assert.throws(() => use.writeHex(stream, 'AB'), /Embedded PDF font mapping is missing U\+0042/);
  const cmap = new TextDecoder().decode(buildPdfObjects({ pages: [{ width: 10, height: 10, content: '' }], regular: use, bold: use })[9].stream);
  assert.match(cmap, /<0002> <D83DDE00>/);
  assert.throws(() => use.encode('B'), /Embedded PDF font mapping is missing U\+0042/);
});

test('broken fonts fail with the message of their fault', () => {
  const ok = [{ platform: 3, encoding: 1, bytes: format4() }];
  const cases = [
    [new Uint8Array(8), 'Embedded PDF font T is truncated'],
    [(() => { const f = tinyFont({ subtables: ok }); f[5] = 200; return f; })(), 'Embedded PDF font T has an invalid table directory'],
    [tinyFont({ subtables: ok }).slice(0, -4), 'Embedded PDF font T table maxp is truncated'],
    [tinyFont({ subtables: ok, patch: ({ cmap, ...rest }) => rest }), 'Embedded PDF font T is missing cmap'],
    [tinyFont({ subtables: ok, unitsPerEm: 0 }), 'Embedded PDF font T has invalid metrics'],
    [tinyFont({ subtables: ok, glyphs: 0 }), 'Embedded PDF font T has invalid metrics'],
    [tinyFont({ subtables: [{ platform: 1, encoding: 0, bytes: [0, 6, 0, 0] }] }), 'Embedded PDF font T has no Unicode cmap'],
    [tinyFont({ subtables: [{ platform: 3, encoding: 1, bytes: format4(), at: 60000 }] }), 'Embedded PDF font T has no Unicode cmap'],
  ];
  for (const [bytes, message] of cases) assert.throws(() => parseTrueTypeFont(bytes, 'T'), { message });
});

test('code points: printable ASCII always, every document text, a missing glyph named, too many refused', () => {
  const points = collectDocumentCodePoints({ title: 'Ré\u00A0s', headerLines: ['a\tb'], sections: [{ id: 's', columns: [{ label: 'Ø', units: 'km/h' }], rows: [{ cells: [{ text: 'ü', rank: { text: '#1' } }] }] }] });
  assert.equal(points.length, 95 + 3);
  assert.deepEqual(points.slice(-3), [0xD8, 0xE9, 0xFC]);
  const font = plex('IBMPlexSans-Medium.ttf', 'IBMPlexSansMedium');
  assert.throws(() => buildPdfFontUse(font, collectDocumentCodePoints({ title: 'Team 中' })), { message: 'Embedded PDF font IBMPlexSansMedium has no glyph for U+4E2D (中)' });
  const many = Array.from({ length: 65535 }, (_, i) => String.fromCodePoint(0x10000 + i)).join('');
  assert.throws(() => collectDocumentCodePoints({ title: many }), { message: 'PDF export contains too many distinct Unicode characters' });
  assert.equal(printableText('a\u0007b\u00A0c\u007F\nd'), 'ab c\nd');
});

test('a 3-page file has its fonts at 9 and 15, the image at 21, the information last and 20-byte xref entries', () => {
  const font = plex('IBMPlexSans-Medium.ttf', 'IBMPlexSansMedium');
  const use = buildPdfFontUse(font, collectDocumentCodePoints({}));
  const pages = [0, 1, 2].map((i) => ({ width: 842, height: 595, content: `BT /F1 8 Tf 10 10 Td <${use.encode(`p${i}`)}> Tj ET`, hasImage: i === 0 }));
  const image = { width: 2, height: 1, bytes: new Uint8Array([0xFF, 0xD8, 0xFF, 0xD9]) };
  const objects = buildPdfObjects({ pages, regular: use, bold: use, image, title: 'Tàble' });
  const text = new TextDecoder('latin1').decode(buildPdfBytes(objects));
  assert.equal(objects.length, 22);
  assert.match(text, /\n9 0 obj\n<< \/Type \/Font \/Subtype \/Type0 \/BaseFont \/IBMPlexSansMedium/);
  assert.match(text, /\n15 0 obj\n<< \/Type \/Font \/Subtype \/Type0/);
  assert.match(text, /\n21 0 obj\n<< \/Type \/XObject \/Subtype \/Image \/Width 2 \/Height 1/);
  assert.match(text, /\n22 0 obj\n<< \/Title <FEFF005400E00062006C0065> \/Producer \(Tillerwise\) >>/);
  assert.match(text, /\/XObject << \/Im1 21 0 R >>/);
  assert.match(text, /trailer\n<< \/Size 23 \/Root 1 0 R \/Info 22 0 R >>/);
  const xref = text.slice(text.indexOf('xref\n'), text.indexOf('trailer'));
  const entries = xref.split('\n').slice(2, -1);
  assert.equal(entries.length, 23);
  for (const entry of entries) assert.equal(`${entry}\n`.length, 20);
  // Each offset points at its object.
  entries.slice(1).forEach((entry, i) => assert.ok(text.startsWith(`${i + 1} 0 obj`, Number(entry.slice(0, 10)))));
  const startxref = Number(text.match(/startxref\n(\d+)/)[1]);
  assert.ok(text.startsWith('xref', startxref));
});

test('numbers have at most three decimals and no trailing zeros, written alike into page streams', () => {
  const writer = new PdfStreamWriter(2);
  const cases = [[12.34567, '12.346'], [842.0, '842'], [-0.0001, '0'], [0.5, '0.5'], [NaN, '0'], [Infinity, '0'], [-3.25, '-3.25'],
    [0.0005, '0.001'], [-0.0005, '0'], [0.01, '0.01'], [0.101, '0.101'], [1000.001, '1000.001'], [-1e12, '-1000000000000'], [2 ** 52, '4503599627370496'], [5e20, '500000000000000000000']];
  for (const [value, expected] of cases) {
    assert.equal(pdfNumber(value), expected, String(value));
    writer.length = 0;
    writer.number(value);
    assert.equal(new TextDecoder().decode(writer.result()), expected, `stream ${value}`);
  }
  // Every thousandth from -2 to 2 as the shortest form of the quotient.
  for (let t = -2000; t <= 2000; t += 1) assert.equal(pdfNumber(t / 1000), t === 0 ? '0' : String(t / 1000));
  // Around each count of whole digits and the 32-bit range the stream writes what pdfNumber does.
  for (const edge of [1, 10, 100, 1000, 10000, 1e6, 2e6, 1e9, 1e12]) {
    for (const value of [edge - 0.001, edge - 0.0004, edge, edge + 0.001, edge + 0.5, -edge + 0.001, -edge - 0.001]) {
      writer.length = 0;
      writer.number(value);
      assert.equal(new TextDecoder().decode(writer.result()), pdfNumber(value), `stream ${value}`);
      // Through a view, two words at a time, with bytes before and after it.
      const bytes = new Uint8Array(64).fill(35);
      const end = putThousandths(new DataView(bytes.buffer), 3, Math.round(value * 1000));
      assert.equal(new TextDecoder().decode(bytes.subarray(0, end)), `###${pdfNumber(value)}`, `view ${value}`);
    }
  }
});
