// DOM helpers that the windows share.

// Adopts a window's style sheet once per document; `flag` marks the document as done.
export function adoptWindowStyles(doc, flag, css) {
  if (!doc || doc[flag]) return;
  try {
    const sheet = new doc.defaultView.CSSStyleSheet();
    sheet.replaceSync(css);
    doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
    doc[flag] = true;
  } catch {
    // styles are cosmetic
  }
}

// An element maker: tag, attributes set as text, optional text content.
export function createElementFactory(doc) {
  return (tag, attrs = {}, text) => {
    const e = doc.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (text !== undefined) e.textContent = String(text);
    return e;
  };
}
