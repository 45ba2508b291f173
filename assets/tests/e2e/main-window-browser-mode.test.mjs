// The main window from a plain static server: no shell, so no desktop bridge; the host
// application runs in the WebAssembly module and the page still reaches "Ready". Before any
// script has run the skeleton already shows its start-up windows.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/main-window');
const RELEASE_INFO = "globalThis.__TILLERWISE_RELEASE_INFO__ = Object.freeze({ productName: 'Tillerwise', version: '9.8.7' });";
const overrides = new Map([['/js/runtime/app-release-info.js', ['text/javascript', RELEASE_INFO]]]);

let server;
let browser;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  server = await startStaticServer(undefined, overrides);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function newPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  return { page, errors };
}

test('browser mode runs the host application in the module and reaches Ready', async () => {
  const { page, errors } = await newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_STARTUP_STATE__?.status)
    || globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'failed', null, { timeout: 60000 });
  const state = await page.evaluate(() => ({
    startup: globalThis.__TW_STARTUP_STATE__,
    boot: globalThis.__TW_WEB_BOOTSTRAP_STATE__,
    bridge: typeof globalThis.TillerwiseDesktopBridge,
    available: globalThis.TillerwiseDesktopBridge?.runtime.isAvailable(),
    route: globalThis.__TW_APP__?.route,
    restore: globalThis.__TW_APP__?.restoreSummary,
    badge: document.getElementById('appBuildBadge').textContent,
    stored: JSON.parse(localStorage.getItem('tiw:hostSnapshot:v1') || 'null')?.contractName,
  }));
  assert.equal(state.startup.status, 'ready', JSON.stringify(state));
  assert.equal(state.bridge, 'object');
  assert.equal(state.available, false);
  assert.equal(state.route.appPlatform, 'browser');
  assert.equal(state.route.reason, 'browser_default_owner');
  assert.equal(state.stored, 'TillerwiseHostSnapshot');
  assert.equal(state.badge, 'v9.8.7');
  const windowShell = state.restore.results.find((r) => r.ownerId === 'window-shell');
  assert.deepEqual([windowShell.status, windowShell.reason], ['defaulted', 'layout_snapshot_missing']);
  assert.equal(state.restore.results.find((r) => r.ownerId === 'appearance' && r.operation === 'restore').status, 'defaulted');
  await page.waitForFunction(() => globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'ready');

  // A reload restores the host's layout from the stored snapshot.
  await page.click('#openWindowsMenuBtn');
  await page.getByRole('switch', { name: 'Show Boxplot' }).check();
  await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  const after = await page.evaluate(() => ({
    boxplot: getComputedStyle(document.getElementById('boxplotWindow')).display,
    restored: globalThis.__TW_APP__.restoreSummary.results.find((r) => r.ownerId === 'window-shell').status,
  }));
  assert.deepEqual(after, { boxplot: 'flex', restored: 'restored' });
  await page.screenshot({ path: join(SHOTS, 'browser-mode.png') });

  // F opens the filters panel, Escape closes it; L shows the leg picker.
  await page.keyboard.press('f');
  assert.equal(await page.locator('#filtersPanel').isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#filtersPanel').isVisible(), false);
  await page.keyboard.press('l');
  assert.equal(await page.getByRole('dialog', { name: 'Choose sailing legs' }).isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#legQuickOverlay').isVisible(), false);
  // R and C go to the host's plan; with no log open it leaves the filters panel as it is.
  await page.keyboard.press('f');
  await page.keyboard.press('r');
  await page.keyboard.press('c');
  await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
  assert.equal(await page.locator('#filtersPanel').isVisible(), true);
  assert.deepEqual(await page.evaluate(() => globalThis.__TW_APP__.debugLines.filter((line) => line.includes('[WARN]'))), []);
  await page.keyboard.press('Escape');
  // A right click on a header offers the window's actions.
  await page.click('#graphWindow .window-header', { button: 'right', position: { x: 30, y: 10 } });
  assert.equal(await page.getByRole('menuitem', { name: 'Close window' }).isVisible(), true);
  await page.getByRole('menuitem', { name: 'Close window' }).click();
  assert.equal(await page.locator('#graphWindow').isVisible(), false);
  assert.equal(await page.locator('#contextMenuPopup').isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a stored host snapshot the host refuses is deleted and the page starts from the defaults', async () => {
  const { page, errors } = await newPage();
  await page.goto(`${server.origin}/tests/e2e/support/blank.html`);
  await page.evaluate(() => {
    localStorage.clear();
    localStorage.setItem('tiw:hostSnapshot:v1', '{"contractName":"TillerwiseHostSnapshot","contractVersion":1}');
  });
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_STARTUP_STATE__?.status), null, { timeout: 60000 });
  const state = await page.evaluate(() => ({
    status: globalThis.__TW_STARTUP_STATE__.status,
    stored: JSON.parse(localStorage.getItem('tiw:hostSnapshot:v1')).contractVersion,
    warned: globalThis.__TW_APP__.debugLines.some((line) => line.startsWith('[WARN] [host-application] discarded incompatible persisted snapshot')),
    shown: Array.from(document.querySelectorAll('#workspace > .window'))
      .filter((e) => getComputedStyle(e).display !== 'none').map((e) => e.id).sort(),
  }));
  assert.deepEqual(state, { status: 'ready', stored: 4, warned: true, shown: ['graphWindow', 'polarWindow', 'tableWindow'] });
  assert.deepEqual(errors, []);
  await page.close();
});

