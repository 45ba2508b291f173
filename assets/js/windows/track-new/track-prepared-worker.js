// The track scene worker: holds one in-page track window store of the WebAssembly core, installs
// track scene sources in it and prepares packed track window payloads, one message at a time.

import {
  TRACK_WORKER_CONTRACT_VERSION,
  TRACK_WORKER_PROGRESS_CONTRACT,
  TRACK_WORKER_REPLY_CONTRACT,
  TRACK_WORKER_REPLY_TYPES,
  isCoreOperationProgress,
} from './worker-reply-contract.js';
import { releaseEnvelopeBytes } from '../../shared/core-payload-envelope.js';
import { mapTileHostsOfAddress, withMapTileHosts } from '../../shared/map-tile-sources.js';

const PLAIN_MODULE_URL = new URL('../../wasm/tillerwise/tillerwise_wasm.js', import.meta.url).href;
// The core module takes on the page's map tile hosts that this worker was started with.
const WORKER_HOSTS = mapTileHostsOfAddress(globalThis.location?.href ?? '');
const MODULE_URL = WORKER_HOSTS ? withMapTileHosts(PLAIN_MODULE_URL, WORKER_HOSTS) : PLAIN_MODULE_URL;
const PROGRESS_HOOK = '__TW_CORE_OPERATION_PROGRESS__';
const SCENE_SOURCE_MAGIC = 'TWTRS001';
const utf8 = new TextEncoder();

// The "TWTRS001" envelope of a scene source: the metadata padded so the payload starts on an
// 8-byte boundary.
export function sceneSourceEnvelope(sourceJson, packedBytes) {
  const metadata = utf8.encode(sourceJson);
  const padded = Math.ceil((16 + metadata.length) / 8) * 8 - 16;
  const bytes = new Uint8Array(16 + padded + packedBytes.length);
  bytes.set(utf8.encode(SCENE_SOURCE_MAGIC), 0);
  const view = new DataView(bytes.buffer);
  view.setUint32(8, padded, true);
  view.setUint32(12, packedBytes.length, true);
  bytes.fill(0x20, 16, 16 + padded);
  bytes.set(metadata, 16);
  bytes.set(packedBytes, 16 + padded);
  return bytes;
}

// Options: `scope` (the worker global), `loadStore` (async () => store), `now`, `wallNow`.
export function startTrackPreparedWorker(options = {}) {
  const scope = options.scope ?? globalThis;
  const now = options.now ?? (() => performance.now());
  const wallNow = options.wallNow ?? (() => Date.now());
  const loadStore = options.loadStore ?? (async () => {
    const core = await import(MODULE_URL);
    await core.default();
    return new core.TrackWindowSceneStore();
  });
  let storeError = null;
  const storeReady = loadStore().catch((error) => {
    storeError = error;
    return null;
  });
  let running = null;
  scope[PROGRESS_HOOK] = (text) => {
    if (!running) return;
    let detail = null;
    try { detail = JSON.parse(text); } catch { return; }
    if (!isCoreOperationProgress(detail)) return;
    scope.postMessage({
      kind: 'progress', contractName: TRACK_WORKER_PROGRESS_CONTRACT, contractVersion: TRACK_WORKER_CONTRACT_VERSION,
      id: running.id, epoch: running.epoch, generation: running.generation,
      executionElapsedMs: Math.max(0, now() - running.startedAt), detail,
    });
  };

  async function handle(message, receivedAt, receivedWall) {
    const startedAt = now();
    const store = await storeReady;
    const readyAt = now();
    const base = {
      contractName: TRACK_WORKER_REPLY_CONTRACT, contractVersion: TRACK_WORKER_CONTRACT_VERSION,
      id: message?.id, epoch: message?.epoch, generation: message?.generation, requestType: message?.type,
    };
    const fail = (error) => ({ ...base, ok: false, error: String(error?.message || error || '') || 'Track prepared worker failed' });
    if (!store) return [fail(storeError?.message || 'The in-page track store is unavailable'), []];
    const type = message?.type;
    if (!Object.hasOwn(TRACK_WORKER_REPLY_TYPES, type)) {
      return [fail(`Unsupported Track prepared worker message: ${typeof type === 'string' && type ? type : '-'}`), []];
    }
    let members = {};
    const transfer = [];
    let coreMs = 0;
    let encodeMs = 0;
    try {
      running = (type === 'replace_scene_source' || type === 'prepare_window_payload')
        ? { id: message.id, epoch: message.epoch, generation: message.generation, startedAt } : null;
      const coreStart = now();
      if (type === 'replace_scene_source') {
        const packed = message.packedBytes instanceof Uint8Array ? message.packedBytes : new Uint8Array(message.packedBytes ?? 0);
        const envelope = sceneSourceEnvelope(message.sourceJson, packed);
        // The store keeps its own copy: the geometry's two copies here go at once.
        releaseEnvelopeBytes(packed);
        try {
          store.install(envelope);
        } finally {
          releaseEnvelopeBytes(envelope);
        }
        const source = JSON.parse(message.sourceJson);
        members = { sourceIdentity: source.identity, geometryIdentity: source.geometryIdentity };
      } else if (type === 'cancel_scene_before') {
        store.cancelBefore(Math.max(0, Math.round(Number(message.generation) || 0)));
      } else if (type === 'prepare_window_payload') {
        const answer = store.preparePacked(message.requestJson);
        coreMs = now() - coreStart;
        const encodeStart = now();
        if (answer.superseded) throw new Error('__track_core_payload_superseded__');
        const packedPayload = answer.packed;
        transfer.push(packedPayload.buffer);
        members = { packedPayload };
        encodeMs = now() - encodeStart;
      } else if (type === 'dispose') {
        store.free();
      }
      if (type !== 'prepare_window_payload') coreMs = now() - coreStart;
    } catch (error) {
      return [fail(error), []];
    } finally {
      running = null;
    }
    const done = now();
    return [{
      ...base, ...members, type: TRACK_WORKER_REPLY_TYPES[type], ok: true,
      workerTiming: {
        queueMs: Math.max(0, startedAt - receivedAt), storeReadyMs: Math.max(0, readyAt - startedAt),
        coreMs: Math.max(0, coreMs), encodeMs: Math.max(0, encodeMs), handlerMs: Math.max(0, done - startedAt),
        receivedWallMs: receivedWall, replyReadyWallMs: wallNow(),
      },
    }, transfer];
  }

  let chain = Promise.resolve();
  scope.addEventListener('message', (event) => {
    const receivedAt = now();
    const receivedWall = wallNow();
    const message = event.data;
    chain = chain.then(async () => {
      const [reply, transfer] = await handle(message, receivedAt, receivedWall);
      scope.postMessage(reply, transfer);
      if (message?.type === 'dispose' && reply.ok) scope.close?.();
    });
  });
}

if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) {
  startTrackPreparedWorker();
}
