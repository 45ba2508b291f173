// The main window as a new user meets it in Chromium against `tillerwise-beta --serve`: the
// start-up reaches "Ready", the workspace shows Polar, Graph, Table, the dock, the library and
// "No log loaded"; windows open from the menu, move, resize and close; the theme switches; and
// after a restart of the program the layout and the theme come back.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';

import { launchPersistentBrowser } from './support/browser.mjs';
import { distinctColours } from './support/png-colours.mjs';
import { restartablePort, startServe } from './support/program.mjs';
import { ASSETS_ROOT } from './support/static-server.mjs';

const SHOTS = resolve(ASSETS_ROOT, '../test-results/e2e/main-window');
const VISIBLE_AT_START = ['polarWindow', 'graphWindow', 'tableWindow'];

let home;
let profile;
let port;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-main-window-home-'));
  profile = mkdtempSync(join(tmpdir(), 'tw-main-window-profile-'));
  mkdirSync(SHOTS, { recursive: true });
  // One fixed port for both runs, so the page's origin (and its storage) stays the same.
  port = await restartablePort();
});

after(() => {
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

async function openMainWindow(context, url) {
  const page = context.pages()[0] || await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(url);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_STARTUP_STATE__?.status)
    || globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'failed', null, { timeout: 60000 });
  const state = await page.evaluate(() => ({ startup: globalThis.__TW_STARTUP_STATE__, boot: globalThis.__TW_WEB_BOOTSTRAP_STATE__ }));
  assert.equal(state.startup?.status, 'ready', JSON.stringify(state));
  assert.deepEqual(state.startup.phases, [
    'Initializing controllers.', 'Binding events.', 'Restoring start events and window state.',
    'Restoring layout and window visibility.', 'Restoring catalog, filters, and preferences.',
    'Finalizing initial render.', 'Ready',
  ]);
  await page.waitForFunction(() => globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'ready');
  return { page, errors };
}

// Box of an element relative to the workspace, in pixels.
async function boxes(page, ids) {
  return page.evaluate((list) => {
    const workspace = document.getElementById('workspace').getBoundingClientRect();
    const out = {};
    for (const id of list) {
      const element = document.getElementById(id);
      const r = element.getBoundingClientRect();
      out[id] = {
        left: r.left - workspace.left, top: r.top - workspace.top, width: r.width, height: r.height,
        shown: getComputedStyle(element).display !== 'none', zIndex: Number(getComputedStyle(element).zIndex),
        workspaceWidth: workspace.width, workspaceHeight: workspace.height,
      };
    }
    return out;
  }, ids);
}

async function shoot(page, name) {
  const file = join(SHOTS, name);
  const png = await page.screenshot({ path: file });
  assert.ok(distinctColours(png) > 200, `${name} shows too few colours`);
  return file;
}

