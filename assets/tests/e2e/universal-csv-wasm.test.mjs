// The in-page build's universal CSV inspection in Chromium: the import runtime's worker answers
// the inspection document, validates a chosen mapping against the whole file, applies a saved
// mapping, and imports the file under it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';

const env = useBrowserAndServer();

function track(rows) {
  const lines = ['stamp,breite,laenge'];
  for (let i = 0; i < rows; i += 1) lines.push(`${1718090000 + i},${(52.1 + 0.00004 * i).toFixed(6)},${(4.3 + 0.00005 * i).toFixed(6)}`);
  return `${lines.join('\n')}\n`;
}

test('the in-page runtime inspects, validates, applies a saved mapping and imports a universal CSV', async () => {
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const answer = await page.evaluate(async ({ first, second }) => {
    const { createWasmImportRuntime } = await import('/js/imports/wasm/wasm-import-runtime.js');
    const runtime = createWasmImportRuntime();
    const bytes = new TextEncoder().encode(first);
    const fresh = await runtime.inspectUniversalCsv({ bytes, sourceModifiedAtMs: 1718100000000 });
    const validated = await runtime.inspectUniversalCsv({ bytes, csvMapping: fresh.proposedMapping });
    const other = new TextEncoder().encode(second);
    const saved = await runtime.inspectUniversalCsv({ bytes: other, savedMappings: [fresh.proposedMapping] });
    const refused = await runtime.inspectUniversalCsv({ bytes: other, csvMapping: fresh.proposedMapping });
    const imported = await runtime.parseImportSource({
      providerId: 'universal-csv', fileName: 'page.csv', bytes, csvMapping: validated.proposedMapping, payloadMode: 'raw', requireNative: true,
    });
    runtime.dispose();
    return {
      fresh: { state: fresh.state, columns: fresh.columns, alternatives: fresh.alternatives.length, time: fresh.proposedMapping.timestamp },
      validated: { state: validated.state, usable: validated.usableRows, preview: validated.preview.length, reasons: validated.reasons },
      saved: { state: saved.state, used: saved.usedSavedMapping, usable: saved.usableRows },
      refused: { state: refused.state, reasons: refused.reasons },
      imported: { providerId: imported.providerId, bytes: imported.bytes.length, backend: imported.diagnostics.backend },
    };
  }, { first: track(200), second: track(50) });
  assert.deepEqual(answer.fresh.columns, ['stamp', 'breite', 'laenge']);
  assert.equal(answer.fresh.state, 'needs-resolution');
  assert.ok(answer.fresh.alternatives > 1);
  assert.deepEqual(answer.fresh.time, { columns: [0], format: 'unix-s' });
  assert.deepEqual(answer.validated, { state: 'ready', usable: 200, preview: 12, reasons: ['Selected interpretation validated against the whole file.'] });
  assert.deepEqual(answer.saved, { state: 'ready', used: true, usable: 50 });
  assert.deepEqual(answer.refused, { state: 'needs-resolution', reasons: ['CSV mapping belongs to another source.'] });
  assert.equal(answer.imported.providerId, 'universal-csv');
  assert.ok(answer.imported.bytes > 0);
  assert.equal(answer.imported.backend, 'wasm');
  assert.deepEqual(errors, []);
});
