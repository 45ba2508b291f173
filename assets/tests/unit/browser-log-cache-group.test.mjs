// The browser's log cache group over an in-memory directory handle: staging into a temporary
// name and renaming on commit, abort and refusals leaving nothing, the listing from the manifest
// and from the entries themselves, and the entry reads the open code uses.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { MANIFEST_NAME, createBrowserLogCacheGroup } from '../../js/app/persistence/browser-log-cache-group.mjs';
import { readSavedLogPreparation } from '../../js/app/open/log-open-runtime.mjs';

const notFound = (name) => new DOMException(`${name} not found`, 'NotFoundError');

// A folder of the file system access interface held in memory; `failMove` makes renames fail.
function memoryFolder() {
  const files = new Map();  // name → {bytes, lastModified}
  let clock = 1000;
  const fileHandle = (name) => ({
    kind: 'file', name,
    async getFile() {
      const held = files.get(name);
      if (!held) throw notFound(name);
      const bytes = held.bytes.slice();
      return { name, size: bytes.length, lastModified: held.lastModified, arrayBuffer: async () => bytes.buffer, text: async () => new TextDecoder().decode(bytes) };
    },
    async createWritable() {
      const parts = [];
      return {
        write: async (data) => parts.push(typeof data === 'string' ? new TextEncoder().encode(data) : new Uint8Array(data)),
        close: async () => {
          const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
          let at = 0;
          for (const p of parts) {
            out.set(p, at);
            at += p.length;
          }
          clock += 1;
          files.set(name, { bytes: out, lastModified: clock });
        },
        abort: async () => {},
      };
    },
    async move(next) {
      if (folder.failMove) throw new DOMException('move refused', 'InvalidStateError');
      const held = files.get(name);
      if (!held) throw notFound(name);
      files.delete(name);
      files.set(next, held);
    },
  });
  const folder = {
    kind: 'directory', name: 'logs', failMove: false, files,
    async getFileHandle(name, { create = false } = {}) {
      if (!files.has(name)) {
        if (!create) throw notFound(name);
        files.set(name, { bytes: new Uint8Array(0), lastModified: ++clock });
      }
      return fileHandle(name);
    },
    async removeEntry(name) {
      if (!files.delete(name)) throw notFound(name);
    },
    async* entries() {
      for (const name of [...files.keys()]) yield [name, fileHandle(name)];
    },
  };
  return folder;
}

const sw2 = (version, body = [1, 2, 3]) => {
  const out = new Uint8Array(12 + body.length);
  out.set(new TextEncoder().encode('TWLV2LE!'));
  new DataView(out.buffer).setUint32(8, version, true);
  out.set(body, 12);
  return out;
};
const THUMBNAIL = { contractVersion: 1, schemaVersion: 1, algorithm: 'movement_lod_v1', maxPoints: 200, pointCount: 2,
  viewBoxWidth: 100, viewBoxHeight: 60, points: '0,0 100,60' };

function setup() {
  const dir = memoryFolder();
  const prepared = [];
  const group = createBrowserLogCacheGroup({
    resolveHandle: async () => dir,
    // The stand-in preparation: a v4 file is kept, an older one becomes v4 with the same body.
    prepareSavedLog: async (bytes) => {
      prepared.push(bytes.length);
      return {
        response: { providerId: 'sw2', meta: { headerTitle: 'Morning race' },
          summary: { rows: 3, firstTs: 10, lastTs: 20, firstLat: 50, firstLon: 1, thumbnail: THUMBNAIL }, diagnostics: { sourceBlake3: 'ab' } },
        bytes: bytes[8] === 4 ? bytes : sw2(4, [...bytes.subarray(12)]),
      };
    },
  });
  return { dir, group, prepared };
}

const names = (dir) => [...dir.files.keys()].sort();

