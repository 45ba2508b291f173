// What the leg picker offers: the numbered legs of the open logs' leg lists, the rows of the
// shared-day chooser the leg calculation made, and the digit keys that type a leg number.

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// The leg rows of one projected log: its "legList" annotation, else the values of its "leg" series.
function legRowsOf(projection) {
  const annotations = Array.isArray(projection?.auxiliaryAnnotations) ? projection.auxiliaryAnnotations : [];
  const list = annotations.find((entry) => entry?.key === 'legList')?.value;
  if (Array.isArray(list) && list.some(isObject)) {
    return list.filter(isObject).map((row) => ({ legNo: row.legNo, kind: typeof row.kind === 'string' ? row.kind : '',
      startTsMs: row.startTsMs, endTsMs: row.endTsMs }));
  }
  const values = projection?.subsets?.leg?.val;
  return values ? Array.from(values, (legNo) => ({ legNo, kind: '' })) : [];
}

// One option per leg number of at least 1 over the logs ([{logId, projection}]), in number order:
// {value, legNo, label, kinds, logIds, startTsMs, endTsMs}.
export function collectLegOptions(logs) {
  const byNumber = new Map();
  for (const { logId, projection } of Array.isArray(logs) ? logs : []) {
    for (const row of legRowsOf(projection)) {
      const legNo = Number(row.legNo);
      if (!Number.isInteger(legNo) || legNo < 1) continue;
      const entry = byNumber.get(legNo) ?? { legNo, kinds: new Set(), logIds: new Set(), startTsMs: null, endTsMs: null };
      if (row.kind) entry.kinds.add(row.kind);
      entry.logIds.add(String(logId));
      if (finite(row.startTsMs)) entry.startTsMs = entry.startTsMs === null ? row.startTsMs : Math.min(entry.startTsMs, row.startTsMs);
      if (finite(row.endTsMs)) entry.endTsMs = entry.endTsMs === null ? row.endTsMs : Math.max(entry.endTsMs, row.endTsMs);
      byNumber.set(legNo, entry);
    }
  }
  return [...byNumber.values()].sort((a, b) => a.legNo - b.legNo).map((entry) => {
    const kinds = [...entry.kinds].sort();
    return {
      value: String(entry.legNo), legNo: entry.legNo, kinds, logIds: [...entry.logIds].sort(),
      label: kinds.length > 0 ? `Leg ${entry.legNo} \u00b7 ${kinds.join(' / ')}` : `Leg ${entry.legNo}`,
      startTsMs: entry.startTsMs, endTsMs: entry.endTsMs,
    };
  });
}

// The shared-day chooser payload as picker rows: each row is a leg filter value (its id) labelled
// by kind, number and participants; `sharedOrder` and `activityOrder` keep only known row ids.
export function dayChooserRows(chooser) {
  const c = isObject(chooser) ? chooser : {};
  const rows = [];
  const seen = new Set();
  for (const entry of Array.isArray(c.entries) ? c.entries : []) {
    if (!isObject(entry) || typeof entry.id !== 'string' || entry.id === '' || seen.has(entry.id)) continue;
    seen.add(entry.id);
    const kind = typeof entry.kind === 'string' && entry.kind !== '' ? entry.kind : 'Leg';
    const legNo = Number.isInteger(entry.legNo) ? entry.legNo : null;
    const count = Number.isInteger(entry.participantCount) && entry.participantCount > 0 ? entry.participantCount : 1;
    const boats = `${count} ${count === 1 ? 'boat' : 'boats'}`;
    rows.push({
      id: entry.id, kind, legNo, participantCount: count, category: typeof entry.category === 'string' ? entry.category : '',
      logId: typeof entry.logId === 'string' ? entry.logId : null,
      startTsMs: finite(entry.startTsMs) ? entry.startTsMs : null, endTsMs: finite(entry.endTsMs) ? entry.endTsMs : null,
      label: legNo === null ? `${kind} \u00b7 ${entry.logId ?? ''}`.trim() : `${kind} ${legNo} \u00b7 ${boats}`,
    });
  }
  const order = (list) => (Array.isArray(list) ? list.filter((id) => typeof id === 'string' && seen.has(id)) : []);
  return { rows, sharedOrder: order(c.sharedOrder), activityOrder: order(c.activityOrder) };
}

// Digit keys typed in the open picker: a number that no longer leg begins with is chosen at once;
// one that a longer leg begins with waits `delayMs` for the next digit; a number no log has
// clears the typed digits and chooses nothing.
// options: getLegNumbers() (the legs offered), choose(text), scheduler {setTimeout, clearTimeout}, delayMs.
export function createLegDigitEntry(options = {}) {
  const scheduler = options.scheduler ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) };
  const delayMs = Number.isFinite(options.delayMs) ? options.delayMs : 800;
  let typed = '';
  let timer = null;

  const stop = () => {
    if (timer !== null) scheduler.clearTimeout(timer);
    timer = null;
  };
  const reset = () => {
    stop();
    typed = '';
  };
  const numbers = () => (options.getLegNumbers?.() ?? []).map((n) => String(n));

  function type(digit) {
    if (!/^[0-9]$/.test(String(digit))) return { status: 'ignored', typed };
    stop();
    typed = `${typed}${digit}`.replace(/^0+/, '');
    const legs = numbers();
    const exact = legs.includes(typed);
    const longer = typed !== '' && legs.some((n) => n.length > typed.length && n.startsWith(typed));
    if (!exact && !longer) {
      const missed = typed;
      reset();
      return { status: 'none', typed: missed };
    }
    if (exact && !longer) {
      const chosen = typed;
      reset();
      options.choose?.(chosen);
      return { status: 'chosen', typed: chosen };
    }
    const pending = typed;
    timer = scheduler.setTimeout(() => {
      timer = null;
      typed = '';
      if (numbers().includes(pending)) options.choose?.(pending);
    }, delayMs);
    return { status: 'waiting', typed: pending };
  }

  return Object.freeze({ type, reset, getTyped: () => typed });
}
