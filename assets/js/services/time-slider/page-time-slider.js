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
  let view = null;

  // Mounts the slider once a time span exists; puts the dock's hint back when none does.
  function refresh() {
    const domain = getDomain();
    const usable = Boolean(domain && Number.isFinite(domain.fromTs) && Number.isFinite(domain.toTs) && domain.toTs > domain.fromTs);
    if (usable && !view) {
      view = createTimeSliderView({ container: dockBody, getDomain, getTimeZone: options.getTimeZone, coordinator,
        platformServices: options.platformServices, onRangeChange: options.onRangeChange });
      // The range kept from the last session, once a time span exists to hold it.
      const initial = options.getInitialRange?.() ?? null;
      if (initial && (initial.start !== 0 || initial.end !== 100)) view.setPercents(initial.start, initial.end, 'time:restore');
      if (initial?.locked === true) view.setLocked(true);
    } else if (!usable && view) {
      coordinator.cancelAll('time span closed');
      view.destroy();
      view = null;
      dockBody.replaceChildren(...placeholder);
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
    dispose() {
      coordinator.cancelAll('dispose');
      view?.destroy();
      view = null;
    },
  });
}
