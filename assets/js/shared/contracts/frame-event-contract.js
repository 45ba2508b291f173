// The frame event record "TillerwiseTrackFrameEvent" version 1 that the track window reports after
// every accepted request: one terminal status per token.

export const TRACK_FRAME_EVENT_CONTRACT = 'TillerwiseTrackFrameEvent';
export const TRACK_FRAME_EVENT_VERSION = 1;
export const TRACK_FRAME_EVENT_STATUSES = Object.freeze(['presented', 'superseded', 'cancelled', 'skipped', 'failed']);
const LABEL = `${TRACK_FRAME_EVENT_CONTRACT}/v${TRACK_FRAME_EVENT_VERSION}`;

const count = (value) => {
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? Math.trunc(number) : 0;
};
const text = (value, fallback = '') => {
  const trimmed = typeof value === 'string' ? value.trim() : value === undefined || value === null ? '' : String(value).trim();
  return trimmed === '' ? fallback : trimmed;
};

export function createTrackFrameEvent(source = {}) {
  const given = source ?? {};
  const status = text(given.status).toLowerCase();
  if (!TRACK_FRAME_EVENT_STATUSES.includes(status)) {
    throw new Error(`Invalid ${LABEL} status: ${status === '' ? 'missing' : status}`);
  }
  return Object.freeze({
    contractName: TRACK_FRAME_EVENT_CONTRACT,
    contractVersion: TRACK_FRAME_EVENT_VERSION,
    status,
    pass: text(given.pass, 'settled').toLowerCase(),
    token: count(given.token),
    pipelineToken: count(given.pipelineToken),
    interactionRevision: count(given.interactionRevision),
    eventType: text(given.eventType, 'settled'),
    drawnLogCount: count(given.drawnLogCount),
    reason: text(given.reason),
    retainedLastValidFrame: given.retainedLastValidFrame === true,
  });
}

export function assertTrackFrameEvent(event) {
  if (event === null || typeof event !== 'object' || Array.isArray(event)) throw new Error(`${LABEL} must be an object`);
  if (event.contractName !== TRACK_FRAME_EVENT_CONTRACT || event.contractVersion !== TRACK_FRAME_EVENT_VERSION) {
    throw new Error(`Expected ${LABEL}`);
  }
  return createTrackFrameEvent(event);
}

export function isTrackFrameEvent(event) {
  try {
    assertTrackFrameEvent(event);
    return true;
  } catch {
    return false;
  }
}

export const TillerwiseTrackFrameEventContract = Object.freeze({
  contractName: TRACK_FRAME_EVENT_CONTRACT,
  contractVersion: TRACK_FRAME_EVENT_VERSION,
  statuses: TRACK_FRAME_EVENT_STATUSES,
  create: createTrackFrameEvent,
  assert: assertTrackFrameEvent,
  is: isTrackFrameEvent,
});
