// PDFs of fixture export documents, checked with the Debian PDF tools: qpdf finds no fault,
// pdftotext gives back every cell text with its accents, pdffonts lists both fonts embedded and
// the pages rendered at 100 dpi are not blank.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import {
  buildExportDocumentPdfBytes, buildExportDocumentVectorPdfBlob, buildHorizontalColumnGroups, measureDocumentColumns, normalizeExportDocument, wrapTextByWidth,
} from '../../js/shared/export/document-pdf.js';
import { buildExportDocumentHtml } from '../../js/shared/export/document-html.js';
import { parseTrueTypeFont } from '../../js/shared/export/pdf-writer.js';

const FONTS = new URL('../../fonts/', import.meta.url);
const fonts = [parseTrueTypeFont(readFileSync(new URL('IBMPlexSans-Medium.ttf', FONTS)), 'IBMPlexSansMedium'),
  parseTrueTypeFont(readFileSync(new URL('IBMPlexSans-SemiBold.ttf', FONTS)), 'IBMPlexSansSemiBold')];
// TW_EXPORT_PDF_DIR keeps the files and page images for looking at.
const kept = process.env.TW_EXPORT_PDF_DIR || '';
const dir = kept || mkdtempSync(join(tmpdir(), 'tw-export-pdf-'));
after(() => { if (!kept) rmSync(dir, { recursive: true, force: true }); });

const documentOf = (windowId, title, sections, extra = {}) => ({
  contractName: 'TillerwiseExportDocument', contractVersion: 1, windowId, title, headerLines: ['Zeit: 12:00 – 13:00 (Europe/Zürich)'], sections, csv: '', html: '', ...extra,
});
const TEAMS = ['Équipe Ærø', 'Søren', 'Ñandú', 'Zoë', 'Île', 'Böse', 'Čapek', 'Ørsted', 'Łódź', 'Ågot', 'Ünal', 'Rémi'];

const tableDoc = documentOf('table', 'Table', [{
  id: 'table', title: '',
  columns: [{ key: 'metric', label: 'Metric' }, ...TEAMS.slice(0, 4).map((t, i) => ({ key: `boat-${i + 1}`, label: t, textColor: ['#FF2222', '#0000FF', '#22AA22', '#202020'][i] }))],
  rows: [
    { kind: 'divider', cells: [{ text: 'Vitesse' }] },
    { kind: 'data', cells: [{ text: 'SOG (km/h)', token: 'label' }, { text: '#1 25.3', token: 'best' }, { text: '#4 19.1', token: 'worst' }, { text: '22.0', token: 'none' }, { text: '-', token: 'none' }] },
    { kind: 'data', cells: [{ text: 'Gîte (°)', token: 'label' }, { text: '12.5' }, { text: '11.0' }, { text: '10.5' }, { text: '9.75' }] },
  ],
}]);

const raceDoc = documentOf('race', 'Race', [0, 1, 2].map((leg) => ({
  id: `leg-${leg}`, title: leg === 0 ? 'Race' : `Leg ${leg} – Près`,
  columns: [{ key: 'metric', label: 'Metric' }, ...TEAMS.map((t, i) => ({ key: `log-${i}`, label: t, textColor: i % 2 ? '#0000FF' : '#FF2222' }))],
  rows: ['Durée', 'Δ leader', 'Clock'].map((label, r) => ({
    kind: 'data', cells: [{ text: label }, ...TEAMS.map((_, i) => ({ text: r === 2 ? `13:0${i % 10}:1${leg}\n+0:${String(20 * i).padStart(2, '0')}` : r === 1 ? `+${i}:${String(i * 7 % 60).padStart(2, '0')}` : `1${i}:0${leg}` }))],
  })),
})));

// A start document with its plot; the plot image is a JPEG of the table PDF's first page.
function startDoc() {
  return documentOf('start', 'Départ', [{
    id: 'start', title: 'Start',
    columns: [{ key: 'rank', label: 'Rank' }, { key: 'teamName', label: 'Team' }, { key: 'dtl', label: 'Dist. to line', units: 'm' }, { key: 'speed', label: 'Vitesse', units: 'km/h' }],
    rows: TEAMS.slice(0, 5).map((t, i) => ({ kind: 'data', cells: [{ text: String(i + 1) }, { text: t }, { text: `${(i * 3.25).toFixed(2)} m` }, { text: `${30 + i}.5` }] })),
  }], { plot: { kind: 'start', preparedPayload: {}, packedBytes: [], options: {} } });
}

