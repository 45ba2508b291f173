import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const SHIM = readFileSync(new URL('../../js/shell/transport-shim.js', import.meta.url), 'utf8');

// Runs the shim in a realm of its own with a recording fetch and XMLHttpRequest (the serve mode's
// calls take the latter); `reply(request)` answers each call, a throw is a failed connection.
function installShim({ config = null, hash = '', reply = () => new Response('null'), storage = new Map(), WebSocket = undefined, Worker = undefined } = {}) {
  const calls = [];
  const history = [];
  class XMLHttpRequest {
    constructor() {
      this.headers = {};
      this.responseType = '';
    }

    open(method, url) {
      Object.assign(this, { method, url });
    }

    setRequestHeader(name, value) {
      this.headers[name.toLowerCase()] = value;
    }

    getResponseHeader(name) {
      return this.answer.headers.get(name);
    }

    send(body) {
      const request = { url: this.url, method: this.method, headers: this.headers, body, responseType: this.responseType };
      calls.push(request);
      Promise.resolve().then(() => reply(request)).then(async (answer) => {
        this.answer = answer;
        this.status = answer.status;
        this.response = await answer.arrayBuffer();
        this.onload();
      }, () => this.onerror());
    }
  }
  const sessionStorage = {
    getItem: (key) => (storage.has(key) ? storage.get(key) : null),
    setItem: (key, value) => storage.set(key, String(value)),
  };
  const context = vm.createContext({
    Blob,
    Headers,
    Response,
    TextDecoder,
    URL,
    setTimeout,
    location: { hash, pathname: '/build/x/index.html', search: '' },
    history: { state: null, replaceState: (state, title, url) => history.push(url) },
    sessionStorage,
    XMLHttpRequest,
    fetch: async (url, init) => {
      const request = { url, method: init.method, headers: Object.fromEntries(init.headers.entries()), body: init.body };
      calls.push(request);
      return reply(request);
    },
  });
  if (WebSocket) Object.assign(context, { WebSocket, TextEncoder, location: { ...context.location, protocol: 'http:', host: '127.0.0.1:9' } });
  if (Worker) Object.assign(context, { Worker, location: { ...context.location, href: 'http://127.0.0.1:9/build/x/index.html' } });
  if (config) context.__TILLERWISE_SHELL_CONFIG__ = config;
  vm.runInContext(SHIM, context);
  return { shell: context.__TILLERWISE_SHELL__, context, calls, history, storage };
}

const desktop = { transport: 'desktop', ipc: 'tillerwise://localhost/ipc/', asset: 'tillerwise://localhost/asset/', freezePrototype: true };

test('desktop calls send JSON arguments or raw bytes to the application scheme', async () => {
  const { shell, calls } = installShim({
    config: desktop,
    reply: (request) =>
      request.url.endsWith('/raw')
        ? new Response(new Uint8Array([9, 8]), { headers: { 'content-type': 'application/octet-stream' } })
        : new Response('{"ok":true}', { headers: { 'content-type': 'application/json' } }),
  });
  assert.equal(shell.transport, 'desktop');
  // Values made in the shim's realm are compared by their JSON text.
  assert.equal(JSON.stringify(await shell.invoke('core_session_info', { requestJson: '{}', bytes: new Uint8Array([1, 2]) })), '{"ok":true}');
  assert.equal(calls[0].url, 'tillerwise://localhost/ipc/core_session_info');
  assert.equal(calls[0].method, 'POST');
  assert.equal(calls[0].headers['content-type'], 'application/json');
  assert.equal(calls[0].headers['x-tillerwise-ipc'], '1');
  assert.equal(calls[0].headers.authorization, undefined);
  assert.equal(calls[0].body, '{"requestJson":"{}","bytes":[1,2]}');

  const whole = new Uint8Array([0, 1, 2, 3, 4, 5]);
  const reply = await shell.invoke('raw', whole.subarray(2, 4), { headers: { 'x-tillerwise-cache-entry': 'a.sw2' } });
  assert.deepEqual(Array.from(reply), [9, 8]);
  assert.equal(calls[1].headers['content-type'], 'application/octet-stream');
  assert.equal(calls[1].headers['x-tillerwise-cache-entry'], 'a.sw2');
  assert.deepEqual(Array.from(calls[1].body), [2, 3]);


  await shell.invoke('raw', [7, 255], { headers: [['x-a', 'b']] });
  assert.deepEqual(Array.from(calls[2].body), [7, 255]);
  assert.equal(calls[2].headers['x-a'], 'b');
  assert.equal(calls[3], undefined);
  await shell.invoke('shell:app.version');
  assert.equal(calls[3].url, 'tillerwise://localhost/ipc/shell%3Aapp.version');
  assert.equal(calls[3].body, '{}');
});

