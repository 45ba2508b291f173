// The main window against `tillerwise-beta --serve` for the Library tests: opening the page,
// calling the program's commands as the page does, and the folders of a fresh home.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { ASSETS_ROOT } from './static-server.mjs';

export const APP_IDENTIFIER = 'com.tillerwise.beta';
export const cacheDirOf = (home) => join(home, '.local/share', APP_IDENTIFIER, 'sw2-cache');
export const inboxDirOf = (home) => join(home, '.local/share', `${APP_IDENTIFIER}.share`, 'IncomingLogs');

// One IPC command of the serve mode: JSON arguments or raw bytes; the parsed reply.
export async function ipc(server, command, args = {}) {
  const raw = args instanceof Uint8Array || Buffer.isBuffer(args);
  const response = await fetch(`${server.origin}/ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { authorization: `Bearer ${server.token}`, 'x-tillerwise-ipc': '1',
      'content-type': raw ? 'application/octet-stream' : 'application/json' },
    body: raw ? args : JSON.stringify(args),
  });
  const type = response.headers.get('content-type') || '';
  const value = type.startsWith('application/octet-stream') ? new Uint8Array(await response.arrayBuffer()) : await response.text();
  let parsed = value;
  if (typeof value === 'string') {
    try {
      parsed = value === '' ? null : JSON.parse(value);
    } catch {
      parsed = value;
    }
  }
  if (!response.ok) throw new Error(typeof parsed === 'string' ? parsed : JSON.stringify(parsed));
  return parsed;
}

export const REAL_LOGS = resolve(ASSETS_ROOT, '../test-data/real-logs');

// Saves a real log (a path under the real logs) in the cache through the program's own import
// commands, with an optional metadata patch.
export async function saveInCache(server, relative, providerId, entryName, metadataPatch = null) {
  const bytes = readFileSync(join(REAL_LOGS, relative));
  const parsed = await ipc(server, 'parse_import_source_native', {
    request: { providerId, fileName: relative.split('/').pop(), bytes: Array.from(bytes), sourceModifiedAtMs: 1718100000000, metadataPatch },
  });
  const staged = await ipc(server, 'stage_sw2_v4_import', Uint8Array.from(parsed.bytes));
  const stageId = typeof staged === 'string' ? staged : staged.stageId;
  await ipc(server, 'commit_sw2_v4_import_stage', { stageId, entryName });
}

// The cache listing's entry names.
export async function cacheEntryNames(server) {
  const listing = await ipc(server, 'list_sw2_cache_entry_meta', { limit: 0, deadlineMs: 0 });
  return listing.entries.map((entry) => entry.entry_name).sort();
}

// Opens the main window (in the context's first page, or a further one with `another`) and
// waits until the start-up is ready.
export async function openMainWindow(context, url, { another = false } = {}) {
  const page = (!another && context.pages()[0]) || await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(url);
  await waitForStartupReady(page);
  await page.waitForFunction(() => Boolean(globalThis.__TW_APP__?.library));
  return { page, errors };
}

// Waits until the page's start-up ends and checks that it is ready.
export async function waitForStartupReady(page) {
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_STARTUP_STATE__?.status)
    || globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'failed', null, { timeout: 60000 });
  const state = await page.evaluate(() => ({ startup: globalThis.__TW_STARTUP_STATE__, boot: globalThis.__TW_WEB_BOOTSTRAP_STATE__ }));
  assert.equal(state.startup?.status, 'ready', JSON.stringify(state));
}

// The sorted entry names of a folder of the browser's private file storage (made when missing).
export function browserStorageEntries(page, folder) {
  return page.evaluate(async (name) => {
    const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name, { create: true });
    const names = [];
    for await (const entry of dir.keys()) names.push(entry);
    return names.sort();
  }, folder);
}

// The Library rows the page shows: key, title, time line, whether a thumbnail is drawn, state.
export function libraryRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#logSidebarList .library-row'), (row) => ({
    key: row.dataset.key,
    state: row.dataset.state,
    title: row.querySelector('.library-row-title')?.textContent ?? '',
    time: row.querySelector('.library-row-time')?.textContent ?? '',
    thumbnailPoints: row.querySelector('.library-row-thumb polyline')?.getAttribute('points')?.split(' ').length ?? 0,
  })));
}

// Whether every Library card drawn lies inside the sidebar (and is wide enough to read).
export function rowsInsideSidebar(page) {
  return page.evaluate(() => {
    const side = document.getElementById('logSidebarRoot').getBoundingClientRect();
    const rows = Array.from(document.querySelectorAll('#logSidebarList .library-row'), (row) => row.getBoundingClientRect());
    return rows.length > 0 && rows.every((box) => box.left >= side.left && box.right <= side.right && box.width > 100);
  });
}

// Drops files on the workspace the way a browser does: a DataTransfer with File objects.
export async function dropFiles(page, files) {
  await page.evaluate(async (list) => {
    const transfer = new DataTransfer();
    for (const { name, base64 } of list) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      transfer.items.add(new File([bytes], name, { lastModified: 1718100000000 }));
    }
    const target = document.getElementById('workspace');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }
  }, files.map(({ name, bytes }) => ({ name, base64: Buffer.from(bytes).toString('base64') })));
}

// Drops files from disk on the workspace: they are chosen through a file input of the page's own
// (as a file manager hands them over, without their bytes passing through the test), then dropped
// as dropFiles drops them.
export async function dropFilePaths(page, paths) {
  const input = await page.evaluateHandle(() => {
    const node = document.createElement('input');
    node.type = 'file';
    node.multiple = true;
    node.hidden = true;
    document.body.append(node);
    return node;
  });
  await input.asElement().setInputFiles(paths);
  await input.evaluate((node) => {
    const transfer = new DataTransfer();
    for (const file of node.files) transfer.items.add(file);
    node.remove();
    const target = document.getElementById('workspace');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }
  });
  await input.dispose();
}

// The dialog a user sees on top among those `selector` matches (the highest z-index, then the
// last in the document), or null. A dialog shown late (an integrity report of an earlier batch)
// may lie under the next one, whose buttons are the ones that can be clicked.
export async function topDialog(page, selector) {
  const handle = await page.evaluateHandle((s) => {
    let top = null;
    let topZ = -Infinity;
    for (const node of document.querySelectorAll(s)) {
      const z = Number.parseInt(getComputedStyle(node).zIndex, 10);
      const level = Number.isFinite(z) ? z : 0;
      if (level >= topZ) {
        top = node;
        topZ = level;
      }
    }
    return top;
  }, selector);
  const element = handle.asElement();
  if (!element) await handle.dispose();
  return element;
}

// A question's alternate choice (as "Keep existing and open"), and the OK of a question without
// one: a question of choices shown just after the look for its alternate is never confirmed.
export const CONFIRM_ALTERNATE = '.app-confirm-alternate:not([hidden])';
export const CONFIRM_OK_ALONE = '.app-confirm-actions:not(:has(> .app-confirm-alternate:not([hidden]))) > .app-confirm-ok';

// Answers every import dialog with its suggested choice until `until(arg)` holds in the page;
// "Cut SailGP Races" is cancelled unless `sailGpRaces` is 'confirm' (then its proposal is taken).
// On a timeout the page is photographed into `shots` (when given) and the status line thrown.
export async function answerDialogsUntil(page, until, arg, { timeout = 60000, shots = null, sailGpRaces = 'cancel' } = {}) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await page.evaluate(until, arg)) return;
    const dialog = await topDialog(page, '.modal.visible, .tw-integrity-backdrop, .app-confirm-dialog:not([hidden])');
    const raceCut = dialog && await dialog.evaluate((node) => node.id === 'sailGpRaceCutModal');
    if (raceCut) {
      await (await dialog.$(sailGpRaces === 'confirm' ? '.sailgp-race-cut-apply' : '.sailgp-race-cut-cancel'))?.click({ timeout: 5000 }).catch(() => {});
    } else if (dialog) {
      for (const selector of ['.import-apply', '.import-skip', 'button.primary:not([disabled])', '.tw-integrity-done', CONFIRM_ALTERNATE, CONFIRM_OK_ALONE]) {
        const button = await dialog.$(selector);
        if (button) {
          await button.click({ timeout: 5000 }).catch(() => {});
          break;
        }
      }
    }
    // A quarter of a second for the next dialog, ended early once the condition holds.
    await page.waitForFunction(until, arg, { timeout: 250, polling: 50 }).catch(() => {});
  }
  if (shots) await page.screenshot({ path: join(shots, 'timed-out.png') });
  // The page's last import warnings and errors say why, where the status line cannot.
  const why = await page.evaluate(() => (globalThis.__TW_APP__?.debugLines || [])
    .filter((line) => /import/i.test(line) && /WARN|ERROR/.test(line)).slice(-5)).catch(() => []);
  throw new Error(`timed out: ${await page.$eval('#statusBottom', (node) => node.textContent).catch(() => '')}${why.length ? `\n${why.join('\n')}` : ''}`);
}

// Answers the import dialogs until the Library holds `count` logs and the status line tells "Imported".
export function answerDialogsUntilImported(page, count, options = {}) {
  return answerDialogsUntil(page, (n) => globalThis.__TW_APP__.library.catalog.catalogLogs().length === n
    && !document.querySelector('.modal.visible, .tw-integrity-backdrop') && /^Imported /.test(document.getElementById('statusBottom').textContent || ''), count, options);
}

// Drops the files, imports them through their dialogs and opens each from the Library. The list
// is virtual (only the rows near its visible part are in the document), so the import is done when
// the Library holds every file, and each closed row is reached by scrolling the list down to it.
// `onImported()` and `onOpened(key)` (optional) hear of each step.
export async function importAndOpenLogs(page, files, options = {}) {
  await dropFiles(page, files);
  await answerDialogsUntilImported(page, files.length, options);
  options.onImported?.();
  // Scrolls the list and waits for the frame in which it draws the rows now in view.
  const scrollList = (top) => page.$eval('#logSidebarList', (list, to) => new Promise((done) => {
    if (to === null) list.scrollBy(0, Math.max(78, list.clientHeight - 78));
    else list.scrollTo(0, to);
    requestAnimationFrame(() => requestAnimationFrame(done));
  }), top);
  const clicked = new Set();
  await scrollList(0);
  for (;;) {
    const key = await page.$$eval('#logSidebarList .library-row', (rows, done) => rows
      .find((row) => row.dataset.state !== 'open' && !done.includes(row.dataset.key))?.dataset.key ?? null, [...clicked]);
    if (key === null) {
      if (await page.$eval('#logSidebarList', (list) => list.scrollTop + list.clientHeight >= list.scrollHeight - 1)) return;
      await scrollList(null);
      continue;
    }
    clicked.add(key);
    await clickAnsweringDialogs(page, `#logSidebarList .library-row[data-key="${key}"]`, {
      ...options, arg: key, tookEffect: (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state !== 'closed',
    });
    // On a loaded machine the press can outlast the long press, which shows the row's menu
    // instead: its "Open" is chosen then, as a user would.
    await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open'
      || !document.querySelector('.library-row-menu').hidden, key, options);
    if (await page.$eval('.library-row-menu', (menu) => !menu.hidden)) {
      const open = await page.$eval(`#logSidebarList .library-row[data-key="${key}"]`, (row) => row.dataset.state === 'open').catch(() => false);
      if (open) await page.keyboard.press('Escape');
      else await page.click('.library-row-menu [data-action="toggle"]');
      await answerDialogsUntil(page, (k) => document.querySelector(`#logSidebarList .library-row[data-key="${k}"]`)?.dataset.state === 'open'
        && document.querySelector('.library-row-menu').hidden, key, options);
    }
    options.onOpened?.(key);
  }
}

