// The debug window's folders: the registered topics' display paths and the folders met in the
// retained lines, as a tree with every ancestor.
import { getDebugFolderRegistryEntries } from '../../shared/debug-topics.js';

const titleOf = (segment) => segment.toLowerCase().replace(/_/g, ' ').replace(/\b([a-z])/g, (m) => m.toUpperCase());

let registry = null;

export function getdebugFolderRegistry() {
  if (registry) return registry;
  const entries = getDebugFolderRegistryEntries();
  const byDisplay = new Map(entries.map((entry) => [entry.displayPath, entry]));

  // Nodes sorted by path; `counts` maps a display path to its own retained line count.
  function tree({ counts = new Map(), isShown = () => true } = {}) {
    const nodes = new Map();
    const add = (path, runtime) => {
      const parts = path.split('/');
      for (let n = 1; n <= parts.length; n += 1) {
        const prefix = parts.slice(0, n).join('/');
        if (nodes.has(prefix)) continue;
        const entry = byDisplay.get(prefix);
        nodes.set(prefix, {
          path: prefix,
          label: entry ? entry.label : titleOf(parts[n - 1]),
          description: entry ? entry.description : '',
          depth: n - 1,
          parent: n > 1 ? parts.slice(0, n - 1).join('/') : null,
          runtime: !entry && runtime && n === parts.length,
          count: 0,
          children: [],
        });
      }
    };
    for (const entry of entries) add(entry.displayPath, false);
    for (const path of counts.keys()) add(path, true);
    for (const [path, n] of counts) nodes.get(path).count = n;
    const sorted = [...nodes.values()].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
    for (const node of sorted) if (node.parent) nodes.get(node.parent).children.push(node.path);
    // Bottom-up: checked state and whether a descendant differs.
    const mixed = new Map();
    for (const node of [...sorted].reverse()) {
      node.checked = isShown(node.path);
      node.indeterminate = node.children.some((child) => nodes.get(child).checked !== node.checked || mixed.get(child));
      mixed.set(node.path, node.indeterminate);
      node.subfolders = node.children.length;
      node.countText = `${node.count} ${node.count === 1 ? 'line' : 'lines'}`;
    }
    return sorted;
  }

  // The nodes that match `query` on path, label or description, or have a descendant that does.
  function matching(nodes, query) {
    const q = String(query || '').trim().toLowerCase();
    if (q === '') return new Set(nodes.map((node) => node.path));
    const byPath = new Map(nodes.map((node) => [node.path, node]));
    const keep = new Set();
    for (const node of nodes) {
      if (![node.path, node.label, node.description].some((field) => String(field).toLowerCase().includes(q))) continue;
      for (let current = node; current; current = current.parent ? byPath.get(current.parent) : null) keep.add(current.path);
    }
    return keep;
  }

  registry = Object.freeze({ entries, tree, matching });
  return registry;
}
