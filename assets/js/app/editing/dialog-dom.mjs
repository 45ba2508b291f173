// The editing dialogs' element maker: `text` as text content, `className`, other props as
// attributes (true as an empty attribute, false, null and undefined left out), then the children.

export function createDialogElementFactory(documentRef) {
  return (tag, props = {}, children = []) => {
    const node = documentRef.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text') node.textContent = v;
      else if (k === 'className') node.className = v;
      else if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? '' : v);
    }
    node.append(...children);
    return node;
  };
}
