// Window arrangement in browser tests: windows shown through the Windows menu and placed at given
// places of the workspace, and their export menus.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

// Places `windowId` at `box` ({left, top, width, height} in the layout's units).
export async function placeWindow(page, windowId, box) {
  await page.evaluate(({ id, place }) => {
    const shell = globalThis.__TW_APP__.windowShell;
    const layout = shell.getLayout();
    Object.assign(layout.windows[id], place);
    shell.applyLayout(layout, { write: true, reason: 'test_resize' });
  }, { id: windowId, place: box });
}

// Opens the Windows menu and waits until it has been fitted into the workspace, which the page
// does in the frame after it is shown: a switch clicked before may be clicked where it was.
export async function openWindowsMenu(page) {
  await page.click('#openWindowsMenuBtn');
  await page.locator('#windowsPopup').waitFor({ state: 'visible' });
  await afterTwoFrames(page);
}

// Waits two frames: a placed window is then laid out and drawn, and a floating popup that was
// shown or changed size has been fitted into the workspace (a click before may land where its
// controls were).
export function afterTwoFrames(page) {
  return page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Turns on the window switch `toggle` in the Windows menu (the other windows stay) and places
// `windowId` at `box`.
export async function showWindowToo(page, windowId, box, toggle) {
  await openWindowsMenu(page);
  await page.locator(toggle).check({ force: true });
  await page.click('#windowsPopupCloseBtn');
  await placeWindow(page, windowId, box);
}

// Closes every other shown window, opens `windowId` through the Windows menu when a toggle is
// named, and places it at `box`.
export async function showWindowAlone(page, windowId, box, { toggle } = {}) {
  const others = await page.$$eval(
    '.window[id]',
    (list, keep) => list.filter((w) => w.id !== keep && getComputedStyle(w).display !== 'none').map((w) => w.id),
    windowId,
  );
  for (const id of others) await page.click(`[data-window-close="${id}"]`);
  if (toggle) await showWindowToo(page, windowId, box, toggle);
  else await placeWindow(page, windowId, box);
}

// A screenshot of the element `locator` names. A window that repaints by replacing its elements
// can detach the one being taken between two frames; the locator then names the new one, so the
// shot is taken again.
export async function screenshotOf(locator, options) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await locator.screenshot(options);
    } catch (error) {
      if (attempt >= 5 || !/not attached to the DOM/.test(String(error?.message))) throw error;
    }
  }
}

// Runs a video test's user path on the page; when it fails, saves `failed.png` in `shots` and adds
// the Media Manager's and the Video window's status lines and the last video lines of the debug log
// to the error.
export async function runVideoUserPath(page, shots, userPath) {
  try {
    await userPath();
  } catch (error) {
    await page.screenshot({ path: `${shots}/failed.png` }).catch(() => {});
    const notes = await page.evaluate(() => ({
      media: document.querySelector('#mediaManagerWindow [data-media="status"]')?.textContent,
      video: document.querySelector('#videoWindow [data-video="status"]')?.textContent,
      log: globalThis.__TW_APP__.debugLines.filter((l) => /video|media/i.test(l)).slice(-12),
    })).catch(() => null);
    error.message = `${error.message}\n${JSON.stringify(notes, null, 1)}`;
    throw error;
  }
}

// One action of a window's export menu, the menu opened first when it is closed: the file saved in
// `shots` ({name, path, bytes}), or a failure with the text its status line shows.
export async function exportAction(page, shots, windowId, menuId, action) {
  if (await page.locator(`#${menuId}`).evaluate((m) => m.classList.contains('hidden'))) await page.click(`#${windowId} [data-window-export="${menuId}"]`);
  await page.$eval(`#${menuId} [data-export="status"]`, (s) => { s.textContent = ''; delete s.dataset.ok; });
  const failed = page.waitForFunction((id) => document.querySelector(`#${id} [data-export="status"]`).dataset.ok === '0', menuId, { timeout: 60000 })
    .then(async () => { throw new Error(`${action}: ${await page.locator(`#${menuId} [data-export="status"]`).innerText()}`); });
  failed.catch(() => {});
  const saved = Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click(`#${menuId} [data-export-action="${action}"]`)]).then(async ([file]) => {
    const path = join(shots, file.suggestedFilename());
    await file.saveAs(path);
    return { name: file.suggestedFilename(), path, bytes: readFileSync(path) };
  });
  saved.catch(() => {});
  return Promise.race([saved, failed]);
}
