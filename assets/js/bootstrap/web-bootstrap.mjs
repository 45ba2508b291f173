// The web bootstrap: validates the script graph, then loads its nodes strictly one after
// another, publishing its progress as `__TW_WEB_BOOTSTRAP_STATE__`.
import { loadClassicScript } from './classic-script-loader.mjs';
import * as corePackage from './tillerwise-core-package.browser.mjs';
import {
  WEB_SCRIPT_GRAPH_NAME,
  WEB_SCRIPT_GRAPH_VERSION,
  WEB_SCRIPT_NODES,
  WEB_SCRIPT_ROOT_ID,
} from './web-script-manifest.mjs';

const root = globalThis;
const now = () => (typeof performance !== 'undefined' && typeof performance.now === 'function' ? performance.now() : Date.now());
const startedAt = now();

const CORE_PACKAGE = Object.freeze({
  contractName: corePackage.CORE_PACKAGE_NAME,
  contractVersion: corePackage.CORE_PACKAGE_VERSION,
});
const SCRIPT_GRAPH = Object.freeze({
  contractName: WEB_SCRIPT_GRAPH_NAME,
  contractVersion: WEB_SCRIPT_GRAPH_VERSION,
  nodeCount: Array.isArray(WEB_SCRIPT_NODES) ? WEB_SCRIPT_NODES.length : 0,
});

function publish(status, extra) {
  root.__TW_WEB_BOOTSTRAP_STATE__ = Object.freeze({
    contractName: 'TillerwiseWebBootstrapState',
    contractVersion: 1,
    status,
    corePackage: CORE_PACKAGE,
    scriptGraph: SCRIPT_GRAPH,
    elapsedMs: Math.max(0, now() - startedAt),
    ...extra,
  });
}

function validateScriptGraph() {
  const knownIds = new Set([WEB_SCRIPT_ROOT_ID]);
  const knownSources = new Set();
  let previous = WEB_SCRIPT_ROOT_ID;
  for (const node of WEB_SCRIPT_NODES) {
    if (!node || typeof node !== 'object') throw new Error('Web script graph contains an invalid node');
    const id = typeof node.id === 'string' ? node.id : '';
    if (id === '' || knownIds.has(id)) throw new Error(`Web script graph has a duplicate node id: ${id || '<empty>'}`);
    const src = typeof node.src === 'string' ? node.src : '';
    if (!src.startsWith('./')) throw new Error(`Web script graph has an invalid source: ${src || '<empty>'}`);
    const kind = node.kind === undefined ? 'classic' : node.kind;
    if (kind !== 'classic' && kind !== 'module') throw new Error(`Web script graph has an invalid node kind: ${id}`);
    if (knownSources.has(src)) throw new Error(`Web script graph has a duplicate source: ${src}`);
    const deps = node.dependsOn;
    if (!Array.isArray(deps) || deps.length !== 1 || deps[0] !== previous) {
      throw new Error(`Web script graph node ${id} must depend on ${previous}`);
    }
    for (const dependency of deps) {
      if (!knownIds.has(dependency)) throw new Error(`Web script graph node ${id} has an unresolved dependency: ${dependency}`);
    }
    knownIds.add(id);
    knownSources.add(src);
    previous = id;
  }
}

async function loadProductionNode(node, loaded) {
  for (const dependency of node.dependsOn) {
    if (!loaded.has(dependency)) throw new Error(`Production script dependency was not loaded: ${node.id} -> ${dependency}`);
  }
  if ((node.kind === undefined ? 'classic' : node.kind) === 'module') {
    await import(new URL(node.src, document.baseURI).href);
  } else {
    await loadClassicScript(node, document);
  }
  loaded.add(node.id);
}

async function runWebBootstrap() {
  try {
    publish('loading');
    validateScriptGraph();
    root.createSailGpIdentityRuntime = corePackage.createSailGpIdentityRuntime;
    const loaded = new Set([WEB_SCRIPT_ROOT_ID]);
    for (const node of WEB_SCRIPT_NODES) await loadProductionNode(node, loaded);
    publish('ready', { loadedNodeCount: loaded.size - 1 });
  } catch (error) {
    const message = error && error.message ? error.message : error ? String(error) : 'Unknown web bootstrap failure';
    publish('failed', { error: message || 'Unknown web bootstrap failure' });
    throw error;
  }
}

await runWebBootstrap();
