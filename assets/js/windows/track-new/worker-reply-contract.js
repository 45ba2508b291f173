// The reply contract of the track scene worker: replies and progress messages, and the check the
// page runs on every reply against the request it sent.

export const TRACK_WORKER_REPLY_CONTRACT = 'TillerwiseTrackWorkerReply';
export const TRACK_WORKER_PROGRESS_CONTRACT = 'TillerwiseTrackWorkerProgress';
export const TRACK_WORKER_CONTRACT_VERSION = 1;

export const TRACK_WORKER_REPLY_TYPES = Object.freeze({
  warmup: 'warmed',
  replace_scene_source: 'scene_source_replaced',
  cancel_scene_before: 'scene_cancelled',
  prepare_window_payload: 'window_payload',
  dispose: 'disposed',
});

const isSafeAtLeast = (value, minimum) => Number.isSafeInteger(value) && value >= minimum;
const isText = (value) => typeof value === 'string' && value !== '';

// Throws when the reply does not answer `expected` ({id, epoch, generation, type, sourceIdentity,
// geometryIdentity}); answers the reply.
export function assertTrackWorkerReply(reply, expected) {
  if (
    !reply || reply.contractName !== TRACK_WORKER_REPLY_CONTRACT ||
    reply.contractVersion !== TRACK_WORKER_CONTRACT_VERSION ||
    !isSafeAtLeast(reply.id, 1) || reply.id !== expected.id ||
    !isSafeAtLeast(reply.epoch, 0) || reply.epoch !== expected.epoch ||
    !isSafeAtLeast(reply.generation, 0) || reply.generation !== expected.generation ||
    reply.requestType !== expected.type || typeof reply.ok !== 'boolean'
  ) {
    throw new Error('Invalid Track worker reply qualification');
  }
  if (!reply.ok) {
    if (!isText(reply.error)) throw new Error('Invalid Track worker failure');
    return reply;
  }
  if (reply.type !== TRACK_WORKER_REPLY_TYPES[expected.type]) throw new Error('Invalid Track worker reply type');
  if (expected.type === 'replace_scene_source' && (
    !isText(reply.sourceIdentity) || !isText(reply.geometryIdentity) ||
    reply.sourceIdentity !== expected.sourceIdentity || reply.geometryIdentity !== expected.geometryIdentity
  )) {
    throw new Error('Invalid Track geometry installation receipt');
  }
  return reply;
}

// A core operation progress record: "TillerwiseCoreOperationProgress" v1 with a stage.
export function isCoreOperationProgress(detail) {
  return !!detail && detail.contractName === 'TillerwiseCoreOperationProgress' && detail.contractVersion === 1 &&
    isText(detail.stage);
}
