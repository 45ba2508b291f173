// The page's one door to the video, photo and audio files of the video window: picking files or
// a folder, dropped items as selections, remembering a picked file under its association's id,
// reopening it (checking it did not change), reading its bytes and forgetting it. The desktop
// application goes through the native video media registry; a browser keeps file handles in the
// settings store.

export const VIDEO_MEDIA_HANDLE_KEY_PREFIX = 'videoMediaFileHandle:v1:';
export const DESKTOP_MEDIA_REFERENCE_KIND = 'desktop-media-registry';
const BROWSER_KIND = 'browser-file-handle';
const SAMPLE_ID = 'sample-race-track-video-v1';
const SAMPLE_URL = './demo-logs/cape31-sample-race/sample-race-track-test.mp4';
const MAX_FILES = 10000;
const TOO_MANY = 'This folder contains too many files. Choose a smaller folder (up to 10,000 files).';
const PICKER_TYPES = [{ description: 'Videos, photos and audio', accept: {
  'video/*': ['.mov', '.mp4', '.m4v', '.webm'], 'image/*': ['.jpg', '.jpeg', '.png', '.heic', '.heif'],
  'audio/*': ['.mp3', '.m4a', '.aac', '.wav', '.ogg'] } }];

const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
const whole = (value) => Math.max(0, Math.round(Number(value) || 0));
const isAbort = (error) => Boolean(error && error.name === 'AbortError');

export const associationIdOf = (association) => text(association?.fileRef?.persistentId) || text(association?.id)
  || text(association?.logicalId);

