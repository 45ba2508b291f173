// Window arrangement in browser tests: one window alone, at a given place of the workspace.

// Closes every other shown window, opens `windowId` through the Windows menu when a toggle is
// named, and places it at `box` ({left, top, width, height} in the layout's units).
export async function showWindowAlone(page, windowId, box, { toggle } = {}) {
  const others = await page.$$eval(
    '.window[id]',
    (list, keep) => list.filter((w) => w.id !== keep && getComputedStyle(w).display !== 'none').map((w) => w.id),
    windowId,
  );
  for (const id of others) await page.click(`[data-window-close="${id}"]`);
  if (toggle) {
    await page.click('#openWindowsMenuBtn');
    await page.locator(toggle).check({ force: true });
    await page.click('#windowsPopupCloseBtn');
  }
  await page.evaluate(({ id, place }) => {
    const shell = globalThis.__TW_APP__.windowShell;
    const layout = shell.getLayout();
    Object.assign(layout.windows[id], place);
    shell.applyLayout(layout, { write: true, reason: 'test_resize' });
  }, { id: windowId, place: box });
}
