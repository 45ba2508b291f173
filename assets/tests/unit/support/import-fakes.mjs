// Fakes of the desktop bridge's import and cache groups and of the host application's import
// operation, for the page import pipeline's tests.
import { createHash } from 'node:crypto';

export const sha = (text) => createHash('sha256').update(text).digest('hex');

// parse(request) answers {rows} or throws; every accepted source becomes one staged file.
// With `stageInParse` the program also stages what it parses in the same call; it answers
// {stageError} for a request when that function gives a message, and runs `afterStage` before
// it answers. With `rewriteOnCommit` a commit writes the metadata it is given into the file; with
// `rewriteStages` a stage can be rewritten with its metadata ahead of its commit. `sourceDigest(request)`
// is the digest a staging parse answers with (none when it gives null).
export function createFakeBridge({
  parse = () => ({ rows: 10 }), onCommit = () => {}, stageInParse = false, stageError = () => null, afterStage = () => {},
  rewriteOnCommit = false, rewriteStages = false, sourceDigest = () => null,
} = {}) {
  const entries = new Map();
  const stages = new Map();
  let stageCounter = 0;
  const calls = [];
  const metaFor = (request, rows) => ({
    rowsCount: rows, tiwVersion: 4, headerTitle: request.metadataPatch && request.metadataPatch.headerTitle ? request.metadataPatch.headerTitle : 'No Title',
    teamName: request.metadataPatch ? request.metadataPatch.teamName || null : null,
    boatNumber: request.metadataPatch ? request.metadataPatch.boatNumber || null : null,
    originalFileName: request.fileName, fileSource: request.providerId.toUpperCase(), timeZone: 'UTC', firstTs: 1000, lastTs: 1000 + rows * 1000,
    firstLat: 46.5, firstLon: 6.6,
  });
  const parseOnly = async (request) => {
    const answer = await parse(request);
    const meta = { ...metaFor(request, answer.rows), ...(answer.meta || {}) };
    const bytes = new TextEncoder().encode(JSON.stringify({ meta }));
    return { native: true, providerId: request.providerId, bytes: Array.from(bytes), meta, summary: { rows: answer.rows }, diagnostics: {}, splitOutputs: [] };
  };
  const stageOnly = (bytes) => {
    const parsed = JSON.parse(new TextDecoder().decode(bytes));
    stageCounter += 1;
    const stageId = `twwrite-${stageCounter}-import.tmp`;
    stages.set(stageId, parsed.meta);
    return {
      stageId, sourceFormatVersion: 4, formatVersion: 4, meta: parsed.meta,
      summary: { rows: parsed.meta.rowsCount, firstTs: parsed.meta.firstTs, lastTs: parsed.meta.lastTs, thumbnail: { contractName: 'TillerwiseLibraryThumbnailPayload' } },
      logIntegrity: { contractName: 'TillerwiseLogIntegrityResult', issues: [] },
    };
  };
  const bridge = {
    contractName: 'TillerwiseDesktopBridge',
    contractVersion: 1,
    runtime: { isAvailable: () => true },
    imports: {
      async parseSource(request) {
        calls.push(['parseSource', request.providerId, request.fileName]);
        return parseOnly(request);
      },
      ...(stageInParse ? {
        async parseSourceToStage(request) {
          calls.push(['parseSourceToStage', request.providerId, request.fileName]);
          const result = await parseOnly(request);
          const failed = stageError(request);
          const stages = failed ? [] : [stageOnly(Uint8Array.from(result.bytes))];
          await afterStage(request);
          const digest = sourceDigest(request);
          return { result: { ...result, bytes: [] }, stages, stageError: failed, parseMs: 4, stageMs: 3, ...(digest === null ? {} : { sourceSha256: digest }) };
        },
      } : {}),
      // The appended log holds ten rows per source.
      async mergeSources(request) {
        calls.push(['mergeSources', request.sources.map((source) => source.fileName)]);
        const first = request.sources[0];
        const rows = request.sources.length * 10;
        const meta = metaFor({ providerId: first.providerId, fileName: first.fileName, metadataPatch: request.outputMetadataPatch }, rows);
        const bytes = new TextEncoder().encode(JSON.stringify({ meta }));
        return { native: true, providerId: first.providerId, bytes: Array.from(bytes), meta, summary: { rows }, diagnostics: {}, splitOutputs: [] };
      },
      analyzeSw2Integrity: async () => ({ contractName: 'TillerwiseLogIntegrityResult', issues: [] }),
      inspectUniversalCsv: async () => ({ state: 'ready', proposedMapping: { contractVersion: 1, timestamp: { columns: [0], format: 'unix-s' } } }),
    },
    cache: {
      getDirectoryState: async () => ({ name: 'Tillerwise app cache' }),
      async stageSw2V4Import(bytes) {
        calls.push(['stage']);
        return stageOnly(bytes);
      },
      // As the program: an entry holding other bytes refuses the commit and keeps the stage.
      async commitSw2V4ImportStage(stageId, entryName, patchedMeta) {
        if (!stages.has(stageId)) throw new Error('SW2 import stage is missing or already finalized.');
        const rewrite = rewriteOnCommit && patchedMeta !== undefined;
        if (rewrite) stages.set(stageId, { ...patchedMeta });
        const reused = entries.has(entryName);
        if (reused && JSON.stringify(entries.get(entryName)) !== JSON.stringify(stages.get(stageId))) {
          throw new Error(`SW2 cache entry already exists with different bytes: ${entryName}`);
        }
        entries.set(entryName, stages.get(stageId));
        stages.delete(stageId);
        onCommit(entryName, entries.size);
        return { name: entryName, size: 100, lastModified: 5, reusedExisting: reused, ...(rewrite ? { meta: entries.get(entryName) } : {}) };
      },
      ...(rewriteStages ? {
        async rewriteSw2V4ImportStageMetadata(stageId, patchedMeta) {
          calls.push(['rewriteStage', stageId]);
          if (!stages.has(stageId)) throw new Error('SW2 import stage is missing or already finalized.');
          stages.set(stageId, { ...patchedMeta });
          return { ...patchedMeta };
        },
      } : {}),
      async abortSw2V4ImportStage(stageId) {
        return stages.delete(stageId);
      },
      async statEntry(entryName) {
        calls.push(['statEntry', entryName, entries.has(entryName)]);
        if (!entries.has(entryName)) throw new Error('SW2 cache entry is unavailable.');
        return { name: entryName, size: 100, lastModified: 5 };
      },
      async scanEntryMeta(entryName) {
        if (!entries.has(entryName)) throw new Error('SW2 cache entry not found.');
        return entries.get(entryName);
      },
      async rewriteEntryMetadata(entryName, patch) {
        calls.push(['rewrite', entryName]);
        const next = { ...entries.get(entryName), ...patch };
        entries.set(entryName, next);
        return next;
      },
      removeEntry: async (entryName) => entries.delete(entryName),
    },
  };
  return { bridge, entries, stages, calls };
}