const xyDoc = documentOf('xy', 'XY Corrélations', [
  { id: 'correlations', title: 'Corrélations', columns: [{ key: 'teamName', label: 'Team' }, { key: 'r', label: 'r' }, { key: 'r2', label: 'R²' }, { key: 'slope', label: 'Pente' }, { key: 'n', label: 'Points' }],
    rows: TEAMS.slice(0, 6).map((t, i) => ({ kind: 'data', cells: [{ text: t }, { text: `0.${90 - i}` }, { text: `0.${81 - i}` }, { text: `-1.${i}5`, token: i === 0 ? 'positive' : i === 5 ? 'negative' : 'text' }, { text: `${1000 + i * 17}` }] })) },
  { id: 'empty', title: 'Sans données', columns: [], rows: [] },
]);

function check(name, bytes, texts) {
  const path = join(dir, `${name}.pdf`);
  writeFileSync(path, bytes);
  execFileSync('qpdf', ['--check', path]);
  const fontList = execFileSync('pdffonts', [path]).toString();
  for (const font of ['IBMPlexSansMedium', 'IBMPlexSansSemiBold']) assert.match(fontList, new RegExp(`${font}\\s+CID TrueType\\s+Identity-H\\s+yes`), `${name}: ${font} embedded`);
  const text = execFileSync('pdftotext', ['-raw', path, '-']).toString();
  for (const t of texts) assert.ok(text.includes(t), `${name}: "${t}" in the text`);
  execFileSync('pdftoppm', ['-r', '100', '-gray', path, join(dir, name)]);
  const pages = readdirSync(dir).filter((f) => f.startsWith(`${name}-`) && f.endsWith('.pgm'));
  assert.ok(pages.length >= 1);
  for (const page of pages) {
    const pgm = readFileSync(join(dir, page));
    // The grey bytes after the header: more than a footer's worth of them are not white.
    const inked = pgm.subarray(pgm.length - Math.floor((842 * 100 / 72) * (595 * 100 / 72))).filter((v) => v < 235).length;
    assert.ok(inked > 2000, `${name} ${page} is not blank (${inked} inked pixels)`);
  }
  return { text, pages: pages.length };
}

test('table, race, start with plot and XY documents print with every cell text', async () => {
  const table = check('table', await buildExportDocumentPdfBytes(tableDoc, { fonts, readability: null }),
    ['Équipe Ærø', 'Søren', 'Vitesse', 'Gîte (°)', '#1', '25.3', '9.75', 'Zeit: 12:00 – 13:00 (Europe/Zürich)', 'Tillerwise 1 / 1']);
  assert.equal(table.pages, 1);

  const raceTexts = [...TEAMS, 'Leg 2 – Près', 'Δ leader', '+11:17', '13:09:12'];
  const race = check('race', await buildExportDocumentPdfBytes(raceDoc, { fonts, readability: null }), raceTexts);
  assert.ok(race.pages >= 1);

  const tablePdf = join(dir, 'table.pdf');
  execFileSync('pdftoppm', ['-r', '30', '-jpeg', '-singlefile', tablePdf, join(dir, 'plot')]);
  const jpeg = readFileSync(join(dir, 'plot.jpg'));
  const start = startDoc();
  const startBytes = await buildExportDocumentPdfBytes(start, { fonts, readability: null, plot: { width: 351, height: 248, bytes: new Uint8Array(jpeg) } });
  check('start', startBytes, ['Départ', 'Dist. to line', 'Vitesse (km/h)', 'Ñandú', '9.75 m', '34.5']);
  assert.match(execFileSync('pdfimages', ['-list', join(dir, 'start.pdf')]).toString(), /\n\s+1\s+0 image\s+351\s+248\s+rgb\s+3\s+8\s+jpeg/);

  check('xy', await buildExportDocumentPdfBytes(xyDoc, { fonts, readability: null }), ['Corrélations', 'R²', 'Pente', '-1.55', 'Sans données', 'Status', 'No data']);
});

