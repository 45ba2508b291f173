import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createExportServices, exportFileName, exportName, getExportHeaderLines, tableSortLine } from '../../js/shared/export/export-module.js';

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