export function createVideoMediaFileAccess(options = {}) {
  const windowRef = options.windowRef ?? globalThis;
  const bridge = options.desktopBridge ?? windowRef.TillerwiseDesktopBridge ?? null;
  const { getSetting = null, putSetting = null, deleteSetting = null } = options;
  let native = false;
  try {
    native = Boolean(bridge && bridge.runtime && bridge.runtime.isAvailable() && bridge.media && typeof bridge.media.selectFiles === 'function');
  } catch {
    native = false;
  }
  const media = native ? bridge.media : null;

  function desktopFile(record) {
    const size = whole(record.size);
    const id = text(record.persistentId);
    const read = (start, end) => {
      const first = Math.min(size, Math.max(0, Math.round(Number(start) || 0)));
      const last = Math.max(first, Math.min(size, Math.round(Number(end ?? size))));
      if (last === first || !id || !media || typeof media.readFileRange !== 'function') return Promise.resolve(new ArrayBuffer(0));
      return Promise.resolve(media.readFileRange(id, first, last)).then((bytes) => {
        const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
        return view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength);
      });
    };
    return Object.freeze({
      name: record.name, size, type: record.type, lastModified: whole(record.lastModifiedMs),
      arrayBuffer: () => read(0, size),
      slice: (start = 0, end = size) => ({ arrayBuffer: () => read(start, end) }),
    });
  }
  const desktopRef = (record) => Object.freeze({ persistenceKind: DESKTOP_MEDIA_REFERENCE_KIND, persistentId: text(record.persistentId),
    relativePath: record.name, name: record.name, size: whole(record.size), lastModifiedMs: whole(record.lastModifiedMs), type: record.type });
  const browserRef = (id, file) => Object.freeze({ persistenceKind: BROWSER_KIND, persistentId: id, relativePath: file.name, name: file.name,
    size: whole(file.size), lastModifiedMs: whole(file.lastModified), type: file.type });
  const changed = (ref, size, modified) => (whole(ref.size) !== 0 && whole(ref.size) !== whole(size))
    || (whole(ref.lastModifiedMs) !== 0 && whole(ref.lastModifiedMs) !== whole(modified));

  async function walk(handle, out, sourceName) {
    if (out.length >= MAX_FILES) throw new Error(TOO_MANY);
    if (handle.kind === 'file') {
      const file = await handle.getFile();
      out.push({ file, handle, name: file.name, type: file.type, ...(sourceName ? { sourceName } : {}) });
      return;
    }
    for await (const child of handle.values()) await walk(child, out, sourceName);
  }

  async function pickFiles() {
    if (native) {
      try {
        return await media.selectFiles();
      } catch (error) {
        if (isAbort(error)) return [];
        throw error;
      }
    }
    if (typeof windowRef.showOpenFilePicker !== 'function') return null;
    try {
      const handles = await windowRef.showOpenFilePicker({ multiple: true, types: PICKER_TYPES });
      const out = [];
      for (const handle of handles) await walk(handle, out);
      return out;
    } catch (error) {
      if (isAbort(error)) return [];
      throw error;
    }
  }

  async function pickFolder() {
    if (native) return media.selectFolder();
    if (typeof windowRef.showDirectoryPicker !== 'function') return [];
    try {
      const folder = await windowRef.showDirectoryPicker({ mode: 'read' });
      const out = [];
      await walk(folder, out, folder.name);
      return out;
    } catch (error) {
      if (isAbort(error)) return [];
      throw error;
    }
  }

  async function fromDrop(dataTransfer) {
    const out = [];
    const items = Array.from(dataTransfer?.items ?? []).filter((item) => item.kind === 'file');
    for (const item of items) {
      const handle = typeof item.getAsFileSystemHandle === 'function' ? await item.getAsFileSystemHandle().catch(() => null) : null;
      if (handle) await walk(handle, out);
      else {
        const file = item.getAsFile();
        if (file) out.push({ file, name: file.name, type: file.type });
      }
    }
    if (out.length === 0) for (const file of Array.from(dataTransfer?.files ?? [])) out.push({ file, name: file.name, type: file.type });
    return out;
  }

  async function remember(associationId, selection) {
    const id = text(associationId);
    if (id === '') throw new Error('Video association id is required');
    if (native && selection && selection.selectionToken !== undefined) {
      const record = await media.rememberPickedFile(id, selection.selectionToken);
      return { status: 'available', file: desktopFile(record), url: record.url, fileRef: desktopRef(record) };
    }
    if (selection && selection.handle && typeof putSetting === 'function') {
      await putSetting(`${VIDEO_MEDIA_HANDLE_KEY_PREFIX}${id}`, selection.handle);
      return { status: 'available', file: selection.file, url: null, fileRef: browserRef(id, selection.file) };
    }
    return { status: 'session-only', file: selection ? selection.file : null, url: null, fileRef: null };
  }

  const relink = (reason, error) => ({ status: 'relink-required', file: null, url: null, fileRef: null, reason, ...(error ? { error } : {}) });
  const failureReason = (error) => {
    const message = String(error && error.message ? error.message : error);
    if (message.includes('media reference was not found')) return 'missing-handle';
    if (message.includes('media file is missing') || (error && error.name === 'NotFoundError')) return 'missing';
    return 'unavailable';
  };

  async function reopen(association) {
    const ref = association?.fileRef ?? {};
    const id = associationIdOf(association);
    if (ref.persistenceKind === 'bundled-sample' && id === SAMPLE_ID && ref.relativePath === 'sample-race-track-test.mp4') {
      return { status: 'available', file: null, url: new URL(SAMPLE_URL, windowRef.location?.href ?? 'http://localhost/').href, fileRef: ref };
    }
    if (ref.persistenceKind === 'session-only') return { status: 'open-required', file: null, url: null, fileRef: ref, reason: 'session-only' };
    if (!id || !ref.persistenceKind) return relink('legacy-reference');
    if (ref.persistenceKind === DESKTOP_MEDIA_REFERENCE_KIND && native) {
      try {
        const record = await media.reopenFile(id);
        if (changed(ref, record.size, record.lastModifiedMs)) return relink('file-changed');
        return { status: 'available', file: desktopFile(record), url: record.url, fileRef: desktopRef(record) };
      } catch (error) {
        return relink(failureReason(error), error);
      }
    }
    if (ref.persistenceKind !== BROWSER_KIND || typeof getSetting !== 'function') return relink('unsupported-reference');
    try {
      const handle = await getSetting(`${VIDEO_MEDIA_HANDLE_KEY_PREFIX}${id}`);
      if (!handle || typeof handle.getFile !== 'function') return relink('missing-handle');
      if (typeof handle.queryPermission === 'function' && (await handle.queryPermission({ mode: 'read' })) !== 'granted') {
        return relink('permission-unavailable');
      }
      const file = await handle.getFile();
      if (changed(ref, file.size, file.lastModified)) return relink('file-changed');
      return { status: 'available', file, url: null, fileRef: browserRef(id, file) };
    } catch (error) {
      return relink(failureReason(error), error);
    }
  }

  return Object.freeze({
    canPickFiles: () => native || typeof windowRef.showOpenFilePicker === 'function',
    pickFiles,
    canPickFolder: () => (native && typeof media.selectFolder === 'function') || typeof windowRef.showDirectoryPicker === 'function',
    pickFolder,
    fromDrop,
    async findExisting(associations, selection) {
      if (!selection?.handle || typeof getSetting !== 'function') return null;
      for (const association of associations || []) {
        if (association?.fileRef?.persistenceKind !== BROWSER_KIND) continue;
        const id = associationIdOf(association);
        const stored = await getSetting(`${VIDEO_MEDIA_HANDLE_KEY_PREFIX}${id}`).catch(() => null);
        if (stored && typeof stored.isSameEntry === 'function' && (await stored.isSameEntry(selection.handle))) return id;
      }
      return null;
    },
    remember,
    reopen,
    async restoreAccess(association) {
      const id = associationIdOf(association);
      const handle = id && typeof getSetting === 'function' ? await getSetting(`${VIDEO_MEDIA_HANDLE_KEY_PREFIX}${id}`).catch(() => null) : null;
      if (handle && typeof handle.requestPermission === 'function') await handle.requestPermission({ mode: 'read' }).catch(() => null);
      return reopen(association);
    },
    async forget(association) {
      const id = associationIdOf(association);
      if (!id) return false;
      const kind = association?.fileRef?.persistenceKind;
      try {
        if (kind === DESKTOP_MEDIA_REFERENCE_KIND && native) return (await media.forgetFile(id)) === true;
        if (kind === BROWSER_KIND && typeof deleteSetting === 'function') return (await deleteSetting(`${VIDEO_MEDIA_HANDLE_KEY_PREFIX}${id}`)) !== false;
      } catch {
        return false;
      }
      return false;
    },
  });
}
