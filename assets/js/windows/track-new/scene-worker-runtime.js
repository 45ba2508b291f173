// The page side of the track scene worker: builds the track scene source through the resident
// host, installs it once per source key in the worker and asks the worker for packed track window
// payloads; geometry the worker already holds is not sent again.

import { readTrackSceneSourceEnvelope } from '../../shared/core-payload-envelope.js';
import { withMapTileHosts } from '../../shared/map-tile-sources.js';
import { assertTrackWorkerReply, isCoreOperationProgress, TRACK_WORKER_PROGRESS_CONTRACT } from './worker-reply-contract.js';

export const TRACK_CORE_PAYLOAD_SUPERSEDED = '__track_core_payload_superseded__';
const REQUEST_CONTRACT = 'TillerwiseTrackWindowRequest';
const REQUEST_VERSION = 4;
const DEFAULT_WORKER_URL = new URL('./track-prepared-worker.js', import.meta.url).href;

const superseded = () => new Error(TRACK_CORE_PAYLOAD_SUPERSEDED);

// The key under which two requests can share one installed scene source; empty without revisions.
export function trackSceneSourceKey(request, sourceState) {
  const revisions = request?.revisions ?? {};
  if (!Number.isFinite(revisions.sessionRevision) || !Number.isFinite(revisions.selectionRevision)) return '';
  const { generation, viewport, viewState, autoFrame, pointBudget, ...rest } = request;
  return JSON.stringify({ state: sourceState ?? null, request: rest });
}

