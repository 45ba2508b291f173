import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createResidentCoreWindowClient, isResidentCoreStalePayload } from '../../js/windows/resident-core-window-client.js';

const request = { contractName: 'TillerwiseBoatWindowRequest', contractVersion: 1 };
const client = (invoke, extra = {}) => createResidentCoreWindowClient({
  feature: ' Boat ', invoke, buildRequest: () => request, requestContractName: 'TillerwiseBoatWindowRequest',
  payloadContractName: 'TillerwiseBoatWindowPayload', payloadContractVersion: 2, ...extra,
});

test('two quick requests: the first is stale, the second adapted, whatever order the host answers in', async () => {
  const resolvers = [];
  const c = client(() => new Promise((resolve) => resolvers.push(resolve)), { adaptPayload: (p) => ({ drawn: p.n }) });
  const first = c.request({});
  const second = c.request({});
  await new Promise((r) => setTimeout(r, 0));
  resolvers[1]({ contractName: 'TillerwiseBoatWindowPayload', contractVersion: '2', n: 2 });
  resolvers[0]({ contractName: 'TillerwiseBoatWindowPayload', contractVersion: 2, n: 1 });
  assert.ok(isResidentCoreStalePayload(await first));
  assert.deepEqual(await second, { drawn: 2 });
});

test('contract failures become one-line error payloads; failures after invalidate are stale', async () => {
  const noVersion = client(async () => ({ contractName: 'TillerwiseBoatWindowPayload' }));
  assert.deepEqual(await noVersion.request({}), { coreError: true, errorMessage: 'boat payload returned TillerwiseBoatWindowPayload/v-' });
  const spaced = client(async () => { throw new Error('line one\n   line   two '); });
  assert.equal((await spaced.request({})).errorMessage, 'line one line two');
  let fail;
  const late = client(() => new Promise((_, reject) => { fail = reject; }));
  const pending = late.request({});
  late.invalidate();
  fail(new Error('boom'));
  assert.ok(isResidentCoreStalePayload(await pending));
  late.dispose();
  assert.ok(isResidentCoreStalePayload(await late.request({})));
  assert.equal((await createResidentCoreWindowClient().request({})).errorMessage, 'Resident Core window method is unavailable');
});