test('a failed call rejects with the reply value exactly', async () => {
  const hostError = { contractName: 'TillerwiseCoreSessionHostError', contractVersion: 1, code: 'invalid_json' };
  const { shell } = installShim({
    config: desktop,
    reply: (request) =>
      request.url.endsWith('host') ? new Response(JSON.stringify(hostError), { status: 400 }) : new Response('"Command x not found"', { status: 400 }),
  });
  await assert.rejects(shell.invoke('x', {}), (error) => error === 'Command x not found');
  await assert.rejects(shell.invoke('host', {}), (error) => JSON.stringify(error) === JSON.stringify(hostError));
});

test('serve mode takes the token from the fragment once and keeps it for the tab', async () => {
  const first = installShim({ hash: '#token=abc123&view=2' });
  assert.equal(first.shell.transport, 'serve');
  assert.deepEqual(first.history, ['/build/x/index.html#view=2']);
  assert.equal(first.storage.get('tillerwise.serve.token'), 'abc123');
  await first.shell.invoke('incoming_log_batches');
  assert.equal(first.calls[0].url, '/ipc/incoming_log_batches');
  assert.equal(first.calls[0].headers.authorization, 'Bearer abc123');

  // The next page of the tab (after the redirect) finds the token in the session's storage.
  const next = installShim({ storage: first.storage });
  assert.deepEqual(next.history, []);
  await next.shell.invoke('incoming_log_batches');
  assert.equal(next.calls[0].headers.authorization, 'Bearer abc123');
  assert.equal(next.shell.assetUrl('/a b/c.mp4'), '/asset/%2Fa%20b%2Fc.mp4');

  // A Blob goes as it is; a large raw body goes as a Blob of its bytes, a small one as it is.
  const blob = new Blob([new Uint8Array([4, 5])]);
  await next.shell.invoke('parse_import_source_native', blob);
  assert.equal(next.calls.pop().body, blob);
  const large = new Uint8Array(70000).map((_, i) => i % 251);
  await next.shell.invoke('stage_sw2_v4_import', large.subarray(1000));
  assert.ok(next.calls[1].body instanceof Blob);
  assert.equal(next.calls[1].headers['content-type'], 'application/octet-stream');
  assert.deepEqual(new Uint8Array(await next.calls[1].body.arrayBuffer()), large.subarray(1000));
  await next.shell.invoke('stage_sw2_v4_import', large.subarray(0, 3));
  assert.deepEqual(Array.from(next.calls[2].body), [0, 1, 2]);
});

