// Received files: File-like objects read in 8 MiB ranges, the one-at-a-time import queue with
// its acknowledgement and retry rules, and the scan coalescing of the desktop hookup.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createIncomingLogRuntime, incomingDesktopFile, installIncomingLogHandlers } from '../../js/imports/core/incoming-log-runtime.mjs';

const MiB = 1024 * 1024;

test('a received file is read in ranges of at most 8 MiB and sliced like a File', async () => {
  const calls = [];
  const read = async (token, start, end) => {
    calls.push([token, start, end]);
    return Uint8Array.from({ length: end - start }, (_, i) => (start + i) % 251);
  };
  const big = incomingDesktopFile({ token: '7:2', name: 'race.nmea', size: 20 * MiB, lastModified: 5 }, read);
  assert.deepEqual([big.name, big.type, big.size, big.lastModified], ['race.nmea', '', 20 * MiB, 5]);
  const bytes = new Uint8Array(await big.arrayBuffer());
  assert.deepEqual(calls, [['7:2', 0, 8 * MiB], ['7:2', 8 * MiB, 16 * MiB], ['7:2', 16 * MiB, 20 * MiB]]);
  assert.equal(bytes[20 * MiB - 1], (20 * MiB - 1) % 251);

  calls.length = 0;
  const small = incomingDesktopFile({ token: 't', name: 'a', size: 100 }, read);
  const tail = small.slice(-10);
  assert.equal(tail.size, 10);
  assert.deepEqual(Array.from(new Uint8Array(await tail.arrayBuffer())), Array.from({ length: 10 }, (_, i) => 90 + i));
  assert.deepEqual(calls, [['t', 90, 100]]);
  calls.length = 0;
  const none = small.slice(50, 10);
  assert.equal(none.size, 0);
  assert.equal((await none.arrayBuffer()).byteLength, 0);
  assert.deepEqual(calls, [], 'an empty range makes no call');
  assert.equal(small.slice(10, 20).slice(2, 4).size, 2);
});

test('the queue acknowledges a batch without candidates, and retries one whose import failed', async () => {
  const log = [];
  const results = [{ ok: false, reason: 'no_candidates' }, { ok: false, reason: 'cache_permission_denied' }, { ok: true }];
  const runtime = createIncomingLogRuntime({
    importFiles: async (files, options) => {
      log.push(['import', files.length, options.reason]);
      return results.shift();
    },
    schedule: (fn) => setImmediate(fn),
    cancelSchedule: () => {},
  });
  const item = (id) => ({ id, load: async () => [{ name: id }], retry: () => log.push(['retry', id]), acknowledge: async () => log.push(['ack', id]) });
  runtime.enqueue(item('a'));
  assert.equal(runtime.enqueue(item('a')), false, 'a seen id is ignored');
  runtime.enqueue(item('b'));
  await new Promise((done) => setTimeout(done, 20));
  assert.deepEqual(log, [['import', 1, 'external_handoff'], ['ack', 'a'], ['import', 1, 'external_handoff'], ['retry', 'b']]);
  assert.equal(runtime.enqueue(item('b')), true, 'a failed id may come again');
  await new Promise((done) => setTimeout(done, 20));
  assert.deepEqual(log.slice(4), [['import', 1, 'external_handoff'], ['ack', 'b']]);
});

