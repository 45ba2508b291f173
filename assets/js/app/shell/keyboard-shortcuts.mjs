// The main window's keyboard shortcuts: one capturing key-down listener that leaves keys to the
// controls that own them (sliders, tabs, text fields, dialogs), lets the active window claim a
// key first, and routes the rest to the owner registered for it. A key without an owner does
// nothing.

const SLIDER_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown']);
const TAB_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End']);
export const SHORTCUT_LETTERS = Object.freeze(['s', 'x', 'l', 'a', 'f', 'r', 'c', 'm', 'h']);

const tagOf = (target) => (target && typeof target.tagName === 'string' ? target.tagName.toLowerCase() : '');
const isSlider = (target) => tagOf(target) === 'input' && target.type === 'range';
const inside = (target, selector) => Boolean(target && typeof target.closest === 'function' && target.closest(selector));

// What a key-down is for the shortcuts: "ignore", "escape", "arrow", "digit" or "letter", with its key.
export function classifyShortcutEvent(event, { modalOpen = false } = {}) {
  const target = event.target;
  if (event.defaultPrevented || inside(target, '[data-help-panel]')) return { kind: 'ignore' };
  if (isSlider(target) && SLIDER_KEYS.has(event.key)) return { kind: 'ignore' };
  if (target && typeof target.getAttribute === 'function' && target.getAttribute('role') === 'tab' && TAB_KEYS.has(event.key)) {
    return { kind: 'ignore' };
  }
  if (event.key === 'Escape') return { kind: 'escape' };
  if (modalOpen) return { kind: 'ignore' };
  const tag = tagOf(target);
  const textual = tag === 'input' || tag === 'select' || tag === 'textarea' || Boolean(target && target.isContentEditable)
    || inside(target, 'dialog') || inside(target, '[role="dialog"]');
  if (textual && !isSlider(target)) return { kind: 'ignore' };
  if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') return { kind: 'arrow', key: event.key, shift: event.shiftKey === true };
  if (event.ctrlKey || event.metaKey || event.altKey || typeof event.key !== 'string' || event.key.length !== 1) return { kind: 'ignore' };
  if (event.key >= '0' && event.key <= '9') return { kind: 'digit', key: event.key };
  const letter = event.key.toLowerCase();
  return SHORTCUT_LETTERS.includes(letter) ? { kind: 'letter', key: letter, shift: event.shiftKey === true } : { kind: 'ignore' };
}

export function createKeyboardShortcutRuntime({
  documentRef,
  isModalOpen = () => false,
  handleEscape = () => false,
  debugLog = () => {},
} = {}) {
  if (!documentRef || typeof documentRef.addEventListener !== 'function') throw new Error('Keyboard shortcuts require a document');
  const owners = new Map();
  let windowClaim = null;

  const run = (name, fn, ...args) => {
    try {
      return fn(...args) === true;
    } catch (error) {
      debugLog(`[shortcuts] ${name} failed error=${error && error.message}`, 'WARN');
      return true;
    }
  };

  function handle(event) {
    const shortcut = classifyShortcutEvent(event, { modalOpen: isModalOpen() });
    if (shortcut.kind === 'ignore') return false;
    if (shortcut.kind === 'escape') {
      const claimed = windowClaim && run('window', windowClaim, event, shortcut);
      return claimed || run('escape', handleEscape, event);
    }
    if (windowClaim && run('window', windowClaim, event, shortcut)) return true;
    const owner = owners.get(shortcut.kind === 'letter' ? shortcut.key : shortcut.kind);
    return owner ? run(shortcut.key, owner, shortcut, event) : false;
  }

  const listener = (event) => {
    if (handle(event)) event.preventDefault();
  };
  documentRef.addEventListener('keydown', listener, true);

  return Object.freeze({
    handle,
    // A letter ("f"), "arrow" or "digit"; the owner answers true when it acted.
    setOwner(key, owner) {
      if (typeof owner !== 'function') throw new Error(`Shortcut owner for ${key} must be a function`);
      owners.set(key, owner);
      return () => {
        if (owners.get(key) === owner) owners.delete(key);
      };
    },
    // The active window's own key handling, asked before any other owner.
    setWindowClaim(claim) {
      windowClaim = typeof claim === 'function' ? claim : null;
    },
    dispose: () => documentRef.removeEventListener('keydown', listener, true),
  });
}

// The "c" and "r" shortcuts: the host plans, the page applies what the plan says.
export async function runAnalysisShortcut(key, { hostRuntime, facts, applyPlan }) {
  const transition = await hostRuntime.dispatch({
    type: 'plan-analysis-shortcut',
    key,
    hasOpenLogs: facts.hasOpenLogs === true,
    filtersForeground: facts.filtersForeground === true,
    trackVisible: facts.trackVisible === true,
    percentileColoringEnabled: facts.percentileColoringEnabled === true,
  });
  const effect = (Array.isArray(transition && transition.effects) ? transition.effects : [])
    .find((candidate) => candidate && candidate.type === 'analysis-shortcut-planned');
  const plan = effect && effect.plan ? effect.plan : null;
  if (plan && plan.handled === true) applyPlan(plan);
  return plan;
}

// The arrow keys: the time selection's end moved by `deltaMs` (its start too while the span is
// locked), as slider percents of the open logs' time domain; at least one slider step of `stepPct`.
export function shiftSelectionEnd({ start, end }, domain, deltaMs, { locked = false, stepPct = 0.01 } = {}) {
  const span = domain && Number.isFinite(domain.fromTs) && Number.isFinite(domain.toTs) ? domain.toTs - domain.fromTs : 0;
  if (!(span > 0) || !Number.isFinite(start) || !Number.isFinite(end) || !Number.isFinite(deltaMs) || deltaMs === 0) return null;
  let delta = (deltaMs / span) * 100;
  if (Math.abs(delta) < stepPct) delta = Math.sign(delta) * stepPct;
  if (locked) {
    const width = end - start;
    const nextEnd = Math.min(100, Math.max(width, end + delta));
    return { start: nextEnd - width, end: nextEnd };
  }
  return { start, end: Math.min(100, Math.max(start, end + delta)) };
}
