// The travel worker client of the .tiw page module: the worker address and its refresh token, the
// request message, progress, results, failures, crashes and aborts.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createTiwRuntime, TIW_ABORT_MESSAGE } from '../../js/imports/providers/tiw/tiw-runtime.js';

function fakeWorkers() {
  const made = [];
  class FakeWorker {
    constructor(url) {
      this.url = url;
      this.posted = [];
      this.terminated = false;
      made.push(this);
    }
    postMessage(message) { this.posted.push(message); }
    terminate() { this.terminated = true; }
    reply(data) { this.onmessage({ data }); }
  }
  return { made, FakeWorker };
}

test('requests carry the rows, the mode and the key lists; progress is clamped; the result gives the patches', async () => {
  const { made, FakeWorker } = fakeWorkers();
  const scopes = [];
  const runtime = createTiwRuntime({ Worker: FakeWorker, idGenerator: { nextId: (scope) => { scopes.push(scope); return `${scope}_abc`; } } });
  const ratios = [];
  const rows = [{ ts: 1, sog: 2 }];
  const first = runtime.computeTravels(rows, { onProgress: (r) => ratios.push(r), calcTravelKeys: ['sog'], is360Keys: ['cog'] });
  const second = runtime.computeTravels(rows, { mode: 'changed' });
  assert.equal(made.length, 1, 'one worker serves every request');
  const url = new URL(made[0].url);
  assert.ok(url.pathname.endsWith('/travels-worker.js'));
  assert.equal(url.searchParams.get('twwb'), 'tiw_worker_refresh_abc');
  assert.deepEqual(scopes, ['tiw_worker_refresh'], 'the token is taken once');
  const [a, b] = made[0].posted;
  assert.deepEqual(a, { type: 'computeTravels', id: a.id, rows, mode: 'all', calcTravelKeys: ['sog'], requiredTravelKeys: [], windRecalcKeys: [], is360Keys: ['cog'] });
  assert.equal(b.mode, 'changed');
  assert.notEqual(a.id, b.id);
  made[0].reply({ type: 'progress', id: a.id, ratio: 1.7 });
  made[0].reply({ type: 'progress', id: a.id, ratio: -2 });
  made[0].reply({ type: 'progress', id: a.id, ratio: 0.25 });
  made[0].reply({ type: 'result', id: a.id, patches: [{ key: 'sog_travel' }] });
  made[0].reply({ type: 'error', id: b.id, error: 'rows out of order' });
  assert.deepEqual(await first, [{ key: 'sog_travel' }]);
  assert.deepEqual(ratios, [1, 0, 0.25]);
  await assert.rejects(second, /^Error: rows out of order$/);
});

test('without an id generator the token is the default; other replies, crashes and a missing worker reject', async () => {
  const { made, FakeWorker } = fakeWorkers();
  const runtime = createTiwRuntime({ Worker: FakeWorker });
  const odd = runtime.computeTravels([]);
  assert.equal(new URL(made[0].url).searchParams.get('twwb'), 'tiw_worker_refresh_0');
  made[0].reply({ type: 'surprise', id: made[0].posted[0].id });
  await assert.rejects(odd, /^Error: Travel worker failed$/);

  const one = runtime.computeTravels([]);
  const two = runtime.computeTravels([]);
  made[0].onerror({});
  await assert.rejects(one, /^Error: Travel worker crashed$/);
  await assert.rejects(two, /^Error: Travel worker crashed$/);
  const after = runtime.computeTravels([]);
  assert.equal(made.length, 2, 'a crashed worker is started afresh');
  made[1].onerror({ message: 'out of memory' });
  await assert.rejects(after, /^Error: out of memory$/);

  await assert.rejects(createTiwRuntime({ Worker: null }).computeTravels([]), /^Error: Travel worker unavailable$/);
  const throwing = createTiwRuntime({ Worker: class { constructor() { throw new Error('blocked'); } } });
  await assert.rejects(throwing.computeTravels([]), /^Error: Travel worker unavailable$/);
});

test('cancel and shouldAbort reject with the abort text and stop the worker', async () => {
  const { made, FakeWorker } = fakeWorkers();
  const runtime = createTiwRuntime({ Worker: FakeWorker });
  const pending = runtime.computeTravels([]);
  runtime.cancel();
  const error = await pending.catch((e) => e);
  assert.equal(error.message, TIW_ABORT_MESSAGE);
  assert.ok(runtime.isAbortError(error));
  assert.ok(runtime.isAbortError(TIW_ABORT_MESSAGE));
  assert.ok(!runtime.isAbortError(new Error('Travel worker failed')));
  assert.ok(made[0].terminated);

  let abort = false;
  const watched = runtime.computeTravels([], { shouldAbort: () => abort });
  abort = true;
  made[1].reply({ type: 'progress', id: made[1].posted[0].id, ratio: 0.5 });
  assert.ok(runtime.isAbortError(await watched.catch((e) => e)));
  assert.ok(runtime.isAbortError(await runtime.computeTravels([], { shouldAbort: () => true }).catch((e) => e)));
  assert.equal(typeof globalThis.TiwRuntime.createTiwRuntime, 'function');
});