export function createTrackWindowSceneWorkerRuntime(options = {}) {
  const host = options.residentHost;
  const getSourceState = options.getSourceState ?? (() => null);
  const adaptRequest = options.adaptRequest ?? ((request) => request);
  const decodeSceneSource = options.decodeSceneSource ?? readTrackSceneSourceEnvelope;
  const assertReply = options.assertTrackWorkerReply ?? assertTrackWorkerReply;
  const isProgress = options.isCoreOperationProgress ?? isCoreOperationProgress;
  const onOperationProgress = options.onOperationProgress ?? (() => {});
  const debugLog = options.debugLog ?? (() => {});
  const requestContract = options.requestContract ?? { name: REQUEST_CONTRACT, version: REQUEST_VERSION };
  const makeWorker = options.workerFactory
    ?? (options.Worker || globalThis.Worker
      ? () => new (options.Worker ?? globalThis.Worker)(options.workerUrl ?? withMapTileHosts(DEFAULT_WORKER_URL), { type: 'module', name: 'Track scene' })
      : null);

  const state = {
    worker: null, sequence: 0, generation: 0, sourceIdentity: null, geometryIdentity: null, receiptId: 0,
    sourceKey: null, epoch: 0, desiredKey: null, installation: null, installsInFlight: 0, pending: new Map(), disposed: false,
  };

  function rejectAll(message) {
    for (const entry of state.pending.values()) entry.reject(new Error(message));
    state.pending.clear();
  }

  function resetSource() {
    state.epoch += 1;
    state.sourceIdentity = null;
    state.geometryIdentity = null;
    state.sourceKey = null;
    state.installation = null;
  }

  function dropWorker(message) {
    resetSource();
    rejectAll(message);
    state.worker?.terminate?.();
    state.worker = null;
  }

  function onMessage(event) {
    const message = event.data;
    const entry = state.pending.get(message?.id);
    if (message?.kind === 'progress') {
      if (!entry || entry.epoch !== state.epoch) return;
      const valid = message.contractName === TRACK_WORKER_PROGRESS_CONTRACT && message.epoch === entry.epoch &&
        message.generation === entry.generation && Number.isFinite(message.executionElapsedMs) &&
        message.executionElapsedMs >= 0 && isProgress(message.detail);
      if (!valid) {
        state.pending.delete(message.id);
        entry.reject(new Error('Invalid Track worker progress'));
        return;
      }
      onOperationProgress({ id: message.id, epoch: entry.epoch, generation: entry.generation, stage: 'running',
        elapsedMs: message.executionElapsedMs, detail: message.detail });
      return;
    }
    if (!entry) {
      dropWorker('Invalid Track worker reply qualification');
      return;
    }
    try {
      assertReply(message, entry);
    } catch (error) {
      dropWorker(error.message);
      return;
    }
    state.pending.delete(message.id);
    if (message.ok) entry.resolve(message);
    else entry.reject(new Error(message.error || 'Track scene worker failed'));
  }

  function post(type, members, generation, transfer = [], expected = {}) {
    if (!state.worker) {
      state.worker = makeWorker();
      state.worker.addEventListener('message', onMessage);
      state.worker.addEventListener('error', (event) => {
        dropWorker(event?.message || 'Track scene worker crashed');
      });
    }
    state.sequence += 1;
    const id = state.sequence;
    const epoch = state.epoch;
    return new Promise((resolve, reject) => {
      state.pending.set(id, { id, epoch, generation, type, resolve, reject, ...expected });
      state.worker.postMessage({ type, id, epoch, generation, ...members }, transfer);
    });
  }

  const isSupported = () => !state.disposed && requestContract.name === REQUEST_CONTRACT && requestContract.version > 0 &&
    typeof makeWorker === 'function' && typeof assertReply === 'function' && typeof decodeSceneSource === 'function' &&
    typeof host?.prepareTrackWindowSceneSourcePacked === 'function';

  async function beginSource(request, key, generation) {
    if (key !== '' && key === state.sourceKey && state.sourceIdentity) return async () => {};
    let install = state.installation;
    if (!(install && key !== '' && install.key === key && install.epoch === state.epoch)) {
      install = { key, epoch: state.epoch, installed: null };
      state.installation = install;
      install.prepared = (async () => {
        const known = state.installsInFlight > 0 ? null : state.geometryIdentity;
        const answer = await host.prepareTrackWindowSceneSourcePacked(JSON.stringify({ ...request, knownGeometryIdentity: known }));
        const current = !state.disposed && state.installation === install && install.epoch === state.epoch &&
          state.desiredKey === key && (key !== '' || generation === state.generation);
        if (!current) throw superseded();
        const envelope = decodeSceneSource(answer);
        const source = envelope.metadata ?? envelope.source ?? envelope;
        if (!source?.identity) throw new Error('Track Core scene source has no identity');
        // The answer is the page's own copy: its payload goes to the worker as it lies, with the
        // answer's buffer.
        const payload = envelope.payload ?? envelope.payloadBytes ?? new Uint8Array(0);
        return { source, bytes: payload instanceof Uint8Array ? payload : new Uint8Array(payload) };
      })();
    }
    const prepared = await install.prepared;
    return () => {
      install.installed ??= (async () => {
        if (state.disposed || install.epoch !== state.epoch) throw superseded();
        state.sourceIdentity = null;
        state.geometryIdentity = null;
        state.sourceKey = null;
        state.installsInFlight += 1;
        // Read before the post moves the buffer to the worker.
        const byteLength = prepared.bytes.byteLength;
        try {
          const sourceJson = JSON.stringify(prepared.source);
          const receipt = await post('replace_scene_source', { sourceIdentity: prepared.source.identity,
            geometryIdentity: prepared.source.geometryIdentity, sourceJson, packedBytes: prepared.bytes },
          generation, [prepared.bytes.buffer], { sourceIdentity: prepared.source.identity, geometryIdentity: prepared.source.geometryIdentity });
          if (install.epoch === state.epoch && receipt.id > state.receiptId) state.receiptId = receipt.id;
          debugLog('track scene source installed', { identity: prepared.source.identity,
            geometryReused: prepared.source.geometryReused, bytes: byteLength });
        } catch (error) {
          state.geometryIdentity = null;
          throw error;
        } finally {
          state.installsInFlight -= 1;
        }
        if (state.disposed || install.epoch !== state.epoch) throw superseded();
        state.sourceIdentity = prepared.source.identity;
        state.geometryIdentity = prepared.source.geometryIdentity;
        state.sourceKey = key;
      })();
      return install.installed;
    };
  }

  async function beginPacked(given) {
    if (!isSupported()) throw new Error('Track scene worker is unavailable');
    state.generation += 1;
    const generation = state.generation;
    const request = adaptRequest({ ...given, contractName: requestContract.name, contractVersion: requestContract.version, generation },
      'prepareTrackWindowPayloadPacked');
    const key = trackSceneSourceKey(request, getSourceState());
    state.desiredKey = key;
    const current = () => {
      if (state.disposed || generation !== state.generation || state.desiredKey !== key) throw superseded();
    };
    const installSource = await beginSource(request, key, generation);
    current();
    return async () => {
      await installSource();
      current();
      await post('cancel_scene_before', {}, generation);
      current();
      const reply = await post('prepare_window_payload', { requestJson: JSON.stringify(request) }, generation);
      current();
      const bytes = reply.packedPayload;
      if (!bytes || bytes.byteLength === 0) throw new Error('Track scene worker returned an empty payload');
      return bytes;
    };
  }

  return Object.freeze({
    isSupported,
    beginPacked,
    async preparePacked(request) { return (await beginPacked(request))(); },
    invalidate() { state.desiredKey = null; state.generation += 1; },
    invalidateSceneSource() { resetSource(); state.desiredKey = null; state.generation += 1; },
    dispose() {
      if (state.disposed) return;
      state.disposed = true;
      resetSource();
      rejectAll('Track scene worker disposed');
      if (state.worker) {
        state.worker.postMessage({ type: 'dispose', id: ++state.sequence, epoch: state.epoch, generation: state.generation });
        state.worker.terminate?.();
        state.worker = null;
      }
    },
  });
}