test('before any script runs the skeleton shows the start-up windows and hides the rest', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  assert.equal(await page.evaluate(() => typeof globalThis.__TW_WEB_BOOTSTRAP_STATE__), 'undefined', 'no page script ran');
  const visible = async (selector) => page.locator(selector).isVisible();
  for (const id of ['#polarWindow', '#graphWindow', '#tableWindow', '#analysisDock', '#stats', '#logSidebarRoot']) {
    assert.equal(await visible(id), true, id);
  }
  for (const id of ['#trackNewWindow', '#videoWindow', '#debugWindow', '#windowsPopup', '#settingsPopup', '#workspaceLoadOverlay',
    '#renderBusyIndicator', '#valuesModal', '#raceCutModal', '#legQuickOverlay', '#contextMenuPopup', '#panelRestoreBar']) {
    assert.equal(await visible(id), false, id);
  }
  assert.equal(await page.locator('.modal').count(), 20);
  assert.equal(await page.locator('#workspace > .window').count(), 25);
  assert.equal(await page.locator('[onclick], [onload], [onchange]').count(), 0);
  await page.screenshot({ path: join(SHOTS, 'skeleton-without-scripts.png') });
  await context.close();
});

test('the log cache database keeps settings and catalogue records in IndexedDB', async () => {
  const { page, errors } = await newPage();
  await page.goto(`${server.origin}/tests/e2e/support/blank.html`);
  const result = await page.evaluate(async () => {
    const { createLogCacheDbRuntime } = await import('/js/app/persistence/log-cache-db.mjs');
    const db = createLogCacheDbRuntime({ now: () => 42 });
    const handle = { kind: 'folder', nested: [1, 2] };
    const put = await db.putSetting('logFolder', handle);
    const setting = await db.getSetting('logFolder');
    const written = await db.putCatalogRecords([{ catalogKey: 'import:a', name: 'A' }, { catalogKey: ' ' }, { catalogKey: 'import:b' }]);
    const afterPut = await db.readCatalogRecords();
    const removed = await db.deleteCatalogRecords(['import:a', 'import:a', '']);
    const rewritten = await db.rewriteCatalogRecords([{ catalogKey: 'import:c' }]);
    const afterRewrite = await db.readCatalogRecords();
    const deleted = await db.deleteSetting('logFolder');
    return { put, setting, written, afterPut, removed, rewritten, afterRewrite, deleted, gone: await db.getSetting('logFolder') };
  });
  assert.deepEqual(result, {
    put: true,
    setting: { kind: 'folder', nested: [1, 2] },
    written: { ok: true, count: 2 },
    afterPut: [{ catalogKey: 'import:a', name: 'A', savedAt: 42 }, { catalogKey: 'import:b', savedAt: 42 }],
    removed: { ok: true, count: 1 },
    rewritten: { ok: true, count: 1 },
    afterRewrite: [{ catalogKey: 'import:c', savedAt: 42 }],
    deleted: true,
    gone: undefined,
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the Fleet Roles dialog opens over the workspace, lists the logs and closes with Escape', async () => {
  const { page, errors } = await newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  // The page's own editor, with no log open.
  await page.evaluate(() => globalThis.__TW_APP__.fleetRoleEditor.open());
  const dialog = page.getByRole('dialog', { name: 'Fleet Roles' });
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await dialog.locator('.fleet-role-counts').textContent(), 'Normal 0 \u00b7 Watch 0 \u00b7 Focus 0 \u00b7 Hidden 0');
  assert.equal(await dialog.locator('.fleet-role-empty').textContent(), 'No log loaded');
  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), false);

  // The same dialog over three logs of a stand-in host, as the user sees it.
  await page.evaluate(async () => {
    const { createFleetRoleRuntime } = await import('/js/app/window-shell/fleet-role-runtime.mjs');
    const { createFleetRoleEditorRuntime } = await import('/js/app/window-shell/fleet-role-editor.mjs');
    let scope = { contractName: 'TillerwiseFleetRoleScope', contractVersion: 1, revision: 1, assignments: { gbr: 'focus', aus: 'watch', nzl: 'focus' }, watchOrder: ['aus'], focusOrder: ['gbr', 'nzl'], primaryFocusLogId: 'gbr' };
    const subscribers = new Set();
    const host = {
      readFleetRoleScope: () => scope,
      setFleetRole: async (logId, role) => {
        scope = { ...scope, revision: scope.revision + 1, assignments: { ...scope.assignments, [logId]: role } };
        subscribers.forEach((s) => s(scope));
      },
      setFleetRoles: async () => {},
      makePrimaryFocus: async () => {},
      resetFleetRoles: async () => {},
      subscribeFleetRoles: (s) => { subscribers.add(s); return () => subscribers.delete(s); },
    };
    globalThis.__TW_APP__.fleetRoleEditor.dispose();
    const roles = createFleetRoleRuntime({ hostApplication: host, getOpenRuntimeEntries: () => [
      { logId: 'gbr', teamName: 'Emirates GBR' }, { logId: 'aus', teamName: 'Bonds Flying Roos' }, { logId: 'nzl', teamName: 'Black Foils <i>NZL</i>' }, { logId: 'esp', logName: 'ESP-2024-05-11.sw2' },
    ] });
    createFleetRoleEditorRuntime({ documentRef: document, fleetRoles: roles, getBoatColor: (id) => (id === 'gbr' ? '#4aa3ff' : null) }).open();
  });
  assert.equal(await dialog.locator('.fleet-role-counts').textContent(), 'Normal 1 \u00b7 Watch 1 \u00b7 Focus 2 \u00b7 Hidden 0');
  assert.equal(await dialog.locator('.fleet-role-row').nth(2).locator('.fleet-role-label').textContent(), 'Black Foils <i>NZL</i>');
  await page.getByRole('combobox', { name: 'Fleet role of ESP-2024-05-11.sw2' }).selectOption('hidden');
  await page.waitForFunction(() => document.querySelector('.fleet-role-counts').textContent.endsWith('Hidden 1'));
  assert.equal(await dialog.getByRole('button', { name: 'Make primary' }).count(), 1);
  await page.screenshot({ path: join(SHOTS, 'fleet-roles.png') });
  const box = await dialog.locator('.fleet-role-card').boundingBox();
  assert.ok(box.width > 250 && box.height > 150, JSON.stringify(box));
  await dialog.getByRole('button', { name: 'Close' }).click();
  assert.equal(await dialog.isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});
