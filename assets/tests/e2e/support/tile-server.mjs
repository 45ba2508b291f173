// A loopback web-map tile server for browser tests: raster tiles ("*.png", a small PNG of land
// and sea colours with a grid) and land and sea vector tiles ("*.pbf", encoded with vt-pbf),
// each with CORS allowed; it records the paths it was asked for.
import { createServer } from 'node:http';
import { deflateSync } from 'node:zlib';

import vtpbf from 'vt-pbf';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
export function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// An RGBA PNG from a pixel function (x, y) -> [r, g, b, a].
export function encodeTestPng(width, height, colour) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) raw.set(colour(x, y), y * (width * 4 + 1) + 1 + x * 4);
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(4 + body.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), 4 + body.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// A street-map-like raster tile: pale land, a diagonal sea and dark grid lines at its edges.
export const RASTER_TILE = encodeTestPng(256, 256, (x, y) => {
  if (x < 2 || y < 2) return [90, 90, 90, 255];
  if (x + y > 300) return [170, 211, 223, 255];
  return [242, 239, 233, 255];
});

// A vector tile's water layer: water over the west half (reaching into the buffer) with a square island.
export const WATER_LAYER = {
  features: [{
    type: 3,
    tags: { class: 'ocean' },
    geometry: [
      [[-128, -128], [2048, -128], [2048, 4224], [-128, 4224], [-128, -128]],
      [[512, 512], [512, 1024], [1024, 1024], [1024, 512], [512, 512]],
    ],
  }],
};

// A land and sea vector tile of that water layer.
export const VECTOR_TILE = Buffer.from(vtpbf.fromGeojsonVt({ water: WATER_LAYER }, { version: 2, extent: 4096 }));

// Resolves to {origin, port, requests, close}; `status(path)` may answer another status.
export function startTileServer({ status = () => 200 } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push(path);
    const code = status(path);
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
    if (code !== 200) {
      res.writeHead(code, headers);
      res.end();
    } else if (path.endsWith('.pbf')) {
      res.writeHead(200, { ...headers, 'Content-Type': 'application/x-protobuf' });
      res.end(VECTOR_TILE);
    } else if (path.endsWith('.png') || /\/tile\/\d+\/\d+\/\d+$/.test(path)) {
      res.writeHead(200, { ...headers, 'Content-Type': 'image/png' });
      res.end(RASTER_TILE);
    } else {
      res.writeHead(404, headers);
      res.end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        port,
        requests,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

// A loopback port that nothing listens on.
export async function closedLoopbackPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
