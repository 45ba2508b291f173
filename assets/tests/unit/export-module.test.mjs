import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createExportServices, exportFileName, exportName, getExportHeaderLines, tableSortLine } from '../../js/shared/export/export-module.js';
import { withExportTexts } from '../../js/shared/export/document-text.js';

test('export names carry the local date and time; header lines drop blanks and repeats', () => {
  const at = new Date(2026, 0, 5, 7, 8, 9);
  assert.equal(exportName('table', at), 'table_20260105_070809.webp');
  assert.equal(exportFileName('table', 'csv', at), 'table_20260105_070809.csv');
  const lines = getExportHeaderLines('table', { range: { start: Date.UTC(2026, 0, 5, 12), end: Date.UTC(2026, 0, 5, 13, 30, 5) }, timeZone: 'UTC', extra: ['Aggregation: Average', '', 'Aggregation: Average'] });
  assert.deepEqual(lines, ['Time: 05/01/2026, 12:00:00 - 05/01/2026, 13:30:05 (UTC) | Duration: 1:30:05', 'Aggregation: Average']);
});

test("the table's sort line: its metric and direction, open log order without one, time order under a leg filter", () => {
  for (const [given, line] of [
    [{ sortLabel: 'SOG', sortOrder: 'best-left' }, 'Sorted by SOG desc'],
    [{ sortLabel: 'SOG', sortOrder: 'worst-left' }, 'Sorted by SOG asc'],
    [{ sortLabel: '' }, 'Sorted by Open log order'],
    [{ sortLabel: 'SOG', sortOrder: 'best-left', legFilter: '3' }, 'Sorted by Time asc'],
    [{ sortLabel: '', legFilter: 'upwind' }, 'Sorted by Time asc'],
    [{ sortLabel: 'SOG', legFilter: 'all' }, 'Sorted by SOG desc'],
  ]) assert.equal(tableSortLine(given), line, JSON.stringify(given));
});

test('CSV and HTML from the sections: headings over the columns of every section, dividers, line breaks and escaping', () => {
  const race = (id, logIds) => ({ id, title: id === 'race' ? 'Race' : 'Leg 1 <upwind>', columns: [{ key: 'metric', label: '' }, ...logIds.map((k) => ({ key: k, label: k.toUpperCase(), textColor: '#ff0000' }))],
    rows: [{ kind: 'divider', cells: [{ text: 'Timing' }] }, { kind: 'data', cells: [{ text: 'Start:', token: 'label' },
      ...logIds.map((k, i) => ({ text: i === 0 ? '16:08:00\nNZDT' : '+0:12, "late"', token: i === 0 ? 'baseline' : 'negative', textColor: '#ff0000' }))] }] });
  const doc = withExportTexts({ title: 'Race & more', headerLines: ['Time: a < b'], sections: [race('race', ['usa', 'ita']), race('leg:1', ['ita', 'gbr'])] },
    { readability: { style: () => ({ fill: '#aa0000', outline: '#000000', outlineWidth: 1.5, outlineOpacity: 0.5 }) } });
  // One column per key in first-seen order, headed by its label; a column without one by its key.
  assert.deepEqual(doc.csv.split('\r\n'), ['Section,metric,USA,ITA,GBR', 'race,Start:,16:08:00 NZDT,"+0:12, ""late""",', 'leg:1,Start:,,16:08:00 NZDT,"+0:12, ""late"""']);
  assert.ok(doc.html.includes('<h1>Race &amp; more</h1><div class="meta"><div>Time: a &lt; b</div></div>'));
  assert.ok(doc.html.includes('<h2>Leg 1 &lt;upwind&gt;</h2>'));
  assert.ok(doc.html.includes('<tr class="divider"><th colspan="3">Timing</th></tr>'));
  assert.ok(doc.html.includes('<td class="token-baseline" style="color:#aa0000;-webkit-text-stroke:1.5px #00000080;paint-order:stroke fill">16:08:00<br>NZDT</td>'));
  assert.equal(withExportTexts({ sections: [] }).csv, 'Section');
});

test('the screenshot goes only to the messaging service, with a well-formed token, and the token is never logged', async () => {
  const calls = [];
  const logged = [];
  const fetchImpl = async (url, init) => {
    calls.push({ url, init });
    return { ok: true, status: 200 };
  };
  const services = createExportServices({ saveFile: async () => true, fetchImpl, serviceHosts: { messaging: 'http://127.0.0.1:9' }, debugLog: (l) => logged.push(l) });
  const blob = new Blob([new Uint8Array([0x89, 0x50, 0x4E, 0x47])], { type: 'image/png' });
  await assert.rejects(services.sendTelegramScreenshot({ blob }), { message: 'Enter the Telegram bot token in the export settings first' });
  for (const token of ['123:abc/../../x', '123:short', 'abc:defghijklmnop', '123456:abcdefghijk?x=1']) {
    services.setMessagingCredentials({ token, chat: '42' });
    await assert.rejects(services.sendTelegramScreenshot({ blob }), { message: 'The Telegram bot token is not valid' });
  }
  assert.equal(calls.length, 0);
  services.setMessagingCredentials({ token: ' 123456:AAbb-cc_dd1234 ' });
  await services.sendTelegramScreenshot({ blob, fileName: 'tillerwise-table', caption: 'Start: 12:00:00 UTC | Duration: 5:00' });
  assert.equal(calls.length, 1);
  assert.equal(calls[0].url, 'http://127.0.0.1:9/bot123456:AAbb-cc_dd1234/sendPhoto');
  assert.equal(calls[0].init.credentials, 'omit');
  const form = calls[0].init.body;
  assert.equal(form.get('chat_id'), '42');
  assert.equal(form.get('photo').name, 'tillerwise-table.png');
  assert.ok(!logged.some((l) => l.includes('AAbb')));

  const failing = createExportServices({ saveFile: async () => true, fetchImpl: async () => ({ ok: false, status: 401 }), serviceHosts: { messaging: 'http://127.0.0.1:9' } });
  failing.setMessagingCredentials({ token: '123456:AAbb-cc_dd1234', chat: '42' });
  await assert.rejects(failing.sendTelegramScreenshot({ blob }), { message: 'The messaging service answered 401' });
  const unconfigured = createExportServices({ saveFile: async () => true, fetchImpl, serviceHosts: { messaging: '' } });
  await assert.rejects(unconfigured.sendTelegramScreenshot({ blob }), { message: 'The messaging service is not configured' });
});
