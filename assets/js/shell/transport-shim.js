// The shell's page-side interface, installed before any page script runs: the desktop shell
// injects this script into every page of its windows; the serve mode inserts it at the top of
// every served page. It defines the global `__TILLERWISE_SHELL__` (invoke, listen, channels,
// asset URLs) and freezes Object.prototype.
//
// Desktop: commands are POST requests to the application's own scheme; events arrive through
// `receive`, called by the shell. Serve mode: commands are messages on the /ipc-socket WebSocket,
// or POST requests (XMLHttpRequest) to /ipc/ while it is not open and for large bodies (whose
// answers then come on the socket), with the server's token
// (taken once from the address fragment "#token=...", kept for the tab's session); events come
// from the /events stream. A server that refuses the token (the program was
// started again, with a new one) ends the tab's session: every later call fails at once with the
// same error, the event stream stops, and `onSessionEnded` handlers hear it once.
(function installTillerwiseShell(root) {
  'use strict';

  if (root.__TILLERWISE_SHELL__) return;

  const config = root.__TILLERWISE_SHELL_CONFIG__ || null;
  const desktop = Boolean(config && config.transport === 'desktop');
  const ipcBase = desktop ? String(config.ipc) : '/ipc/';
  const assetBase = desktop ? String(config.asset) : '/asset/';
  const TOKEN_KEY = 'tillerwise.serve.token';

  function takeServeToken() {
    let token = null;
    const match = /(?:^#|&)token=([^&]*)/.exec(root.location ? root.location.hash : '');
    if (match) {
      token = decodeURIComponent(match[1]);
      try {
        root.sessionStorage.setItem(TOKEN_KEY, token);
      } catch {
        // storage unavailable: the token lives as long as the page
      }
      try {
        const rest = root.location.hash.replace(/(^#|&)token=[^&]*/, '$1').replace(/^#&/, '#');
        root.history.replaceState(root.history.state, '', root.location.pathname + root.location.search + (rest === '#' ? '' : rest));
      } catch {
        // the address keeps its fragment
      }
      return token;
    }
    try {
      token = root.sessionStorage.getItem(TOKEN_KEY);
    } catch {
      token = null;
    }
    return token;
  }

  const token = desktop ? null : takeServeToken();

  const SESSION_ENDED_MESSAGE = 'Tillerwise was restarted. Open this page again from the address Tillerwise printed when it started.';
  let sessionEnded = null;
  const sessionEndedHandlers = new Set();

  function endSession() {
    if (sessionEnded) return sessionEnded;
    sessionEnded = Object.freeze({ code: 'serve_session_ended', message: SESSION_ENDED_MESSAGE });
    for (const ws of [socket, socketOpening]) if (ws) ws.close();
    for (const handler of Array.from(sessionEndedHandlers)) {
      try {
        handler(sessionEnded);
      } catch (error) {
        setTimeout(() => {
          throw error;
        }, 0);
      }
    }
    sessionEndedHandlers.clear();
    return sessionEnded;
  }

  // Calls `handler` once when the server refuses the tab's token (at once when it has); answers
  // the function that removes it.
  function onSessionEnded(handler) {
    if (typeof handler !== 'function') throw new TypeError('Session end handler must be a function');
    if (sessionEnded) {
      const ended = sessionEnded;
      setTimeout(() => handler(ended), 0);
      return () => {};
    }
    sessionEndedHandlers.add(handler);
    return () => sessionEndedHandlers.delete(handler);
  }

  function isBinary(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  const BLOB_BODY_BYTES = 65536;

  function toBytes(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return Uint8Array.from(value || []);
  }

  function jsonReplacer(key, value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) return Array.from(value);
    if (value instanceof Map) return Object.fromEntries(value);
    return value;
  }

  function headerEntries(headers) {
    if (!headers) return [];
    if (typeof headers.forEach === 'function' && !Array.isArray(headers) && typeof headers.entries === 'function') {
      return Array.from(headers.entries());
    }
    if (Array.isArray(headers)) return headers.map((pair) => [String(pair[0]), String(pair[1])]);
    return Object.entries(headers).map(([name, value]) => [name, String(value)]);
  }

  // A reply's text as its value: JSON, else the text itself; an empty one is null.
  function valueOfText(text) {
    if (text === '') return null;
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }

  async function readReply(response) {
    const type = response.headers.get('content-type') || '';
    if (type.startsWith('application/octet-stream')) return new Uint8Array(await response.arrayBuffer());
    return valueOfText(await response.text());
  }

  // Calls a command: `args` is the argument object, or bytes (an ArrayBuffer, a typed array, a
  // plain array or a Blob) sent as the raw body; options.headers go with the request. Resolves
  // with the reply (a JSON value, or a Uint8Array for bytes); rejects with the rejection value.
  // In serve mode options.largeReply sends the call as a request of its own and takes its answer
  // there: on the one socket a large answer would hold up the answers behind it.
  async function invoke(command, args, options) {
    if (sessionEnded) throw sessionEnded;
    const headers = new Headers();
    for (const [name, value] of headerEntries(options && options.headers)) headers.set(name, value);
    headers.set('x-tillerwise-ipc', '1');
    if (!desktop && token) headers.set('authorization', `Bearer ${token}`);
    let body;
    if (typeof root.Blob === 'function' && args instanceof root.Blob) {
      body = args;
      headers.set('content-type', 'application/octet-stream');
    } else if (isBinary(args) || Array.isArray(args)) {
      // In serve mode a large body goes as a Blob: the browser uploads a Blob from its own store
      // several times faster than the same bytes from a typed array.
      const bytes = toBytes(args);
      body = !desktop && bytes.byteLength >= BLOB_BODY_BYTES && typeof root.Blob === 'function' ? new root.Blob([bytes]) : bytes;
      headers.set('content-type', 'application/octet-stream');
    } else {
      body = JSON.stringify(args === undefined || args === null ? {} : args, jsonReplacer);
      headers.set('content-type', 'application/json');
    }
    // A large body goes as a request of its own: on the one socket it would hold up the calls
    // behind it, and the browser sends it no faster there. Its answer comes on the socket, which
    // the browser hands to the page sooner than a request's answer.
    const large = typeof root.Blob === 'function' && body instanceof root.Blob;
    const largeReply = Boolean(options && options.largeReply);
    if (!desktop && socket === null) openSocket();
    if (!desktop && !large && !largeReply && socket !== null) return invokeBySocket(socket, String(command), headers, body);
    const url = ipcBase + encodeURIComponent(String(command));
    if (!desktop && typeof root.XMLHttpRequest === 'function') {
      if (largeReply && typeof body === 'string') {
        const fetched = invokeByWorker(url, headers, body);
        if (fetched) return fetched;
      }
      return invokeByRequest(url, headers, body, large && !largeReply ? socket : null);
    }
    const response = await fetch(url, {
      method: 'POST',
      headers,
      body,
      cache: 'no-store',
      credentials: 'same-origin',
    });
    if (!desktop && response.status === 403) throw endSession();
    const value = await readReply(response);
    if (!response.ok) throw value;
    return value;
  }

  // A serve-mode call through XMLHttpRequest, which the browser sends and answers with less work
  // on the page's thread than a fetch. Answers and rejects as invoke does.
  // With `ws` (the open command socket, once it has given its name) the program answers the
  // request at once (202) and the call on the socket; a program that does not answers the request.
  function invokeByRequest(url, headers, body, ws) {
    return new Promise((resolve, reject) => {
      const request = new root.XMLHttpRequest();
      request.open('POST', url);
      request.responseType = 'arraybuffer';
      headers.forEach((value, name) => request.setRequestHeader(name, value));
      let id = 0;
      if (ws && ws === socket && socketName) {
        id = takeCallId();
        socketCalls.set(id, { ws, resolve, reject });
        request.setRequestHeader('x-tillerwise-answer-socket', socketName);
        request.setRequestHeader('x-tillerwise-call-id', String(id));
      }
      const settled = () => id === 0 || socketCalls.delete(id);
      request.onload = () => {
        if (request.status === 202 && id !== 0) return;
        if (!settled()) return;
        if (request.status === 403) {
          reject(endSession());
          return;
        }
        settleReply(request.status, request.getResponseHeader('content-type'), request.response, resolve, reject);
      };
      request.onerror = () => {
        if (settled()) reject(new TypeError('Failed to fetch'));
      };
      request.onabort = request.onerror;
      request.send(body);
    });
  }

  // A request's answer: bytes, or the value of its text; a status outside 2xx rejects with it.
  function settleReply(status, type, buffer, resolve, reject) {
    const bytes = new Uint8Array(buffer || new ArrayBuffer(0));
    const value = String(type || '').startsWith('application/octet-stream') ? bytes : valueOfText(new TextDecoder().decode(bytes));
    if (status >= 200 && status < 300) resolve(value);
    else reject(value);
  }

  // Serve mode: a call with a large answer (a JSON body) is fetched by a worker of the shim's
  // own, which hands the answer's bytes over without a copy: the page's thread does none of the
  // answer's reading. Without a worker (none can be made, or its script fails) the call is a
  // request of the page's own, and so are the calls the failed worker held.
  const REPLY_WORKER_SOURCE = `'use strict';
self.onmessage = async (event) => {
  const { id, url, headers, body } = event.data;
  try {
    const response = await fetch(url, { method: 'POST', headers, body, cache: 'no-store', credentials: 'same-origin' });
    const buffer = await response.arrayBuffer();
    self.postMessage({ id, status: response.status, type: response.headers.get('content-type') || '', buffer }, [buffer]);
  } catch {
    self.postMessage({ id, failed: true });
  }
};`;
  let replyWorker = null;
  let nextWorkerCallId = 1;
  const workerCalls = new Map();

  function takeReplyWorker() {
    if (replyWorker !== null) return replyWorker;
    replyWorker = false;
    if (typeof root.Worker !== 'function' || typeof root.Blob !== 'function' || !root.URL || typeof root.URL.createObjectURL !== 'function') {
      return replyWorker;
    }
    try {
      const worker = new root.Worker(root.URL.createObjectURL(new root.Blob([REPLY_WORKER_SOURCE], { type: 'text/javascript' })));
      worker.onmessage = (event) => receiveWorkerAnswer(event.data);
      worker.onerror = () => replyWorkerFailed(worker);
      replyWorker = worker;
    } catch {
      replyWorker = false;
    }
    return replyWorker;
  }

  function replyWorkerFailed(worker) {
    if (replyWorker !== worker) return;
    replyWorker = false;
    try {
      worker.terminate();
    } catch {
      // already gone
    }
    const held = Array.from(workerCalls.values());
    workerCalls.clear();
    for (const call of held) invokeByRequest(call.url, call.headers, call.body, null).then(call.resolve, call.reject);
  }

  function receiveWorkerAnswer(data) {
    const call = data && workerCalls.get(data.id);
    if (!call) return;
    workerCalls.delete(data.id);
    if (data.failed) call.reject(new TypeError('Failed to fetch'));
    else if (data.status === 403) call.reject(endSession());
    else settleReply(data.status, data.type, data.buffer, call.resolve, call.reject);
  }

  // The call by the worker, or null when there is none.
  function invokeByWorker(url, headers, body) {
    const worker = takeReplyWorker();
    if (!worker) return null;
    return new Promise((resolve, reject) => {
      const id = nextWorkerCallId++;
      const pairs = [];
      headers.forEach((value, name) => pairs.push([name, value]));
      const address = root.location && root.location.href ? new root.URL(url, root.location.href).href : url;
      workerCalls.set(id, { url, headers, body, resolve, reject });
      try {
        worker.postMessage({ id, url: address, headers: pairs, body });
      } catch {
        workerCalls.delete(id);
        invokeByRequest(url, headers, body, null).then(resolve, reject);
      }
    });
  }

  // Serve mode: once the command socket is open, calls travel on it as binary messages, which
  // the browser sends and answers with far less work than a request:
  //   a call    [id u32][head length u32][head JSON {command, type, headers}][body]
  //   an answer [id u32][status u16][kind u8: 1 bytes, 0 JSON][data]      (little-endian)
  // Until it opens, and after it closes, calls are requests; a call in flight on a socket that
  // closes fails as a lost request does. The token is offered as a subprotocol. The socket's
  // first message, the answer of id 0, is its name {"socket": name}, which a request names for
  // its answer to come on the socket.
  const SOCKET_PROTOCOL = 'tillerwise-ipc';
  let socket = null;
  let socketOpening = null;
  let socketRetryAt = 0;
  let socketRetryDelay = 1000;
  let socketName = '';
  let nextCallId = 1;
  const socketCalls = new Map();
  const takeCallId = () => {
    const id = nextCallId;
    nextCallId = nextCallId >= 0xFFFFFFFF ? 1 : nextCallId + 1;
    return id;
  };
  const encoder = typeof root.TextEncoder === 'function' ? new root.TextEncoder() : null;

  function openSocket() {
    if (desktop || sessionEnded || socket || socketOpening || !token || !encoder || typeof root.WebSocket !== 'function') return;
    if (!root.location || !/^https?:$/.test(root.location.protocol) || Date.now() < socketRetryAt) return;
    let ws;
    try {
      ws = new root.WebSocket(`${root.location.protocol === 'https:' ? 'wss' : 'ws'}://${root.location.host}/ipc-socket`, [SOCKET_PROTOCOL, `token.${token}`]);
    } catch {
      socketRetryAt = Date.now() + socketRetryDelay;
      return;
    }
    ws.binaryType = 'arraybuffer';
    socketOpening = ws;
    ws.onopen = () => {
      if (socketOpening !== ws) return;
      socketOpening = null;
      if (sessionEnded) {
        ws.close();
        return;
      }
      socket = ws;
      socketRetryDelay = 1000;
    };
    ws.onmessage = (event) => receiveAnswer(ws, event.data);
    ws.onclose = () => socketEnded(ws);
    ws.onerror = () => socketEnded(ws);
  }

  function socketEnded(ws) {
    const opened = socket === ws;
    if (socketOpening === ws) socketOpening = null;
    if (opened) {
      socket = null;
      socketName = '';
    }
    // A socket refused at its handshake is tried again ever more rarely.
    socketRetryAt = Date.now() + socketRetryDelay;
    if (!opened) socketRetryDelay = Math.min(socketRetryDelay * 2, 60000);
    for (const [id, call] of Array.from(socketCalls)) {
      if (call.ws !== ws) continue;
      socketCalls.delete(id);
      call.reject(new TypeError('Failed to fetch'));
    }
  }

  function receiveAnswer(ws, data) {
    if (Object.prototype.toString.call(data) !== '[object ArrayBuffer]' || data.byteLength < 7) return;
    const view = new DataView(data);
    if (view.getUint32(0, true) === 0) {
      // The socket's name, its first message.
      const greeting = valueOfText(new TextDecoder().decode(new Uint8Array(data, 7)));
      if (ws === socket && greeting && typeof greeting.socket === 'string') socketName = greeting.socket;
      return;
    }
    const call = socketCalls.get(view.getUint32(0, true));
    if (!call) return;
    socketCalls.delete(view.getUint32(0, true));
    const status = view.getUint16(4, true);
    const bytes = new Uint8Array(data, 7);
    const value = view.getUint8(6) === 1 ? bytes : valueOfText(new TextDecoder().decode(bytes));
    if (status >= 200 && status < 300) call.resolve(value);
    else call.reject(value);
  }

  function invokeBySocket(ws, command, headers, body) {
    return new Promise((resolve, reject) => {
      const id = takeCallId();
      const passed = [];
      headers.forEach((value, name) => {
        if (name !== 'authorization' && name !== 'content-type') passed.push([name, value]);
      });
      const head = encoder.encode(JSON.stringify({ command, type: headers.get('content-type') || '', headers: passed }));
      const inline = typeof body === 'string' ? encoder.encode(body) : body;
      const message = new Uint8Array(8 + head.byteLength + inline.byteLength);
      const view = new DataView(message.buffer);
      view.setUint32(0, id, true);
      view.setUint32(4, head.byteLength, true);
      message.set(head, 8);
      message.set(inline, 8 + head.byteLength);
      socketCalls.set(id, { ws, resolve, reject });
      try {
        ws.send(message);
      } catch (error) {
        socketCalls.delete(id);
        reject(error instanceof TypeError ? error : new TypeError('Failed to fetch'));
      }
    });
  }

  const listeners = new Map();
  let nextListenerId = 1;

  function receive(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        setTimeout(() => {
          throw error;
        }, 0);
      }
    }
  }

  let stream = null;
  function startEventStream() {
    if (desktop || stream) return;
    stream = (async function readEvents() {
      let delay = 250;
      while (!sessionEnded) {
        try {
          const response = await fetch('/events', {
            headers: { authorization: `Bearer ${token}`, 'x-tillerwise-ipc': '1' },
            cache: 'no-store',
          });
          if (response.status === 403) {
            endSession();
            return;
          }
          if (!response.ok || !response.body) throw new Error(`event stream answered ${response.status}`);
          delay = 250;
          const reader = response.body.getReader();
          const decoder = new TextDecoder();
          let pending = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            pending += decoder.decode(value, { stream: true });
            let newline;
            while ((newline = pending.indexOf('\n')) >= 0) {
              const line = pending.slice(0, newline).trim();
              pending = pending.slice(newline + 1);
              if (line === '') continue;
              const message = JSON.parse(line);
              receive(message.event, message.payload);
            }
          }
        } catch {
          // reconnects below
        }
        await new Promise((resume) => setTimeout(resume, delay));
        delay = Math.min(delay * 2, 5000);
      }
    })();
  }

  // Subscribes to an event; resolves with the function that ends the subscription.
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject(new TypeError('Event handler must be a function'));
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    const id = nextListenerId++;
    listeners.get(name).set(id, handler);
    startEventStream();
    return Promise.resolve(() => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
    });
  }

  // A progress channel for a long call: pass `id` in the call's arguments.
  function createChannel(onMessage) {
    const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
    let unlisten = null;
    const ready = listen(`shell:channel:${id}`, (message) => onMessage(message.payload)).then((stop) => {
      unlisten = stop;
    });
    return Object.freeze({
      id,
      ready,
      close() {
        if (unlisten) unlisten();
      },
    });
  }

  function assetUrl(path) {
    return assetBase + encodeURIComponent(String(path));
  }

  Object.defineProperty(root, '__TILLERWISE_SHELL__', {
    value: Object.freeze({
      contractName: 'TillerwiseShell',
      contractVersion: 1,
      transport: desktop ? 'desktop' : 'serve',
      invoke,
      listen,
      createChannel,
      assetUrl,
      receive,
      onSessionEnded,
    }),
    enumerable: true,
    writable: false,
    configurable: false,
  });

  openSocket();
  if (!config || config.freezePrototype !== false) Object.freeze(Object.prototype);
})(globalThis);
