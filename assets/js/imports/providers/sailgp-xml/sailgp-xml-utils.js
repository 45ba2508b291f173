// SailGP race courses: the race XML (boundaries, marks, compound marks, the course sequence, the
// start line, boat settings and wind) and the latest course geometry (GeoJSON), parsed into one
// course shape; the join of the two; local planned XML files; and the fetches from the league's
// race XML service, whose address, proxy prefix and `fetch` come from the options.
import { BodyTooLargeError, fetchBounded } from '../../../shared/bounded-fetch.js';

export const DEFAULT_BOUNDARY_COLOR = '#4fc3f7';
export const DANGER_ZONE_COLOR = '#4a4f57';
export const MARK_COLOR = '#aee9ff';
export const WIND_CANDIDATE_LIMIT = 12;

const fin = (v) => typeof v === 'number' && Number.isFinite(v);
const toNumber = (v) => {
  if (typeof v === 'number') return v;
  if (typeof v !== 'string' || v.trim() === '') return NaN;
  return Number(v.trim());
};
const lowerName = (name) => String(name ?? '').split(':').pop().toLowerCase();

// ---- colours and flags -----------------------------------------------------------------------------

// "#RRGGBB" and "#RRGGBBAA" as given, bare "AARRGGBB" without its alpha, bare "RRGGBB" with "#";
// anything else is `fallback`.
export function normalizeXmlColor(value, fallback = DEFAULT_BOUNDARY_COLOR) {
  const text = String(value ?? '').trim();
  if (/^#(?:[0-9a-f]{6}|[0-9a-f]{8})$/i.test(text)) return text.toLowerCase();
  if (/^[0-9a-f]{8}$/i.test(text)) return `#${text.slice(2).toLowerCase()}`;
  if (/^[0-9a-f]{6}$/i.test(text)) return `#${text.toLowerCase()}`;
  return fallback;
}

export const isDangerZoneName = (name) => /danger\s*zone/i.test(String(name ?? ''));

// true, false, or null when the text is neither.
export function parseXmlFlag(value) {
  const text = String(value ?? '').trim().toLowerCase();
  if (text === '1' || text === 'true' || text === 'yes') return true;
  if (text === '0' || text === 'false' || text === 'no') return false;
  return null;
}

// ---- work in steps ----------------------------------------------------------------------------------

// The parse is written as generators that yield after every STEP units of work (elements, tags,
// attributes): run to the end at once, or in slices of the page's main thread with a pause
// between two slices, so that a large or hostile file never holds the page for long.
const STEP = 128;
const PARSE_SLICE_MS = 8;

function runToEnd(steps) {
  for (;;) {
    const next = steps.next();
    if (next.done) return next.value;
  }
}

// A pause that lets the page handle input and paint: the scheduler's yield where there is one,
// else a message to itself (a new task without the clamping of nested timers).
export function nextTask() {
  const scheduler = globalThis.scheduler;
  if (scheduler && typeof scheduler.yield === 'function') return scheduler.yield();
  if (typeof globalThis.MessageChannel === 'function') {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// Runs `steps` in slices of about `sliceMs`, awaiting `pause()` between two slices; a run that
// `stopped()` after a pause ends there, answering undefined.
export async function runInSlices(steps, { sliceMs = PARSE_SLICE_MS, pause = nextTask, now = () => performance.now(), stopped = () => false } = {}) {
  let until = now() + sliceMs;
  for (;;) {
    const next = steps.next();
    if (next.done) return next.value;
    if (now() >= until) {
      await pause();
      if (stopped()) return undefined;
      until = now() + sliceMs;
    }
  }
}

// ---- a uniform element view over the document parser and the plain-text scan --------------------

// An element's attributes are one flat list, name then value ([n0, v0, n1, v1, ...]), and the
// lower-cased local names beside it (`keys`, looked up from the first: the first of a name counts);
// `seen` remembers the lower-cased local name of each attribute name met in the document.
function attributeKeys(attrs, seen) {
  const keys = new Array(attrs.length >> 1);
  for (let i = 0; i < keys.length; i += 1) {
    const name = attrs[2 * i];
    let key = seen.get(name);
    if (key === undefined) seen.set(name, (key = lowerName(name)));
    keys[i] = key;
  }
  return keys;
}

const attributeNodes = (el) => Array.from(el.attributes ?? []).flatMap((a) => [a.localName || a.name, String(a.value)]);

// An element's attributes by their names where the element lists them (no attribute nodes made,
// several times faster), else by its attribute nodes.
function domAttributes(el) {
  if (typeof el.getAttributeNames !== 'function') return attributeNodes(el);
  const names = el.getAttributeNames();
  const out = new Array(names.length * 2);
  for (let i = 0; i < names.length; i += 1) {
    const name = names[i];
    const colon = name.indexOf(':');
    if (colon !== name.lastIndexOf(':')) return attributeNodes(el);
    out[2 * i] = colon < 0 ? name : name.slice(colon + 1);
    out[2 * i + 1] = String(el.getAttribute(name));
  }
  return out;
}

// {name (local, as written), key (lower case), attrs: [name, value, ...], keys, children, text}
function* fromDomElement(root) {
  // Every element object is made with all its fields, which keeps them of one shape.
  const make = (el) => {
    const name = String(el.localName || el.nodeName || '').split(':').pop();
    return { name, key: name.toLowerCase(), attrs: domAttributes(el), keys: NO_ATTRIBUTES, children: NO_CHILDREN, text: '', dom: el };
  };
  const top = make(root);
  const stack = [top];
  let work = 0;
  while (stack.length) {
    const node = stack.pop();
    const kids = Array.from(node.dom.children ?? []);
    if (kids.length === 0) node.text = String(node.dom.textContent ?? '');
    node.children = kids.length ? new Array(kids.length) : NO_CHILDREN;
    for (let i = 0; i < kids.length; i += 1) {
      node.children[i] = make(kids[i]);
      if ((work += 1) % STEP === 0) yield;
    }
    for (let i = node.children.length - 1; i >= 0; i -= 1) stack.push(node.children[i]);
  }
  return top;
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
function decodeEntities(text) {
  if (text.indexOf('&') < 0) return text;
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, body) => {
    if (body[0] === '#') {
      const code = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      return Number.isFinite(code) && code >= 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[body.toLowerCase()] ?? whole;
  });
}

// Character classes of the scan: a name starts with a letter or "_" and goes on with letters,
// digits, "_", ".", ":" and "-"; white space is what `\s` matches.
const isNameStart = (c) => (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || c === 95;
const isNameChar = (c) => isNameStart(c) || (c >= 48 && c <= 57) || c === 46 || c === 58 || c === 45;
const isSpace = (c) => c === 32 || (c >= 9 && c <= 13) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a)
  || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
// Shared by the elements that have none (most are leaves).
const NO_ATTRIBUTES = Object.freeze([]);
const NO_CHILDREN = Object.freeze([]);
const QUOTE = 34;
const APOSTROPHE = 39;

// The name="value" and name='value' pairs anywhere in a tag's text (name, value, name, ...), each
// character looked at a bounded number of times: a name that is not followed by "=" and a quoted
// value is passed over whole, and once a quote has no closing one, none after it has.
function scanAttributes(text) {
  const out = [];
  const n = text.length;
  let unclosedQuote = false;
  let unclosedApostrophe = false;
  let p = 0;
  while (p < n) {
    if (!isNameStart(text.charCodeAt(p))) {
      p += 1;
      continue;
    }
    let end = p + 1;
    while (end < n && isNameChar(text.charCodeAt(end))) end += 1;
    let q = end;
    while (q < n && isSpace(text.charCodeAt(q))) q += 1;
    if (text.charCodeAt(q) !== 61) {
      p = end;
      continue;
    }
    q += 1;
    while (q < n && isSpace(text.charCodeAt(q))) q += 1;
    const quote = text.charCodeAt(q);
    if (quote !== QUOTE && quote !== APOSTROPHE) {
      p = end;
      continue;
    }
    const unclosed = quote === QUOTE ? unclosedQuote : unclosedApostrophe;
    const close = unclosed ? -1 : text.indexOf(quote === QUOTE ? '"' : "'", q + 1);
    if (close < 0) {
      if (quote === QUOTE) unclosedQuote = true;
      else unclosedApostrophe = true;
      p = end;
      continue;
    }
    out.push(text.slice(p, end), decodeEntities(text.slice(q + 1, close)));
    p = close + 1;
  }
  return out;
}

// The first "<" or ">" at or after `from` (the text's length when there is none).
function nextAngle(source, from) {
  let i = from;
  const n = source.length;
  while (i < n) {
    const c = source.charCodeAt(i);
    if (c === 60 || c === 62) return i;
    i += 1;
  }
  return n;
}

// ---- the shape of a document: whether the document parser is needed --------------------------------

// What the plain-text scan learns of a document on its way, by the rules of XML 1.0: SIMPLE, when
// the document is well formed and uses nothing in which the document parser's view of it differs
// from the scan's (no comments, CDATA sections, declarations, processing instructions or entity
// references other than the predefined and character ones, no names with colons or other than
// ASCII letters, digits, "_", "." and "-", no carriage return in text and no tab, line feed or
// carriage return in attribute values, no ">" in attribute values): its view is the scan's, and
// the document parser is not needed; BROKEN, when it is certainly not well formed (a closing tag
// that closes nothing or another element, an element left open, a second root element, text
// outside the root, a start tag with other than attributes in it, an attribute given twice, a
// "<" or "&" that starts nothing XML has, a character XML does not allow): the document parser
// would refuse it; OTHER otherwise. Once the scan may have split the document elsewhere than the
// document parser would (a ">" inside an attribute value or a declaration, a document type
// declaration), nothing is taken as certain any more.
const SIMPLE = 'simple';
const BROKEN = 'broken';
const OTHER = 'other';
const XML_DECLARATION = /^<\?xml[ \t\r\n]+version[ \t\r\n]*=[ \t\r\n]*(?:"1\.[0-9]+"|'1\.[0-9]+')(?:[ \t\r\n]+encoding[ \t\r\n]*=[ \t\r\n]*(?:"[Uu][Tt][Ff]-8"|'[Uu][Tt][Ff]-8'))?(?:[ \t\r\n]+standalone[ \t\r\n]*=[ \t\r\n]*(?:"(?:yes|no)"|'(?:yes|no)'))?[ \t\r\n]*\?$/;
const PREDEFINED = new Set(['amp', 'lt', 'gt', 'quot', 'apos']);
const isXmlSpace = (c) => c === 32 || c === 10 || c === 9 || c === 13;
const isAsciiNameStart = (c) => (c >= 97 && c <= 122) || (c >= 65 && c <= 90) || c === 95;
const isAsciiNameChar = (c) => isAsciiNameStart(c) || (c >= 48 && c <= 57) || c === 46 || c === 45;
const isXmlChar = (n) => n === 9 || n === 10 || n === 13 || (n >= 0x20 && n <= 0xd7ff) || (n >= 0xe000 && n <= 0xfffd) || (n >= 0x10000 && n <= 0x10ffff);

function xmlShape(source) {
  let verdict = SIMPLE;
  let certain = true;
  const open = [];
  let rootSeen = false;
  let elements = 0;
  let deepest = 0;
  const other = () => {
    if (verdict === SIMPLE) verdict = OTHER;
  };
  const broken = () => {
    if (certain) verdict = BROKEN;
  };
  const uncertain = () => {
    other();
    certain = false;
  };
  if (/[\x00-\x08\x0B\x0C\x0E-\x1F\uFFFE\uFFFF]/.test(source)) verdict = BROKEN;
  if (/[\uD800-\uDFFF]/.test(source)) other();
  if (source.charCodeAt(0) === 0xfeff || source.indexOf('<!DOCTYPE') >= 0) uncertain();

  // The reference at source[amp] ("&"), within `to`: the predefined and character ones keep the
  // document simple; another name is undeclared (there is no document type, or nothing is
  // certain), anything else is broken. Answers where the reference ends.
  function reference(amp, to) {
    let semi = amp + 1;
    for (; semi < to; semi += 1) {
      const c = source.charCodeAt(semi);
      if (!(isAsciiNameChar(c) || c === 35 || c === 58 || c >= 0x80)) break;
    }
    if (semi >= to || source.charCodeAt(semi) !== 59) {
      broken();
      return amp + 1;
    }
    const body = source.slice(amp + 1, semi);
    if (PREDEFINED.has(body)) return semi;
    const number = /^#[0-9]+$/.test(body) ? parseInt(body.slice(1), 10) : /^#x[0-9a-fA-F]+$/.test(body) ? parseInt(body.slice(2), 16) : null;
    if (number !== null) {
      if (!isXmlChar(number)) broken();
    } else if (/^[A-Za-z_][A-Za-z0-9._-]*$/.test(body)) broken();
    else other();
    return semi;
  }

  return {
    get verdict() {
      return verdict;
    },
    get elements() {
      return elements;
    },
    get deepest() {
      return deepest;
    },
    // Text between two pieces of markup (a "<" in it started nothing).
    text(from, to) {
      if (verdict === BROKEN) return;
      let content = false;
      let cr = false;
      for (let i = from; i < to && verdict !== BROKEN; i += 1) {
        const c = source.charCodeAt(i);
        if (c === 32 || c === 9 || c === 10) continue;
        if (c === 13) {
          cr = true;
          continue;
        }
        content = true;
        // A "<" before a name, "/", "?" or "!" began a tag, declaration or instruction that the
        // scan could not end (the document parser may read further: a quoted "<", an instruction
        // holding one); before anything else it is text XML does not allow.
        if (c === 60) {
          const n = source.charCodeAt(i + 1);
          if (isNameStart(n) || n === 47 || n === 63 || n === 33 || n === 58 || n >= 0x80) uncertain();
          else broken();
        } else if (c === 38) i = reference(i, to);
        else if (c === 93 && source.charCodeAt(i + 1) === 93 && source.charCodeAt(i + 2) === 62 && i + 2 < to) broken();
      }
      if (!content) return;
      if (cr) other();
      if (open.length === 0) broken();
    },
    // A start tag: its name at [nameAt, nameEnd), its ">" at gt; `empty` when the scan takes it
    // for an empty-element tag.
    start(nameAt, nameEnd, gt, empty) {
      elements += 1;
      if (verdict === BROKEN) return;
      if (!empty) {
        open.push(source.slice(nameAt, nameEnd));
        if (open.length > deepest) deepest = open.length;
      }
      if (open.length === (empty ? 0 : 1) && rootSeen) broken();
      rootSeen = true;
      for (let k = nameAt; k < nameEnd; k += 1) if (source.charCodeAt(k) === 58) other();
      // Names are read on through ":" and letters other than ASCII (which the scan reads
      // otherwise), so that every quoted value is found.
      const nameRun = (from) => {
        let k = from;
        for (; k < gt; k += 1) {
          const c = source.charCodeAt(k);
          if (c === 58 || c >= 0x80) other();
          else if (!isAsciiNameChar(c)) break;
        }
        return k;
      };
      const names = new Set();
      let i = nameRun(nameEnd);
      for (;;) {
        const spaced = i;
        while (i < gt && isXmlSpace(source.charCodeAt(i))) i += 1;
        if (i === gt) break;
        const c = source.charCodeAt(i);
        if (c === 47) {
          if (i !== gt - 1) broken();
          break;
        }
        if (i === spaced || !(isAsciiNameStart(c) || c === 58 || c >= 0x80)) {
          broken();
          break;
        }
        const at = i;
        i = nameRun(i + 1);
        if (c === 58 || c >= 0x80) other();
        const name = source.slice(at, i);
        if (/^xml/i.test(name)) other();
        if (names.has(name)) broken();
        names.add(name);
        while (i < gt && isXmlSpace(source.charCodeAt(i))) i += 1;
        if (source.charCodeAt(i) !== 61) {
          broken();
          break;
        }
        i += 1;
        while (i < gt && isXmlSpace(source.charCodeAt(i))) i += 1;
        const quote = source.charCodeAt(i);
        if (quote !== 34 && quote !== 39) {
          broken();
          break;
        }
        let close = i + 1;
        while (close < gt && source.charCodeAt(close) !== quote) close += 1;
        if (close === gt) {
          // The value holds a ">": the scan ended the tag inside it.
          uncertain();
          break;
        }
        for (let k = i + 1; k < close && verdict !== BROKEN; k += 1) {
          const v = source.charCodeAt(k);
          if (v === 9 || v === 10 || v === 13) other();
          else if (v === 38) k = reference(k, close);
        }
        i = close + 1;
      }
    },
    // A closing tag: its name at [nameAt, nameEnd), its ">" at gt.
    end(nameAt, nameEnd, gt) {
      if (verdict === BROKEN) return;
      for (let i = nameEnd; i < gt; i += 1) {
        const c = source.charCodeAt(i);
        // A name of other letters: the scan compares the part it reads.
        if (c >= 0x80) {
          other();
          break;
        }
        if (!isXmlSpace(c)) {
          broken();
          break;
        }
      }
      if (open.length === 0 || open[open.length - 1] !== source.slice(nameAt, nameEnd)) broken();
      else open.pop();
    },
    // A comment or CDATA section from at, `closed` when its end was found.
    section(cdata, closed) {
      other();
      if (!closed || (cdata && open.length === 0)) broken();
    },
    // "<?...>" or "<!...>" from at to its ">" at gt.
    declaration(at, gt) {
      if (at === 0 && XML_DECLARATION.test(source.slice(0, gt))) return;
      uncertain();
    },
    finish() {
      if (open.length > 0 || !rootSeen) broken();
    },
  };
}

// The elements whose text is read whether or not they have children (the race id and the metadata).
const TEXT_KEYS = new Set(['raceid', 'date', 'season', 'venue', 'location', 'place']);

// The plain-text scan: tags are read left to right, each character a bounded number of times; a
// "<" that starts no tag, comment, CDATA section or declaration is text. Open elements are kept on
// a stack and, per lower-cased name, a stack of their places in it, so that a closing tag finds
// its element (or that there is none) at once; unclosed elements end with the text. The text of
// an element with children is read only for TEXT_KEYS (as the document parser's view keeps the
// text of leaves alone): for others it is dropped at the first child and not gathered after.
// `shape` (an xmlShape of the text) is told every piece of the text on the way.
function* scanXmlSteps(text, shape = null) {
  const source = String(text ?? '');
  const root = { name: '#document', key: '#document', attrs: NO_ATTRIBUTES, keys: NO_ATTRIBUTES, children: [], text: '', dom: null };
  const stack = [root];
  const keys = ['#document'];
  const openAt = new Map();
  const addText = (from, to) => {
    const top = stack[stack.length - 1];
    if (to > from && (top.children.length === 0 || TEXT_KEYS.has(keys[keys.length - 1]))) top.text += decodeEntities(source.slice(from, to));
  };
  let last = 0;
  let at = source.indexOf('<');
  let tags = 0;
  while (at >= 0) {
    if ((tags += 1) % STEP === 0) yield;
    const c = source.charCodeAt(at + 1);
    let next = -1;
    if (c === 47 || isNameStart(c)) {
      const closing = c === 47;
      const nameAt = closing ? at + 2 : at + 1;
      if (isNameStart(source.charCodeAt(nameAt))) {
        let nameEnd = nameAt + 1;
        while (nameEnd < source.length && isNameChar(source.charCodeAt(nameEnd))) nameEnd += 1;
        const gt = nextAngle(source, nameEnd);
        if (source.charCodeAt(gt) === 62) {
          addText(last, at);
          if (shape) {
            shape.text(last, at);
            if (closing) shape.end(nameAt, nameEnd, gt);
            else shape.start(nameAt, nameEnd, gt, source.slice(nameEnd, gt).trimEnd().endsWith('/'));
          }
          last = gt + 1;
          next = gt + 1;
          const written = source.slice(nameAt, nameEnd);
          const colon = written.lastIndexOf(':');
          const name = colon < 0 ? written : written.slice(colon + 1);
          const key = name.toLowerCase();
          if (closing) {
            const places = openAt.get(key);
            if (places && places.length) {
              const place = places[places.length - 1];
              for (let i = stack.length - 1; i >= place; i -= 1) openAt.get(keys[i]).pop();
              stack.length = place;
              keys.length = place;
            }
          } else {
            const rest = source.slice(nameEnd, gt);
            const node = { name, key, attrs: rest.length >= 4 ? scanAttributes(rest) : NO_ATTRIBUTES, keys: NO_ATTRIBUTES, children: NO_CHILDREN, text: '', dom: null };
            const parent = stack[stack.length - 1];
            if (parent.children === NO_CHILDREN) {
              // A list of one to begin with (a first push would reserve room for many).
              if (!TEXT_KEYS.has(keys[keys.length - 1])) parent.text = '';
              parent.children = [node];
            } else parent.children.push(node);
            if (!rest.trimEnd().endsWith('/')) {
              let places = openAt.get(key);
              if (!places) openAt.set(key, (places = []));
              places.push(stack.length);
              stack.push(node);
              keys.push(key);
            }
          }
        }
      }
    } else if (source.startsWith('<![CDATA[', at) || source.startsWith('<!--', at)) {
      const cdata = c === 33 && source.charCodeAt(at + 2) === 91;
      const open = at + (cdata ? 9 : 4);
      const end = source.indexOf(cdata ? ']]>' : '-->', open);
      const stop = end < 0 ? source.length : end;
      const top = stack[stack.length - 1];
      if (cdata && (top.children.length === 0 || TEXT_KEYS.has(keys[keys.length - 1]))) top.text += source.slice(open, stop);
      if (shape) {
        shape.text(last, at);
        shape.section(cdata, end >= 0);
      }
      last = end < 0 ? source.length : end + 3;
      next = last;
    } else if (c === 63 || c === 33) {
      const gt = nextAngle(source, at + 2);
      if (source.charCodeAt(gt) === 62) {
        addText(last, at);
        if (shape) {
          shape.text(last, at);
          shape.declaration(at, gt);
        }
        last = gt + 1;
        next = gt + 1;
      }
    }
    at = source.indexOf('<', next < 0 ? at + 1 : next);
  }
  if (shape) {
    shape.text(last, source.length);
    shape.finish();
  }
  return root;
}

export const scanXmlElements = (text) => runToEnd(scanXmlSteps(text));

// Every element of the tree in document order, with its keys; `leafText` keeps the text of leaves
// alone (the document parser's view).
function* finishTree(root, leafText = false) {
  const all = [];
  const stack = [root];
  const keys = new Map();
  let work = 0;
  while (stack.length) {
    const node = stack.pop();
    if (leafText && node.children.length) node.text = '';
    node.keys = node.attrs.length ? attributeKeys(node.attrs, keys) : NO_ATTRIBUTES;
    if (node !== root || node.name !== '#document') all.push(node);
    for (let i = node.children.length - 1; i >= 0; i -= 1) stack.push(node.children[i]);
    if ((work += 1) % STEP === 0) yield;
  }
  return all;
}

function* parseDom(text, Parser) {
  if (typeof Parser !== 'function') return null;
  try {
    const doc = new Parser().parseFromString(String(text), 'application/xml');
    const root = doc?.documentElement;
    if (!root) return null;
    if (lowerName(root.localName || root.nodeName) === 'parsererror') return null;
    if (typeof doc.getElementsByTagName === 'function' && doc.getElementsByTagName('parsererror').length > 0) return null;
    yield;
    return yield* finishTree(yield* fromDomElement(root));
  } catch {
    return null;
  }
}

const byKey = (elements, key) => elements.filter((e) => e.key === key);
// The first of `names` with a value that is not blank (attribute values are texts).
const attrOf = (el, ...names) => {
  for (const name of names) {
    const at = el.keys.indexOf(name);
    if (at < 0) continue;
    const text = el.attrs[2 * at + 1].trim();
    if (text !== '') return text;
  }
  return null;
};
const childrenNamed = (el, key) => el.children.filter((c) => c.key === key);

function positionOf(el, target) {
  const lat = toNumber(target ? attrOf(el, 'targetlat', 'targetlatitude') : attrOf(el, 'lat', 'latitude'));
  const lon = toNumber(target ? attrOf(el, 'targetlng', 'targetlon', 'targetlongitude') : attrOf(el, 'lon', 'lng', 'longitude'));
  return fin(lat) && fin(lon) && Math.abs(lat) <= 90 && Math.abs(lon) <= 180 ? { lat, lon } : null;
}
const anyPositionOf = (el) => {
  const target = positionOf(el, true);
  if (target) return { lat: target.lat, lon: target.lon, from: 'target' };
  const plain = positionOf(el, false);
  return plain ? { lat: plain.lat, lon: plain.lon, from: 'plain' } : null;
};
const intOr = (value, fallback = null) => {
  const n = toNumber(value);
  return fin(n) ? n : fallback;
};
const bySeq = (a, b) => (a.seqId ?? Infinity) - (b.seqId ?? Infinity);

function boundaryOf(el) {
  const name = attrOf(el, 'name');
  if (!name) return null;
  const color = isDangerZoneName(name) ? DANGER_ZONE_COLOR : normalizeXmlColor(attrOf(el, 'colour', 'color'));
  const points = childrenNamed(el, 'limit')
    .map((limit) => ({ seqId: intOr(attrOf(limit, 'seqid')), point: positionOf(limit, false) }))
    .filter((p) => p.point)
    .map((p) => ({ lat: p.point.lat, lon: p.point.lon }));
  return {
    name, color, points, notes: attrOf(el, 'notes') ?? '',
    draw: parseXmlFlag(attrOf(el, 'draw')), avoid: parseXmlFlag(attrOf(el, 'avoid')),
    fill: parseXmlFlag(attrOf(el, 'fill')), lock: parseXmlFlag(attrOf(el, 'lock')),
  };
}

function markOf(el) {
  const position = anyPositionOf(el);
  if (!position) return null;
  return { name: attrOf(el, 'name') ?? 'Mark', color: MARK_COLOR, lat: position.lat, lon: position.lon,
    seqId: intOr(attrOf(el, 'seqid')), sourceId: attrOf(el, 'sourceid') };
}

// ---- wind ----------------------------------------------------------------------------------------------

export const normalizeWindKey = (key) => String(key ?? '').toLowerCase().replace(/[^a-z0-9]/g, '');
const DIRECTION_KEYS = new Set(['twd', 'truewinddirection', 'winddirection', 'windaxis', 'windfrom', 'windbearing']);
const SPEED_KEYS = new Set(['tws', 'twskn', 'windspeed', 'windspeedkn', 'truewindspeed']);

export function isWindDirectionKey(key) {
  const k = normalizeWindKey(key);
  const bare = k.endsWith('deg') ? k.slice(0, -3) : k;
  if (DIRECTION_KEYS.has(k) || DIRECTION_KEYS.has(bare)) return true;
  return k.includes('wind') && /axis|direction|bearing|from|twd/.test(k);
}
export const isWindSpeedKey = (key) => SPEED_KEYS.has(normalizeWindKey(key));
export const normalizeDegrees = (deg) => ((deg % 360) + 360) % 360;

// Candidate [key, value] pairs told one by one: the first direction key with a finite value
// (0-360), the first finite speed, and the last WIND_CANDIDATE_LIMIT wind pairs for diagnostics.
// The kind of each key met is remembered: a document names the same few keys many times.
const NOT_WIND = 0;
const DIRECTION = 1;
const SPEED = 2;
function windReader() {
  let axisDeg = null;
  let speedKn = null;
  let axisKey = null;
  const candidates = [];
  const kinds = new Map();
  const kindOf = (key) => {
    let kind = kinds.get(key);
    if (kind === undefined) {
      kind = isWindDirectionKey(key) ? DIRECTION : isWindSpeedKey(key) ? SPEED : NOT_WIND;
      kinds.set(key, kind);
    }
    return kind;
  };
  return {
    kindOf,
    add(key, raw, kind = kindOf(key)) {
      if (kind === NOT_WIND) return;
      const direction = kind === DIRECTION;
      const speed = kind === SPEED;
      const value = toNumber(raw);
      candidates.push({ key: String(key), normalizedKey: normalizeWindKey(key), value: String(raw) });
      if (candidates.length > WIND_CANDIDATE_LIMIT) candidates.shift();
      if (direction && axisDeg === null && fin(value)) {
        axisDeg = normalizeDegrees(value);
        axisKey = String(key);
      } else if (speed && speedKn === null && fin(value)) speedKn = value;
    },
    result: () => ({ axisDeg, speedKn, axisKey, candidates }),
  };
}

export function windFromPairs(pairs) {
  const wind = windReader();
  for (const [key, raw] of pairs) wind.add(key, raw);
  return wind.result();
}

// The wind of the elements: every attribute under its own name and under the element's, every
// leaf element's text. The kind of "element.attribute" is kept by element and attribute name, so
// that the joined key is made only for a wind key.
function* xmlWind(elements) {
  const wind = windReader();
  const dotted = new Map();
  for (let i = 0; i < elements.length; i += 1) {
    const el = elements[i];
    let kinds = dotted.get(el.name);
    if (!kinds) dotted.set(el.name, (kinds = new Map()));
    const { attrs } = el;
    for (let a = 0; a < attrs.length; a += 2) {
      const name = attrs[a];
      const value = attrs[a + 1];
      wind.add(name, value);
      let kind = kinds.get(name);
      if (kind === undefined) kinds.set(name, (kind = wind.kindOf(`${el.name}.${name}`)));
      if (kind !== NOT_WIND) wind.add(`${el.name}.${name}`, value, kind);
    }
    if (el.children.length === 0 && String(el.text).trim() !== '') wind.add(el.name, String(el.text).trim());
    if (i % STEP === STEP - 1) yield;
  }
  return wind.result();
}

// ---- race XML ------------------------------------------------------------------------------------

const leafText = (elements, key) => {
  const el = elements.find((e) => e.key === key);
  const text = el ? String(el.text ?? '').trim() : '';
  return text === '' ? null : text;
};

// The values of `fn` over `list` that are not null.
function* mapSteps(list, fn) {
  const out = [];
  for (let i = 0; i < list.length; i += 1) {
    const value = fn(list[i], i);
    if (value) out.push(value);
    if (i % STEP === STEP - 1) yield;
  }
  return out;
}

function compoundMarkOf(el, index) {
  const id = attrOf(el, 'compoundmarkid');
  if (id === null) return null;
  const members = childrenNamed(el, 'mark').map((m) => {
    const position = anyPositionOf(m);
    if (!position) return null;
    return { name: attrOf(m, 'name') ?? 'Mark', lat: position.lat, lon: position.lon, seqId: intOr(attrOf(m, 'seqid')),
      sourceId: attrOf(m, 'sourceid'), positionSource: position.from === 'target' ? 'xml_target_compound' : 'xml_compound_position' };
  }).filter(Boolean).sort(bySeq);
  if (members.length === 0) return null;
  return { id, name: attrOf(el, 'name') ?? members[0].name, seqId: intOr(attrOf(el, 'seqid')), index, marks: members };
}

const cornerOf = (c) => ({ seqId: intOr(attrOf(c, 'seqid')), compoundMarkId: attrOf(c, 'compoundmarkid'), rounding: attrOf(c, 'rounding'),
  zoneSize: intOr(attrOf(c, 'zonesize')) });

// The document parser reads the document (and the scan is the fallback for the elements it does
// not find) unless the scan, which goes first, finds the document simple (its view is the
// parser's) or broken (the parser would refuse it), or the document is larger or deeper than the
// parser reads in one sitting of the main thread (DOM_PARSE_MOST_ELEMENTS, DOM_PARSE_DEEPEST): the
// scan's view serves then.
const DOM_PARSE_MOST_ELEMENTS = 4000;
const DOM_PARSE_DEEPEST = 256;
// The browsers' XML parsers refuse a document whose elements nest deeper.
const DOM_PARSER_DEPTH_LIMIT = 5000;

function* raceXmlSteps(text, Parser) {
  const source = String(text ?? '');
  const shape = xmlShape(source);
  const tree = yield* scanXmlSteps(source, shape);
  const simple = shape.verdict === SIMPLE && shape.deepest <= DOM_PARSER_DEPTH_LIMIT && typeof Parser === 'function';
  const scanned = yield* finishTree(tree, simple);
  let dom = simple ? scanned : null;
  if (shape.verdict === OTHER && shape.elements <= DOM_PARSE_MOST_ELEMENTS && shape.deepest <= DOM_PARSE_DEEPEST) {
    dom = yield* parseDom(source, Parser);
  }
  const elements = dom ?? scanned;
  if (elements.length === 0) throw new Error('Not an XML document');

  let limitElements = byKey(elements, 'courselimit');
  let markElements = byKey(elements, 'mark');
  if (limitElements.length === 0 && dom) limitElements = byKey(scanned, 'courselimit');
  if (markElements.length === 0 && dom) markElements = byKey(scanned, 'mark');

  const boundaries = yield* mapSteps(limitElements, boundaryOf);
  const marks = yield* mapSteps(markElements, markOf);
  const compoundMarks = (yield* mapSteps(byKey(elements, 'compoundmark'), compoundMarkOf))
    .sort((a, b) => bySeq(a, b) || a.index - b.index).map(({ index, ...rest }) => rest);
  const corners = elements.filter((e) => e.key === 'compoundmarksequence').flatMap((s) => childrenNamed(s, 'corner'));
  const sequence = (yield* mapSteps(corners, cornerOf)).sort(bySeq);
  const byName = compoundMarks.find((c) => String(c.name).toUpperCase() === 'SL1');
  const firstOfSequence = sequence.length ? compoundMarks.find((c) => c.id === sequence[0].compoundMarkId) : null;
  const startCompound = byName ?? firstOfSequence ?? null;
  const startLine = startCompound ? startCompound.marks.map((m) => ({ name: m.name, lat: m.lat, lon: m.lon })) : [];
  const settingsEl = elements.find((e) => e.key === 'settings');
  const yacht = settingsEl ? settingsEl.children.find((c) => c.key === 'yacht') : null;
  const settings = yacht ? { wing: attrOf(yacht, 'wing'), daggerboard: attrOf(yacht, 'daggerboard'), rudder: attrOf(yacht, 'rudder') } : null;
  const startEl = elements.find((e) => e.key === 'racestarttime');
  const wind = yield* xmlWind(elements);
  return {
    source: 'racexml',
    raceId: leafText(elements, 'raceid'),
    boundaries,
    marks,
    compoundMarks,
    courseSequence: sequence,
    startLine,
    settings,
    raceStartTime: startEl ? attrOf(startEl, 'start') : null,
    windAxisDeg: wind.axisDeg,
    windSpeedKn: wind.speedKn,
    windCandidates: wind.candidates,
    meta: {
      date: leafText(elements, 'date'),
      season: leafText(elements, 'season'),
      place: leafText(elements, 'venue') ?? leafText(elements, 'location') ?? leafText(elements, 'place'),
    },
  };
}

const parserOf = (options) => (options.DOMParser !== undefined ? options.DOMParser : globalThis.DOMParser);

// The course of a race XML document (see the module's head); throws for text without elements.
export function parseRaceXmlOverlay(text, options = {}) {
  return runToEnd(raceXmlSteps(text, parserOf(options)));
}

// The same parse in slices of the main thread (options also: sliceMs, pause, now of runInSlices).
export const parseRaceXmlOverlayInSlices = (text, options = {}) => runInSlices(raceXmlSteps(text, parserOf(options)), options);

export const boundaryPointCount = (course) => (course?.boundaries ?? []).reduce((n, b) => n + (b.points?.length ?? 0), 0);
export const hasCourseGeometry = (course) => boundaryPointCount(course) > 0 || (course?.marks?.length ?? 0) > 0;

// ---- latest geometry (GeoJSON) ---------------------------------------------------------------------

const lonLat = (pair) => (Array.isArray(pair) && pair.length >= 2 && fin(pair[0]) && fin(pair[1])
  && Math.abs(pair[1]) <= 90 && Math.abs(pair[0]) <= 180 ? { lat: pair[1], lon: pair[0] } : null);
const propsOf = (o) => (o && typeof o.properties === 'object' && o.properties !== null && !Array.isArray(o.properties) ? o.properties : {});
const nameOfProps = (p) => {
  const name = p.name ?? p.Name ?? p.title;
  return typeof name === 'string' && name.trim() !== '' ? name.trim() : null;
};
const raceIdOfProps = (p) => {
  for (const key of ['RaceID', 'raceId', 'race_id', 'raceID', 'RaceId']) {
    const v = p?.[key];
    if ((typeof v === 'string' && v.trim() !== '') || fin(v)) return String(v).trim();
  }
  return null;
};

function collectionsOf(json) {
  if (!json || typeof json !== 'object') return [];
  const v = json.v;
  if (Array.isArray(v)) return v.filter((c) => c && typeof c === 'object' && Array.isArray(c.features));
  if (v && typeof v === 'object' && Array.isArray(v.features)) return [v];
  return Array.isArray(json.features) ? [json] : [];
}

function readCollection(collection) {
  const boundaries = [];
  const marks = [];
  const pairs = Object.entries(propsOf(collection));
  for (const feature of collection.features) {
    if (!feature || typeof feature !== 'object') continue;
    const props = propsOf(feature);
    pairs.push(...Object.entries(props));
    const geometry = feature.geometry;
    const type = typeof geometry?.type === 'string' ? geometry.type : '';
    const coordinates = geometry?.coordinates;
    const name = nameOfProps(props);
    const color = normalizeXmlColor(props.colour ?? props.color ?? props.stroke);
    if (type === 'Point') {
      const p = lonLat(coordinates);
      if (p) marks.push({ name: name ?? 'Mark', color: MARK_COLOR, lat: p.lat, lon: p.lon });
    } else if (type === 'LineString' && Array.isArray(coordinates)) {
      const points = coordinates.map(lonLat).filter(Boolean);
      const kind = typeof props.type === 'string' ? props.type.trim() : '';
      if ((kind === '' || /boundary|zone|line/i.test(kind)) && name) {
        if (points.length) boundaries.push({ name, color: isDangerZoneName(name) ? DANGER_ZONE_COLOR : color, points });
      } else {
        const base = name ?? 'L';
        points.slice(0, 2).forEach((p, i) => marks.push({ name: `${base}${i + 1}`, color: MARK_COLOR, lat: p.lat, lon: p.lon }));
      }
    } else if (type === 'Polygon' && Array.isArray(coordinates) && name) {
      const points = (Array.isArray(coordinates[0]) ? coordinates[0] : []).map(lonLat).filter(Boolean);
      if (points.length) boundaries.push({ name, color: isDangerZoneName(name) ? DANGER_ZONE_COLOR : color, points });
    }
  }
  const points = boundaries.reduce((n, b) => n + b.points.length, 0);
  return { boundaries, marks, wind: windFromPairs(pairs), raceId: raceIdOfProps(propsOf(collection)),
    score: points * 10 + boundaries.length * 2 + marks.length };
}

export function parseLatestXmlOverlay(input) {
  let json = input;
  if (typeof input === 'string') {
    try {
      json = JSON.parse(input);
    } catch {
      throw new Error('Latest SailGP geometry is not JSON');
    }
  }
  const read = collectionsOf(json).map(readCollection);
  if (read.length === 0) throw new Error('No XML geometry in response');
  const best = read.reduce((a, b) => (b.score > a.score ? b : a));
  const seen = new Set();
  const marks = [];
  for (const mark of read.flatMap((c) => c.marks)) {
    const key = `${mark.name.toUpperCase()}|${mark.lat.toFixed(6)}|${mark.lon.toFixed(6)}`;
    if (seen.has(key)) continue;
    seen.add(key);
    marks.push(mark);
  }
  return {
    source: 'latest',
    raceId: best.raceId ?? raceIdOfProps(json) ?? read.map((c) => c.raceId).find(Boolean) ?? null,
    boundaries: best.boundaries, marks, compoundMarks: [], courseSequence: [], startLine: [], settings: null, raceStartTime: null,
    windAxisDeg: best.wind.axisDeg, windSpeedKn: best.wind.speedKn, windCandidates: best.wind.candidates,
    meta: { date: null, season: null, place: null },
  };
}

function sameRaceId(a, b) {
  const da = String(a ?? '').replace(/\D/g, '');
  const db = String(b ?? '').replace(/\D/g, '');
  return da !== '' && db !== '' ? da === db : String(a ?? '').trim() === String(b ?? '').trim();
}

// The latest geometry with the race plan's sequence, compound marks, start line, settings and start.
export function joinLatestGeometryWithRacePlan(latest, plan) {
  const latestRaceId = latest?.raceId;
  if (latestRaceId === null || latestRaceId === undefined || String(latestRaceId).trim() === '') {
    throw new Error('Latest SailGP geometry has no RaceID');
  }
  const raceRaceId = plan?.raceId ?? '';
  if (!sameRaceId(raceRaceId, latestRaceId)) throw new Error(`Race plan ${raceRaceId} does not match latest geometry ${latestRaceId}`);
  if (!Array.isArray(plan?.courseSequence) || plan.courseSequence.length === 0) {
    throw new Error(`Race plan ${latestRaceId} has no course sequence`);
  }
  return {
    ...latest,
    source: 'joined',
    courseSequence: plan.courseSequence, compoundMarks: plan.compoundMarks ?? [], startLine: plan.startLine ?? [],
    settings: plan.settings ?? null, raceStartTime: plan.raceStartTime ?? null,
    windAxisDeg: latest.windAxisDeg ?? plan.windAxisDeg ?? null, windSpeedKn: latest.windSpeedKn ?? plan.windSpeedKn ?? null,
    meta: plan.meta ?? latest.meta,
  };
}

// ---- names, marks and gates -------------------------------------------------------------------------

// The digits of a race id for the request path: a ten-digit id starting "20" loses those two.
export function raceIdRequestDigits(raceId) {
  const digits = String(raceId ?? '').replace(/\D/g, '');
  if (digits === '') throw new Error('RaceID missing');
  return digits.length === 10 && digits.startsWith('20') ? digits.slice(2) : digits;
}

// The wind of a file name: a three-digit direction group between separators (after a leading
// eight-digit date), optionally followed by the speed.
export function windFromFileName(name) {
  const base = String(name ?? '').split(/[\\/]/).pop().replace(/\.[a-z0-9]+$/i, '').replace(/^\d{8}(?=$|[^0-9])/, '');
  const m = /(?:^|[^0-9A-Za-z])(\d{3})(?:[^0-9A-Za-z.]+(\d{1,2}(?:\.\d+)?))?(?=$|[^0-9A-Za-z])/.exec(base);
  if (!m) return null;
  const axisDeg = Number(m[1]);
  if (!(axisDeg >= 0 && axisDeg <= 360)) return null;
  return { axisDeg: normalizeDegrees(axisDeg), speedKn: m[2] !== undefined ? Number(m[2]) : null };
}

const midpoint = (points) => (points.length ? {
  lat: points.reduce((s, p) => s + p.lat, 0) / points.length, lon: points.reduce((s, p) => s + p.lon, 0) / points.length,
} : null);

// The bearing (degrees true) from `a` to `b` on a local flat projection.
export function bearingDeg(a, b) {
  const k = Math.cos((((a.lat + b.lat) / 2) * Math.PI) / 180);
  return normalizeDegrees((Math.atan2((b.lon - a.lon) * k, b.lat - a.lat) * 180) / Math.PI);
}

// Metres east and north of `origin`.
export function localMeters(origin, p) {
  const k = Math.cos((origin.lat * Math.PI) / 180);
  return { x: (p.lon - origin.lon) * 111320 * k, y: (p.lat - origin.lat) * 110574 };
}

// The wind axis from the marks: LG1/LG2 to WG1/WG2 when both gates are there, else the leeward
// marks' (names starting L) midpoint to the windward marks' (W).
export function windAxisFromMarks(marks) {
  const list = (marks ?? []).filter((m) => m && fin(m.lat) && fin(m.lon));
  const named = (n) => list.find((m) => String(m.name).toUpperCase() === n);
  const gate = (a, b) => (named(a) && named(b) ? midpoint([named(a), named(b)]) : null);
  let from = gate('LG1', 'LG2');
  let to = gate('WG1', 'WG2');
  if (!from || !to) {
    from = midpoint(list.filter((m) => /^L/i.test(m.name)));
    to = midpoint(list.filter((m) => /^W/i.test(m.name)));
  }
  if (!from || !to || (from.lat === to.lat && from.lon === to.lon)) return null;
  return bearingDeg(from, to);
}

// A gate's bias: the distance between its two marks along the wind axis, doubled (the favoured mark
// saves it on the leg in and again on the leg out; a start line's bias is its single offset); the
// favoured mark's side ("L"/"R") as seen from `reference` (mirrored for the top gate); null below 0.5 m.
export function gateBias(first, second, windAxisDeg, options = {}) {
  if (!first || !second || !fin(windAxisDeg)) return null;
  const origin = midpoint([first, second]);
  const a = localMeters(origin, first);
  const b = localMeters(origin, second);
  const w = (windAxisDeg * Math.PI) / 180;
  const up = { x: Math.sin(w), y: Math.cos(w) };
  const along = (b.x - a.x) * up.x + (b.y - a.y) * up.y;
  const meters = Math.abs(along) * 2;
  if (!(meters >= 0.5)) return null;
  const top = options.top === true;
  // The leeward gate favours its more upwind mark, the windward gate its more downwind one.
  const favoured = (along > 0) !== top ? b : a;
  const ref = options.reference ? localMeters(origin, options.reference) : { x: up.x * 100, y: up.y * 100 };
  const look = { x: -ref.x, y: -ref.y };
  const cross = look.x * favoured.y - look.y * favoured.x;
  let side = cross > 0 ? 'L' : 'R';
  if (top) side = side === 'L' ? 'R' : 'L';
  const rounded = Math.round(meters);
  return { meters, side, favoured: favoured === a ? 0 : 1, label: `${rounded} m ${side}` };
}

// The layer key of a boundary or mark: "b:"/"m:" and the lower-cased name (unnamed: with the position).
export function boundaryLayerKey(boundary) {
  const name = typeof boundary?.name === 'string' && boundary.name.trim() !== '' ? boundary.name.trim()
    : `Boundary ${positionText(boundary?.points?.[0])}`;
  return `b:${name.toLowerCase()}`;
}
export function markLayerKey(mark) {
  const name = typeof mark?.name === 'string' && mark.name.trim() !== '' ? mark.name.trim() : `Mark ${positionText(mark)}`;
  return `m:${name.toLowerCase()}`;
}
function positionText(p) {
  return p && fin(p.lat) && fin(p.lon) ? `${p.lat.toFixed(5)},${p.lon.toFixed(5)}` : '?';
}

// ---- local planned XML --------------------------------------------------------------------------------

export function localPlannedXmlScore(name, course) {
  const boxClosed = /box(?:[_\-\s]?)closed/i.test(String(name ?? '')) ? 100000 : 0;
  return boxClosed + boundaryPointCount(course) * 10 + (course?.marks?.length ?? 0);
}

// The best of local files [{name, text}]: {name, course, score}.
function* localPlannedSteps(files, Parser) {
  let best = null;
  for (const file of Array.isArray(files) ? files : []) {
    let course;
    try {
      course = yield* raceXmlSteps(file?.text ?? '', Parser);
    } catch {
      continue;
    }
    const score = localPlannedXmlScore(file?.name, course);
    if (!best || score > best.score) best = { name: String(file?.name ?? ''), course, score };
  }
  if (!best) throw new Error('No local planned XML found');
  return best;
}

export const pickLocalPlannedXml = (files, options = {}) => runToEnd(localPlannedSteps(files, parserOf(options)));

// ---- the service -------------------------------------------------------------------------------------

// The race XML service's answers are read as the other online clients read theirs: no caching, no
// credentials, no redirects, a timeout and a size cap; every failure is one sentence.
export const RACE_XML_TIMEOUT_MS = 20000;
export const RACE_XML_MAX_BYTES = 16 * 1024 * 1024;
export const RACE_XML_MESSAGES = Object.freeze({
  notConfigured: 'The race XML service is not configured in this build.',
  unreachable: 'The race XML service could not be reached (it may be down, or it redirected the request, which is not followed).',
  redirected: 'The race XML service redirected the request, which is not followed.',
  timedOut: `The race XML service did not answer within ${RACE_XML_TIMEOUT_MS / 1000} seconds.`,
  tooLarge: 'The race XML service sent an answer larger than the download size limit.',
  webPage: 'The race XML service answered with a web page instead of race data.',
  notJson: 'The race XML service answered with something other than race data.',
});
export const raceXmlHttpMessage = (status) => `The race XML service answered HTTP ${status}.`;

// The sentence of a failed request or body read.
function requestFailure(error) {
  if (error instanceof BodyTooLargeError) return new Error(RACE_XML_MESSAGES.tooLarge);
  if (error?.name === 'TimeoutError') return new Error(RACE_XML_MESSAGES.timedOut);
  if (error?.name === 'RedirectError') return new Error(RACE_XML_MESSAGES.redirected);
  return new Error(RACE_XML_MESSAGES.unreachable);
}

function answerJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    // An HTML page (a login wall, a proxy's error page) starts with markup.
    throw new Error(/^[\s\ufeff]*</.test(String(text).slice(0, 256)) ? RACE_XML_MESSAGES.webPage : RACE_XML_MESSAGES.notJson);
  }
}

function revisionTime(value) {
  if (fin(value)) return value;
  const t = Date.parse(String(value ?? ''));
  return Number.isFinite(t) ? t : null;
}

// The newest entry with geometry of the race's XML answer.
function* raceXmlEntrySteps(json, Parser) {
  const entries = Array.isArray(json?.xmls) ? json.xmls : [];
  const withText = entries.map((entry, index) => ({ entry, index })).filter(({ entry }) => typeof entry?.xml === 'string' && entry.xml.trim() !== '');
  if (withText.length === 0) throw new Error('No xml in response');
  let parsed = 0;
  let best = null;
  for (const { entry, index } of withText) {
    let course;
    try {
      course = yield* raceXmlSteps(entry.xml, Parser);
    } catch {
      continue;
    }
    parsed += 1;
    if (!hasCourseGeometry(course)) continue;
    const time = revisionTime(entry.time);
    const candidate = { entry, index, time, course };
    if (!best || (time ?? -Infinity) > (best.time ?? -Infinity)
      || ((time ?? -Infinity) === (best.time ?? -Infinity) && index > best.index)) best = candidate;
  }
  if (parsed === 0) throw new Error('No parseable XML entries');
  if (!best) throw new Error('No XML geometry in response');
  const raceId = best.course.raceId ?? (best.entry.race_id !== undefined ? String(best.entry.race_id) : null);
  return { ...best.course, raceId, revisionTime: best.entry.time ?? null, text: best.entry.xml };
}

// options: fetch, serviceOrigin (the race XML service), proxyPrefix (same-origin; '' for none),
// preferProxy, DOMParser, timeoutMs, maxBytes; sliceMs, pause, now (how parses share the main
// thread). Parses and picks answer promises: they run in slices.
export function createAppSailGpXmlUtils(options = {}) {
  const fetchFn = options.fetch ?? (typeof globalThis.fetch === 'function' ? globalThis.fetch.bind(globalThis) : null);
  const origin = String(options.serviceOrigin ?? '').replace(/\/+$/, '');
  const proxy = String(options.proxyPrefix ?? '').replace(/\/+$/, '');
  const Parser = parserOf(options);
  const timeoutMs = Number.isFinite(options.timeoutMs) ? options.timeoutMs : RACE_XML_TIMEOUT_MS;
  const maxBytes = Number.isFinite(options.maxBytes) ? options.maxBytes : RACE_XML_MAX_BYTES;
  const slices = { sliceMs: options.sliceMs, pause: options.pause, now: options.now };
  for (const key of Object.keys(slices)) if (slices[key] === undefined) delete slices[key];
  const sliced = (steps) => runInSlices(steps, slices);

  async function requestJson(path) {
    const direct = origin ? `${origin}${path}` : null;
    const viaProxy = proxy ? `${proxy}${path}` : null;
    const order = (options.preferProxy ? [viaProxy, direct] : [direct, viaProxy]).filter(Boolean);
    if (order.length === 0 || !fetchFn) throw new Error(RACE_XML_MESSAGES.notConfigured);
    let failure = null;
    for (const url of order) {
      let answer;
      try {
        answer = await fetchBounded(fetchFn, url, { timeoutMs, maxBytes, asText: true,
          tooLarge: () => new BodyTooLargeError(RACE_XML_MESSAGES.tooLarge) });
      } catch (error) {
        failure = requestFailure(error);
        continue;
      }
      if (!answer.ok) {
        failure = new Error(raceXmlHttpMessage(answer.status));
        continue;
      }
      try {
        return answerJson(answer.text);
      } catch (error) {
        failure = error;
      }
    }
    throw failure;
  }

  const pickRaceXmlEntry = (json) => sliced(raceXmlEntrySteps(json, Parser));

  return Object.freeze({
    parseRaceXmlOverlay: (text) => sliced(raceXmlSteps(text, Parser)),
    parseLatestXmlOverlay,
    joinLatestGeometryWithRacePlan,
    pickLocalPlannedXml: (files) => sliced(localPlannedSteps(files, Parser)),
    pickRaceXmlEntry,
    requestPathForRace: (raceId) => `/xml/${raceIdRequestDigits(raceId)}`,
    async fetchRaceXmlById(raceId) {
      const path = `/xml/${raceIdRequestDigits(raceId)}`;
      return pickRaceXmlEntry(await requestJson(path));
    },
    async fetchLatestXml() {
      return parseLatestXmlOverlay(await requestJson('/latest/json'));
    },
  });
}