// The host application's import operation and import admission, as the page sees them.
export function createFakeHostApplication() {
  const reservations = new Map();
  const dispatched = [];
  async function executeApplicationOperation(request, adapter) {
    const steps = [
      { type: 'acquire-source' }, { type: 'read-source' },
      { type: 'catalogue-transaction', action: 'stage' }, { type: 'catalogue-transaction', action: 'verify' },
      { type: 'catalogue-transaction', action: 'commit' }, { type: 'persist-catalogue' }, { type: 'refresh-workspace' },
    ];
    for (const step of steps) {
      try {
        await adapter({ ...step, operationId: request.operationId, itemId: 'web-import-batch' });
      } catch (error) {
        await adapter({ type: 'persist-catalogue', operationId: request.operationId });
        await adapter({ type: 'refresh-workspace', operationId: request.operationId });
        return { failed: error.message };
      }
    }
    return { completed: true };
  }
  async function dispatch(command) {
    dispatched.push(command);
    if (command.type === 'reserve-import-output') {
      const { sourceSha256, interpretationSha256, outputKey } = command.identity;
      // As the host: an identity is two lowercase SHA-256 digests.
      if (![sourceSha256, interpretationSha256].every((digest) => /^[0-9a-f]{64}$/.test(digest))) {
        throw new Error('Import identity requires lowercase SHA-256 hashes.');
      }
      const key = `v1:${sourceSha256}:${interpretationSha256}:${outputKey}`;
      const same = command.existing.find((e) => e.identity && e.identity.sourceSha256 === sourceSha256
        && e.identity.interpretationSha256 === interpretationSha256 && e.identity.outputKey === outputKey && !e.archived);
      if (same) return { effects: [{ type: 'import-admission', decision: { action: 'reuse', logId: same.logId, reservationKey: '', storageKey: sha(key) } }] };
      // Evidence without an identity, or of the same source read another way, needs the user.
      const sourceOnly = command.existing.find((e) => !e.identity || (e.identity.sourceSha256 === sourceSha256 && !e.archived));
      if (sourceOnly && !command.allowDistinct) {
        return { effects: [{ type: 'import-admission', decision: { action: 'needs-review', logId: sourceOnly.logId, matchingLogIds: [sourceOnly.logId], reservationKey: '', storageKey: '' } }] };
      }
      const storageKey = sha(`${key}:${command.allowDistinct ? 'distinct' : ''}`);
      reservations.set(key, storageKey);
      return { effects: [{ type: 'import-admission', decision: { action: 'import', reservationKey: key, storageKey } }] };
    }
    return { effects: [] };
  }
  return { executeApplicationOperation, dispatch, dispatched, readFeatureSettings: () => null };
}