test('a row of 30 boat columns is cut into groups that each begin with the metric column', async () => {
  const columns = [{ key: 'metric', label: 'Metric' }, ...Array.from({ length: 30 }, (_, i) => ({ key: `boat-${i + 1}`, label: `Boat ${i + 1}` }))];
  const section = normalizeExportDocument(documentOf('table', 'Wide', [{ id: 't', columns, rows: [{ cells: [{ text: 'SOG' }, ...Array.from({ length: 30 }, () => ({ text: '12.345 km/h' }))] }] }])).sections[0];
  const measure = (t) => [...t].length * 4.5;
  const groups = buildHorizontalColumnGroups(section, measureDocumentColumns(section, measure), 842 - 56);
  assert.ok(groups.length >= 2);
  for (const g of groups) {
    assert.equal(g.columns[0], 0);
    assert.ok(g.widths.reduce((a, b) => a + b, 0) <= 786 + 1e-9);
  }
  assert.deepEqual(groups.flatMap((g) => g.columns.slice(1)), Array.from({ length: 30 }, (_, i) => i + 1));
  const bytes = await buildExportDocumentPdfBytes(documentOf('table', 'Wide', [{ id: 't', columns, rows: [{ cells: [{ text: 'SOG' }, ...Array.from({ length: 30 }, (_, i) => ({ text: `${i}.5` }))] }] }]), { fonts, readability: null });
  const { text } = check('wide', bytes, ['Boat 1', 'Boat 30', '29.5']);
  for (let i = 1; i <= groups.length; i += 1) assert.ok(text.includes(`Wide - columns ${i}/${groups.length}`));

  // With rows for several pages a group, every page begins with the title, the header lines and
  // the group's header row, and its rows go on where the page before left them.
  const tall = documentOf('table', 'Tall', [{ id: 't', columns, rows: Array.from({ length: 70 }, (_, r) => ({ cells: [{ text: `Row ${r}` }, ...Array.from({ length: 30 }, (_, i) => ({ text: `${r}.${i}` }))] })) }]);
  const { pages } = check('tall', await buildExportDocumentPdfBytes(tall, { fonts, readability: null }), ['Row 69', '69.29']);
  const pageTexts = Array.from({ length: pages }, (_, p) => execFileSync('pdftotext', ['-raw', '-f', String(p + 1), '-l', String(p + 1), join(dir, 'tall.pdf'), '-']).toString());
  const heads = pageTexts.map((page) => page.split('\n').slice(0, 3));
  const count = Number(/ - columns 1\/(\d+)$/.exec(heads[0][0])[1]);
  const perGroup = pages / count;
  assert.ok(count >= 2 && Number.isInteger(perGroup) && perGroup >= 2, `${pages} pages for ${count} groups`);
  pageTexts.forEach((page, p) => {
    const first = heads[p - (p % perGroup)];
    assert.deepEqual(heads[p], [`Tall - columns ${Math.floor(p / perGroup) + 1}/${count}`, 'Zeit: 12:00 – 13:00 (Europe/Zürich)', first[2]], `page ${p + 1}`);
    assert.match(heads[p][2], /^Metric Boat \d+ /);
    assert.ok(page.includes(`Tillerwise ${p + 1} / ${pages}`));
  });
  // Each group's rows go on from one page to the next.
  const firstRows = pageTexts.map((page) => Number(/\nRow (\d+) /.exec(page)[1]));
  for (let p = 0; p < pages; p += 1) assert.equal(firstRows[p] === 0, p % perGroup === 0, `page ${p + 1} begins at row ${firstRows[p]}`);
});

