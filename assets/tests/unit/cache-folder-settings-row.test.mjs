// The Settings popup's "Log folder" row as the log folder runtime keeps it: the value text, the
// button's label and state and the banner's warning for each kind of storage and handle.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCacheFolderAppRuntime } from '../../js/app/cache-folder-app-runtime.mjs';
import { createFakeDocument } from './support/fake-dom.mjs';

const WARNING = 'Tillerwise cannot save or reopen logs until a log folder is selected. Choose Log Folder in Settings.';
const nativeRuntime = (handle, opensFolderHere = true) => ({
  isSupported: () => true,
  opensFolderHere: () => opensFolderHere,
  createCacheDirHandle: async () => handle,
  openCacheFolder: async () => {},
});
const privateStorage = { storage: { getDirectory: async () => ({ getDirectoryHandle: async (name) => ({ name, kind: 'directory' }) }) } };
const picker = { showDirectoryPicker: async () => ({ name: 'Picked' }) };

test('the log folder row for each storage and handle', async (t) => {
  const cases = [
    { name: 'no storage at all', windowRef: {}, value: 'Log storage is unavailable in this browser.', button: 'Choose Log Folder', disabled: true,
      warning: 'This browser cannot save logs for later use.', warningHidden: false },
    { name: 'desktop, storage ready', native: nativeRuntime({ __tillerwiseNativeCacheHandle: true, name: 'Tillerwise app cache' }), restore: true,
      value: 'Logs are stored by Tillerwise.', button: 'Open Log Folder', disabled: false },
    { name: 'served page: the folder opens only on the program\'s screen', native: nativeRuntime({ __tillerwiseNativeCacheHandle: true }, false),
      restore: true, value: 'Logs are stored by Tillerwise.', button: 'Open Log Folder', disabled: true },
    { name: 'desktop, storage not prepared yet', native: nativeRuntime(null), restore: true,
      value: 'Log storage will be prepared automatically.', button: 'Open Log Folder', disabled: false },
    { name: 'browser without a folder picker: its private storage', windowRef: { navigator: privateStorage }, restore: true,
      value: 'Logs are stored in this browser.', button: 'Stored in Browser', disabled: true },
    { name: 'browser with a chosen folder', windowRef: { ...picker, navigator: privateStorage }, handle: { name: 'Race logs' },
      value: 'Log folder: Race logs', button: 'Choose Log Folder', disabled: false },
    { name: 'browser with a chosen folder of no name', windowRef: picker, handle: { name: '' },
      value: 'Log folder: Selected folder', button: 'Choose Log Folder', disabled: false },
    { name: 'browser, no folder chosen yet', windowRef: { ...picker, navigator: privateStorage }, restore: true,
      value: 'No log folder selected.', button: 'Choose Log Folder', disabled: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const doc = createFakeDocument();
      const elements = { value: doc.createElement('span'), button: doc.createElement('button'), warning: doc.createElement('div') };
      elements.button.textContent = 'Choose Log Folder';
      elements.button.disabled = true;
      elements.warning.hidden = true;
      const runtime = createCacheFolderAppRuntime({ documentRef: doc, windowRef: c.windowRef ?? {}, nativeCacheHandleRuntime: c.native ?? null, elements,
        actions: { getCacheSetting: async () => null } });
      if (c.restore) await runtime.restoreHandle();
      if (c.handle) runtime.setHandle(c.handle);
      runtime.updateUi();
      assert.equal(elements.value.textContent, c.value);
      assert.equal(elements.button.textContent, c.button);
      assert.equal(elements.button.disabled, c.disabled);
      assert.equal(elements.warning.textContent, c.warning ?? WARNING);
      assert.equal(elements.warning.hidden, c.warningHidden ?? true);
    });
  }
});

test('choosing a browser folder fills the row; a cancelled picker leaves it as it was', async () => {
  const doc = createFakeDocument();
  const elements = { value: doc.createElement('span'), button: doc.createElement('button'), warning: doc.createElement('div') };
  let answer = Promise.reject(Object.assign(new Error('The user aborted a request.'), { name: 'AbortError' }));
  const statuses = [];
  const runtime = createCacheFolderAppRuntime({ documentRef: doc, windowRef: { showDirectoryPicker: () => answer }, elements,
    actions: { setStatus: (text) => statuses.push(text), putCacheSetting: async () => true } });
  assert.equal(await runtime.pickWithNativePicker('Choose the folder where Tillerwise will store imported logs...'), false);
  assert.equal(elements.value.textContent, 'No log folder selected.');
  answer = Promise.resolve({ name: 'Season 2024' });
  assert.equal(await runtime.pickWithNativePicker('Choose the folder where Tillerwise will store imported logs...'), true);
  assert.equal(elements.value.textContent, 'Log folder: Season 2024');
  assert.equal(statuses.at(-1), 'Log folder selected: Season 2024.');
});
