// The page's services for the developer track benchmark: file import and catalogue lookup by
// source file name, batch open, the track window, time moves on the fast path and per-frame
// timings of the fast pass, the debug log and the shell's result writing.

const progressName = 'track-benchmark-progress.json';

export function createTrackBenchmarkPageServices({
  root = globalThis, documentRef = globalThis.document, calculations, library, getSession, trackWindow, windowShell,
  getTimeSlider, onDebugLine = () => () => {}, debugLog = () => {},
} = {}) {
  const now = () => root.performance.now();
  const records = () => (library?.catalog?.list?.() ?? []);
  const findCatalogEntry = (name) => records().find((r) => r.originalFileName === name || r.fileName === name) ?? null;

  // One fast frame per presented fast pass: input to paint start (dispatch), the painter's lookup
  // and draw times, paint end to the presented event (present gap), and input to presentation.
  let moveAt = null;
  let lastFastPaint = null;
  const fastListeners = new Set();
  const offPaint = trackWindow?.onPaint?.((diagnostics, paintOptions) => {
    if (paintOptions?.transient === true) lastFastPaint = { at: now(), ...diagnostics };
  }) ?? (() => {});
  const offFrame = trackWindow?.onFrameEvent?.((event) => {
    if (event.pass !== 'fast' || event.status !== 'presented' || moveAt === null) return;
    const at = now();
    const paint = lastFastPaint && lastFastPaint.at >= moveAt ? lastFastPaint : null;
    const frame = {
      dispatchMs: paint ? paint.at - paint.totalMs - moveAt : null,
      lookupMs: paint ? paint.lookupMs : null,
      drawMs: paint ? paint.drawMs : null,
      presentGapMs: paint ? at - paint.at : null,
      inputToFastMs: at - moveAt,
      lodNumber: paint ? paint.lodNumber : null,
    };
    moveAt = null;
    for (const listener of fastListeners) listener(frame);
  }) ?? (() => {});

  const subscribe = (set) => (listener) => {
    set.add(listener);
    return () => set.delete(listener);
  };

  let pointerDown = false;
  async function moveTime(fraction, { reason = 'benchmark:move' } = {}) {
    const view = getTimeSlider?.()?.getView?.();
    if (!view) throw new Error('Track benchmark: the time slider is unavailable');
    const coordinator = getTimeSlider().coordinator;
    if (reason !== 'benchmark:prime' && !pointerDown) {
      coordinator?.setPointerActive?.(true);
      pointerDown = true;
    }
    moveAt = now();
    const end = Math.max(1, Math.min(100, 100 * Number(fraction)));
    if (reason === 'benchmark:prime') return view.setPercents(0, 100, reason);
    view.endInput.value = String(end);
    view.refresh();
    coordinator.handleMove(`time:${reason}`, {});
    return undefined;
  }

  return Object.freeze({
    debugLog,
    findCatalogEntry,
    async importFiles(fetched) {
      const files = fetched.map((f) => new root.File([f.bytes], f.name));
      await library.importFiles(files, { reason: 'track_benchmark' });
      const entries = fetched.map((f) => findCatalogEntry(f.name));
      if (entries.some((e) => !e)) throw new Error('Track benchmark: an imported fixture file is not in the library');
      return entries;
    },
    async openLogs(entries) {
      const closed = entries.filter((e) => e && e.isOpen !== true);
      if (closed.length === 0) return null;
      const result = await library.openRuntime.openTargets(closed);
      if (result && result.ok === false) throw new Error(`Track benchmark: opening failed (${result.reason ?? 'unknown'})`);
      return result;
    },
    getOpenLogCount: () => (getSession?.()?.getOpenRuntimeEntries?.() ?? []).length,
    onFrameEvent: (listener) => trackWindow.onFrameEvent(listener),
    onFastFrame: subscribe(fastListeners),
    onDebugLine,
    async configureTrackMap() {
      return null;
    },
    async openTrackWindow() {
      if (!trackWindow) throw new Error('Track benchmark: the track window is unavailable');
      const toggle = documentRef.getElementById('showTrackNew');
      if (toggle && !toggle.checked) toggle.click();
      if (!windowShell.isVisible('trackNewWindow')) windowShell.setVisible('trackNewWindow', true, { reason: 'track_benchmark' });
      // A window already on screen paints a new settled frame for the run to wait for.
      else trackWindow.draw({ reason: 'track_benchmark:open' });
    },
    moveTime,
    async releaseTime() {
      if (!pointerDown) return;
      pointerDown = false;
      const coordinator = getTimeSlider()?.coordinator;
      coordinator?.setPointerActive?.(false);
      coordinator?.handleRelease?.('time:benchmark:release');
    },
    async postProgress() {
      throw new Error('no progress endpoint');
    },
    writeProgressFile: (record) => calculations.writeTrackBenchmarkResult(progressName, JSON.stringify(record)),
    writeResult: (name, text) => calculations.writeTrackBenchmarkResult(name, text),
    dispose() {
      offPaint();
      offFrame();
    },
  });
}
