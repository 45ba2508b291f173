// Short boat codes (three or four capitals) for the open logs, unique among them: a generator
// that turns names into codes, and a per-session cache that gives every open log its code.

const VOWELS = new Set(['A', 'E', 'I', 'O', 'U']);
const clampInt = (value, low, high, fallback) => {
  const n = Math.round(Number(value));
  return Number.isFinite(n) ? Math.min(high, Math.max(low, n)) : fallback;
};
const lettersOf = (value) => String(value ?? '').toUpperCase().replace(/[^A-Z0-9]/g, '');
const wordsOf = (name) => String(name ?? '').toUpperCase().replace(/[^A-Z0-9]+/g, ' ').trim().split(' ').filter(Boolean);
const consonantsAfterFirst = (word) => lettersOf(word).slice(1).split('').filter((c) => !VOWELS.has(c)).join('');
const vowelsAfterFirst = (word) => lettersOf(word).slice(1).split('').filter((c) => VOWELS.has(c)).join('');

// The prefix's letters followed by the letters of each part in turn while shorter than n, cut to n.
function pad(prefix, parts, n) {
  let out = lettersOf(prefix);
  for (const part of parts) {
    if (out.length >= n) break;
    out += lettersOf(part);
  }
  return out.slice(0, n);
}

function describe(name) {
  const words = wordsOf(name);
  const joined = words.join('');
  const initials = words.map((w) => w[0]).join('');
  let main = '';
  for (const word of words) if (word.length > main.length) main = word;
  return { words, joined, initials, main, second: words[1] ?? '' };
}

// The candidate codes of one name, in order of adding, each once, of an allowed length.
export function boatCodeCandidates(name, { minLen, maxLen }) {
  const { words, joined, initials, main, second } = describe(name);
  const out = [];
  const add = (code) => {
    const c = lettersOf(code);
    if (c.length >= minLen && c.length <= maxLen && !out.includes(c)) out.push(c);
  };
  if (joined.length <= maxLen) add(joined);
  add(main.slice(0, maxLen));
  add(pad(main.slice(0, 1), [consonantsAfterFirst(main), vowelsAfterFirst(main), main.slice(1)], maxLen));
  add(pad(main.slice(0, 2), [consonantsAfterFirst(main), vowelsAfterFirst(main), main.slice(2)], maxLen));
  add(pad(main.slice(0, 3), [main.slice(3), vowelsAfterFirst(main)], maxLen));
  if (words.length >= 2) {
    const first = words[0];
    add(first.slice(0, 1) + second.slice(0, 1) + second.slice(1, 3));
    add(first.slice(0, 2) + second.slice(0, 2));
    add(first.slice(0, 1) + pad('', [consonantsAfterFirst(second), vowelsAfterFirst(second), second.slice(1)], 3));
    add((initials + consonantsAfterFirst(main) + vowelsAfterFirst(main)).slice(0, maxLen));
    add((initials + main.slice(1)).slice(0, maxLen));
  }
  if (/[0-9]/.test(joined)) {
    const digits = (joined.match(/[0-9]+/g) || []).join('');
    const letters = joined.replace(/[0-9]/g, '');
    add(letters.slice(0, 1) + digits);
    add((letters.slice(0, Math.max(0, maxLen - digits.length)) + digits).slice(0, maxLen));
    add((initials + digits).slice(0, maxLen));
  }
  add([...new Set(joined.split(''))].join('').slice(0, maxLen));
  add((initials + main).slice(0, maxLen));
  add(joined.slice(0, minLen));
  add(joined.slice(0, maxLen));
  return out;
}

export function boatCodeScore(code, name, { minLen, maxLen, preferLong }) {
  const { words, joined, initials } = describe(name);
  let score = 0;
  if (preferLong && joined.length <= maxLen && code === joined) score += 140;
  if (joined.startsWith(code)) score += 80;
  const first = words[0] ?? '';
  if (code.startsWith(first.slice(0, Math.min(first.length, code.length)))) score += 25;
  if (words.length >= 2 && code.startsWith(initials.slice(0, code.length))) score += 20;
  if (/[0-9]/.test(code)) score -= 8;
  if (preferLong) {
    const target = Math.min(maxLen, Math.max(minLen, joined.length));
    score += 8 * Math.min(maxLen, code.length) - 30 * Math.max(0, target - code.length);
  } else {
    score -= Math.max(0, code.length - minLen);
  }
  return score;
}

