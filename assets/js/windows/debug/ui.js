// The debug window's view: the toolbar, the level and text filters, the status line, the list
// of lines and the folder tree of its folders popup. Every text goes in as text, never as markup.
import { getdebugFolderRegistry } from './folder-registry.js';

const LEVELS = Object.freeze([['error', 'Error'], ['warn', 'Warn'], ['debug', 'Debug']]);

// handlers: onCategory(level, shown), onTextFilter(query), onToggleFilters(), onPause(),
// onCopy(), onExport(), onClear(), onFolderShown(path, shown), openFolders().
export function createdebugUi({ documentRef, windowElement, popupElement = null, handlers = {} } = {}) {
  const doc = documentRef;
  if (!doc || !windowElement) throw new Error('Debug window requires its window element');
  const call = (name, ...args) => (typeof handlers[name] === 'function' ? handlers[name](...args) : undefined);
  const el = (tag, attrs = {}, textContent) => {
    const node = doc.createElement(tag);
    for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, value);
    if (textContent !== undefined) node.textContent = textContent;
    return node;
  };
  const removers = [];
  const on = (target, type, handler) => {
    target.addEventListener(type, handler);
    removers.push(() => target.removeEventListener(type, handler));
  };

  const body = windowElement.querySelector('.window-body') || windowElement;
  body.replaceChildren();
  body.classList.add('debug-window-body');
  const root = el('div', { class: 'debug-window', 'data-debug': 'root' });
  const toolbar = el('div', { class: 'debug-toolbar' });
  const filtersButton = el('button', { type: 'button', 'data-debug': 'filters-toggle', title: 'Show or hide the filters' }, 'Filters');
  const pauseButton = el('button', { type: 'button', 'data-debug': 'pause' }, 'Pause debug logging');
  const copyButton = el('button', { type: 'button', 'data-debug': 'copy', title: 'Copy the visible lines' }, 'Copy');
  const exportButton = el('button', { type: 'button', 'data-debug': 'export', title: 'Save every retained line as a text file' }, 'Export');
  const clearButton = el('button', { type: 'button', 'data-debug': 'clear', title: 'Empty the debug log' }, 'Clear');
  toolbar.append(filtersButton, pauseButton, copyButton, exportButton, clearButton);

  const filters = el('div', { class: 'debug-filters', 'data-debug': 'filters' });
  const levelBoxes = new Map();
  for (const [level, label] of LEVELS) {
    const box = el('input', { type: 'checkbox', 'data-debug-level': level });
    const wrap = el('label', { class: `debug-level debug-level-${level}` });
    wrap.append(box, doc.createTextNode(` ${label}`));
    filters.append(wrap);
    levelBoxes.set(level, box);
    on(box, 'change', () => call('onCategory', level, box.checked));
  }
  const textFilter = el('input', { type: 'search', class: 'debug-text-filter', 'data-debug': 'text-filter', placeholder: 'Filter lines', 'aria-label': 'Filter lines' });
  const foldersButton = el('button', { type: 'button', 'data-debug': 'folders', title: 'Choose the folders whose debug lines are shown' }, 'Folders…');
  filters.append(textFilter, foldersButton);
  const status = el('div', { class: 'debug-status', 'data-debug': 'status', role: 'status' }, 'Core idle');
  const lines = el('div', { class: 'debug-lines', 'data-debug': 'lines', role: 'log', 'aria-live': 'off' });
  const empty = el('p', { class: 'debug-empty' }, 'No lines match the filters.');
  root.append(toolbar, filters, status, lines);
  body.append(root);

  on(filtersButton, 'click', () => call('onToggleFilters'));
  on(pauseButton, 'click', () => call('onPause'));
  on(copyButton, 'click', () => call('onCopy'));
  on(exportButton, 'click', () => call('onExport'));
  on(clearButton, 'click', () => call('onClear'));
  on(foldersButton, 'click', () => call('openFolders'));
  let textTimer = null;
  on(textFilter, 'input', () => {
    if (textTimer !== null) clearTimeout(textTimer);
    textTimer = setTimeout(() => {
      textTimer = null;
      call('onTextFilter', textFilter.value);
    }, 120);
  });

  // The folders popup.
  const registry = getdebugFolderRegistry();
  const popupBody = popupElement ? popupElement.querySelector('.popup-body') || popupElement : null;
  const expanded = new Set();
  let expandedInitialised = false;
  let lastTree = [];
  let folderSearch = null;
  let treeList = null;
  if (popupBody) {
    popupBody.replaceChildren();
    popupElement.classList.add('debug-folders-popup');
    const head = el('div', { class: 'debug-folders-head' });
    folderSearch = el('input', { type: 'search', class: 'debug-folder-search', 'data-debug': 'folder-search', placeholder: 'Find a folder', 'aria-label': 'Find a folder' });
    const expandAll = el('button', { type: 'button', 'data-debug': 'expand-all' }, 'Expand all');
    const collapseAll = el('button', { type: 'button', 'data-debug': 'collapse-all' }, 'Collapse all');
    head.append(folderSearch, expandAll, collapseAll);
    treeList = el('div', { class: 'debug-folder-tree', 'data-debug': 'folder-tree', role: 'tree' });
    popupBody.append(head, treeList);
    on(folderSearch, 'input', () => renderTree(lastTree));
    on(expandAll, 'click', () => {
      for (const node of lastTree) if (node.children.length > 0) expanded.add(node.path);
      renderTree(lastTree);
    });
    on(collapseAll, 'click', () => {
      expanded.clear();
      for (const node of lastTree) if (node.depth === 0) expanded.add(node.path);
      renderTree(lastTree);
    });
    on(treeList, 'click', (event) => {
      const toggle = event.target.closest && event.target.closest('[data-debug-expand]');
      if (!toggle) return;
      const path = toggle.getAttribute('data-debug-expand');
      if (expanded.has(path)) expanded.delete(path);
      else expanded.add(path);
      renderTree(lastTree);
    });
    on(treeList, 'change', (event) => {
      const box = event.target;
      if (!box || !box.hasAttribute || !box.hasAttribute('data-debug-folder')) return;
      call('onFolderShown', box.getAttribute('data-debug-folder'), box.checked);
    });
  }

  function renderTree(tree) {
    lastTree = tree;
    if (!treeList) return;
    if (!expandedInitialised && tree.length > 0) {
      expandedInitialised = true;
      for (const node of tree) if (node.depth === 0) expanded.add(node.path);
    }
    const query = folderSearch ? folderSearch.value : '';
    const keep = registry.matching(tree, query);
    const searching = query.trim() !== '';
    const byPath = new Map(tree.map((node) => [node.path, node]));
    const open = (node) => {
      for (let parent = node.parent ? byPath.get(node.parent) : null; parent; parent = parent.parent ? byPath.get(parent.parent) : null) {
        if (!searching && !expanded.has(parent.path)) return false;
      }
      return true;
    };
    const fragment = doc.createDocumentFragment();
    for (const node of tree) {
      if (!keep.has(node.path) || !open(node)) continue;
      const row = el('div', { class: `debug-folder${node.runtime ? ' debug-folder-runtime' : ''}`, role: 'treeitem', 'data-folder-path': node.path });
      row.style.paddingLeft = `${4 + node.depth * 14}px`;
      if (node.description) row.title = node.description;
      const twisty = node.children.length > 0
        ? el('button', { type: 'button', class: 'debug-folder-twisty', 'data-debug-expand': node.path, 'aria-label': `Expand ${node.label}` },
          expanded.has(node.path) || searching ? '▾' : '▸')
        : el('span', { class: 'debug-folder-twisty' }, '');
      const box = el('input', { type: 'checkbox', 'data-debug-folder': node.path, 'aria-label': `Show ${node.path}` });
      box.checked = node.checked;
      box.indeterminate = node.indeterminate;
      const label = el('span', { class: 'debug-folder-label' }, node.label);
      const count = el('span', { class: 'debug-folder-count' }, node.countText);
      row.append(twisty, box, label, count);
      if (node.subfolders > 0) row.append(el('span', { class: 'debug-folder-subfolders' }, `${node.subfolders} ${node.subfolders === 1 ? 'folder' : 'folders'}`));
      if (node.runtime) row.append(el('span', { class: 'debug-folder-runtime-tag' }, 'runtime'));
      fragment.append(row);
    }
    treeList.replaceChildren(fragment);
  }

  function statusText(model) {
    const parts = [model.operation, `${model.retained} of ${model.capacity} lines`];
    if (model.evicted > 0) parts.push(`${model.evicted} evicted`);
    if (model.paused) parts.push(`paused, ${model.pausedDropped} skipped`);
    return parts.join(' | ');
  }

  function renderStatus(model) {
    status.textContent = statusText(model);
    pauseButton.textContent = model.paused ? `Resume debug logging (${model.pausedDropped} skipped)` : 'Pause debug logging';
    pauseButton.classList.toggle('active', model.paused);
  }

  function render(model) {
    const { settings } = model;
    filters.hidden = settings.debugFiltersVisible === false;
    filtersButton.classList.toggle('active', settings.debugFiltersVisible !== false);
    for (const [level, box] of levelBoxes) box.checked = settings.debugCategoryFilters[level] === true;
    if (doc.activeElement !== textFilter && textFilter.value !== settings.debugTextFilterQuery) textFilter.value = settings.debugTextFilterQuery;
    renderStatus(model.status);
    const atBottom = lines.scrollHeight - lines.scrollTop - lines.clientHeight < 24;
    const fragment = doc.createDocumentFragment();
    for (const entry of model.entries) {
      const row = el('div', { class: `debug-line debug-line-${entry.category}`, 'data-seq': String(entry.seq), 'data-folder': entry.displayPath });
      row.append(el('span', { class: 'debug-line-folder', title: entry.displayPath }, entry.displayPath), el('span', { class: 'debug-line-text' }, entry.raw));
      fragment.append(row);
    }
    if (model.entries.length === 0) fragment.append(empty);
    lines.replaceChildren(fragment);
    if (atBottom) lines.scrollTop = lines.scrollHeight;
    if (!popupElement || !popupElement.classList.contains('hidden')) renderTree(model.folders);
    else lastTree = model.folders;
  }

  return Object.freeze({
    render,
    renderStatus,
    renderTree,
    getElements: () => ({ root, toolbar, filters, status, lines, pauseButton, copyButton, exportButton, clearButton, textFilter, foldersButton }),
    dispose() {
      if (textTimer !== null) clearTimeout(textTimer);
      for (const remove of removers.splice(0)) remove();
    },
  });
}
