// The start-up monitor: the phases of the page's start, published as `__TW_STARTUP_STATE__` and
// kept under "tiw:startupMonitor:last" for the next start.

export const STARTUP_PHASES = Object.freeze({
  initializing: 'Initializing controllers.',
  binding: 'Binding events.',
  restoringStart: 'Restoring start events and window state.',
  restoringLayout: 'Restoring layout and window visibility.',
  restoringCatalog: 'Restoring catalog, filters, and preferences.',
  finalizing: 'Finalizing initial render.',
  ready: 'Ready',
});
const STORAGE_KEY = 'tiw:startupMonitor:last';

export function createStartupMonitor({ root = globalThis, storage = null, onPhase = () => {}, now = () => Date.now() } = {}) {
  const startedAt = now();
  const phases = [];
  let state = null;
  const publish = (fields) => {
    state = Object.freeze({ contractName: 'TillerwiseStartupMonitorState', contractVersion: 1, phases: Object.freeze(phases.slice()), ...fields });
    root.__TW_STARTUP_STATE__ = state;
    if (fields.status !== 'running' && storage) {
      try {
        storage.setItem(STORAGE_KEY, JSON.stringify({ status: fields.status, phase: fields.phase, error: fields.error || null, elapsedMs: fields.elapsedMs }));
      } catch {
        // the record is only a hint for the next start
      }
    }
  };
  publish({ status: 'running', phase: '', elapsedMs: 0 });
  return Object.freeze({
    phase(text) {
      phases.push(text);
      publish({ status: text === STARTUP_PHASES.ready ? 'ready' : 'running', phase: text, elapsedMs: Math.max(0, now() - startedAt) });
      onPhase(text);
    },
    fail(message) {
      publish({ status: 'failed', phase: state ? state.phase : '', error: String(message), elapsedMs: Math.max(0, now() - startedAt) });
    },
    getState: () => state,
  });
}