test('a staged import is committed under its entry name and listed with its metadata', async () => {
  const { dir, group } = setup();
  const staged = await group.stageSw2V4Import(sw2(4));
  assert.match(staged.stageId, /^twwrite-\d+-\d+-import\.tmp$/);
  assert.equal(staged.formatVersion, 4);
  assert.equal(staged.sourceFormatVersion, 4);
  assert.deepEqual([staged.meta.headerTitle, staged.meta.rowsCount, staged.meta.tiwVersion, staged.meta.firstTs], ['Morning race', 3, 4, 10]);
  assert.equal(staged.summary.thumbnail.pointCount, 2);
  assert.deepEqual(names(dir), [staged.stageId]);

  const commit = await group.commitSw2V4ImportStage(staged.stageId, 'race.sw2');
  assert.deepEqual([commit.name, commit.size, commit.reusedExisting], ['race.sw2', 15, false]);
  assert.deepEqual(names(dir), ['race.sw2', MANIFEST_NAME]);
  assert.deepEqual(await group.readEntryBinary('race.sw2'), sw2(4));
  const stat = await group.statEntry('race.sw2');
  assert.deepEqual([stat.exists, stat.size, stat.last_modified], [true, 15, commit.last_modified]);
  assert.deepEqual((await group.statEntry('other.sw2')).exists, false);

  const listing = await group.listEntryMeta({ limit: 0, deadlineMs: 0 });
  assert.equal(listing.entries.length, 1);
  const [entry] = listing.entries;
  assert.equal(entry.entry_name, 'race.sw2');
  assert.deepEqual(entry.file_meta, { name: 'race.sw2', file_name: 'race.sw2', cache_entry_name: 'race.sw2', size: 15, last_modified: commit.last_modified });
  assert.equal(entry.meta.headerTitle, 'Morning race');
  assert.equal((await group.scanEntryMeta('race.sw2')).rowsCount, 3);

  // The same bytes committed again reuse the entry; different bytes are refused and the stage kept.
  const again = await group.stageSw2V4Import(sw2(4));
  assert.equal((await group.commitSw2V4ImportStage(again.stageId, 'race.sw2')).reusedExisting, true);
  const other = await group.stageSw2V4Import(sw2(4, [9, 9]));
  await assert.rejects(group.commitSw2V4ImportStage(other.stageId, 'race.sw2'), /already exists with different bytes: race\.sw2/);
  assert.equal(await group.abortSw2V4ImportStage(other.stageId), true);
  assert.equal(await group.abortSw2V4ImportStage(other.stageId), false);
  assert.deepEqual(names(dir), ['race.sw2', MANIFEST_NAME]);
});

test('bytes that are not an SW2 log are refused and leave nothing; bad names and stage ids too', async () => {
  const { dir, group, prepared } = setup();
  const cases = [
    [new TextEncoder().encode('<gpx version="1.1"></gpx>'), /^Error: Unsupported SW2 file header\.$/],
    [sw2(7), /^Error: Unsupported SW2 file version 7\.$/],
    [new Uint8Array(0), /^Error: SW2 import bytes are empty\.$/],
  ];
  for (const [bytes, message] of cases) {
    await assert.rejects(group.stageSw2V4Import(bytes), (error) => message.test(String(error)));
    await assert.rejects(group.writeEntryBinary('race.sw2', bytes.length ? bytes : sw2(9)), /Unsupported SW2 file/);
  }
  assert.deepEqual(prepared, []);
  assert.deepEqual(names(dir), []);
  const staged = await group.stageSw2V4Import(sw2(4));
  for (const [name, message] of [['../race.sw2', /path separators/], ['race.gpx', /identify an \.sw2 file/], [MANIFEST_NAME, /identify/], ['', /empty/]]) {
    await assert.rejects(group.commitSw2V4ImportStage(staged.stageId, name), message);
  }
  await assert.rejects(group.commitSw2V4ImportStage('race.sw2', 'race.sw2'), /Cache write id is invalid/);
  await assert.rejects(group.commitSw2V4ImportStage('twwrite-1-2-import.tmp', 'race.sw2'), /missing or already finalized/);
  await group.abortSw2V4ImportStage(staged.stageId);
  assert.deepEqual(names(dir), []);
});