test('wrapping cuts words too wide for a line and keeps empty lines; other contracts are refused', async () => {
  const measure = (t) => t.length;
  assert.deepEqual(wrapTextByWidth('aaaa bb cccccccccccc\n\nd', 10, measure), ['aaaa bb', 'cccccccccc', 'cc', '', 'd']);
  assert.deepEqual(wrapTextByWidth('', 10, measure), ['']);
  // A tab or another blank that fits on one line still prints as one blank.
  assert.deepEqual(['a\tb', 'a\u2003b', 'a\u00A0b'].map((t) => wrapTextByWidth(t, 10, measure)), [['a b'], ['a b'], ['a b']]);
  const tabbed = await buildExportDocumentPdfBytes(documentOf('table', 'Tabs', [{ id: 't', columns: [{ key: 'metric', label: 'Metric' }], rows: [{ cells: [{ text: 'SOG\tkn' }] }] }]), { fonts, readability: null });
  assert.ok(check('tabs', tabbed, ['SOG kn']).text.includes('SOG kn'));
  await assert.rejects(buildExportDocumentPdfBytes({ contractName: 'Other', contractVersion: 1 }, { fonts }), { message: 'Unsupported shared export document contract' });
  await assert.rejects(buildExportDocumentPdfBytes(documentOf('table', 'Team 中', []), { fonts }), { message: 'Embedded PDF font IBMPlexSansMedium has no glyph for U+4E2D (中)' });
});

test('a document HTML without a table or body becomes a page holding the plot figure first', async () => {
  const canvas = { width: 1200, toDataURL: () => 'data:image/png;base64,AAAA' };
  const html = await buildExportDocumentHtml({ ...startDoc(), title: 'A <b>"x"</b>', html: '<p>rows</p>' }, { renderPlot: () => canvas });
  assert.match(html, /^<!doctype html><html><head><meta charset="utf-8"><title>A &lt;b&gt;&quot;x&quot;&lt;\/b&gt;<\/title><\/head><body><figure class="tillerwise-export-plot"/);
  assert.ok(html.endsWith('<p>rows</p></body></html>'));
  const withTable = await buildExportDocumentHtml({ ...startDoc(), html: '<html><body><h1>x</h1><TABLE></TABLE></body></html>' }, { renderPlot: () => canvas });
  assert.match(withTable, /<h1>x<\/h1><figure[^>]*><img src="data:image\/png;base64,AAAA" alt="Départ plot" style="display:block;width:100%;height:auto;max-width:1200px"><\/figure><TABLE>/);
});

test('cell texts with stray blanks print as their single-blank lines, and one export leaves nothing to the next', async () => {
  const tableOf = (texts) => documentOf('table', 'Blanks', [{ id: 't', columns: [{ key: 'metric', label: 'Metric' }, ...texts.map((_, i) => ({ key: `b${i}`, label: `B${i}` }))],
    rows: [{ cells: [{ text: 'SOG' }, ...texts.map((text) => ({ text }))] }, { cells: [{ text: 'COG' }, ...texts.map((_, i) => ({ text: `${i}.25` }))] }] }]);
  const spaced = await buildExportDocumentPdfBytes(tableOf([' 1.5 ', 'a  b', 'c\td', 'e \n f']), { fonts, readability: null });
  const plain = await buildExportDocumentPdfBytes(tableOf(['1.5', 'a b', 'c d', 'e\nf']), { fonts, readability: null });
  // The stray blanks only widen the measured columns, which stay at their least width here.
  assert.deepEqual(Buffer.from(spaced), Buffer.from(plain));
  const wide = await buildExportDocumentPdfBytes(documentOf('table', 'Wide', [{ id: 't', columns: [{ key: 'metric', label: 'Metric' }, ...Array.from({ length: 40 }, (_, i) => ({ key: `b${i}`, label: `Boat ${i}` }))],
    rows: Array.from({ length: 90 }, (_, r) => ({ cells: [{ text: `Row ${r}` }, ...Array.from({ length: 40 }, (_, i) => ({ text: `${r}.${i} km/h` }))] })) }]), { fonts, readability: null });
  assert.ok(wide.length > plain.length);
  assert.deepEqual(Buffer.from(await buildExportDocumentPdfBytes(tableOf(['1.5', 'a b', 'c d', 'e\nf']), { fonts, readability: null })), Buffer.from(plain));
  check('blanks', plain, ['1.5', 'a b', 'c d', '3.25']);
});

