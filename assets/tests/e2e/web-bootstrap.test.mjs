// The entry page's boot in Chromium: the script graph is validated before anything loads, its
// nodes load strictly in order, and every failure leaves the published state "failed".
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { startStaticServer } from './support/static-server.mjs';

const MANIFEST = '/js/bootstrap/web-script-manifest.mjs';
const overrides = new Map();
let server;
let browser;

function graph(nodes) {
  return `export const WEB_SCRIPT_GRAPH_NAME = 'TillerwiseWebScriptGraph';
export const WEB_SCRIPT_GRAPH_VERSION = 1;
export const WEB_SCRIPT_ROOT_ID = 'tillerwise-core-package';
export const WEB_SCRIPT_NODES = Object.freeze(${JSON.stringify(nodes)});
export const WEB_ON_DEMAND_SCRIPT_NODES = Object.freeze([]);
export default Object.freeze({ contractName: WEB_SCRIPT_GRAPH_NAME, contractVersion: 1, rootId: WEB_SCRIPT_ROOT_ID, nodes: WEB_SCRIPT_NODES });`;
}

const script = (name) => [`/test-nodes/${name}.js`, ['text/javascript', `(globalThis.__ran ||= []).push('${name}');`]];

async function boot(nodes) {
  overrides.set(MANIFEST, ['text/javascript', graph(nodes)]);
  const page = await browser.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status), null, {
    timeout: 30000,
  });
  const result = await page.evaluate(() => ({
    state: globalThis.__TW_WEB_BOOTSTRAP_STATE__,
    frozen: Object.isFrozen(globalThis.__TW_WEB_BOOTSTRAP_STATE__),
    ran: globalThis.__ran ?? [],
    elements: Array.from(document.querySelectorAll('[data-tillerwise-bootstrap-node]'), (e) => e.dataset.tillerwiseBootstrapNode),
    bootMark: typeof globalThis.__TW_BOOT_T0__,
  }));
  await page.close();
  return result;
}

before(async () => {
  server = await startStaticServer(undefined, overrides);
  browser = await launchBrowser();
});

beforeEach(() => {
  overrides.clear();
  for (const name of ['a', 'b', 'c']) overrides.set(...script(name));
  overrides.set('/test-nodes/m.mjs', ['text/javascript', "(globalThis.__ran ||= []).push('m');"]);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test('nodes load strictly in graph order, classic scripts and modules alike', async () => {
  const { state, frozen, ran, elements, bootMark } = await boot([
    { id: 'a', src: './test-nodes/a.js', kind: 'classic', dependsOn: ['tillerwise-core-package'] },
    { id: 'm', src: './test-nodes/m.mjs', kind: 'module', dependsOn: ['a'] },
    { id: 'b', src: './test-nodes/b.js', dependsOn: ['m'] },
  ]);
  assert.equal(state.status, 'ready');
  assert.equal(state.loadedNodeCount, 3);
  assert.equal(state.contractName, 'TillerwiseWebBootstrapState');
  assert.deepEqual(state.corePackage, { contractName: 'TillerwiseCorePackage', contractVersion: 2 });
  assert.deepEqual(state.scriptGraph, { contractName: 'TillerwiseWebScriptGraph', contractVersion: 1, nodeCount: 3 });
  assert.ok(state.elapsedMs >= 0);
  assert.equal(frozen, true);
  assert.deepEqual(ran, ['a', 'm', 'b']);
  assert.deepEqual(elements, ['a', 'b']);
  assert.equal(bootMark, 'number');
});

test('an empty graph is ready with nothing loaded', async () => {
  const { state, ran } = await boot([]);
  assert.equal(state.status, 'ready');
  assert.equal(state.loadedNodeCount, 0);
  assert.deepEqual(ran, []);
});

test('a malformed graph fails before any script runs', async () => {
  const first = { id: 'a', src: './test-nodes/a.js', dependsOn: ['tillerwise-core-package'] };
  const cases = [
    [[first, { id: 'b', src: './test-nodes/b.js', dependsOn: ['tillerwise-core-package'] }], 'Web script graph node b must depend on a'],
    [[first, { id: 'a', src: './test-nodes/b.js', dependsOn: ['a'] }], 'Web script graph has a duplicate node id: a'],
    [[first, { id: '', src: './test-nodes/b.js', dependsOn: ['a'] }], 'Web script graph has a duplicate node id: <empty>'],
    [[first, { id: 'b', src: '/test-nodes/b.js', dependsOn: ['a'] }], 'Web script graph has an invalid source: /test-nodes/b.js'],
    [[first, { id: 'b', src: './test-nodes/b.js', kind: 'wasm', dependsOn: ['a'] }], 'Web script graph has an invalid node kind: b'],
    [[first, { id: 'b', src: './test-nodes/a.js', dependsOn: ['a'] }], 'Web script graph has a duplicate source: ./test-nodes/a.js'],
    [[first, null], 'Web script graph contains an invalid node'],
  ];
  for (const [nodes, message] of cases) {
    const { state, ran } = await boot(nodes);
    assert.equal(state.status, 'failed', message);
    assert.equal(state.error, message);
    assert.deepEqual(ran, [], message);
  }
});

test('a script that cannot be loaded stops the boot at its node', async () => {
  overrides.delete('/test-nodes/b.js');
  const { state, ran, elements } = await boot([
    { id: 'a', src: './test-nodes/a.js', dependsOn: ['tillerwise-core-package'] },
    { id: 'b', src: './test-nodes/b.js?twbuild=x', dependsOn: ['a'] },
    { id: 'c', src: './test-nodes/c.js', dependsOn: ['b'] },
  ]);
  assert.equal(state.status, 'failed');
  assert.equal(state.error, 'Failed to load production script b: ./test-nodes/b.js?twbuild=x');
  assert.deepEqual(ran, ['a']);
  assert.deepEqual(elements, ['a']);  // the failed element is removed
});
