// The page's in-page import runtime in Chromium: its module worker runs the WebAssembly build of
// the native import entry and answers as the native build does, for a .tiw log, a VTK RTK log
// with split outputs and a refused file.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { nativeProbeLines } from './support/native-probe.mjs';

const env = useBrowserAndServer();
const hex = (bytes) => Buffer.from(bytes).toString('hex');

// The native answer of one request: [status, header or message, files].
function nativeImport(request, bytes) {
  const json = Buffer.from(JSON.stringify({ ...request, bytes: [] }), 'utf8');
  const length = Buffer.alloc(4);
  length.writeUInt32LE(json.length);
  const [line] = nativeProbeLines([`import_source ${hex(Buffer.concat([length, json, bytes]))}`]);
  const answer = Buffer.from(line, 'hex');
  if (answer[0] !== 0) return { status: answer[0], message: answer.subarray(1).toString('utf8') };
  const headerLength = answer.readUInt32LE(1);
  const header = JSON.parse(answer.subarray(5, 5 + headerLength).toString('utf8'));
  return { status: 0, header, fileBytes: answer.length - 5 - headerLength };
}

// Time stamps of the import itself differ between two runs.
const withoutTimes = (value) => JSON.parse(JSON.stringify(value ?? null).replace(/("[A-Za-z]*(?:Ms|At)"):-?[0-9.eE+-]+/g, '$1:0'));

test('the in-page import runtime answers as the native import entry', async () => {
  const names = ['tiw', 'vtk-rtk'];
  const files = nativeProbeLines(names.map((name) => `import_fixture ${hex(Buffer.from(name))}`)).map((line) => Buffer.from(line, 'hex'));
  const requests = [
    { providerId: 'legacy-tiw', fileName: 'logs\\day2.tiw', metadataPatch: { eventName: 'Spring' }, bytes: files[0] },
    { providerId: 'vtk', fileName: 'rtk-race.vtk', metadataPatch: {}, bytes: files[1] },
    { providerId: 'legacy-tiw', fileName: 'cut.tiw', metadataPatch: {}, bytes: files[0].subarray(0, 6) },
  ];
  const base = { sourceModifiedAtMs: null, payloadMode: 'raw', addGainByKey: {}, csvMapping: null };
  const expected = requests.map(({ bytes, ...request }) => nativeImport({ ...base, ...request }, bytes));

  const { page, errors } = await openPage(env.browser, env.server.origin);
  const actual = await page.evaluate(async (given) => {
    const { createWasmImportRuntime } = await import('/js/imports/wasm/wasm-import-runtime.js');
    const runtime = createWasmImportRuntime();
    const fromHex = (text) => Uint8Array.from(text.match(/../g) ?? [], (h) => parseInt(h, 16));
    const out = [];
    for (const request of given) {
      try {
        const result = await runtime.parseImportSource({ ...request, bytes: fromHex(request.bytes), requireNative: true });
        const size = (bytes) => bytes.length;
        const magic = (bytes) => new TextDecoder().decode(bytes.subarray(0, 8));
        out.push({
          status: 0, providerId: result.providerId, meta: result.meta, summary: result.summary, diagnostics: result.diagnostics,
          fileBytes: size(result.bytes) + result.splitOutputs.reduce((n, s) => n + size(s.bytes), 0),
          magics: [result.bytes, ...result.splitOutputs.map((s) => s.bytes)].filter((b) => b.length > 0).map(magic),
          splits: result.splitOutputs.map((s) => ({ logName: s.logName, teamName: s.teamName, splitKind: s.splitKind, meta: s.meta })),
        });
      } catch (error) {
        out.push({ status: 1, message: error.message });
      }
    }
    runtime.dispose();
    return out;
  }, requests.map((r) => ({ ...r, bytes: hex(r.bytes) })));
  assert.deepEqual(errors, []);
  assert.equal(actual.length, expected.length);
  for (let i = 0; i < expected.length; i += 1) {
    const want = expected[i];
    const got = actual[i];
    assert.equal(got.status, want.status, `request ${i}: ${got.message || ''}`);
    if (want.status !== 0) {
      assert.equal(got.message, want.message);
      continue;
    }
    const result = want.header.result;
    assert.equal(got.providerId, result.providerId);
    assert.deepEqual(withoutTimes(got.meta), withoutTimes(result.meta), `request ${i} meta`);
    assert.deepEqual(withoutTimes(got.summary), withoutTimes(result.summary), `request ${i} summary`);
    const { backend, ...diagnostics } = got.diagnostics;
    assert.equal(backend, 'wasm');
    assert.deepEqual(withoutTimes(diagnostics), withoutTimes(result.diagnostics), `request ${i} diagnostics`);
    assert.equal(got.fileBytes, want.fileBytes, `request ${i} SW2 bytes`);
    assert.ok(got.magics.length > 0 && got.magics.every((m) => m === 'TWLV2LE!'));
    assert.deepEqual(got.splits.map((s) => [s.logName, s.teamName, s.splitKind]),
      result.splitOutputs.map((s) => [s.logName.trim(), (s.teamName || '').trim(), s.splitKind]));
  }
  // The answers are what they should be, not only equal.
  assert.equal(expected[0].header.result.meta.logName, 'Harbour practice');
  assert.equal(expected[0].header.result.meta.eventName, 'Spring');
  assert.deepEqual(actual[1].splits.map((s) => s.splitKind), ['velocitek_rtk_boat_split', 'velocitek_rtk_mark_split', 'velocitek_rtk_mark_split']);
  assert.equal(expected[2].message, 'Legacy TIW file is too short.');
  await page.close();
});
