// The browser build's share inbox in Chromium, from the static server (no desktop bridge): the
// share worker registered over the page's base path, a shared form post stored by the worker in
// the IndexedDB inbox and taken by the page at start-up, and a batch put in the inbox imported on
// focus under its lock and removed once imported. Without a folder picker the page keeps its logs
// in the browser's private file storage, and a log stored there opens from the Library.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { REAL_LOGS, answerDialogsUntil, browserStorageEntries, libraryRows, waitForStartupReady } from './support/library-page.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/web-share-inbox');
const GPX = readFileSync(join(REAL_LOGS, 'fit-gpsbabel-gpx/garmin-edge-800.gpx'));
// A page of the root folder that loads nothing, for driving the runtime module alone.
const BLANK = '<!doctype html><meta charset="utf-8"><title>share inbox</title>';
const RELEASE_INFO = "globalThis.__TILLERWISE_RELEASE_INFO__ = Object.freeze({ productName: 'Tillerwise', version: '9.8.7' });";

let server;
let browser;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startStaticServer(undefined, new Map([
    ['/share-inbox-blank.html', ['text/html; charset=utf-8', BLANK]],
    ['/js/runtime/app-release-info.js', ['text/javascript', RELEASE_INFO]],
  ]));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The inbox read straight from IndexedDB, as {id, names, sizes, receivedAt} by id.
const readInbox = (page) => page.evaluate(() => new Promise((done, fail) => {
  const request = indexedDB.open('tillerwise-incoming-files-v1:/', 1);
  request.onerror = () => fail(request.error);
  request.onsuccess = () => {
    const all = request.result.transaction('batches').objectStore('batches').getAll();
    all.onsuccess = () => {
      request.result.close();
      done(all.result.map((batch) => ({
        id: batch.id, names: batch.files.map((f) => f.name), sizes: batch.files.map((f) => f.size), receivedAt: batch.receivedAt,
      })));
    };
  };
}));