test('a new user sees the workspace, arranges windows, and gets them back after a restart', async () => {
  let server = await startServe({ home, port });
  let context = await launchPersistentBrowser(profile);
  try {
    const { page, errors } = await openMainWindow(context, server.url);
    const all = await page.evaluate(() => Array.from(document.querySelectorAll('#workspace > .window'), (e) => e.id));
    assert.equal(all.length, 25);
    const start = await boxes(page, [...all, 'analysisDock', 'logSidebarRoot', 'stats']);
    for (const id of [...VISIBLE_AT_START, 'analysisDock']) {
      const box = start[id];
      assert.ok(box.shown, `${id} is shown`);
      assert.ok(box.left >= -1 && box.top >= -1 && box.left + box.width <= box.workspaceWidth + 1
        && box.top + box.height <= box.workspaceHeight + 1, `${id} lies inside the workspace: ${JSON.stringify(box)}`);
      assert.ok(box.width > 100 && box.height > 60, `${id} has a usable size`);
    }
    for (const id of all.filter((id) => !VISIBLE_AT_START.includes(id))) assert.equal(start[id].shown, false, `${id} is hidden`);
    assert.ok(start.logSidebarRoot.shown);
    assert.equal(await page.getByRole('complementary', { name: 'Imported logs' }).isVisible(), true);
    assert.equal((await page.locator('#stats').textContent()).trim(), 'No log loaded');
    // The factory layout: graph across the width below the polar and table windows.
    assert.ok(start.graphWindow.top > start.polarWindow.top + start.polarWindow.height - 1);
    assert.ok(start.graphWindow.width > start.graphWindow.workspaceWidth * 0.9, JSON.stringify(start.graphWindow));
    assert.ok(start.tableWindow.left + start.tableWindow.width <= start.polarWindow.left + 1);
    await shoot(page, '01-first-start.png');
    // The first pass went to the visible windows (the table reads its payload asynchronously); the
    // hidden ones were left out.
    const firstPass = await page.evaluate(() => globalThis.__TW_APP__.drawPipeline.getSnapshot().lastPass);
    assert.equal(firstPass.status, 'completed');
    assert.deepEqual([firstPass.outcomes.polar, firstPass.outcomes.graph, firstPass.outcomes.table, firstPass.outcomes.track],
      ['accepted', 'accepted', 'accepted_async', 'hidden']);

    // Windows menu: switch on Track; it comes up in front and gets its own refresh.
    await page.evaluate(() => {
      globalThis.__TW_TRACK_REFRESHES__ = [];
      globalThis.__TW_APP__.drawPipeline.registerWindowRenderer('track', (payload) => globalThis.__TW_TRACK_REFRESHES__.push(payload.reason));
    });
    await page.click('#openWindowsMenuBtn');
    await page.getByRole('switch', { name: 'Show Track' }).check();
    assert.deepEqual(await page.evaluate(() => globalThis.__TW_TRACK_REFRESHES__), ['window:shown']);
    await page.click('#windowsPopupCloseBtn');
    let now = await boxes(page, ['trackNewWindow', 'polarWindow', 'graphWindow', 'tableWindow']);
    assert.ok(now.trackNewWindow.shown);
    assert.ok(now.trackNewWindow.zIndex > Math.max(now.polarWindow.zIndex, now.graphWindow.zIndex, now.tableWindow.zIndex));

    // Drag Track by its header, then resize it by its handle.
    const header = page.locator('#trackNewWindow .window-header');
    const hb = await header.boundingBox();
    await page.mouse.move(hb.x + 40, hb.y + hb.height / 2);
    await page.mouse.down();
    await page.mouse.move(hb.x + 240, hb.y + hb.height / 2 + 120, { steps: 8 });
    await page.mouse.up();
    const handle = page.locator('#trackNewWindow .resize-handle');
    const rb = await handle.boundingBox();
    await page.mouse.move(rb.x + rb.width / 2, rb.y + rb.height / 2);
    await page.mouse.down();
    await page.mouse.move(rb.x + rb.width / 2 + 80, rb.y + rb.height / 2 + 60, { steps: 8 });
    await page.mouse.up();
    const moved = (await boxes(page, ['trackNewWindow'])).trackNewWindow;
    assert.ok(Math.abs(moved.left - (now.trackNewWindow.left + 200)) < 3, JSON.stringify({ moved, before: now.trackNewWindow }));
    assert.ok(Math.abs(moved.top - (now.trackNewWindow.top + 120)) < 3);
    assert.ok(Math.abs(moved.width - (now.trackNewWindow.width + 80)) < 3, JSON.stringify({ moved, before: now.trackNewWindow }));
    assert.ok(Math.abs(moved.height - (now.trackNewWindow.height + 60)) < 3);

    // Dragging far out keeps the window inside the workspace.
    const hb2 = await header.boundingBox();
    await page.mouse.move(hb2.x + 40, hb2.y + 5);
    await page.mouse.down();
    await page.mouse.move(hb2.x - 3000, hb2.y - 3000, { steps: 4 });
    await page.mouse.up();
    const corner = (await boxes(page, ['trackNewWindow'])).trackNewWindow;
    assert.ok(Math.abs(corner.left) < 2 && Math.abs(corner.top) < 2, JSON.stringify(corner));
    await page.mouse.move(hb2.x + 40 - corner.left, hb2.y + 5);
    // Put it back to a known place.
    const hb3 = await header.boundingBox();
    await page.mouse.move(hb3.x + 40, hb3.y + 5);
    await page.mouse.down();
    await page.mouse.move(hb3.x + 40 + moved.left, hb3.y + 5 + moved.top, { steps: 4 });
    await page.mouse.up();
    const placed = (await boxes(page, ['trackNewWindow'])).trackNewWindow;

    // A click on Polar brings it forward; Graph closes by its X.
    await page.click('#polarWindow .window-body');
    now = await boxes(page, ['trackNewWindow', 'polarWindow']);
    assert.ok(now.polarWindow.zIndex > now.trackNewWindow.zIndex);
    await page.getByRole('button', { name: 'Close Graph' }).click();
    assert.equal((await boxes(page, ['graphWindow'])).graphWindow.shown, false);

    // Light theme from the settings popup.
    await page.click('#openSettingsBtn');
    await page.getByRole('switch', { name: 'Light theme' }).check();
    assert.equal(await page.evaluate(() => document.body.classList.contains('app-light')), true);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).getPropertyValue('--bg').trim()), '#eef3f8');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#settingsPopup').isVisible(), false);
    await page.evaluate(() => globalThis.__TW_APP__.hostRuntime.flush());
    await shoot(page, '02-arranged-light.png');
    const stored = await page.evaluate(() => ({
      host: JSON.parse(localStorage.getItem('tiw:hostSnapshot:v1')),
      appearance: JSON.parse(localStorage.getItem('tiw:appearance:v1')),
    }));
    assert.equal(stored.host.contractName, 'TillerwiseHostSnapshot');
    assert.deepEqual(stored.appearance, { v: 1, appLightMode: true });
    assert.deepEqual(errors, []);
    await context.close();
    context = null;
    await server.stop();

    // Restart the program and reload the page.
    server = await startServe({ home, port });
    context = await launchPersistentBrowser(profile);
    const again = await openMainWindow(context, server.url);
    const back = await boxes(again.page, ['trackNewWindow', 'graphWindow', 'polarWindow', 'tableWindow']);
    assert.ok(back.trackNewWindow.shown);
    assert.equal(back.graphWindow.shown, false);
    assert.ok(back.polarWindow.shown && back.tableWindow.shown);
    for (const key of ['left', 'top', 'width', 'height']) {
      assert.ok(Math.abs(back.trackNewWindow[key] - placed[key]) < 2, `${key}: ${back.trackNewWindow[key]} vs ${placed[key]}`);
    }
    assert.ok(back.polarWindow.zIndex > back.trackNewWindow.zIndex);
    assert.equal(await again.page.evaluate(() => document.body.classList.contains('app-light')), true);
    assert.equal(await again.page.getByRole('switch', { name: 'Light theme', includeHidden: true }).isChecked(), true);
    await shoot(again.page, '03-after-restart.png');
    assert.deepEqual(again.errors, []);
  } finally {
    await context?.close();
    await server.stop();
  }
});