// Clicks `selector`; a review dialog that comes up late (the integrity review of an import) and
// takes the click is answered first, and the click tried again. On a loaded machine a click can
// time out after it was given: `tookEffect(arg)` (in the page, optional) tells that it was, and
// then it is not given again, and the dialogs it brought up are left to the caller.
export async function clickAnsweringDialogs(page, selector, { timeout = 60000, shots = null, sailGpRaces = 'cancel', tookEffect = null, arg = null } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    await answerDialogsUntil(page, () => !document.querySelector('.modal.visible, .tw-integrity-backdrop'), null,
      { timeout: Math.max(1000, deadline - Date.now()), shots, sailGpRaces });
    try {
      await page.click(selector, { timeout: 2000 });
      return;
    } catch (error) {
      if (Date.now() >= deadline) throw error;
      if (tookEffect && await page.evaluate(tookEffect, arg)) return;
    }
  }
}

// Waits until the session's revisions have held still for 1.5 s and the wind control is idle: an
// answer that holds the revisions it was computed at (a course review, tuning runs) is refused once
// they move, and an opening's recalculations land after the log is shown.
export async function waitForSettledSession(page) {
  await page.evaluate(async () => {
    const app = globalThis.__TW_APP__;
    const revisions = () => JSON.stringify(app.session.model.coordinator.snapshotState().revisions);
    const busy = () => app.windControl.state.isInProgress() || app.windControl.input.hasPendingSettle();
    let last = revisions();
    let since = performance.now();
    for (const deadline = since + 90000; performance.now() < deadline;) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      const now = revisions();
      if (now !== last || busy()) {
        last = now;
        since = performance.now();
      } else if (performance.now() - since >= 1500) return;
    }
    throw new Error(`the session's revisions did not settle: ${last}`);
  });
}