test('serve calls answer JSON, bytes, empty and refused replies as desktop calls do; a lost connection rejects', async () => {
  const { shell, calls } = installShim({
    hash: '#token=t1',
    reply: (request) => {
      if (request.url.endsWith('/lost')) throw new Error('connection refused');
      if (request.url.endsWith('/raw')) return new Response(new Uint8Array([9, 8]), { headers: { 'content-type': 'application/octet-stream' } });
      if (request.url.endsWith('/empty')) return new Response('', { headers: { 'content-type': 'application/json' } });
      if (request.url.endsWith('/refused')) return new Response('{"code":"invalid_json"}', { status: 400, headers: { 'content-type': 'application/json' } });
      if (request.url.endsWith('/plain')) return new Response('Command plain not found', { status: 400 });
      return new Response('{"ok":true,"name":"Ré"}', { headers: { 'content-type': 'application/json' } });
    },
  });
  assert.equal(JSON.stringify(await shell.invoke('info', { a: 1 })), '{"ok":true,"name":"Ré"}');
  assert.deepEqual({ url: calls[0].url, method: calls[0].method, body: calls[0].body, type: calls[0].headers['content-type'], ipc: calls[0].headers['x-tillerwise-ipc'] },
    { url: '/ipc/info', method: 'POST', body: '{"a":1}', type: 'application/json', ipc: '1' });
  assert.equal(calls[0].responseType, 'arraybuffer');
  assert.deepEqual(Array.from(await shell.invoke('raw', new Uint8Array([1]))), [9, 8]);
  assert.equal(await shell.invoke('empty', {}), null);
  await assert.rejects(shell.invoke('refused', {}), (error) => error.code === 'invalid_json');
  await assert.rejects(shell.invoke('plain', {}), (error) => error === 'Command plain not found');
  await assert.rejects(shell.invoke('lost', {}), (error) => error.name === 'TypeError');
});

test('events reach their listeners until they unlisten', async () => {
  const { shell } = installShim({ config: desktop });
  const seen = [];
  const stop = await shell.listen('tw:app-menu-command', (event) => seen.push(event));
  shell.receive('tw:app-menu-command', { command: 'import_logs' });
  shell.receive('tw:incoming-logs', null);
  stop();
  shell.receive('tw:app-menu-command', { command: 'open_about' });
  assert.equal(seen.length, 1);
  assert.equal(seen[0].event, 'tw:app-menu-command');
  assert.deepEqual({ ...seen[0].payload }, { command: 'import_logs' });
  await assert.rejects(shell.listen('x', 'not a function'), { name: 'TypeError', message: 'Event handler must be a function' });

  const progress = [];
  const channel = shell.createChannel((payload) => progress.push(payload));
  await channel.ready;
  shell.receive(`shell:channel:${channel.id}`, { event: 'Started' });
  channel.close();
  shell.receive(`shell:channel:${channel.id}`, { event: 'Finished' });
  assert.equal(progress.length, 1);
});

test('the interface is fixed and Object.prototype is frozen', () => {
  const { context } = installShim({ config: desktop });
  assert.equal(vm.runInContext('Object.isFrozen(Object.prototype)', context), true);
  assert.equal(vm.runInContext('Object.isFrozen(__TILLERWISE_SHELL__)', context), true);
  const descriptor = vm.runInContext("Object.getOwnPropertyDescriptor(globalThis, '__TILLERWISE_SHELL__')", context);
  assert.equal(descriptor.writable, false);
  assert.equal(descriptor.configurable, false);
  const kept = installShim({ config: { ...desktop, freezePrototype: false } });
  assert.equal(vm.runInContext('Object.isFrozen(Object.prototype)', kept.context), false);
});