export function fileOf(name, content, lastModified = 1700000000000) {
  const bytes = typeof content === 'string' ? new TextEncoder().encode(content) : content;
  return {
    name, size: bytes.byteLength, lastModified,
    arrayBuffer: async () => bytes.slice().buffer,
    slice: (start, end) => ({ arrayBuffer: async () => bytes.slice(start, end).buffer }),
    text: async () => new TextDecoder().decode(bytes),
  };
}

// A ZIP archive of [name, bytes, {store, declaredSize}] entries.
export function zipOf(entries, deflateRaw) {
  const chunks = [];
  const central = [];
  let offset = 0;
  const u16 = (v) => [v & 0xff, (v >>> 8) & 0xff];
  const u32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];
  for (const [name, data, options = {}] of entries) {
    const nameBytes = new TextEncoder().encode(name);
    const body = options.store ? data : deflateRaw(data);
    const method = options.store ? 0 : 8;
    const size = options.declaredSize ?? data.byteLength;
    const local = [...u32(0x04034b50), ...u16(20), ...u16(0), ...u16(method), ...u16(0), ...u16(0), ...u32(0), ...u32(body.byteLength), ...u32(size), ...u16(nameBytes.length), ...u16(0)];
    chunks.push(Uint8Array.from(local), nameBytes, body);
    central.push(Uint8Array.from([...u32(0x02014b50), ...u16(20), ...u16(20), ...u16(0), ...u16(method), ...u16(0), ...u16(0), ...u32(0), ...u32(body.byteLength), ...u32(size),
      ...u16(nameBytes.length), ...u16(0), ...u16(0), ...u16(0), ...u16(0), ...u32(0), ...u32(offset)]), nameBytes);
    offset += local.length + nameBytes.length + body.byteLength;
  }
  const dirSize = central.reduce((sum, c) => sum + c.byteLength, 0);
  const end = Uint8Array.from([...u32(0x06054b50), ...u16(0), ...u16(0), ...u16(entries.length), ...u16(entries.length), ...u32(dirSize), ...u32(offset), ...u16(0)]);
  const all = [...chunks, ...central, end];
  const out = new Uint8Array(all.reduce((sum, c) => sum + c.byteLength, 0));
  let p = 0;
  for (const c of all) {
    out.set(c, p);
    p += c.byteLength;
  }
  return out;
}
