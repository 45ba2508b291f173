// The main window's panels in Chromium, from the static server (browser mode, the host in the
// WebAssembly module): windows opened from the menu stay above the control dock, the Settings
// popup edits with Cancel and Done, the consuming windows' settings buttons lead to Fleet Roles,
// the help panel answers the Help menu's sections, the update dialog offers and installs an
// update, and the Buttons canvas follows its window's size.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { placeWindow } from './support/window-page.mjs';
import { ASSETS_ROOT, startStaticServer } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/main-window-panels');
const RELEASE_INFO = "globalThis.__TILLERWISE_RELEASE_INFO__ = Object.freeze({ productName: 'Tillerwise', version: '1.0.39', commit: '4e82107e2', buildDate: '2026-11-16', release: 'tillerwise-beta@1.0.39+4e82107e2' });";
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

async function openPage(viewport = { width: 1280, height: 720 }) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_STARTUP_STATE__?.status), null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => globalThis.__TW_STARTUP_STATE__.status), 'ready');
  await page.waitForFunction(() => globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'ready');
  return { page, errors };
}

async function shoot(page, name, clip) {
  const png = await page.screenshot({ path: join(SHOTS, name), ...(clip ? { clip } : {}) });
  assert.ok(distinctColours(png) > 100, `${name} shows too few colours`);
}

const boxOf = (page, selector) => page.evaluate((sel) => {
  const r = document.querySelector(sel).getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
}, selector);