test('serve mode: a refused token ends the session once, later calls fail without a request, the event stream stops', async () => {
  let refused = false;
  const { shell, calls } = installShim({
    hash: '#token=old',
    // Until the program is started again the stream closes at once (and is asked again) and calls answer.
    reply: () => (refused ? new Response('forbidden', { status: 403, headers: { 'content-type': 'text/plain' } }) : new Response('')),
  });
  const heard = [];
  shell.onSessionEnded((ended) => heard.push(ended.code));
  await shell.listen('tw:incoming-logs', () => {});
  await shell.invoke('incoming_log_batches');
  refused = true;
  const ended = (error) => error.code === 'serve_session_ended'
    && error.message === 'Tillerwise was restarted. Open this page again from the address Tillerwise printed when it started.';
  await assert.rejects(shell.invoke('list_sw2_cache_entry_meta', {}), ended);
  await new Promise((done) => setTimeout(done, 700));
  const sent = calls.length;
  await assert.rejects(shell.invoke('list_sw2_cache_entry_meta', {}), ended);
  await assert.rejects(shell.invoke('host_application_snapshot', {}), ended);
  await new Promise((done) => setTimeout(done, 700));
  assert.equal(calls.length, sent, 'neither calls nor the event stream ask again');
  assert.deepEqual(heard, ['serve_session_ended']);
  // A handler added afterwards hears it too, once.
  const late = await new Promise((done) => shell.onSessionEnded((e) => done(e.code)));
  assert.equal(late, 'serve_session_ended');
});

test('a desktop 403 stays the reply value', async () => {
  const { shell } = installShim({ config: desktop, reply: () => new Response('"not allowed"', { status: 403 }) });
  await assert.rejects(shell.invoke('x', {}), (error) => error === 'not allowed');
  await assert.rejects(shell.invoke('x', {}), (error) => error === 'not allowed');
});

// A WebSocket that records what is sent; the test opens, answers and closes it.
function fakeSockets() {
  const made = [];
  class FakeWebSocket {
    constructor(url, protocols) {
      Object.assign(this, { url, protocols, sent: [] });
      made.push(this);
    }

    send(message) {
      this.sent.push(message);
    }

    close() {
      this.onclose?.();
    }

    // The call in a sent message: its id, head and body text.
    call(i) {
      const bytes = this.sent[i];
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const headLength = view.getUint32(4, true);
      return { id: view.getUint32(0, true), head: JSON.parse(new TextDecoder().decode(bytes.subarray(8, 8 + headLength))), body: bytes.subarray(8 + headLength) };
    }

    answer(id, status, kind, data) {
      const payload = typeof data === 'string' ? new TextEncoder().encode(data) : data;
      const out = new Uint8Array(7 + payload.length);
      const view = new DataView(out.buffer);
      view.setUint32(0, id, true);
      view.setUint16(4, status, true);
      out[6] = kind;
      out.set(payload, 7);
      this.onmessage({ data: out.buffer });
    }
  }
  return { made, FakeWebSocket };
}

test('serve calls go on the command socket once it is open; large bodies and calls after it closes go as requests', async () => {
  const { made, FakeWebSocket } = fakeSockets();
  const { shell, calls } = installShim({
    hash: '#token=t9',
    WebSocket: FakeWebSocket,
    reply: () => new Response('"by request"', { headers: { 'content-type': 'application/json' } }),
  });
  assert.equal(made.length, 1);
  const [socket] = made;
  assert.equal(socket.url, 'ws://127.0.0.1:9/ipc-socket');
  assert.deepEqual([...socket.protocols], ['tillerwise-ipc', 'token.t9']);
  // Before it opens, a call is a request.
  assert.equal(await shell.invoke('early', {}), 'by request');
  socket.onopen();

  const json = shell.invoke('first', { a: 1 }, { headers: { 'x-tillerwise-cache-entry': 'e.sw2' } });
  const bytes = shell.invoke('second', new Uint8Array([1, 2, 3]));
  const refused = shell.invoke('third', {});
  assert.equal(socket.sent.length, 3);
  const [first, second, third] = [0, 1, 2].map((i) => socket.call(i));
  assert.equal(first.head.command, 'first');
  assert.equal(first.head.type, 'application/json');
  assert.deepEqual(first.head.headers, [['x-tillerwise-cache-entry', 'e.sw2'], ['x-tillerwise-ipc', '1']]);
  assert.equal(new TextDecoder().decode(first.body), '{"a":1}');
  assert.equal(second.head.type, 'application/octet-stream');
  assert.deepEqual([...second.body], [1, 2, 3]);
  // Answers by id, in any order.
  socket.answer(third.id, 400, 0, '"no"');
  socket.answer(second.id, 200, 1, new Uint8Array([7]));
  socket.answer(first.id, 200, 0, '{"ok":true}');
  assert.equal(JSON.stringify(await json), '{"ok":true}');
  assert.deepEqual([...(await bytes)], [7]);
  await assert.rejects(refused, (value) => value === 'no');

  // A large body goes as a request beside the socket.
  const before = calls.length;
  assert.equal(await shell.invoke('big', new Uint8Array(70000)), 'by request');
  assert.equal(calls.length, before + 1);
  assert.equal(socket.sent.length, 3);

  // A socket that closes fails what is in flight on it, as a lost request does; later calls are requests.
  const lost = shell.invoke('fourth', {});
  socket.close();
  await assert.rejects(lost, (error) => error.message === 'Failed to fetch');
  assert.equal(await shell.invoke('fifth', {}), 'by request');
  assert.equal(socket.sent.length, 4);
});

