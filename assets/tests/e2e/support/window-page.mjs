// Window arrangement in browser tests: windows shown through the Windows menu and placed at given
// places of the workspace.

// Places `windowId` at `box` ({left, top, width, height} in the layout's units).
export async function placeWindow(page, windowId, box) {
  await page.evaluate(({ id, place }) => {
    const shell = globalThis.__TW_APP__.windowShell;
    const layout = shell.getLayout();
    Object.assign(layout.windows[id], place);
    shell.applyLayout(layout, { write: true, reason: 'test_resize' });
  }, { id: windowId, place: box });
}

// Turns on the window switch `toggle` in the Windows menu (the other windows stay) and places
// `windowId` at `box`.
export async function showWindowToo(page, windowId, box, toggle) {
  await page.click('#openWindowsMenuBtn');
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
