// A very small document for node tests of page runtimes that build a few elements: elements,
// text nodes, classes, attributes, events, and the two selector forms those runtimes use.

class FakeEvent {
  constructor(type, init = {}) {
    Object.assign(this, init);
    this.type = type;
    this.defaultPrevented = false;
  }
  preventDefault() {
    this.defaultPrevented = true;
  }
  stopPropagation() {
    this.stopped = true;
  }
}

class FakeNode {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
    this.listeners = new Map();
  }
  get textContent() {
    return this.childNodes.map((node) => node.textContent).join('');
  }
  set textContent(text) {
    this.replaceChildren(new FakeText(this.ownerDocument, String(text)));
  }
  append(...nodes) {
    for (const node of nodes) this.appendChild(typeof node === 'string' ? new FakeText(this.ownerDocument, node) : node);
  }
  prepend(...nodes) {
    const kept = this.childNodes;
    this.childNodes = [];
    this.append(...nodes);
    this.childNodes.push(...kept);
  }
  appendChild(node) {
    if (node.parentNode) node.parentNode.childNodes = node.parentNode.childNodes.filter((n) => n !== node);
    node.parentNode = this;
    this.childNodes.push(node);
    return node;
  }
  insertBefore(node, reference) {
    if (node.parentNode) node.parentNode.childNodes = node.parentNode.childNodes.filter((n) => n !== node);
    node.parentNode = this;
    const at = this.childNodes.indexOf(reference);
    this.childNodes.splice(at < 0 ? this.childNodes.length : at, 0, node);
    return node;
  }
  after(...nodes) {
    const parent = this.parentNode;
    let reference = parent.childNodes[parent.childNodes.indexOf(this) + 1] ?? null;
    for (const node of nodes) parent.insertBefore(typeof node === 'string' ? new FakeText(this.ownerDocument, node) : node, reference);
  }
  removeChild(node) {
    this.childNodes = this.childNodes.filter((n) => n !== node);
    node.parentNode = null;
    return node;
  }
  replaceChildren(...nodes) {
    for (const node of this.childNodes) node.parentNode = null;
    this.childNodes = [];
    this.append(...nodes);
  }
  contains(node) {
    for (let at = node; at; at = at.parentNode) if (at === this) return true;
    return false;
  }
  addEventListener(type, handler) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(handler);
  }
  removeEventListener(type, handler) {
    this.listeners.set(type, (this.listeners.get(type) || []).filter((h) => h !== handler));
  }
  dispatchEvent(event) {
    if (!event.target) event.target = this;
    for (const handler of this.listeners.get(event.type) || []) handler(event);
    if (this.parentNode && !event.stopped) this.parentNode.dispatchEvent(event);
    return !event.defaultPrevented;
  }
  *descendants() {
    for (const node of this.childNodes) {
      if (node instanceof FakeElement) {
        yield node;
        yield* node.descendants();
      }
    }
  }
}

class FakeText extends FakeNode {
  constructor(doc, text) {
    super(doc);
    this.text = text;
  }
  get textContent() {
    return this.text;
  }
}

// "tag", ".class", "[attr]" and '[attr="value"]' parts, all of which must match.
function matches(element, selector) {
  const parts = selector.match(/^[a-z][a-z0-9]*|\.[\w-]+|\[[^\]]+\]/gi) || [];
  return parts.every((part) => {
    if (part.startsWith('.')) return element.classList.contains(part.slice(1));
    if (part.startsWith('[')) {
      const [name, raw] = part.slice(1, -1).split('=');
      const value = element.getAttribute(name);
      return raw === undefined ? value !== null : value === raw.replace(/^"|"$/g, '');
    }
    return element.tagName === part.toUpperCase();
  });
}

class FakeElement extends FakeNode {
  constructor(doc, tag) {
    super(doc);
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.style = { setProperty(name, value) { this[name] = String(value); } };
    this.hidden = false;
    this.checked = false;
    this.value = '';
    this.title = '';
    const classes = new Set();
    this.classList = {
      add: (...names) => names.forEach((n) => classes.add(n)),
      remove: (...names) => names.forEach((n) => classes.delete(n)),
      toggle: (name, on = !classes.has(name)) => (on ? classes.add(name) : classes.delete(name), on),
      contains: (name) => classes.has(name),
    };
    const element = this;
    this.dataset = new Proxy({}, {
      set(target, key, value) {
        element.attributes.set(`data-${String(key).replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`, String(value));
        target[key] = String(value);
        return true;
      },
    });
  }
  set className(text) {
    for (const name of String(text).split(/\s+/).filter(Boolean)) this.classList.add(name);
  }
  get className() {
    return '';
  }
  setAttribute(name, value) {
    if (name === 'class') this.className = value;
    this.attributes.set(name, String(value));
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  hasAttribute(name) {
    return this.attributes.has(name);
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  getAttribute(name) {
    if (name === 'type' && this.type !== undefined) return this.type;
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  querySelectorAll(selector) {
    return Array.from(this.descendants()).filter((element) => matches(element, selector));
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }
  closest(selector) {
    for (let at = this; at instanceof FakeElement; at = at.parentNode) if (matches(at, selector)) return at;
    return null;
  }
  click() {
    this.dispatchEvent(new FakeEvent('click', { target: this }));
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  getBoundingClientRect() {
    return { width: this.rectWidth || 0, height: this.rectHeight || 0, left: 0, top: 0 };
  }
}

export function createFakeDocument() {
  const doc = new FakeNode(null);
  doc.ownerDocument = doc;
  doc.createElement = (tag) => new FakeElement(doc, tag);
  doc.createElementNS = (namespace, tag) => new FakeElement(doc, tag);
  doc.createTextNode = (text) => new FakeText(doc, text);
  doc.body = doc.createElement('body');
  doc.appendChild(doc.body);
  doc.activeElement = null;
  doc.querySelectorAll = (selector) => doc.body.querySelectorAll(selector);
  doc.getElementById = (id) => Array.from(doc.descendants()).find((element) => element.id === id || element.getAttribute('id') === id) || null;
  return doc;
}

export { FakeEvent };
