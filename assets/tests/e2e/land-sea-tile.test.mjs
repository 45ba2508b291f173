// The in-page core turns a vector tile encoded with vt-pbf into a land and sea PNG: the PNG's
// chunks and zlib stream check out in node, and Chromium decodes it as an image whose water is
// clear and whose land has the land colour; renderLandSeaTile draws the tile's centre.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { inflateSync } from 'node:zlib';

import vtpbf from 'vt-pbf';

import { openPage } from './support/browser.mjs';
import { useBrowserAndServer } from './support/harness.mjs';
import { crc32, WATER_LAYER } from './support/tile-server.mjs';

const env = useBrowserAndServer();

// The shared water layer with a road across it.
function waterTileBytes() {
  const roads = { features: [{ type: 2, tags: { class: 'primary' }, geometry: [[[0, 0], [4096, 4096]]] }] };
  return vtpbf.fromGeojsonVt({ water: WATER_LAYER, transportation: roads }, { version: 2, extent: 4096 });
}


test('the land and sea PNG decodes in node and in Chromium', async () => {
  const tile = waterTileBytes();
  const { page, errors } = await openPage(env.browser, env.server.origin);
  const result = await page.evaluate(async (bytes) => {
    const core = await import('/js/wasm/tillerwise/tillerwise_wasm.js');
    await core.default();
    const png = core.renderLandSeaTilePng(new Uint8Array(bytes)).slice();
    const image = await createImageBitmap(new Blob([png], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(image.width, image.height);
    const ctx = canvas.getContext('2d');
    ctx.drawImage(image, 0, 0);
    const at = (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data);
    let error = null;
    try {
      core.renderLandSeaTilePng(new Uint8Array([0x1a, 0x05, 0x01]));
    } catch (e) {
      error = { name: e.name, message: e.message };
    }
    const { renderLandSeaTile } = await import('/js/shared/land-sea-tile.js');
    const drawn = new OffscreenCanvas(1, 1);
    const centre = await renderLandSeaTile(new Uint8Array(bytes), drawn);
    const dctx = drawn.getContext('2d');
    const dat = (x, y) => Array.from(dctx.getImageData(x, y, 1, 1).data);
    let noCanvas = null;
    try {
      await renderLandSeaTile(new Uint8Array(bytes), { getContext: () => null });
    } catch (e) {
      noCanvas = e.message;
    }
    const hosts = [core.setTrackMapTileHosts({ openStreetMap: 'http://127.0.0.1:9', landSea: 'http://127.0.0.1:9' }),
      core.setTrackMapTileHosts('[1]'), core.setTrackMapTileHosts({})];
    return {
      hosts,
      png: Array.from(png),
      size: [image.width, image.height],
      water: at(20, 200), land: at(200, 100), island: at(52, 52), shore: at(132, 150),
      error,
      centre: { width: centre.width, height: centre.height, water: dat(10, 10), land: dat(200, 10) },
      noCanvas,
    };
  }, Array.from(tile));
  assert.deepEqual(errors, []);
  assert.deepEqual(result.hosts, [true, false, true], 'the core takes the tile hosts of a JSON object only');

  // Chromium: a 264 x 264 image; water clear, land and island in the land colour.
  assert.deepEqual(result.size, [264, 264]);
  assert.equal(result.water[3], 0);
  assert.deepEqual(result.land, [0xad, 0xb9, 0xbf, 255]);
  assert.deepEqual(result.island, [0xad, 0xb9, 0xbf, 255]);
  assert.ok(result.shore[3] > 200 && result.shore[0] < 0xad, `shore ${result.shore}`);
  assert.deepEqual(result.centre.width, 256);
  assert.deepEqual(result.centre.height, 256);
  assert.equal(result.centre.water[3], 0);
  assert.equal(result.centre.land[3], 255);
  assert.equal(result.noCanvas, 'land_sea_canvas_unavailable');
  assert.match(result.error.message, /Truncated vector tile protobuf length-delimited field at byte 2, length 5\./);

  // Node: signature, chunk CRCs, the zlib stream (its Adler-32 checked by inflate), the pixels.
  const png = Buffer.from(result.png);
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.toString('ascii', at + 4, at + 8);
    assert.equal(png.readUInt32BE(at + 8 + length), crc32(png.subarray(at + 4, at + 8 + length)), `${type} CRC`);
    chunks.push({ type, data: png.subarray(at + 8, at + 8 + length) });
    at += 12 + length;
  }
  assert.deepEqual(chunks.map((c) => c.type), ['IHDR', 'IDAT', 'IEND']);
  assert.deepEqual([...chunks[0].data], [0, 0, 1, 8, 0, 0, 1, 8, 8, 6, 0, 0, 0]);
  const raw = inflateSync(chunks[1].data);
  assert.equal(raw.length, (264 * 4 + 1) * 264);
  const pixel = (x, y) => [...raw.subarray(y * 1057 + 1 + x * 4, y * 1057 + 1 + x * 4 + 4)];
  assert.deepEqual(pixel(200, 100), result.land);
  assert.equal(pixel(20, 200)[3], 0);
});