test('a large body goes as a request whose answer comes on the socket that named itself, or on the request from a program that does not', async () => {
  const { made, FakeWebSocket } = fakeSockets();
  let accept = true;
  const { shell, calls } = installShim({
    hash: '#token=t9',
    WebSocket: FakeWebSocket,
    reply: (request) => (accept && request.headers['x-tillerwise-call-id']
      ? new Response('', { status: 202 })
      : new Response('"by request"', { headers: { 'content-type': 'application/json' } })),
  });
  const [socket] = made;
  socket.onopen();
  // Until the socket has said its name, the request carries its own answer.
  assert.equal(await shell.invoke('big', new Uint8Array(70000)), 'by request');
  assert.equal(calls.at(-1).headers['x-tillerwise-answer-socket'], undefined);
  socket.answer(0, 200, 0, '{"socket":"s1"}');

  const parsed = shell.invoke('parse', new Uint8Array(70000));
  const failed = shell.invoke('parse', new Uint8Array(70000));
  await new Promise((resolve) => setTimeout(resolve, 0));
  const [one, two] = calls.slice(-2).map((request) => request.headers);
  assert.equal(one['x-tillerwise-answer-socket'], 's1');
  assert.notEqual(one['x-tillerwise-call-id'], two['x-tillerwise-call-id']);
  assert.equal(socket.sent.length, 0);
  socket.answer(Number(two['x-tillerwise-call-id']), 400, 0, '"bad file"');
  socket.answer(Number(one['x-tillerwise-call-id']), 200, 0, '{"ok":1}');
  assert.equal(JSON.stringify(await parsed), '{"ok":1}');
  await assert.rejects(failed, (value) => value === 'bad file');

  // A call that expects a large answer goes as a request and takes its answer there, so that it
  // holds up no answer on the socket.
  const sentBefore = socket.sent.length;
  const prepared = shell.invoke('prepare', { entryName: 'a.sw2' }, { largeReply: true });
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(socket.sent.length, sentBefore);
  assert.equal(calls.at(-1).headers['x-tillerwise-answer-socket'], undefined);
  assert.equal(await prepared, 'by request');

  // A program that answers the request itself is heard there, once.
  accept = false;
  assert.equal(await shell.invoke('parse', new Uint8Array(70000)), 'by request');

  // A socket that closes fails the calls whose answers it was to carry.
  accept = true;
  const lost = shell.invoke('parse', new Uint8Array(70000));
  await new Promise((resolve) => setTimeout(resolve, 0));
  socket.close();
  await assert.rejects(lost, (error) => error.message === 'Failed to fetch');
});

