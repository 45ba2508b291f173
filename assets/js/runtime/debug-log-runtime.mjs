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