test('several triggers within 150 ms cause one scan; taken batches are not enqueued twice', async () => {
  const timers = [];
  let listed = 0;
  let received = null;
  const acks = [];
  const windowRef = { addEventListener: (type, fn) => { if (type === 'focus') windowRef.focus = fn; }, removeEventListener: () => {} };
  const bridge = {
    incomingLogs: {
      list: async () => {
        listed += 1;
        return [{ id: '3', files: [{ token: '3:0', name: 'a.gpx', size: 3, lastModified: 1 }] }];
      },
      read: async () => new Uint8Array([1, 2, 3]),
      acknowledge: async (id) => acks.push(id),
      onFilesReceived: async (handler) => {
        received = handler;
        return () => {};
      },
    },
  };
  const imported = [];
  const handle = await installIncomingLogHandlers({
    windowRef, desktopBridge: bridge,
    importFiles: async (files) => {
      imported.push(await Promise.all(files.map(async (f) => [f.name, new Uint8Array(await f.arrayBuffer()).length])));
      return { ok: true };
    },
    schedule: (fn, ms) => timers.push({ fn, ms }) - 1,
    cancelSchedule: (id) => {
      timers[id] = null;
    },
  });
  received();
  windowRef.focus();
  received();
  const live = timers.filter(Boolean);
  assert.equal(live.length, 1);
  assert.equal(live[0].ms, 150);
  live[0].fn();
  await new Promise((done) => setTimeout(done, 20));
  assert.equal(listed, 1);
  assert.deepEqual(imported, [[['a.gpx', 3]]]);
  assert.deepEqual(acks, ['3']);
  // The same batch listed again is taken already.
  windowRef.focus();
  timers.filter(Boolean).at(-1).fn();
  await new Promise((done) => setTimeout(done, 20));
  assert.equal(imported.length, 1);
  handle.dispose();
});

// The browser hookup over a fake share inbox, service worker container, lock manager and
// launch queue.
function browserPage({ pathname = '/index.html', locks = true, inboxFails = false } = {}) {
  const listeners = { window: new Map(), worker: new Map() };
  const on = (map) => ({
    addEventListener: (type, fn) => map.set(type, fn),
    removeEventListener: (type, fn) => {
      if (map.get(type) === fn) map.delete(type);
    },
  });
  const batches = new Map();
  const log = [];
  const inbox = {
    list: async () => {
      if (inboxFails) throw new Error('inbox unreadable');
      return [...batches.values()].map((b) => ({ id: b.id, receivedAt: b.receivedAt }));
    },
    get: async (id) => (batches.has(id) ? batches.get(id).files : null),
    put: async (batch) => {
      batches.set(batch.id, { receivedAt: batches.size, ...batch });
    },
    remove: async (id) => {
      log.push(['remove', id]);
      batches.delete(id);
    },
    close: () => log.push(['close']),
  };
  const held = [];
  const navigatorRef = {
    serviceWorker: {
      ...on(listeners.worker),
      register: async (url, options) => log.push(['register', url, options]),
    },
    ...(locks ? {
      locks: {
        request: async (name, work) => {
          held.push(name);
          try {
            return await work();
          } finally {
            held.splice(held.indexOf(name), 1);
          }
        },
      },
    } : {}),
  };
  let consumer = null;
  let uuids = 0;
  const windowRef = {
    ...on(listeners.window),
    location: { href: `https://example.test${pathname}`, pathname },
    crypto: { randomUUID: () => `uuid-${(uuids += 1)}` },
    launchQueue: { setConsumer: (fn) => { consumer = fn; } },
  };
  const timers = [];
  const options = {
    windowRef, navigatorRef, indexedDb: {},
    openInbox: async (opened) => {
      log.push(['open', opened.scopePath]);
      return inbox;
    },
    schedule: (fn, ms) => timers.push({ fn, ms }) - 1,
    cancelSchedule: (id) => {
      timers[id] = null;
    },
  };
  const fire = async () => {
    const live = timers.filter(Boolean);
    assert.equal(live.length, 1, 'one pending scan');
    timers.fill(null);
    assert.equal(live[0].ms, 150);
    live[0].fn();
    await new Promise((done) => setTimeout(done, 20));
  };
  return { options, batches, log, held, listeners, fire, launch: (params) => consumer(params) };
}