test('a commit whose rename fails keeps its stage for an abort, which leaves nothing', async () => {
  const { dir, group } = setup();
  const staged = await group.stageSw2V4Import(sw2(4));
  dir.failMove = true;
  await assert.rejects(group.commitSw2V4ImportStage(staged.stageId, 'race.sw2'), /Failed to promote staged SW2 import: move refused/);
  assert.deepEqual(names(dir), [staged.stageId]);
  assert.equal(await group.abortSw2V4ImportStage(staged.stageId), true);
  assert.deepEqual(names(dir), []);
});

test('an older SW2 version is stored as v4; stages of an earlier run go at the first staging', async () => {
  const { dir, group } = setup();
  dir.files.set('twwrite-1-5-import.tmp', { bytes: sw2(4), lastModified: 1 });
  dir.files.set('notes.txt', { bytes: new Uint8Array([1]), lastModified: 1 });
  const staged = await group.stageSw2V4Import(sw2(2, [7]));
  assert.deepEqual([staged.sourceFormatVersion, staged.formatVersion], [2, 4]);
  assert.deepEqual(names(dir), ['notes.txt', staged.stageId]);
  await group.commitSw2V4ImportStage(staged.stageId, 'old.sw2');
  assert.deepEqual(await group.readEntryBinary('old.sw2'), sw2(4, [7]));
});

test('the listing reads entries the manifest lacks, skips unreadable ones and drops what is gone', async () => {
  const { dir, group } = setup();
  dir.files.set('b.sw2', { bytes: sw2(4), lastModified: 5 });
  dir.files.set('a.sw2', { bytes: sw2(4), lastModified: 9 });
  dir.files.set('broken.sw2', { bytes: new Uint8Array([1, 2]), lastModified: 7 });
  dir.files.set(MANIFEST_NAME, { bytes: new TextEncoder().encode(JSON.stringify({ version: 2, entries: [
    { entryName: 'gone.sw2', size: 1, lastModified: 1, meta: {} }] })), lastModified: 1 });
  const listing = await group.listEntryMeta({});
  assert.deepEqual(listing.entries.map((e) => e.entry_name), ['a.sw2', 'b.sw2']);
  assert.deepEqual([listing.scanned, listing.parsed, listing.skipped, listing.truncated, listing.native], [3, 2, 1, false, false]);
  const manifest = JSON.parse(new TextDecoder().decode(dir.files.get(MANIFEST_NAME).bytes));
  assert.deepEqual(manifest.entries.map((e) => e.entryName).sort(), ['a.sw2', 'b.sw2']);
  assert.equal((await group.listEntryMeta({ limit: 1 })).truncated, true);

  await group.removeEntry('a.sw2');
  assert.deepEqual((await group.listEntryMeta({})).entries.map((e) => e.entry_name), ['b.sw2']);
});

test('an entry is prepared for opening as the packed preparation; a missing folder is a clear failure', async () => {
  const { group } = setup();
  await group.writeEntryBinary('race.sw2', sw2(4));
  const { header, payload } = readSavedLogPreparation(await group.prepareSavedLogOpenPacked('race.sw2'));
  assert.equal(header.contractName, 'TillerwiseSavedLogOpenPreparation');
  assert.equal(header.summary.rows, 3);
  assert.deepEqual(payload, sw2(4));
  await assert.rejects(group.readEntryBinary('missing.sw2'), /SW2 cache entry is missing: missing\.sw2/);

  const none = createBrowserLogCacheGroup({ resolveHandle: async () => null, prepareSavedLog: async () => ({}) });
  await assert.rejects(none.getDirectoryState(), /log storage is unavailable/);
  await assert.rejects(none.listEntryMeta({}), /log storage is unavailable/);
});
