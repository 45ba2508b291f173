// The log cache in a plain browser: the desktop bridge's cache group (stage, commit and abort of
// an SW2 import, the listing, reads and writes of one entry) over a directory handle, either a
// folder the user picked or the browser's private file storage. The folder holds what the
// native cache folder holds: the ".sw2" entries, the manifest "sw2-cache-manifest-v1.json" and,
// while an import runs, its "twwrite-…-import.tmp" stages. Answers have the native shapes.
//
// deps: `resolveHandle` ({write, ask}) answers the current directory handle (null: none);
// `prepareSavedLog` (bytes) answers {response, bytes}, the saved-log preparation of the
// WebAssembly build (its header: meta, summary, diagnostics; its bytes: the SW2 v4 file);
// `now` (ms since the epoch).

export const MANIFEST_NAME = 'sw2-cache-manifest-v1.json';
const REPAIR_MARKER_NAME = 'boat-number-repair-v1.complete';
const SW2_MAGIC = 'TWLV2LE!';
const PREPARATION_CONTRACT = 'TillerwiseSavedLogOpenPreparation';
export const BROWSER_CACHE_UNAVAILABLE = 'Tillerwise log storage is unavailable. Choose a log folder in Settings and try again.';

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const errorText = (error) => (error && error.message ? error.message : String(error));

export function isSw2EntryName(name) {
  const t = String(name ?? '').trim().toLowerCase();
  return t.length > 3 && t.endsWith('.sw2');
}

export function isInternalCacheFile(name) {
  const t = String(name ?? '').trim();
  if (t === MANIFEST_NAME || t === REPAIR_MARKER_NAME) return true;
  if (t.length >= 8 && t.startsWith('twwrite-') && t.endsWith('.tmp')) return true;
  if (t.length >= 21 && t.endsWith('.sw2v4-migration.json')) return true;
  if (t.includes('.sw2v4-candidate-') || t.includes('.sw2v4-restore-')) return true;
  return t.length >= 7 && t.includes('.v3-') && t.endsWith('.backup');
}

function checkNameChars(name) {
  const t = String(name ?? '').trim();
  if (t === '.' || t === '..') throw new Error('Cache entry name is invalid.');
  if (t === '') throw new Error('Cache entry name is empty.');
  if (new TextEncoder().encode(t).length > 255) throw new Error('Cache entry name is too long.');
  for (const c of t) {
    const code = c.codePointAt(0);
    if (c === '/' || c === '\\' || code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
      throw new Error('Cache entry name must not contain path separators or control characters.');
    }
  }
  return t;
}

export function validateCacheEntryName(name) {
  const t = checkNameChars(name);
  if (!isSw2EntryName(t) || isInternalCacheFile(t)) throw new Error('Cache entry name must identify an .sw2 file.');
  return t;
}

function validateWriteId(id) {
  const t = checkNameChars(id);
  if (t.length < 8 || !t.startsWith('twwrite-') || !t.endsWith('.tmp')) throw new Error('Cache write id is invalid.');
  return t;
}

const isStageName = (name) => name.length >= 11 && name.startsWith('twwrite-') && name.endsWith('-import.tmp');

const toBytes = (value) => {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value);
  return new Uint8Array(0);
};

// The SW2 version of the bytes' header (1 to 4), or the refusal the native store gives.
export function sw2FileVersion(bytes) {
  const b = toBytes(bytes);
  if (b.length < 12 || String.fromCharCode(...b.subarray(0, 8)) !== SW2_MAGIC) throw new Error('Unsupported SW2 file header.');
  const version = new DataView(b.buffer, b.byteOffset, b.byteLength).getUint32(8, true);
  if (version < 1 || version > 4) throw new Error(`Unsupported SW2 file version ${version}.`);
  return version;
}

// The packed saved-log preparation the open code reads: a u32 (little-endian) header length,
// the header JSON and the SW2 v4 bytes.
export function packSavedLogPreparation(header, bytes) {
  const text = new TextEncoder().encode(JSON.stringify(header));
  const body = toBytes(bytes);
  const out = new Uint8Array(4 + text.length + body.length);
  new DataView(out.buffer).setUint32(0, text.length, true);
  out.set(text, 4);
  out.set(body, 4 + text.length);
  return out;
}

