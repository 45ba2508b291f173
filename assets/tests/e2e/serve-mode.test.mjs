// tillerwise-beta --serve in Chromium: the packaged page boots from the server, commands need
// the token and the server's own Host, and the page's storage survives a restart on the default port.
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, launchPersistentBrowser } from './support/browser.mjs';
import { DEFAULT_SERVE_PORT, startServe, startServeOnDefaultPort } from './support/program.mjs';

function raw(origin, { method = 'GET', path = '/', headers = {}, body = '' } = {}) {
  const { hostname, port } = new URL(origin);
  return new Promise((done, fail) => {
    const req = request({ hostname, port, method, path, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
      });
      res.on('end', () => done({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', fail);
    req.end(body);
  });
}

let home;
let server;
let browser;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-serve-'));
  server = await startServe({ home, port: 0 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(home, { recursive: true, force: true });
});

test('requests without the token or from another Host are refused', async () => {
  const ipc = { method: 'POST', path: '/ipc/shell%3Aapp.version', body: '{}' };
  const json = { 'content-type': 'application/json', 'x-tillerwise-ipc': '1' };
  assert.equal((await raw(server.origin, { ...ipc, headers: json })).status, 403);
  assert.equal((await raw(server.origin, { ...ipc, headers: { ...json, authorization: 'Bearer nope' } })).status, 403);
  assert.equal((await raw(server.origin, { path: '/events', headers: json })).status, 403);
  const auth = { ...json, authorization: `Bearer ${server.token}` };
  assert.equal((await raw(server.origin, { ...ipc, headers: { ...auth, host: 'evil.example' } })).status, 403);
  assert.equal((await raw(server.origin, { headers: { host: `localhost:${server.port}` } })).status, 403);

  const allowed = await raw(server.origin, { ...ipc, headers: auth });
  assert.equal(allowed.status, 200);
  assert.equal(allowed.body, '"Tillerwise serve mode"');
  assert.match(String(allowed.headers['set-cookie']), /HttpOnly; SameSite=Strict/);
  assert.equal((await raw(server.origin, { path: '/asset/%2Fetc%2Fhostname', headers: { cookie: 'tw_session=x' } })).status, 403);
});

test('the packaged page boots and reaches the commands', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  const sockets = [];
  let answered = false;
  page.on('websocket', (socket) => {
    sockets.push(socket.url());
    socket.on('framereceived', () => {
      answered = true;
    });
  });
  await page.goto(server.url);
  await page.waitForFunction(() => ['ready', 'failed'].includes(globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status), null, {
    timeout: 60000,
  });
  const state = await page.evaluate(() => ({
    boot: globalThis.__TW_WEB_BOOTSTRAP_STATE__,
    release: globalThis.__TILLERWISE_RELEASE_INFO__,
    path: location.pathname,
    hash: location.hash,
    html2canvas: typeof globalThis.html2canvas,
    frozen: Object.isFrozen(Object.prototype),
  }));
  assert.equal(state.boot.status, 'ready', JSON.stringify(state.boot));
  assert.equal(state.boot.loadedNodeCount, 6);
  assert.equal(state.boot.corePackage.contractName, 'TillerwiseCorePackage');
  assert.equal(state.path, `/build/${state.release.assetVersion}/index.html`);
  assert.equal(state.hash, '');  // the token left the address
  assert.equal(state.release.productName, 'Tillerwise');
  assert.equal(state.release.release, `tillerwise-beta@1.0.39+${state.release.commit}`);
  assert.equal(state.html2canvas, 'function');
  assert.equal(state.frozen, true);

  // Once the page's command socket has answered, the calls go on it, not as requests.
  for (let i = 0; i < 200 && !answered; i += 1) {
    await page.evaluate(() => globalThis.__TILLERWISE_SHELL__.invoke('shell:app.version', {}));
    await page.waitForTimeout(50);
  }
  assert.ok(answered, 'the command socket answered');
  const requests = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/ipc/')) requests.push(r.url());
  });
  const calls = await page.evaluate(async () => {
    const shell = globalThis.__TILLERWISE_SHELL__;
    const version = await shell.invoke('shell:app.version', {});
    const unknown = await shell.invoke('no_such_command', {}).then(() => 'resolved', (error) => error);
    const refused = await shell.invoke('shell:fs.read_file', { path: '/etc/hostname' }).then(() => 'resolved', (e) => e);
    return { version, unknown, refused };
  });
  assert.equal(calls.version, 'Tillerwise serve mode');
  assert.equal(calls.unknown, 'Command no_such_command not found');
  assert.match(calls.refused, /not allowed/);
  // One for each page the tab loaded (the address first redirects to the build's page).
  assert.ok(sockets.length >= 1);
  for (const url of sockets) assert.equal(url, `${server.origin.replace('http:', 'ws:')}/ipc-socket`);
  assert.deepEqual(requests, []);
  // A large body goes as a request, answered at once; its call's answer comes on the socket.
  const accepted = page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/stage_sw2_v4_import');
  const large = await page.evaluate(() => globalThis.__TILLERWISE_SHELL__.invoke('stage_sw2_v4_import', new Blob([new Uint8Array(100000)]))
    .then(() => 'resolved', (error) => String(error)));
  assert.notEqual(large, 'resolved');
  assert.match(large, /SW2/);
  assert.equal((await accepted).status(), 202);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the page keeps its storage across a restart on the default port', async () => {
  const profile = mkdtempSync(join(tmpdir(), 'tw-profile-'));
  const restartHome = mkdtempSync(join(tmpdir(), 'tw-serve-default-'));
  const context = await launchPersistentBrowser(profile);
  try {
    let running = await startServeOnDefaultPort({ home: restartHome });
    assert.equal(running.port, DEFAULT_SERVE_PORT);
    const page = await context.newPage();
    await page.goto(running.url);
    await page.waitForFunction(() => globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'ready', null, { timeout: 60000 });
    await page.evaluate(() => localStorage.setItem('tiw:serve-restart', 'kept'));
    await running.stop();

    running = await startServeOnDefaultPort({ home: restartHome });
    await page.goto(running.url);
    await page.waitForFunction(() => globalThis.__TW_WEB_BOOTSTRAP_STATE__?.status === 'ready', null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('tiw:serve-restart')), 'kept');
    // The new server's token, not the old one, reaches the commands.
    assert.equal(await page.evaluate(() => globalThis.__TILLERWISE_SHELL__.invoke('shell:app.version', {})), 'Tillerwise serve mode');
    await running.stop();
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
    rmSync(restartHome, { recursive: true, force: true });
  }
});
