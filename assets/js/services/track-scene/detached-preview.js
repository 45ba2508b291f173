// A track picture outside the Track window (the tuning and guided race previews): one payload
// request of the session for the given logs and time window, painted on the given canvas by the
// Track window's scene painter, each boat in its track colour.
import { createTrackCorePayloadRuntime, sessionLogTimes } from './core-payload.js';
import { createTrackWindowCoreSceneRuntime } from './core-scene-runtime.js';
import { createTrackWindowCoreScenePainter } from './core-scene-painter.js';
import { TillerwiseTrackPresentationContract as TRACK_CONTRACT } from './presentation-contract.js';
import { TRACK_DEFAULT_SEA_COLOR, trackLogColor } from './track-colors.js';

// request: the payload request ({purpose, visibleLogIds, timeWindow, windAngle, width, height,
// ...}); `decorate(payload)` the payload as painted; answers {payload, painted, colors} (colors by
// log id; the payload's bytes are released once painted, its metadata stays), or null when the
// canvas left the page meanwhile.
export async function paintDetachedTrackPreview({ canvas, session, request, decorate = (payload) => payload, paintOptions = {}, debugLog = () => {} }) {
  const painter = createTrackWindowCoreScenePainter({
    canvas, resolveLogColor: trackLogColor, getSeaColor: () => TRACK_DEFAULT_SEA_COLOR, rendering: TRACK_CONTRACT.rendering,
  });
  const scene = createTrackWindowCoreSceneRuntime({
    payloadRuntime: createTrackCorePayloadRuntime({ getTransport: () => session.host, getLogTimes: (logId) => sessionLogTimes(session, logId), debugLog }),
    painter,
    runConsistentRead: (task) => session.model.coordinator.runConsistentRead(task),
    debugLog,
  });
  try {
    const payload = await scene.preparePayload({ sourceRangeScope: 'filtered', viewState: { mode: 'auto' }, ...request });
    if (!canvas.isConnected) return null;
    const painted = painter.paint(decorate(payload), { purpose: request.purpose, timeWindow: request.timeWindow, ...paintOptions });
    const colors = {};
    (Array.isArray(payload.logs) ? payload.logs : []).forEach((log, index) => {
      if (log && log.identity && log.identity.logId) colors[log.identity.logId] = trackLogColor(log.identity, index);
    });
    return { payload, painted, colors };
  } finally {
    scene.dispose();
  }
}