function collisionVariant(name, used, { minLen, maxLen, preferLong }) {
  const { joined, main } = describe(name);
  const base = (joined.slice(0, Math.max(minLen, maxLen - 1)) || 'BOAT').slice(0, Math.max(1, maxLen - 1));
  const backups = [];
  const numbered = () => {
    for (let i = 1; i <= 99; i += 1) backups.push(`${base}${i}`.slice(0, maxLen));
  };
  if (preferLong) numbered();
  const lengths = [];
  if (preferLong) for (let n = maxLen; n >= minLen; n -= 1) lengths.push(n);
  else for (let n = minLen; n <= maxLen; n += 1) lengths.push(n);
  for (const n of lengths) {
    if (joined.length <= n) backups.push(joined);
    backups.push(joined.slice(0, n));
    backups.push(pad(main.slice(0, 1), [consonantsAfterFirst(main), vowelsAfterFirst(main), main.slice(1)], n));
  }
  if (!preferLong) numbered();
  const found = backups.find((code) => code.length >= minLen && code.length <= maxLen && !used.has(code));
  if (found) return found;
  const fb = lettersOf(main) || joined || 'BOAT';
  for (let i = 1; i <= 999; i += 1) {
    const code = `${fb.slice(0, Math.max(1, maxLen - String(i).length))}${i}`.slice(0, maxLen);
    if (!used.has(code) && code.length >= minLen) return code;
  }
  return fb.slice(0, maxLen).padEnd(minLen, 'X');
}

// [{name, code}] in the order of the names; the names with fewest candidates choose first.
export function generateBoatCodes(names, options = {}) {
  const minLen = clampInt(options.minLen ?? 3, 2, 6, 3);
  const maxLen = clampInt(options.maxLen ?? 4, minLen, 6, Math.max(minLen, 4));
  const preferLong = options.preferLong === true || options.preferMaxLen === true;
  const opts = { minLen, maxLen, preferLong };
  const list = (Array.isArray(names) ? names : []).map((name, index) => {
    const candidates = boatCodeCandidates(name, opts)
      .map((code) => ({ code, score: boatCodeScore(code, name, opts) }))
      .sort((a, b) => b.score - a.score || (a.code < b.code ? -1 : a.code > b.code ? 1 : 0))
      .map((c) => c.code);
    return { name, index, candidates };
  });
  const order = list.slice().sort((a, b) => a.candidates.length - b.candidates.length || a.index - b.index);
  const used = new Set();
  const codes = new Array(list.length);
  for (const item of order) {
    const code = item.candidates.find((c) => !used.has(c)) ?? collisionVariant(item.name, used, opts);
    used.add(code);
    codes[item.index] = code;
  }
  return list.map((item) => ({ name: item.name, code: codes[item.index] }));
}

// deps: `getOpenRuntimeEntries` (open runtime entries), `getLogBoatLabel` (a log's boat label).
export function createBoatCodeRuntime(deps = {}) {
  const entries = typeof deps.getOpenRuntimeEntries === 'function' ? deps.getOpenRuntimeEntries : () => [];
  const boatLabel = typeof deps.getLogBoatLabel === 'function' ? deps.getLogBoatLabel : (log) => String(log?.logId ?? '');
  const text = (value) => (value === undefined || value === null ? '' : String(value)).trim();
  let cache = { key: null, codes: new Map() };

  function openLogs() {
    return (Array.isArray(entries()) ? entries() : [])
      .map((entry) => ({ entry, logId: text(entry?.runtimeMeta?.logId ?? entry?.meta?.logId ?? entry?.logId) }))
      .filter((item) => item.logId !== '')
      .map(({ entry, logId }) => ({ logId, label: text(boatLabel(entry)) || logId }))
      .sort((a, b) => (a.logId < b.logId ? -1 : a.logId > b.logId ? 1 : 0));
  }

  function rebuildBoatCodeCache() {
    const logs = openLogs();
    const key = logs.map((l) => `${l.logId}::${l.label}`).join('|');
    if (key === cache.key && cache.codes.size > 0) return cache.codes;
    const generated = generateBoatCodes(logs.map((l) => l.label), { minLen: 3, maxLen: 4 });
    const codes = new Map(logs.map((l, i) => [l.logId, generated[i]?.code || l.label.slice(0, 4).toUpperCase()]));
    cache = { key, codes };
    return codes;
  }

  function getBoatCodeForLog(log) {
    const logId = text(log?.logId ?? log?.runtimeMeta?.logId);
    if (logId === '') return '';
    const code = rebuildBoatCodeCache().get(logId);
    if (code) return code;
    return lettersOf(boatLabel(log)).slice(0, 4) || 'BOAT';
  }

  return Object.freeze({ getBoatCodeForLog, rebuildBoatCodeCache });
}
