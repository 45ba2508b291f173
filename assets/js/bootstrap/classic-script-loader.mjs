// Loads one classic script of the script graph: resolves once it has run, rejects (and removes
// the element) when it cannot be loaded.
export function loadClassicScript(node, documentRef = globalThis.document) {
  return new Promise((resolve, reject) => {
    const script = documentRef.createElement('script');
    script.src = node.src;
    script.async = false;
    script.setAttribute('data-tillerwise-bootstrap-node', node.id);
    script.addEventListener('load', () => resolve(), { once: true });
    script.addEventListener('error', () => {
      script.remove();
      reject(new Error(`Failed to load production script ${node.id}: ${node.src}`));
    }, { once: true });
    (documentRef.body || documentRef.head || documentRef.documentElement).appendChild(script);
  });
}