// The listing's metadata of a prepared log: the file's metadata with the summary's figures.
function metaOfPreparation(header, version) {
  const meta = isObject(header.meta) ? { ...header.meta } : {};
  const summary = isObject(header.summary) ? header.summary : {};
  meta.tiwVersion = 4;
  if (!Number.isFinite(meta.rowsCount) && Number.isFinite(summary.rows)) meta.rowsCount = summary.rows;
  for (const key of ['firstTs', 'lastTs', 'firstLat', 'firstLon']) {
    if (!Number.isFinite(meta[key]) && Number.isFinite(summary[key])) meta[key] = summary[key];
  }
  if (!isObject(meta.thumbnail) && isObject(summary.thumbnail)) meta.thumbnail = summary.thumbnail;
  if (version !== 4) meta.sourceFormatVersion = version;
  return meta;
}

export function createBrowserLogCacheGroup(deps = {}) {
  const { resolveHandle, prepareSavedLog, editLogSource = null, now = () => Date.now() } = deps;
  if (typeof resolveHandle !== 'function' || typeof prepareSavedLog !== 'function') {
    throw new Error('The browser log cache requires a folder and the saved-log preparation');
  }
  const stages = new Map();  // stage id → meta
  let orphanScanDone = false;
  let writeCounter = 0;
  let manifestQueue = Promise.resolve();

  async function folder({ write = false, ask = false } = {}) {
    const handle = await resolveHandle({ write, ask });
    if (!handle || typeof handle.getFileHandle !== 'function') throw new Error(BROWSER_CACHE_UNAVAILABLE);
    return handle;
  }

  const fileOf = async (dir, name) => {
    try {
      const handle = await dir.getFileHandle(name);
      return { handle, file: await handle.getFile() };
    } catch (error) {
      if (error && (error.name === 'NotFoundError' || error.name === 'TypeMismatchError')) return null;
      throw error;
    }
  };
  const statOf = (name, file) => ({ name, size: file.size, last_modified: file.lastModified });
  const readBytes = async (file) => new Uint8Array(await file.arrayBuffer());

  async function writeFile(dir, name, bytes) {
    const handle = await dir.getFileHandle(name, { create: true });
    const writable = await handle.createWritable();
    try {
      await writable.write(bytes);
      await writable.close();
    } catch (error) {
      if (typeof writable.abort === 'function') await writable.abort().catch(() => {});
      throw error;
    }
    return handle;
  }

  async function removeQuietly(dir, name) {
    try {
      await dir.removeEntry(name);
    } catch (error) {
      if (!error || error.name !== 'NotFoundError') throw error;
    }
  }

  // The stage renamed to the entry (where the browser moves files), else copied and removed.
  async function promote(dir, stageName, entryName) {
    const stage = await dir.getFileHandle(stageName);
    if (typeof stage.move === 'function') {
      await stage.move(entryName);
      return;
    }
    await writeFile(dir, entryName, await readBytes(await stage.getFile()));
    await removeQuietly(dir, stageName);
  }

  async function readManifest(dir) {
    const found = await fileOf(dir, MANIFEST_NAME).catch(() => null);
    if (!found) return { version: 2, updatedAt: 0, entries: [] };
    try {
      const parsed = JSON.parse(await found.file.text());
      if (isObject(parsed) && parsed.version === 2 && Array.isArray(parsed.entries)) return parsed;
    } catch {
      // an unreadable manifest is rebuilt from the entries
    }
    return { version: 2, updatedAt: 0, entries: [] };
  }

  // One read-change-write of the manifest at a time; a writable stream replaces the file whole
  // when it closes.
  function changeManifest(dir, change) {
    const run = manifestQueue.then(async () => {
      const manifest = await readManifest(dir);
      change(manifest);
      manifest.version = 2;
      manifest.updatedAt = now();
      await writeFile(dir, MANIFEST_NAME, new TextEncoder().encode(JSON.stringify(manifest, null, 2)));
    });
    manifestQueue = run.catch(() => {});
    return run;
  }

  const upsertEntry = (manifest, stat, meta) => {
    const entry = { entryName: stat.name, size: stat.size, lastModified: stat.last_modified, indexedAt: now(), nativeDecodeReady: true, meta };
    const at = manifest.entries.findIndex((e) => e.entryName === stat.name);
    if (at >= 0) manifest.entries[at] = entry;
    else manifest.entries.push(entry);
  };

  async function prepare(bytes) {
    const version = sw2FileVersion(bytes);
    const started = now();
    const prepared = await prepareSavedLog(toBytes(bytes).slice());
    const header = isObject(prepared && prepared.response) ? prepared.response : {};
    const out = toBytes(prepared && prepared.bytes);
    if (out.length === 0 || sw2FileVersion(out) !== 4) throw new Error('SW2 import preparation returned no SW2 v4 file.');
    return { version, header, bytes: out, meta: metaOfPreparation(header, version), prepareMs: now() - started };
  }

  async function removeOrphanedStages(dir) {
    const live = new Set(stages.keys());
    for await (const [name, handle] of dir.entries()) {
      if (handle.kind === 'file' && isStageName(name) && !live.has(name)) await removeQuietly(dir, name);
    }
  }

  function makeWriteId(suffix) {
    writeCounter += 1;
    const ms = now();
    return `twwrite-${Math.floor(ms / 1000)}-${(ms % 1000) * 1000000 + (writeCounter % 1000000)}${suffix}`;
  }

  async function stageSw2V4Import(given) {
    const started = now();
    const source = toBytes(given);
    if (source.length === 0) throw new Error('SW2 import bytes are empty.');
    const dir = await folder({ write: true });
    if (!orphanScanDone) {
      await removeOrphanedStages(dir);
      orphanScanDone = true;
    }
    const prepared = await prepare(source);
    const id = makeWriteId('-import.tmp');
    const writeStarted = now();
    try {
      await writeFile(dir, id, prepared.bytes);
    } catch (error) {
      await removeQuietly(dir, id).catch(() => {});
      throw new Error(`Failed to write staged SW2 import: ${errorText(error)}`);
    }
    stages.set(id, prepared.meta);
    const summary = isObject(prepared.header.summary) ? prepared.header.summary : {};
    return {
      stageId: id, sourceFormatVersion: prepared.version, formatVersion: 4, sourceBytes: source.length, stagedBytes: prepared.bytes.length,
      prepareMs: prepared.prepareMs, writeMs: now() - writeStarted, totalMs: now() - started,
      diagnostics: isObject(prepared.header.diagnostics) ? prepared.header.diagnostics : {},
      meta: prepared.meta, summary, logIntegrity: null,
    };
  }

  async function commitSw2V4ImportStage(stageId, entryName) {
    const id = validateWriteId(stageId);
    const name = validateCacheEntryName(entryName);
    if (!stages.has(id)) throw new Error('SW2 import stage is missing or already finalized.');
    const meta = stages.get(id);
    stages.delete(id);
    const dir = await folder({ write: true });
    const staged = await fileOf(dir, id);
    if (!staged) throw new Error('SW2 import stage path is invalid or missing.');
    const existing = await fileOf(dir, name);
    if (!existing) {
      try {
        await promote(dir, id, name);
      } catch (error) {
        stages.set(id, meta);
        throw new Error(`Failed to promote staged SW2 import: ${errorText(error)}`);
      }
      const stat = statOf(name, (await fileOf(dir, name)).file);
      try {
        await changeManifest(dir, (manifest) => upsertEntry(manifest, stat, meta));
      } catch (error) {
        // The entry goes back to its stage so that a failed commit leaves no entry.
        await promote(dir, name, id).catch(() => {});
        stages.set(id, meta);
        throw new Error(`Failed to finalize staged SW2 import: ${errorText(error)}`);
      }
      return { name: stat.name, size: stat.size, last_modified: stat.last_modified, reusedExisting: false };
    }
    const [a, b] = [await readBytes(staged.file), await readBytes(existing.file)];
    if (a.length !== b.length || a.some((value, i) => value !== b[i])) {
      stages.set(id, meta);
      throw new Error(`SW2 cache entry already exists with different bytes: ${name}`);
    }
    const stat = statOf(name, existing.file);
    await changeManifest(dir, (manifest) => upsertEntry(manifest, stat, meta));
    await removeQuietly(dir, id);
    return { name: stat.name, size: stat.size, last_modified: stat.last_modified, reusedExisting: true };
  }

  async function abortSw2V4ImportStage(stageId) {
    const id = validateWriteId(stageId);
    if (!stages.has(id)) return false;
    stages.delete(id);
    const dir = await folder({ write: true });
    try {
      await removeQuietly(dir, id);
    } catch (error) {
      throw new Error(`Failed to remove staged SW2 import: ${errorText(error)}`);
    }
    return true;
  }

  // The entries newest first (equal times: name descending), from the manifest where it matches
  // the file, else read and prepared; an entry that cannot be read is skipped.
  async function listEntryMeta(options = {}) {
    const started = now();
    const limit = Number(options && options.limit) > 0 ? Math.floor(options.limit) : 0;
    const budget = Number(options && options.deadlineMs) > 0 ? Number(options.deadlineMs) : 0;
    const dir = await folder();
    const files = [];
    for await (const [name, handle] of dir.entries()) {
      if (handle.kind !== 'file' || isInternalCacheFile(name) || !isSw2EntryName(name)) continue;
      try {
        files.push({ name, file: await handle.getFile() });
      } catch {
        // removed while the folder was listed
      }
    }
    files.sort((x, y) => (x.file.lastModified !== y.file.lastModified ? y.file.lastModified - x.file.lastModified
      : (x.name < y.name ? 1 : x.name > y.name ? -1 : 0)));
    const manifest = await readManifest(dir);
    const indexed = new Map(manifest.entries.map((e) => [e.entryName, e]));
    const count = limit === 0 ? files.length : Math.min(limit, files.length);
    const listing = { entries: [], scanned: files.length, parsed: 0, skipped: 0, truncated: count < files.length, native: false };
    const readNow = [];
    for (let i = 0; i < count; i += 1) {
      if (budget !== 0 && now() - started >= budget) {
        listing.truncated = true;
        break;
      }
      const { name, file } = files[i];
      const held = indexed.get(name);
      let meta = held && held.size === file.size && held.lastModified === file.lastModified ? held.meta : null;
      if (!meta) {
        try {
          meta = (await prepare(await readBytes(file))).meta;
          readNow.push({ stat: statOf(name, file), meta });
        } catch {
          listing.skipped += 1;
          continue;
        }
      }
      listing.entries.push({ entry_name: name, handle_name: name,
        file_meta: { name, file_name: name, cache_entry_name: name, size: file.size, last_modified: file.lastModified }, meta });
      listing.parsed += 1;
    }
    const present = new Map(files.map((f) => [f.name, f.file]));
    const stale = manifest.entries.some((e) => !present.has(e.entryName));
    if (readNow.length > 0 || stale) {
      await changeManifest(dir, (current) => {
        current.entries = current.entries.filter((e) => present.has(e.entryName) || e.indexedAt > started);
        for (const { stat, meta } of readNow) upsertEntry(current, stat, meta);
      }).catch(() => {});
    }
    return listing;
  }

  async function entryFile(entryName) {
    const name = validateCacheEntryName(entryName);
    const found = await fileOf(await folder(), name);
    if (!found) throw new Error(`SW2 cache entry is missing: ${name}`);
    return { name, file: found.file };
  }

  async function scanEntryMeta(entryName) {
    const { name, file } = await entryFile(entryName);
    const manifest = await readManifest(await folder());
    const held = manifest.entries.find((e) => e.entryName === name);
    if (held && held.size === file.size && held.lastModified === file.lastModified) return held.meta;
    return (await prepare(await readBytes(file))).meta;
  }

  async function statEntry(entryName) {
    const name = validateCacheEntryName(entryName);
    const found = await fileOf(await folder(), name);
    return found ? { exists: true, ...statOf(name, found.file) } : { exists: false, name };
  }

  async function readEntryBinary(entryName) {
    return readBytes((await entryFile(entryName)).file);
  }

  async function prepareSavedLogOpenPacked(entryName) {
    const bytes = await readEntryBinary(entryName);
    const prepared = await prepareSavedLog(bytes);
    const header = isObject(prepared && prepared.response) ? prepared.response : {};
    return packSavedLogPreparation({ contractName: PREPARATION_CONTRACT, contractVersion: 1, ...header }, toBytes(prepared && prepared.bytes));
  }

  // Replaces one entry (whole, when the stream closes) with bytes that are a readable SW2 log;
  // others are refused before anything is written.
  async function writeEntryBinary(entryName, given) {
    const name = validateCacheEntryName(entryName);
    const bytes = toBytes(given);
    const { meta } = await prepare(bytes);
    const dir = await folder({ write: true });
    try {
      await writeFile(dir, name, bytes);
    } catch (error) {
      throw new Error(`Failed to write SW2 cache entry: ${errorText(error)}`);
    }
    const stat = statOf(name, (await fileOf(dir, name)).file);
    await changeManifest(dir, (manifest) => upsertEntry(manifest, stat, meta)).catch(() => {});
    return stat;
  }

  // The saved copy's metadata laid over with `patchedMeta` through the WebAssembly build's log
  // edit, the new file written over the entry and its metadata answered as read back.
  async function rewriteEntryMetadata(entryName, patchedMeta) {
    if (typeof editLogSource !== 'function') throw new Error('SW2 metadata rewrite is unavailable.');
    if (!isObject(patchedMeta)) throw new Error('SW2 metadata rewrite needs a metadata object.');
    const name = validateCacheEntryName(entryName);
    const source = await readEntryBinary(name);
    const packed = toBytes(await editLogSource(source, JSON.stringify({ contractName: 'TillerwiseLogEditRequest', contractVersion: 1,
      metadataPatch: patchedMeta })));
    const length = packed.length >= 4 ? new DataView(packed.buffer, packed.byteOffset, 4).getUint32(0, true) : 0;
    if (packed.length < 4 + length) throw new Error('SW2 metadata rewrite returned an invalid answer.');
    const header = JSON.parse(new TextDecoder().decode(packed.subarray(4, 4 + length)));
    const bytes = packed.slice(4 + length);
    if (!isObject(header) || header.contractName !== 'TillerwiseLogEditResult' || header.byteLength !== bytes.length || bytes.length === 0) {
      throw new Error('SW2 metadata rewrite returned an invalid answer.');
    }
    await writeEntryBinary(name, bytes);
    return scanEntryMeta(name);
  }

  async function removeEntry(entryName) {
    const name = validateCacheEntryName(entryName);
    const dir = await folder({ write: true });
    await removeQuietly(dir, name);
    await changeManifest(dir, (manifest) => {
      manifest.entries = manifest.entries.filter((e) => e.entryName !== name);
    }).catch(() => {});
    return true;
  }

  // Asks for the folder (the user may be asked) with write access.
  async function getDirectoryState() {
    const dir = await folder({ write: true, ask: true });
    return { name: dir.name || 'Tillerwise Browser Cache', native: false,
      kind: dir.__tillerwiseInternalBrowserCacheHandle === true ? 'browser-internal' : 'browser-folder' };
  }

  return Object.freeze({
    getDirectoryState, stageSw2V4Import, commitSw2V4ImportStage, abortSw2V4ImportStage, listEntryMeta, scanEntryMeta, statEntry,
    readEntryBinary, writeEntryBinary, removeEntry, prepareSavedLogOpenPacked,
    ...(typeof editLogSource === 'function' ? { rewriteEntryMetadata } : {}),
  });
}
