// The page exit: on the first "beforeunload" or "pagehide", runs the flush, cancel, dispose and
// release steps in order; a failing step is recorded and the next one runs.

const PHASES = Object.freeze(['flush', 'cancel', 'dispose', 'release']);

export function createPageLifecycleRuntime({ phases = {}, publish = () => {}, logError = (...args) => console.error(...args) } = {}) {
  let snapshot = null;
  function handleExit(eventType) {
    if (snapshot) return snapshot;
    const executed = [];
    const errors = [];
    const pending = [];
    for (const phase of PHASES) {
      const steps = Array.isArray(phases[phase]) ? phases[phase] : [];
      steps.forEach((step, index) => {
        const run = typeof step === 'function' ? step : step && step.run;
        const name = (step && typeof step === 'object' && step.name) || `${phase}_${index + 1}`;
        if (typeof run !== 'function') return;
        try {
          const answer = run({ eventType });
          executed.push(`${phase}:${name}`);
          if (answer && typeof answer.then === 'function') {
            pending.push({ phase, name });
            answer.then(undefined, (error) => logError(`[page-lifecycle] ${phase} ${name}`, error));
          }
        } catch (error) {
          errors.push({ phase, name, message: error && error.message ? error.message : String(error) });
        }
      });
    }
    snapshot = Object.freeze({
      disposed: true,
      eventType: String(eventType || ''),
      executed: Object.freeze(executed),
      errors: Object.freeze(errors.map((e) => Object.freeze(e))),
      pending: Object.freeze(pending.map((p) => Object.freeze(p))),
    });
    publish(snapshot);
    return snapshot;
  }
  return Object.freeze({ handleExit, getSnapshot: () => snapshot });
}
