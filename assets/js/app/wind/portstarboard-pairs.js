// The port/starboard channel pairs of the open logs' metrics ("x_p" with "x_s", "a_p_b" with
// "a_s_b", "port_x" with "stbd_x" ...) and the windward and leeward names of each, by the same
// naming rules as the core's pair builder, for the wind recalculation's request.

export function cleanPairKey(key) {
  return String(key ?? '').trim().toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '');
}

// A pattern ending with "_" is replaced everywhere; any other only at the key's end.
function replacePattern(key, pattern, replacement) {
  if (pattern.endsWith('_')) return key.includes(pattern) ? key.split(pattern).join(replacement) : null;
  return key.endsWith(pattern) ? key.slice(0, key.length - pattern.length) + replacement : null;
}

const trimTrailingUnderscores = (text) => text.replace(/_+$/, '');

// The side token of the key replaced: as a suffix, an infix, a joined head or an ending.
function replaceSideToken(key, token, replacement) {
  const c = cleanPairKey(key);
  if (c === '' || c === token) return null;
  const suffix = `_${token}`;
  if (c.endsWith(suffix)) return `${c.slice(0, -suffix.length)}_${replacement}`;
  const infix = `${suffix}_`;
  if (c.includes(infix)) return c.split(infix).join(`_${replacement}_`);
  const joint = replacement === 'ww' || replacement === 'lw' ? '_' : '';
  const head = `${token}_`;
  const at = c.indexOf(head);
  if (at > 0) {
    const before = trimTrailingUnderscores(c.slice(0, at));
    const rest = c.slice(at + head.length);
    if (before !== '' && rest !== '') return `${before}${joint}${replacement}_${rest}`;
  }
  if (c.endsWith(token)) {
    const before = trimTrailingUnderscores(c.slice(0, c.length - token.length));
    return before === '' ? null : `${before}${joint}${replacement}`;
  }
  return null;
}

function candidatesOf(key) {
  const out = [];
  let pattern = '_p_';
  let stbd = replacePattern(key, pattern, '_s_');
  if (stbd === null) {
    pattern = '_p';
    stbd = replacePattern(key, pattern, '_s');
  }
  if (stbd !== null) {
    const infix = pattern === '_p_';
    const ww = replacePattern(key, pattern, infix ? '_ww_' : '_ww');
    const lw = replacePattern(key, pattern, infix ? '_lw_' : '_lw');
    if (ww !== null && lw !== null) out.push({ portKey: cleanPairKey(key), stbdKey: cleanPairKey(stbd), wwKey: cleanPairKey(ww), lwKey: cleanPairKey(lw) });
  }
  for (const side of ['stbd', 'starboard']) {
    const s = replaceSideToken(key, 'port', side);
    const ww = replaceSideToken(key, 'port', 'ww');
    const lw = replaceSideToken(key, 'port', 'lw');
    if (s !== null && ww !== null && lw !== null && s !== key) {
      out.push({ portKey: cleanPairKey(key), stbdKey: cleanPairKey(s), wwKey: cleanPairKey(ww), lwKey: cleanPairKey(lw) });
    }
  }
  return out;
}

// The pairs whose port and starboard keys are both among `keys` (or whose leeward key is the
// SailGP leeward ride height, which the wind columns need even from one side), in key order.
export function buildPortStarboardPairs(keys) {
  const available = new Set((Array.isArray(keys) ? keys : [...(keys ?? [])]).map(cleanPairKey).filter(Boolean));
  const pairs = [];
  const seen = new Set();
  for (const key of [...available].sort()) {
    if (key.startsWith('but_') || key.startsWith('fb_')) continue;
    for (const pair of candidatesOf(key)) {
      const complete = available.has(pair.portKey) && available.has(pair.stbdKey);
      if (!complete && pair.lwKey !== 'length_rh_lw_mm') continue;
      const id = `${pair.portKey}|${pair.stbdKey}`;
      if (seen.has(id)) continue;
      seen.add(id);
      pairs.push(pair);
    }
  }
  return pairs;
}

// getMetricKeys(logIds) -> the open logs' metric keys.
export function createPortstarboardPairRuntime({ getMetricKeys } = {}) {
  if (typeof getMetricKeys !== 'function') throw new TypeError('Port/starboard pair runtime requires getMetricKeys()');
  let pairs = [];
  return Object.freeze({
    rebuild(logIds) {
      pairs = buildPortStarboardPairs(getMetricKeys(logIds) ?? []);
      return pairs.map((pair) => ({ ...pair }));
    },
    getPairs: () => pairs.map((pair) => ({ ...pair })),
    reset: () => {
      pairs = [];
    },
  });
}
