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
