// The web script graph of the main window: every script of the page in load order, one chain.
// A classic script's address carries the build; a module's is the one its importers name (the
// assets' folder already names the build), so that the page loads each module once.
const BUILD = '?twbuild=__TW_ASSET_VERSION__';

function node(id, src, kind, dependsOn) {
  return Object.freeze({ id, src: kind === 'module' ? src : `${src}${BUILD}`, kind, dependsOn: Object.freeze([dependsOn]) });
}

export const WEB_SCRIPT_GRAPH_NAME = 'TillerwiseWebScriptGraph';
export const WEB_SCRIPT_GRAPH_VERSION = 1;
export const WEB_SCRIPT_ROOT_ID = 'tillerwise-core-package';

export const WEB_SCRIPT_NODES = Object.freeze([
  node('classic-026', './js/runtime/app-release-info.js', 'classic', WEB_SCRIPT_ROOT_ID),
  node('desktop-bridge', './js/shell/desktop-bridge.js', 'classic', 'classic-026'),
  node('app-menu-command-module', './js/runtime/app-menu-command-runtime.mjs', 'module', 'desktop-bridge'),
  node('desktop-update-module', './js/runtime/desktop-update-runtime.mjs', 'module', 'app-menu-command-module'),
  node('maneuvers-presentation-contract', './js/windows/maneuvers/presentation-contract.js', 'module', 'desktop-update-module'),
  node('app-composition', './js/app.js', 'module', 'maneuvers-presentation-contract'),
]);

export const WEB_ON_DEMAND_SCRIPT_NODES = Object.freeze([
  node('track-benchmark-runtime', './js/windows/track-new/benchmark-runtime.js', 'classic', WEB_SCRIPT_ROOT_ID),
]);

export default Object.freeze({
  contractName: WEB_SCRIPT_GRAPH_NAME,
  contractVersion: WEB_SCRIPT_GRAPH_VERSION,
  rootId: WEB_SCRIPT_ROOT_ID,
  nodes: WEB_SCRIPT_NODES,
});
