// The element maker of the Cut Races dialog and its panes: `text` props are set as text, DOM
// properties given as non-texts are assigned, everything else is an attribute.
const text = (value) => (value === undefined || value === null ? '' : String(value));

export function createRaceCutElementFactory(documentRef) {
  return (tag, props = {}, children = []) => {
    const node = documentRef.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === 'text') node.textContent = text(value);
      else if (key === 'className') node.className = value;
      else if (key in node && typeof value !== 'string') node[key] = value;
      else node.setAttribute(key, text(value));
    }
    node.append(...children);
    return node;
  };
}
