// A small DOMParser for XML in node tests: elements with localName, attributes, children and
// textContent; a document whose root is <parsererror> when the text is not well formed.

class XmlElement {
  constructor(qualified, attributes) {
    this.nodeName = qualified;
    this.localName = qualified.split(':').pop();
    this.attributes = attributes.map(([name, value]) => ({ name, localName: name.split(':').pop(), value }));
    this.children = [];
    this.parts = [];
  }
  get textContent() {
    return this.parts.map((p) => (typeof p === 'string' ? p : p.textContent)).join('');
  }
  getAttribute(name) {
    return this.attributes.find((a) => a.name === name)?.value ?? null;
  }
}

const decode = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');

function parse(text) {
  const stack = [];
  let root = null;
  let at = 0;
  const tag = /<(\/?)([A-Za-z_][\w.:-]*)((?:\s+[A-Za-z_][\w.:-]*\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>|<\?[^>]*\?>|<!--[\s\S]*?-->/y;
  while (at < text.length) {
    const lt = text.indexOf('<', at);
    const chunk = text.slice(at, lt < 0 ? text.length : lt);
    if (chunk.trim() !== '') {
      if (!stack.length) throw new Error('text outside the root');
      stack.at(-1).parts.push(decode(chunk));
    }
    if (lt < 0) break;
    tag.lastIndex = lt;
    const m = tag.exec(text);
    if (!m) throw new Error(`bad tag at ${lt}`);
    at = tag.lastIndex;
    if (m[2] === undefined) continue;
    if (m[1] === '/') {
      const open = stack.pop();
      if (!open || open.nodeName !== m[2]) throw new Error(`mismatched </${m[2]}>`);
      continue;
    }
    const attrs = [...m[3].matchAll(/([A-Za-z_][\w.:-]*)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)].map((a) => [a[1], decode(a[2] ?? a[3])]);
    const el = new XmlElement(m[2], attrs);
    if (stack.length) {
      stack.at(-1).children.push(el);
      stack.at(-1).parts.push(el);
    } else if (root) throw new Error('two roots');
    else root = el;
    if (m[4] !== '/') stack.push(el);
  }
  if (stack.length || !root) throw new Error('unclosed element');
  return root;
}

export class XmlDomParser {
  parseFromString(text) {
    let root;
    try {
      root = parse(String(text));
    } catch (error) {
      root = new XmlElement('parsererror', []);
      root.parts.push(error.message);
    }
    return {
      documentElement: root,
      getElementsByTagName: (name) => (root.localName === name ? [root] : []),
    };
  }
}