test('the browser hookup registers the share worker and imports each inbox batch under its lock', async () => {
  const page = browserPage();
  page.batches.set('b1', { id: 'b1', receivedAt: 1, files: [{ name: 'one.gpx' }] });
  const imported = [];
  const handle = await installIncomingLogHandlers({
    ...page.options,
    importFiles: async (files, options) => {
      imported.push([files.map((f) => f.name), options.reason, [...page.held]]);
      return { ok: true };
    },
  });
  assert.deepEqual(page.log.slice(0, 2), [['open', '/'], ['register', 'https://example.test/share-worker.js', { type: 'module', scope: '/' }]]);
  await page.fire();
  assert.deepEqual(imported, [[['one.gpx'], 'external_handoff', ['tillerwise-incoming:b1']]]);
  assert.deepEqual(page.log.at(-1), ['remove', 'b1'], 'the acknowledged batch leaves the inbox');

  // A worker message of another type does nothing; "tw:incoming-logs" and focus each trigger a scan.
  page.batches.set('b2', { id: 'b2', receivedAt: 2, files: [{ name: 'two.nmea' }] });
  page.listeners.worker.get('message')({ data: { type: 'other' } });
  page.listeners.worker.get('message')({ data: { type: 'tw:incoming-logs' } });
  page.listeners.window.get('focus')();
  await page.fire();
  assert.deepEqual(imported.map((entry) => entry[0]), [['one.gpx'], ['two.nmea']]);
  assert.equal(page.batches.size, 0);

  handle.dispose();
  assert.equal(page.listeners.window.size + page.listeners.worker.size, 0);
  assert.deepEqual(page.log.at(-1), ['close']);
});

test('launched files become a new inbox batch; a failed import keeps its batch for the next focus', async () => {
  const page = browserPage({ pathname: '/app/build/4e82107e2-2026-11-16T09-07-20.461Z/index.html', locks: false });
  const results = [{ ok: false, reason: 'cache_permission_denied' }, { ok: true }];
  const imported = [];
  await installIncomingLogHandlers({
    ...page.options,
    importFiles: async (files) => {
      imported.push(files.map((f) => f.name));
      return results.shift();
    },
  });
  assert.deepEqual(page.log[0], ['open', '/app/'], 'the base lies two levels above a versioned build folder');
  assert.deepEqual(page.log[1][2], { type: 'module', scope: '/app/' });
  await page.fire();
  assert.deepEqual(imported, [], 'an empty inbox imports nothing');

  await page.launch({ files: [{ getFile: async () => ({ name: 'race.gpx' }) }, { kind: 'directory' }] });
  assert.deepEqual([...page.batches.keys()], ['uuid-1']);
  assert.deepEqual(page.batches.get('uuid-1').files, [{ name: 'race.gpx' }]);
  await page.fire();
  assert.deepEqual(imported, [['race.gpx']]);
  assert.equal(page.batches.has('uuid-1'), true, 'a refused import leaves the batch in the inbox');
  page.listeners.window.get('focus')();
  await page.fire();
  assert.deepEqual(imported, [['race.gpx'], ['race.gpx']]);
  assert.equal(page.batches.size, 0);
});

test('without a service worker container nothing is installed; an unreadable inbox is reported', async () => {
  const none = await installIncomingLogHandlers({
    windowRef: { addEventListener: () => assert.fail('no listener') }, navigatorRef: {}, indexedDb: {},
    openInbox: async () => assert.fail('no inbox'), importFiles: async () => ({ ok: true }),
  });
  none.dispose();
  const withBridge = await installIncomingLogHandlers({
    windowRef: {}, desktopBridge: { runtime: {} }, navigatorRef: { serviceWorker: { register: () => assert.fail('no worker') } }, indexedDb: {},
  });
  withBridge.dispose();

  const page = browserPage({ inboxFails: true });
  const errors = [];
  await installIncomingLogHandlers({ ...page.options, importFiles: async () => ({ ok: true }), reportError: (error) => errors.push(error.message) });
  await page.fire();
  assert.deepEqual(errors, ['inbox unreadable']);
});