test('a shared form post goes through the share worker into the inbox, is imported into the Library and leaves the inbox', async () => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  // A browser without a folder picker (the private file storage holds the logs).
  await context.addInitScript(() => {
    delete Window.prototype.showDirectoryPicker;
    delete globalThis.showDirectoryPicker;
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.origin}/index.html`);
  await waitForStartupReady(page);
  const worker = await page.evaluate(async () => {
    const registration = await navigator.serviceWorker.ready;
    return { scope: registration.scope, script: registration.active.scriptURL };
  });
  assert.deepEqual(worker, { scope: `${server.origin}/`, script: `${server.origin}/share-worker.js` });
  assert.deepEqual(await libraryRows(page), []);

  // What a Web Share Target sends: a multipart form post navigating to a page of the scope.
  await page.evaluate((base64) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'shared-race.gpx'));
    const form = document.createElement('form');
    form.method = 'post';
    form.enctype = 'multipart/form-data';
    form.action = '/index.html?share';
    const input = document.createElement('input');
    input.type = 'file';
    input.name = 'logs';
    input.files = transfer.files;
    form.append(input);
    document.body.append(form);
    form.submit();
  }, GPX.toString('base64'));
  await page.waitForURL(`${server.origin}/index.html`);
  await waitForStartupReady(page);
  await answerDialogsUntil(page, () => document.querySelectorAll('#logSidebarList .library-row').length === 1
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop')
    && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), null, { shots: SHOTS });
  const rows = await libraryRows(page);
  assert.equal(rows.length, 1);
  assert.ok(rows[0].thumbnailPoints > 1, JSON.stringify(rows));
  const entries = await browserStorageEntries(page, 'tillerwise-browser-cache-v1');
  assert.equal(entries.filter((name) => name.endsWith('.sw2')).length, 1, entries.join(', '));
  assert.deepEqual(entries.filter((name) => name.startsWith('twwrite-')), [], 'no stage is left');
  assert.ok(entries.includes('sw2-cache-manifest-v1.json'));
  assert.equal(page.workers().filter((w) => w.url().includes('wasm-import-worker')).length, 1, 'one import worker imports and prepares');
  assert.deepEqual(await readInbox(page), [], 'the imported batch is removed from the inbox');
  const shot = await page.screenshot({ path: join(SHOTS, 'library-after-share.png') });
  assert.ok(distinctColours(shot) > 50);

  // A reload lists the stored log again.
  await page.reload();
  await waitForStartupReady(page);
  await page.waitForFunction(() => document.querySelectorAll('#logSidebarList .library-row').length === 1, null, { timeout: 20000 });
  assert.deepEqual((await libraryRows(page)).map((row) => row.title), rows.map((row) => row.title));
  // Opening the row reads the saved copy from the browser's log storage.
  await page.click('#logSidebarList .library-row');
  await answerDialogsUntil(page, () => document.querySelector('#logSidebarList .library-row')?.dataset.state === 'open', null,
    { timeout: 30000, shots: SHOTS });
  assert.notEqual(await page.$eval('#stats', (node) => node.textContent), 'No log loaded');
  await page.screenshot({ path: join(SHOTS, 'library-after-reload-open.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a batch put in the inbox is imported on focus under its lock and removed afterwards', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.origin}/share-inbox-blank.html`);
  await page.evaluate(async () => {
    const { installIncomingLogHandlers } = await import('/js/imports/core/incoming-log-runtime.mjs');
    globalThis.imports = [];
    globalThis.handle = await installIncomingLogHandlers({
      windowRef: globalThis,
      importFiles: async (files, options) => {
        const locks = await navigator.locks.query();
        globalThis.imports.push({
          reason: options.reason,
          files: await Promise.all(files.map(async (f) => ({ name: f.name, size: (await f.arrayBuffer()).byteLength }))),
          held: locks.held.map((lock) => lock.name),
        });
        return { ok: true };
      },
    });
    await navigator.serviceWorker.ready;
  });
  await page.waitForTimeout(400);
  await page.evaluate((base64) => new Promise((done, fail) => {
    const request = indexedDB.open('tillerwise-incoming-files-v1:/', 1);
    request.onerror = () => fail(request.error);
    request.onsuccess = () => {
      const tx = request.result.transaction('batches', 'readwrite');
      const file = new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'shared-race.gpx');
      tx.objectStore('batches').put({ id: 'c0ffee00-0000-4000-8000-000000000002', files: [file], receivedAt: Date.now() });
      tx.oncomplete = () => {
        request.result.close();
        done();
      };
      tx.onerror = () => fail(tx.error);
    };
  }), GPX.toString('base64'));
  assert.equal((await readInbox(page)).length, 1);
  await page.evaluate(() => globalThis.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => globalThis.imports.length > 0, null, { timeout: 10000 });
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => globalThis.imports), [{
    reason: 'external_handoff',
    files: [{ name: 'shared-race.gpx', size: GPX.length }],
    held: ['tillerwise-incoming:c0ffee00-0000-4000-8000-000000000002'],
  }]);
  assert.deepEqual(await readInbox(page), [], 'the imported batch is removed from the inbox');
  await page.evaluate(() => globalThis.handle.dispose());
  assert.deepEqual(errors, []);
  await context.close();
});

test('the inbox lists by arrival, then id; a batch it cannot keep fails with its message', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${server.origin}/share-inbox-blank.html`);
  const result = await page.evaluate(async () => {
    const { openWebShareInbox } = await import('/js/imports/core/web-share-inbox.mjs');
    const inbox = await openWebShareInbox({ scopePath: '/order-test/' });
    await inbox.put({ id: 'b', files: [new File(['x'], 'b.gpx')], receivedAt: 5 });
    await inbox.put({ id: 'a', files: [new File(['y'], 'a.gpx')], receivedAt: 5 });
    await inbox.put({ id: 'c', files: [], receivedAt: 1 });
    const stamped = await inbox.put({ id: 'd', files: [new File(['zz'], 'd.nmea')] });
    const refused = await inbox.put({ id: 'e', files: [() => 1] }).then(() => 'stored', (error) => error.message);
    const listed = await inbox.list();
    const got = await inbox.get('d');
    const missing = await inbox.get('nothing');
    await inbox.remove('b');
    const left = (await inbox.list()).map((batch) => batch.id);
    inbox.close();
    return {
      order: listed.map((batch) => batch.id), stamped: stamped.receivedAt > 1e12, refused,
      got: got.map((f) => [f.name, f.size]), missing, left,
    };
  });
  assert.deepEqual(result, {
    order: ['c', 'a', 'b', 'd'], stamped: true, refused: 'Shared files could not be saved locally.',
    got: [['d.nmea', 2]], missing: null, left: ['c', 'a', 'd'],
  });
  await context.close();
});