// A worker that answers each posted call with `reply`, as the shim's worker script does with its
// fetch; with `broken` its script fails to load once the first call is posted.
function fakeWorker(reply, { broken = false } = {}) {
  const made = [];
  class Worker {
    constructor(url) {
      this.url = url;
      this.posted = [];
      made.push(this);
    }

    postMessage(message) {
      this.posted.push(message);
      if (broken) {
        setTimeout(() => this.onerror(new Event('error')), 0);
        return;
      }
      Promise.resolve().then(() => reply(message)).then(async (answer) => {
        const buffer = await answer.arrayBuffer();
        this.onmessage({ data: { id: message.id, status: answer.status, type: answer.headers.get('content-type') || '', buffer } });
      }, () => this.onmessage({ data: { id: message.id, failed: true } }));
    }

    terminate() {
      this.terminated = true;
    }
  }
  return { Worker, made };
}

test('serve calls with a large answer are fetched by the worker: bytes, values, refusals and the session end read as on a request', async () => {
  let refused = false;
  const { Worker, made } = fakeWorker((message) => {
    if (refused) return new Response('forbidden', { status: 403 });
    if (message.body.includes('missing')) return new Response('{"code":"not_found"}', { status: 404, headers: { 'content-type': 'application/json' } });
    if (message.body.includes('lost')) throw new Error('connection refused');
    return new Response(new Uint8Array([7, 6, 5]), { headers: { 'content-type': 'application/octet-stream' } });
  });
  const { shell, calls } = installShim({ hash: '#token=w1', Worker });
  const bytes = await shell.invoke('prepare', { entryName: 'a.sw2' }, { largeReply: true });
  assert.deepEqual(Array.from(bytes), [7, 6, 5]);
  assert.equal(Object.prototype.toString.call(bytes), '[object Uint8Array]');
  assert.equal(calls.length, 0, 'no request of the page');
  assert.equal(made.length, 1);
  const [message] = made[0].posted;
  const headers = Object.fromEntries(message.headers);
  assert.deepEqual({ url: message.url, body: message.body, auth: headers.authorization, ipc: headers['x-tillerwise-ipc'], type: headers['content-type'] },
    { url: 'http://127.0.0.1:9/ipc/prepare', body: '{"entryName":"a.sw2"}', auth: 'Bearer w1', ipc: '1', type: 'application/json' });
  await assert.rejects(shell.invoke('prepare', { entryName: 'missing' }, { largeReply: true }), (error) => error.code === 'not_found');
  await assert.rejects(shell.invoke('prepare', { entryName: 'lost' }, { largeReply: true }), (error) => error.name === 'TypeError');
  // Bytes sent go as a request; one worker serves every call.
  await shell.invoke('raw', new Uint8Array([1]), { largeReply: true });
  assert.equal(calls.length, 1);
  assert.equal(made.length, 1);
  refused = true;
  await assert.rejects(shell.invoke('prepare', { entryName: 'a.sw2' }, { largeReply: true }), (error) => error.code === 'serve_session_ended');
});

test('a worker that fails hands the calls it held to requests, and later calls go as requests', async () => {
  const { Worker, made } = fakeWorker(() => new Response('null'), { broken: true });
  const { shell, calls } = installShim({
    hash: '#token=w2',
    Worker,
    reply: () => new Response(new Uint8Array([4]), { headers: { 'content-type': 'application/octet-stream' } }),
  });
  const [first, second] = await Promise.all([
    shell.invoke('prepare', { entryName: 'a.sw2' }, { largeReply: true }),
    shell.invoke('prepare', { entryName: 'b.sw2' }, { largeReply: true }),
  ]);
  assert.deepEqual([Array.from(first), Array.from(second)], [[4], [4]]);
  assert.equal(made[0].terminated, true);
  assert.deepEqual(calls.map((request) => request.body), ['{"entryName":"a.sw2"}', '{"entryName":"b.sw2"}']);
  assert.deepEqual(Array.from(await shell.invoke('prepare', { entryName: 'c.sw2' }, { largeReply: true })), [4]);
  assert.equal(calls.length, 3);
  assert.equal(made.length, 1);
});
