// The time slider of the main page: shown in the controls dock while logs are open, feeding the
// render coordinator, whose settled selection refresh goes to the session layer.
import { createTimeSliderRenderCoordinator, restrictRegistryToBuiltWindows } from './render-coordinator.js';
import { TillerwiseTrackFrameEventContract } from '../../shared/contracts/frame-event-contract.js';
import { createTimeSliderView } from './time-slider-view.js';

export function createPageTimeSlider(options = {}) {
  const { dockBody, registry } = options;
  if (!dockBody) throw new Error('Page time slider requires the controls dock');
  const getDomain = typeof options.getDomain === 'function' ? options.getDomain : () => null;
  const placeholder = [...dockBody.childNodes];
  const coordinator = createTimeSliderRenderCoordinator({
    windowRefreshRegistry: restrictRegistryToBuiltWindows(registry, options.builtWindowKeys ?? []),
    trackFrameEventContract: options.trackFrameEventContract ?? TillerwiseTrackFrameEventContract,
    platformServices: options.platformServices,
    refreshSelectionForTimeCoordinator: (args) => options.refreshSelection?.(args),
    markSecondaryWindowsDirty: () => options.markSecondaryWindowsDirty?.(),
    getTrackNewSnapshot: () => options.getTrackNewSnapshot?.() ?? null,
    cancelTrackNew: (why) => options.cancelTrackNew?.(why),
    cancelGraph: (why) => options.cancelGraph?.(why),
    debugLog: options.debugLog,
  });
  const getOpenLogIds = typeof options.getOpenLogIds === 'function' ? options.getOpenLogIds : () => [];
  let view = null;
  let seenLogIds = new Set();
  let restored = false;

  // Mounts the slider once a time span exists (the first time in a run at the range the last
  // session left, later showing all of it; the lock as it was left); puts the dock's hint back
  // when none does. A log opened beside others shows the whole span again: a fraction of the old
  // span means other times once the span has grown.
  function refresh() {
    const domain = getDomain();
    const usable = Boolean(domain && Number.isFinite(domain.fromTs) && Number.isFinite(domain.toTs) && domain.toTs > domain.fromTs);
    const openIds = new Set([...getOpenLogIds()].map(String));
    const opened = [...openIds].some((id) => !seenLogIds.has(id));
    seenLogIds = openIds;
    if (usable && !view) {
      view = createTimeSliderView({ container: dockBody, getDomain, getTimeZone: options.getTimeZone, coordinator,
        platformServices: options.platformServices, onRangeChange: options.onRangeChange });
      // The range kept from the last session comes back once, on the first span of this run.
      const initial = options.getInitialRange?.() ?? null;
      if (!restored && initial && (initial.start !== 0 || initial.end !== 100)) view.setPercents(initial.start, initial.end, 'time:restore');
      restored = true;
      if (initial?.locked === true) view.setLocked(true);
    } else if (!usable && view) {
      coordinator.cancelAll('time span closed');
      view.destroy();
      view = null;
      dockBody.replaceChildren(...placeholder);
    } else if (view && opened) {
      view.setPercents(0, 100, 'time:log-open');
      if (view.isLocked()) view.setLocked(true);
    } else if (view) {
      view.refresh();
    }
    return view !== null;
  }

  return Object.freeze({
    refresh,
    coordinator,
    getView: () => view,
    getSelectedTimeRange: () => (view ? view.getSelectedTimeRange() : null),
    waitForSettledSelection: () => coordinator.waitForSettledSelection(),
    yieldSettledPasses: () => coordinator.yieldSettledPasses(),
    dispose() {
      coordinator.cancelAll('dispose');
      view?.destroy();
      view = null;
    },
  });
}
