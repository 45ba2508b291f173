// The video media file access over a fake desktop bridge and a fake settings store.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createVideoMediaFileAccess, DESKTOP_MEDIA_REFERENCE_KIND, VIDEO_MEDIA_HANDLE_KEY_PREFIX } from '../../js/services/platform/video-media-file-access.mjs';

function desktopBridge(records, calls) {
  return {
    runtime: { isAvailable: () => true },
    media: {
      selectFiles: async () => [{ selectionToken: 't1', name: 'clip.mp4', type: 'video/mp4' }],
      selectFolder: async () => [],
      rememberPickedFile: async (id, token) => {
        calls.push(['remember', id, token]);
        return records[id];
      },
      reopenFile: async (id) => {
        if (!records[id]) throw new Error('The media reference was not found');
        if (records[id].missing) throw new Error('The media file is missing');
        return records[id];
      },
      readFileRange: async (id, start, end) => {
        calls.push(['read', id, start, end]);
        return new Uint8Array(end - start);
      },
      forgetFile: async (id) => Boolean(records[id]),
    },
  };
}

test('desktop media: remember, ranged reads, reopen checks and failure reasons', async () => {
  const calls = [];
  const records = { a: { persistentId: 'a', name: 'clip.mp4', size: 100, lastModifiedMs: 5, type: 'video/mp4', url: '/asset/clip' },
    gone: { persistentId: 'gone', missing: true } };
  const access = createVideoMediaFileAccess({ windowRef: {}, desktopBridge: desktopBridge(records, calls) });
  await assert.rejects(access.remember('   ', { selectionToken: 't1' }), /^Error: Video association id is required$/);
  const kept = await access.remember(' a ', { selectionToken: 't1' });
  assert.equal(kept.status, 'available');
  assert.equal(kept.fileRef.persistenceKind, DESKTOP_MEDIA_REFERENCE_KIND);
  assert.equal((await kept.file.slice(10, 5).arrayBuffer()).byteLength, 0);
  assert.equal((await kept.file.slice(90, 500).arrayBuffer()).byteLength, 10);
  assert.deepEqual(calls, [['remember', 'a', 't1'], ['read', 'a', 90, 100]]);

  const ref = (fields) => ({ id: 'a', fileRef: { ...kept.fileRef, ...fields } });
  assert.equal((await access.reopen(ref({}))).status, 'available');
  assert.equal((await access.reopen(ref({ size: 99 }))).reason, 'file-changed');
  assert.equal((await access.reopen(ref({ size: 0, lastModifiedMs: 0 }))).status, 'available', 'zero skips both comparisons');
  assert.equal((await access.reopen({ id: 'x', fileRef: { ...kept.fileRef, persistentId: 'x' } })).reason, 'missing-handle');
  assert.equal((await access.reopen({ id: 'gone', fileRef: { ...kept.fileRef, persistentId: 'gone' } })).reason, 'missing');
  assert.equal((await access.reopen({ id: 'a', fileRef: { persistenceKind: 'session-only' } })).status, 'open-required');
  assert.equal((await access.reopen({ fileRef: {} })).reason, 'legacy-reference');
  assert.equal(await access.forget(ref({})), true);
  assert.equal(await access.forget({ fileRef: {} }), false);
});

test('browser media: handles in the settings store, and a desktop reference outside the desktop', async () => {
  const store = new Map();
  const file = { name: 'v.mov', size: 3, lastModified: 9, type: 'video/quicktime' };
  const handle = { getFile: async () => file, queryPermission: async () => 'granted' };
  const access = createVideoMediaFileAccess({ windowRef: {}, desktopBridge: null,
    getSetting: async (key) => store.get(key), putSetting: async (key, value) => store.set(key, value), deleteSetting: async (key) => store.delete(key) });
  const kept = await access.remember('b', { file, handle });
  assert.equal(store.has(`${VIDEO_MEDIA_HANDLE_KEY_PREFIX}b`), true);
  assert.equal((await access.reopen({ id: 'b', fileRef: kept.fileRef })).status, 'available');
  handle.queryPermission = async () => 'prompt';
  assert.equal((await access.reopen({ id: 'b', fileRef: kept.fileRef })).reason, 'permission-unavailable');
  assert.equal((await access.reopen({ id: 'c', fileRef: { ...kept.fileRef, persistentId: 'c' } })).reason, 'missing-handle');
  assert.equal((await access.reopen({ id: 'a', fileRef: { persistenceKind: DESKTOP_MEDIA_REFERENCE_KIND, persistentId: 'a' } })).reason,
    'unsupported-reference');
  assert.equal((await access.remember('d', { file })).status, 'session-only');
  assert.equal(await access.forget({ id: 'b', fileRef: kept.fileRef }), true);
});