test('each PDF blob, made from the pieces of the file, holds the bytes of its PDF after the next ones are made', async () => {
  const plot = { width: 2, height: 1, bytes: new Uint8Array([0xFF, 0xD8, 0xFF, 0xD9]) };
  // Pages long enough for their streams to go to the blob as they stand.
  const longDoc = documentOf('table', 'Long', [{ id: 't', columns: [{ key: 'metric', label: 'Metric' }, ...Array.from({ length: 12 }, (_, i) => ({ key: `b${i}`, label: `Boat ${i}` }))],
    rows: Array.from({ length: 60 }, (_, r) => ({ cells: [{ text: `Row ${r}` }, ...Array.from({ length: 12 }, (_, i) => ({ text: `${r}.${i} kn` }))] })) }]);
  const made = [];
  for (const [doc, deps] of [[tableDoc, {}], [longDoc, {}], [xyDoc, {}], [startDoc(), { plot }], [longDoc, {}], [tableDoc, {}]]) {
    const bytes = await buildExportDocumentPdfBytes(doc, { fonts, readability: null, ...deps });
    const blob = await buildExportDocumentVectorPdfBlob(doc, { fonts, readability: null, ...deps });
    assert.equal(blob.type, 'application/pdf');
    made.push([blob, bytes]);
  }
  for (const [blob, bytes] of made) assert.deepEqual(Buffer.from(await blob.arrayBuffer()), Buffer.from(bytes));
});

test('rows of one line a cell print as the general drawing prints them: on every page, around dividers, wrapped and ranked rows, and with a readability policy', async () => {
  const columns = [{ key: 'metric', label: 'Metric' }, ...Array.from({ length: 16 }, (_, i) => ({ key: `b${i}`, label: `Boat ${i}`, textColor: i === 8 ? '#0000FF' : '' }))];
  const tokens = ['best', 'worst', 'none', 'baseline', 'positive'];
  // `blank` between the words of each row's first cell: two of them send the row through the
  // general drawing, which prints them as one.
  const docOf = (blank) => documentOf('table', 'Rows', [{ id: 't', columns, rows: Array.from({ length: 75 }, (_, r) => (r % 31 === 7 ? { kind: 'divider', cells: [{ text: `Leg ${r}` }] } : r === 12 ? { kind: 'empty', cells: [] } : {
    cells: [{ text: `Row${blank}${r}` }, ...Array.from({ length: 16 }, (_, i) => ({
      text: r % 9 === 4 && i === 5 ? `${r}.${i} and a text too long for one line` : `${r}.${i}`, token: tokens[(r + i) % 5],
      textColor: i === 3 && r % 4 === 0 ? '#FF2222' : i === 6 && r % 2 ? '#0000FF' : '',
      rank: r === 20 && i < 2 ? { text: `#${i + 1}`, edge: i ? 'none' : 'top', color: '#067647' } : undefined,
    }))],
  })) }]);
  // A policy that leaves every colour as it is, and one that fills the blue texts darker and
  // outlines the red ones, whose rows then go through the general drawing.
  const plainPolicy = { outlineOpacity: 1, style: ({ color }) => ({ fill: color, outline: null, outlineWidth: 0 }) };
  const outlinePolicy = { outlineOpacity: 0.5, style: ({ color }) => (color === '#FF2222' ? { fill: '#EE1111', outline: '#000000', outlineWidth: 2 }
    : { fill: color === '#0000FF' ? '#1111AA' : color, outline: null, outlineWidth: 0 }) };
  const render = (name, page) => execFileSync('pdftoppm', ['-r', '100', '-f', String(page), '-l', String(page), join(dir, `${name}.pdf`)], { maxBuffer: 1 << 26 });
  const samePages = (a, b) => {
    assert.equal(a.text, b.text);
    assert.equal(a.pages, b.pages);
    for (let p = 1; p <= a.pages; p += 1) assert.ok(render(a.name, p).equals(render(b.name, p)), `${a.name} and ${b.name}: page ${p} renders the same`);
  };
  const print = async (name, blank, readability) => ({ name, ...check(name, await buildExportDocumentPdfBytes(docOf(blank), { fonts, readability }), ['Row 74', '74.15', 'Leg 38', 'No data']) });
  const fast = await print('rows-fast', ' ', null);
  samePages(fast, await print('rows-general', '  ', null));
  samePages(fast, await print('rows-plain-policy', ' ', plainPolicy));
  samePages(await print('rows-outlined', ' ', outlinePolicy), await print('rows-wrapped-outlined', '  ', outlinePolicy));
});
