// The Library's "export" of saved copies: through the selection bar, a missing copy among three
// is reported and stays selected while the other two are written byte for byte under their entry
// names; names that are not plain file names are refused before anything is written; a cancelled
// save dialog and a refused write; the desktop's save dialog and the browser's downloads.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createLibraryExportRuntime, createSavedCopyWriter, SAVED_COPY_MISSING } from '../../js/app/catalog/library-export-runtime.mjs';
import { createLibraryListRuntime } from '../../js/app/sidebar/library-list-runtime.mjs';
import { createFakeDocument } from './support/fake-dom.mjs';

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((done) => setImmediate(done));
};

// A cache holding `entries` (name -> bytes): a read or stat of anything else fails as the native
// store's does.
function fakeCache(entries) {
  const reads = [];
  return {
    reads,
    async readEntryBinary(name) {
      reads.push(name);
      if (!entries.has(name)) throw new Error('SW2 cache entry is unavailable.');
      return entries.get(name);
    },
    async statEntry(name) {
      if (!entries.has(name)) throw new Error('SW2 cache entry is unavailable.');
      return { name, size: entries.get(name).length, last_modified: 0 };
    },
  };
}

const record = (entry, title) => ({ cacheEntryName: entry, fileName: entry, logName: title, sourceType: 'file', startTs: 1718100000000 });

test('export through the selection bar: two copies written, the missing one reported and kept selected', async () => {
  const doc = createFakeDocument();
  const side = doc.createElement('div');
  const container = doc.createElement('ul');
  side.append(container);
  doc.body.append(side);
  const records = [record('race-a.sw2', 'Race A'), record('race-b.sw2', 'Race B'), record('race-c.sw2', 'Race C')];
  const catalog = {
    list: () => records,
    get: (key) => records.find((r) => r.cacheEntryName === key) ?? null,
    subscribe: () => () => {},
  };
  const ids = records.map((r) => r.cacheEntryName);
  const applicationRead = async (operation, fields) => (operation === 'library-query'
    ? { sections: [{ dateKey: '2024-06-11', ids }], visibleIds: ids, facetOptions: {} }
    : { selectedCount: fields.selectedIds.length, allSelected: fields.selectedIds.length === fields.ids.length });
  const bytesA = Uint8Array.from([1, 2, 3]);
  const bytesC = Uint8Array.from([9, 8]);
  const cache = fakeCache(new Map([['race-a.sw2', bytesA], ['race-c.sw2', bytesC]]));
  const saved = [];
  const exporter = createLibraryExportRuntime({ cache, save: async (name, bytes) => saved.push([name, bytes]) && { canceled: false } });
  const statuses = [];
  const list = createLibraryListRuntime({
    documentRef: doc, container, catalog, applicationRead,
    onSelectionAction: async (action, chosen) => {
      assert.equal(action, 'export');
      const result = await exporter.exportRecords(chosen);
      statuses.push(result.statusText);
      return result;
    },
  });
  await list.refresh();
  side.querySelector('.library-select-toggle').click();
  await settle();
  side.querySelector('.library-select-all').click();
  await settle();
  const bar = side.querySelector('.library-selection-bar');
  assert.deepEqual(bar.querySelectorAll('.library-selection-action').map((b) => b.textContent), ['Open', 'Close', 'Edit', 'Export', 'Archive', 'Delete']);
  bar.querySelector('.library-selection-export').click();
  await settle();

  assert.deepEqual(saved, [['race-a.sw2', bytesA], ['race-c.sw2', bytesC]]);
  assert.deepEqual(statuses, [`Exported 2 of 3 logs. Race B: ${SAVED_COPY_MISSING}.`]);
  assert.equal(list.isSelecting(), true, 'a partial failure keeps the selection mode');
  assert.deepEqual(list.getSelectedKeys(), ['race-b.sw2']);
  assert.equal(side.querySelector('.library-selection-count').textContent, '1 selected');
  list.dispose();
});

