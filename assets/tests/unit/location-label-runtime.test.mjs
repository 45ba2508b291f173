// Location labels against a loopback stub of the reverse-geocoding service.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';

import { createLocationLabelRuntime, placeNameFromReply, quickLocationLabel } from '../../js/app/catalog/location-label-runtime.mjs';

let server;
let endpoint;
const requests = [];

before(async () => {
  server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    requests.push(Object.fromEntries(url.searchParams));
    const lat = Number(url.searchParams.get('lat'));
    if (lat > 80) {
      response.writeHead(500).end();
      return;
    }
    const body = lat > 55 ? { address: {} } : { address: { town: 'Cowes', county: 'Isle of Wight', country_code: 'gb' } };
    setTimeout(() => response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body)), 20);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  endpoint = `http://127.0.0.1:${server.address().port}/reverse`;
});

after(() => new Promise((done) => server.close(done)));

test('quick labels and place names', () => {
  assert.equal(quickLocationLabel(50.76543, -1.29876), '50.765, -1.299');
  assert.equal(quickLocationLabel(95, 0), '-');
  assert.equal(quickLocationLabel(Number.NaN, 0), '-');
  assert.equal(placeNameFromReply({ address: { city: 'Auckland', town: 'x', country_code: 'nz' } }), 'Auckland, NZ');
  assert.equal(placeNameFromReply({ address: { state: 'Bavaria' } }), 'Bavaria');
  assert.equal(placeNameFromReply({}), '');
});

test('lookups are shared while in flight, cached by the rounded position, and fall back to the quick label', async () => {
  const labels = createLocationLabelRuntime({ endpoint });
  const [a, b] = await Promise.all([labels.resolve(50.7612, -1.2981), labels.resolve(50.7588, -1.2999)]);
  assert.deepEqual([a, b], ['Cowes, GB', 'Cowes, GB']);
  assert.equal(requests.length, 1, 'one lookup for one rounded key');
  assert.deepEqual(requests[0], { format: 'jsonv2', zoom: '9', lat: '50.7612', lon: '-1.2981' });
  assert.equal(await labels.resolve(50.761, -1.298), 'Cowes, GB');
  assert.equal(requests.length, 1);
  assert.equal(await labels.resolve(60.1, 5.2), '60.100, 5.200', 'an empty answer keeps the quick label');
  assert.equal(await labels.resolve(85.5, 5.2), '85.500, 5.200', 'a failed lookup keeps the quick label');
  assert.equal(await labels.resolve(Number.NaN, 1), '-');

  const off = createLocationLabelRuntime({ endpoint: '', fetchImpl: () => { throw new Error('no lookup expected'); } });
  assert.equal(off.isEnabled(), false);
  assert.equal(await off.resolve(50.7612, -1.2981), '50.761, -1.298');
});