test('windows opened from the menu stay above the control dock, also after a reload', async () => {
  const { page, errors } = await openPage();
  await page.click('#openWindowsMenuBtn');
  const names = ['Boxplot', 'Boat', 'Start', 'Values', 'Race', 'Segments', 'Density', 'Debug'];
  for (const name of names) await page.getByRole('switch', { name: `Show ${name}`, exact: true }).check();
  await page.click('#windowsPopupCloseBtn');
  const dock = await boxOf(page, '#analysisDock');
  const hostWindows = ['boxplotWindow', 'boatWindow', 'startWindow', 'valuesWindow', 'raceWindow', 'segmentsWindow', 'distributionWindow'];
  const check = async (ids) => {
    for (const id of ids) {
      const box = await boxOf(page, `#${id}`);
      assert.ok(box.bottom <= dock.top, `${id} ends above the dock: ${JSON.stringify({ box, dockTop: dock.top })}`);
      assert.ok(box.height >= 89, `${id} keeps a usable height: ${box.height}`);
    }
  };
  await check([...hostWindows, 'debugWindow']);
  await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
  await shoot(page, '01-windows-above-dock.png');
  // Resizing by the handle stops at the dock.
  const handle = await boxOf(page, '#boxplotWindow .resize-handle');
  await page.mouse.move(handle.left + 8, handle.top + 8);
  await page.mouse.down();
  await page.mouse.move(handle.left + 8, handle.top + 600, { steps: 6 });
  await page.mouse.up();
  assert.ok((await boxOf(page, '#boxplotWindow')).bottom <= dock.top + 0.5);
  await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
  await page.reload();
  await page.waitForFunction(() => globalThis.__TW_STARTUP_STATE__?.status === 'ready', null, { timeout: 60000 });
  // The host keeps the workspace windows (the Debug window is the page's own).
  await check(hostWindows);
  // A shorter page keeps them above the dock too.
  await page.setViewportSize({ width: 1280, height: 600 });
  await page.waitForTimeout(150);
  const lowDock = await boxOf(page, '#analysisDock');
  assert.ok((await boxOf(page, '#boxplotWindow')).bottom <= lowDock.top + 0.5);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the Settings popup keeps a change on Done and puts it back on Cancel', async () => {
  const { page, errors } = await openPage();
  await page.evaluate(() => localStorage.removeItem('tiw:appearance:v1'));
  const light = () => page.evaluate(() => document.body.classList.contains('app-light'));
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('tiw:appearance:v1') || 'null'));
  // The edit owns the host's settings families as well as the theme.
  const owners = await page.evaluate(() => globalThis.__TW_APP__.settingsEdit.getOwnerIds());
  for (const id of ['display', 'graph', 'picker', 'tiw:appearance:v1', 'session-feature-visibility']) assert.ok(owners.includes(id), `${id} in ${owners}`);

  await page.click('#openSettingsBtn');
  await page.getByRole('switch', { name: 'Light theme' }).check();
  assert.equal(await light(), true, 'previewed at once');
  assert.equal(await stored(), null, 'not stored while the popup is open');
  await shoot(page, '02-settings-light-preview.png');
  await page.getByRole('switch', { name: 'Developer mode' }).check();
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.sessionFeatures.isPrivateFeatureEnabled('developerMode')), true);
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  assert.equal(await page.locator('#settingsPopup').isVisible(), false);
  assert.equal(await light(), false);
  assert.equal(await page.evaluate(() => globalThis.__TW_APP__.sessionFeatures.isPrivateFeatureEnabled('developerMode')), false);
  assert.equal(await page.getByRole('switch', { name: 'Developer mode', includeHidden: true }).isChecked(), false);
  assert.equal(await page.getByRole('switch', { name: 'Light theme', includeHidden: true }).isChecked(), false);
  assert.equal(await stored(), null);

  await page.click('#openSettingsBtn');
  await page.getByRole('switch', { name: 'Light theme' }).check();
  await page.getByRole('button', { name: 'Done', exact: true }).click();
  await page.evaluate(() => globalThis.__TW_APP__.settingsPanel.settled());
  assert.equal(await light(), true);
  assert.deepEqual(await stored(), { v: 1, appLightMode: true });
  // "Reset window layout" brings back the start-up windows in the factory layout.
  await page.click('#openWindowsMenuBtn');
  await page.getByRole('switch', { name: 'Show Boxplot' }).check();
  await page.getByRole('switch', { name: 'Show Graph' }).uncheck();
  await page.click('#windowsPopupCloseBtn');
  await page.click('#openSettingsBtn');
  await page.getByRole('button', { name: 'Reset window layout' }).click();
  const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#workspace > .window'))
    .filter((w) => getComputedStyle(w).display !== 'none').map((w) => w.id).sort());
  assert.deepEqual(shown, ['graphWindow', 'polarWindow', 'tableWindow']);
  const graph = await boxOf(page, '#graphWindow');
  assert.ok(graph.bottom <= (await boxOf(page, '#analysisDock')).top);
  await page.getByRole('button', { name: 'Done', exact: true }).click();
  // Escape closes the popup and keeps the change as well.
  await page.click('#openSettingsBtn');
  await page.getByRole('switch', { name: 'Light theme' }).uncheck();
  await page.keyboard.press('Escape');
  await page.evaluate(() => globalThis.__TW_APP__.settingsPanel.settled());
  assert.deepEqual(await stored(), { v: 1, appLightMode: false });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a consuming window\u2019s settings button leads to the Fleet Roles dialog', async () => {
  const { page, errors } = await openPage();
  await page.click('#openWindowsMenuBtn');
  await page.getByRole('switch', { name: 'Show Boxplot' }).check();
  await page.click('#windowsPopupCloseBtn');
  // At the left of the workspace: the Settings popup covers its right side.
  await placeWindow(page, 'boxplotWindow', { left: 2, top: 2, width: 30, height: 30 });
  // Every consuming window and every window with settings of its own has its settings button;
  // the others have none.
  const buttons = await page.evaluate(() => Array.from(document.querySelectorAll('.window .window-settings'), (b) => b.closest('.window').id).sort());
  assert.deepEqual(buttons, ['boatWindow', 'boxplotWindow', 'buttonsWindow', 'compassWindow', 'distributionWindow', 'graphWindow', 'maneuversGraphWindow',
    'maneuversListWindow', 'maneuversSummaryWindow', 'maneuversTrackWindow', 'polarWindow', 'raceWindow', 'segmentsWindow', 'startWindow',
    'tableWindow', 'trackNewWindow', 'xyWindow']);
  await page.getByRole('button', { name: 'Boxplot settings' }).click();
  const popup = page.locator('#boxplotSettingsPopup');
  assert.equal(await popup.isVisible(), true);
  // The window's own settings come first, the Fleet Roles entry after them.
  assert.match(await popup.textContent(), /^Boxplot Settings.*Fleet Roles…$/);
  const popupBox = await boxOf(page, '#boxplotSettingsPopup');
  const buttonBox = await boxOf(page, '#boxplotSettingsBtn');
  assert.ok(popupBox.top >= buttonBox.bottom - 1 && popupBox.top <= buttonBox.bottom + 12, JSON.stringify({ popupBox, buttonBox }));
  await shoot(page, '03-boxplot-settings.png');
  await popup.getByRole('button', { name: 'Fleet Roles\u2026' }).click();
  assert.equal(await popup.isVisible(), false);
  const dialog = page.getByRole('dialog', { name: 'Fleet Roles' });
  assert.equal(await dialog.isVisible(), true);
  assert.equal((await page.locator('.fleet-role-counts').textContent()).trim(), 'Normal 0 \u00b7 Watch 0 \u00b7 Focus 0 \u00b7 Hidden 0');
  await shoot(page, '04-fleet-roles.png');
  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), false);
  // The Graph window's button opens the graph's own popup, with the same entry; one settings
  // panel is open at a time.
  await page.getByRole('button', { name: 'Boxplot settings' }).click();
  await page.click('#graphSettingsBtn');
  assert.equal(await page.locator('#graphSettingsPopup').getByRole('button', { name: 'Fleet Roles\u2026' }).isVisible(), true);
  assert.equal(await popup.isVisible(), false);
  await page.click('#openSettingsBtn');
  assert.equal(await page.locator('#graphSettingsPopup').isVisible(), false);
  await page.getByRole('button', { name: 'Boxplot settings' }).click();
  assert.equal(await page.locator('#settingsPopup').isVisible(), false);
  assert.equal(await popup.isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await popup.isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the help panel opens from Help and from the menu commands, and checks for updates', async () => {
  const { page, errors } = await openPage();
  await page.click('#openHelpBtn');
  const panel = page.locator('#helpPanel');
  assert.equal(await panel.isVisible(), true);
  assert.equal(await page.getByRole('tab', { name: 'Getting Started' }).getAttribute('aria-selected'), 'true');
  // Keys typed in the panel are not shortcuts.
  await page.getByRole('tab', { name: 'Getting Started' }).press('f');
  assert.equal(await page.locator('#filtersPanel').isVisible(), false);
  await page.getByRole('tab', { name: 'About' }).click();
  assert.match(await panel.textContent(), /tillerwise-beta@1\.0\.39\+4e82107e2/);
  await shoot(page, '05-help-about.png');
  // The native menu's commands reach the same panel.
  await page.evaluate(() => globalThis.__TW_APP__.menuRuntime.handleCommand({ payload: { id: 'open_privacy' } }));
  assert.equal(await page.getByRole('tab', { name: 'Privacy' }).getAttribute('aria-selected'), 'true');
  await page.evaluate(() => globalThis.__TW_APP__.menuRuntime.handleCommand(' check_for_updates '));
  await page.waitForFunction(() => document.querySelector('#helpPanel .help-update-status')?.textContent.includes('installed'));
  assert.equal((await page.locator('.help-update-status').textContent()).trim(), 'Update checks are available in the installed Tillerwise Beta app.');
  await shoot(page, '06-help-updates.png');
  await page.keyboard.press('Escape');
  assert.equal(await panel.isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the update dialog offers an update, shows the download and installs it', async () => {
  const { page, errors } = await openPage();
  // The page's update runtime over a stand-in updater that offers 1.0.40 and downloads in steps.
  await page.evaluate(async () => {
    const { createDesktopUpdateRuntime } = await import('/js/runtime/desktop-update-runtime.mjs');
    globalThis.__TW_TEST_UPDATE__ = { events: [], relaunched: false, finish: null };
    const state = globalThis.__TW_TEST_UPDATE__;
    const runtime = createDesktopUpdateRuntime({
      isPackaged: true,
      checkForUpdate: async () => ({
        version: '1.0.40', currentVersion: '1.0.39', date: '2026-12-01',
        body: 'Faster library search.\nThe help panel.\n<b>not markup</b>',
        close: async () => {},
        downloadAndInstall: (onEvent) => new Promise((resolve) => {
          onEvent({ event: 'Started', data: { contentLength: 1000 } });
          onEvent({ event: 'Progress', data: { chunkLength: 400 } });
          state.finish = () => {
            onEvent({ event: 'Progress', data: { chunkLength: 600 } });
            onEvent({ event: 'Finished', data: {} });
            resolve();
          };
        }),
      }),
      relaunch: async () => {
        state.relaunched = true;
      },
    });
    state.runtime = runtime;
    await runtime.checkNow();
  });
  const dialog = page.getByRole('dialog', { name: 'A newer Tillerwise is available' });
  assert.equal(await dialog.isVisible(), true);
  assert.equal((await page.locator('.desktop-update-versions').last().textContent()).trim(), 'Installed 1.0.39 \u00b7 Available 1.0.40 (2026-12-01)');
  assert.equal(await page.locator('.desktop-update-notes').last().textContent(), 'Faster library search.\nThe help panel.\n<b>not markup</b>');
  assert.equal(await page.locator('.desktop-update-notes b').count(), 0);
  await shoot(page, '07-update-offered.png');
  await dialog.getByRole('button', { name: 'Update now' }).click();
  await page.waitForFunction(() => globalThis.__TW_TEST_UPDATE__.finish !== null);
  assert.equal(await page.evaluate(() => globalThis.__TW_TEST_UPDATE__.runtime.getSnapshot().phase), 'downloading');
  assert.equal(await page.locator('.desktop-update-overlay progress').last().evaluate((p) => p.value), 40);
  assert.equal(await dialog.getByRole('button', { name: 'Later' }).isDisabled(), true);
  // Escape during the download does nothing.
  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), true);
  await shoot(page, '08-update-downloading.png');
  await page.evaluate(() => globalThis.__TW_TEST_UPDATE__.finish());
  await page.waitForFunction(() => globalThis.__TW_TEST_UPDATE__.relaunched);
  assert.equal((await page.locator('.desktop-update-status').last().textContent()).trim(), 'Update installed. Restarting Tillerwise\u2026');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the Buttons canvas follows its window when it is resized', async () => {
  const { page, errors } = await openPage();
  await page.click('#openWindowsMenuBtn');
  await page.getByRole('switch', { name: 'Show Buttons' }).check();
  await page.click('#windowsPopupCloseBtn');
  const widths = () => page.evaluate(() => {
    const canvas = document.querySelector('#buttonsWindow canvas');
    return { canvas: canvas.getBoundingClientRect().width, wrap: canvas.parentElement.getBoundingClientRect().width, backing: canvas.width };
  });
  await page.waitForFunction(() => document.querySelector('#buttonsWindow canvas')?.width > 0);
  const before = await widths();
  const handle = await boxOf(page, '#buttonsWindow .resize-handle');
  await page.mouse.move(handle.left + 8, handle.top + 8);
  await page.mouse.down();
  await page.mouse.move(handle.left - 220, handle.top + 8, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction((old) => Math.abs(document.querySelector('#buttonsWindow canvas').getBoundingClientRect().width - old) > 100, before.canvas);
  const after = await widths();
  assert.ok(Math.abs(after.canvas - Math.max(320, Math.floor(after.wrap))) <= 1, JSON.stringify({ before, after }));
  assert.equal(after.backing, Math.round(after.canvas * (await page.evaluate(() => devicePixelRatio))));
  await shoot(page, '09-buttons-resized.png');
  assert.deepEqual(errors, []);
  await page.close();
});
