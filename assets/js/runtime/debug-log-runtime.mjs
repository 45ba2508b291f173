// The page's one debug log entry point, `appendDebugLog` (message, level, context): the level is
// kept to WARN, ERROR or DEBUG, the line normalised to its topic, an empty line dropped, the noisy
// DEBUG lines of a time drag dropped while it lasts, and the rest handed to the debug window's log.
import { normalizeDebugMessage } from '../shared/debug-topics.js';

const TIME_TOPICS = new Set(['system.timeCoordinator', 'system.timeSelectionCoordinator', 'track.perf']);
const KEPT_TIME_SECTIONS = /\b(?:section|stage)=(?:move|dispatch|fast[-_]frame|present)\b|\b(?:move|dispatch|fast[-_]frame|present)\b/;

// deps: `appendLog` (message, level, context), `isTimeDragging` (), `console` (WARN and ERROR
// lines are also written to it when given).
export function createDebugLogRuntime({ appendLog, isTimeDragging = () => false, console: out = null } = {}) {
  if (typeof appendLog !== 'function') throw new TypeError('The debug log needs its appendLog');
  function appendDebugLog(message, level = 'DEBUG', context = undefined) {
    const upper = String(level === undefined || level === null ? '' : level).toUpperCase();
    const given = upper === 'WARN' || upper === 'ERROR' ? upper : 'DEBUG';
    const normalized = normalizeDebugMessage(message, given);
    if (normalized.message === '') return null;
    if (normalized.level === 'DEBUG') {
      const timeLine = TIME_TOPICS.has(normalized.key) || /^(?:\[[^\]]*\])*\s*(?:TSCPERF|Time coordinator)/.test(normalized.message);
      let dragging = false;
      try {
        dragging = timeLine && isTimeDragging() === true;
      } catch {
        dragging = false;
      }
      if (dragging && !KEPT_TIME_SECTIONS.test(normalized.message)) return null;
    }
    if (out && (normalized.level === 'WARN' || normalized.level === 'ERROR')) {
      try {
        out.warn(`[${normalized.level}] ${normalized.message}`);
      } catch {
        // the console is optional
      }
    }
    return appendLog(normalized.message, normalized.level, context && typeof context === 'object' ? context : {});
  }
  return Object.freeze({ appendDebugLog });
}

// `target` with each of its functions that answers a promise reported as a core operation:
// "running" when it starts, then "completed" or "failed" (with the error) when it settles;
// `operationName` (function name, arguments) names the operation.
export function withOperationProgress(target, report, { source = 'core', epoch = 1, operationName = (name) => name } = {}) {
  if (!target || typeof target !== 'object' || typeof report !== 'function') return target;
  let nextId = 0;
  const send = (event) => {
    try {
      report(event);
    } catch {
      // progress never breaks a call
    }
  };
  const wrapped = {};
  for (const [name, value] of Object.entries(target)) {
    if (typeof value !== 'function') {
      wrapped[name] = value;
      continue;
    }
    wrapped[name] = (...args) => {
      const answer = value.apply(target, args);
      if (!answer || typeof answer.then !== 'function') return answer;
      nextId += 1;
      const id = nextId;
      const started = Date.now();
      let operation = name;
      try {
        operation = String(operationName(name, args) || name);
      } catch {
        operation = name;
      }
      send({ source, epoch, id, operation, stage: 'running', elapsedMs: 0 });
      answer.then(
        () => send({ source, epoch, id, operation, stage: 'completed', elapsedMs: Date.now() - started }),
        (error) => send({ source, epoch, id, operation, stage: 'failed', elapsedMs: Date.now() - started,
          error: error && error.message ? error.message : String(error) }),
      );
      return answer;
    };
  }
  return Object.freeze(wrapped);
}