test('export refusals, cancel and write failures, each reported per log', async (t) => {
  const cache = fakeCache(new Map([['a.sw2', Uint8Array.from([1])], ['b.sw2', Uint8Array.from([2])]]));
  const cases = [
    {
      name: 'names that are not plain file names are refused before any read or write',
      records: [record('../up.sw2', 'Up'), record('a.sw2', 'A'), record('sub/b.sw2', 'Sub'), record('notes.txt', 'Notes'), { logName: 'No entry', fileName: 'x.gpx' }],
      save: () => ({ canceled: false }),
      status: 'Exported 1 of 5 logs. Up: saved copy name is not a plain file name; Sub: saved copy name is not a plain file name; '
        + 'Notes: saved copy name is not a plain file name; No entry: saved copy missing.',
      failed: ['../up.sw2', 'sub/b.sw2', 'notes.txt', 'x.gpx'], written: ['a.sw2'], reads: ['a.sw2'],
    },
    {
      name: 'a cancelled first dialog changes nothing',
      records: [record('a.sw2', 'A'), record('b.sw2', 'B')],
      save: () => ({ canceled: true }),
      status: 'Export canceled.', canceled: true, failed: [], written: [], reads: ['a.sw2'],
    },
    {
      name: 'a cancel after one file keeps the rest selected',
      records: [record('a.sw2', 'A'), record('b.sw2', 'B')],
      save: (name) => ({ canceled: name === 'b.sw2' }),
      status: 'Exported 1 of 2 logs; export canceled.', failed: ['b.sw2'], written: ['a.sw2'], reads: ['a.sw2', 'b.sw2'],
    },
    {
      name: 'a folder that cannot be written is reported with the writer\'s text',
      records: [record('a.sw2', 'A'), record('b.sw2', 'B')],
      save: (name) => {
        if (name === 'a.sw2') throw new Error('cannot write /read-only/a.sw2: Permission denied');
        return { canceled: false };
      },
      status: 'Exported 1 of 2 logs. A: cannot write /read-only/a.sw2: Permission denied.', failed: ['a.sw2'], written: ['b.sw2'],
      reads: ['a.sw2', 'b.sw2'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      cache.reads.length = 0;
      const result = await createLibraryExportRuntime({ cache, save: async (name) => c.save(name) }).exportRecords(c.records);
      assert.equal(result.statusText, c.status);
      assert.equal(result.canceled, c.canceled === true);
      assert.deepEqual(result.failedKeys, c.failed);
      assert.deepEqual(result.written, c.written);
      assert.deepEqual(cache.reads, c.reads);
    });
  }
  await t.test('a read that fails for another reason keeps its own text', async (tt) => {
    const storage = 'Tillerwise log storage is unavailable. Choose a log folder in Settings and try again.';
    for (const [what, statEntry, reason] of [
      ['the browser\'s log folder out of reach', async () => { throw new Error(storage); }, storage.replace(/\.$/, '')],
      ['the browser\'s copy gone', async (name) => ({ exists: false, name }), SAVED_COPY_MISSING],
      ['a copy that exists but cannot be read', async (name) => ({ exists: true, name }), storage.replace(/\.$/, '')],
    ]) {
      await tt.test(what, async () => {
        const failing = { readEntryBinary: async () => { throw new Error(storage); }, statEntry };
        const result = await createLibraryExportRuntime({ cache: failing, save: async () => ({ canceled: false }) }).exportRecords([record('a.sw2', 'A')]);
        assert.equal(result.statusText, `Exported 0 of 1 log. A: ${reason}.`);
        assert.deepEqual(result.failedKeys, ['a.sw2']);
      });
    }
  });
});

test('the writer: the desktop window saves through the save dialog, serve and browser mode download', async () => {
  const calls = [];
  const bridge = { saves: { saveFile: async (request) => {
    calls.push(request);
    return { canceled: false, path: `/picked/${request.defaultPath}` };
  } } };
  const desktop = createSavedCopyWriter({ bridge, shell: { transport: 'desktop' } });
  assert.equal(desktop.kind, 'save-dialog');
  await desktop.save('race.sw2', Uint8Array.from([7]));
  assert.deepEqual(calls, [{ defaultPath: 'race.sw2', filters: [{ name: 'SW2 logs', extensions: ['sw2'] }], fileBytes: Uint8Array.from([7]) }]);

  const doc = createFakeDocument();
  const clicked = [];
  const revoked = [];
  const timers = [];
  doc.defaultView = {
    Blob: class { constructor(parts, options) { this.parts = parts; this.type = options.type; } },
    URL: { createObjectURL: (blob) => `blob:${blob.parts[0].length}`, revokeObjectURL: (url) => revoked.push(url) },
    setTimeout: (fn) => timers.push(fn),
  };
  const original = doc.createElement;
  doc.createElement = (tag) => {
    const node = original(tag);
    if (tag === 'a') node.addEventListener('click', () => clicked.push([node.download, node.href, node.parentNode === doc.body]));
    return node;
  };
  for (const shell of [{ transport: 'serve' }, null]) {
    const writer = createSavedCopyWriter({ documentRef: doc, bridge: shell ? bridge : null, shell });
    assert.equal(writer.kind, 'download');
    assert.deepEqual(await writer.save('race.sw2', Uint8Array.from([1, 2])), { canceled: false });
  }
  assert.deepEqual(clicked, [['race.sw2', 'blob:2', true], ['race.sw2', 'blob:2', true]]);
  assert.equal(doc.body.querySelectorAll('a').length, 0, 'the link goes once clicked');
  timers.forEach((fn) => fn());
  assert.deepEqual(revoked, ['blob:2', 'blob:2']);
  assert.equal(calls.length, 1, 'serve mode has no save dialog');
});
