// Pixels and colours of PNG screenshots, for checks that a window is not blank.
import { inflateSync } from 'node:zlib';

// RGB pixels of an 8-bit RGB or RGBA, non-interlaced PNG: {width, height, pixel(x, y) -> [r, g, b]}.
export function decodePng(png) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('ascii', offset + 4, offset + 8);
    const data = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      channels = data[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    offset += 12 + length;
  }
  // Unfiltered in place: row y's bytes start at y * (stride + 1) + 1, after its filter byte.
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const row = (y) => y * (stride + 1) + 1;
  for (let y = 0; y < height; y += 1) {
    const filter = raw[row(y) - 1];
    if (filter === 0) continue;
    const at = row(y);
    const up = y > 0 ? row(y - 1) : -1;
    for (let x = 0; x < stride; x += 1) {
      const a = x >= channels ? raw[at + x - channels] : 0;
      const b = up >= 0 ? raw[up + x] : 0;
      const c = up >= 0 && x >= channels ? raw[up + x - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      raw[at + x] = (raw[at + x] + add) & 0xff;
    }
  }
  const offsetOf = (x, y) => row(y) + x * channels;
  return {
    width,
    height,
    pixel: (x, y) => {
      const i = offsetOf(x, y);
      return [raw[i], raw[i + 1], raw[i + 2]];
    },
    // The colour as one number, 0xRRGGBB: a cheap key for sets and counts.
    rgb: (x, y) => {
      const i = offsetOf(x, y);
      return (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    },
  };
}

// [r, g, b] of a 0xRRGGBB key.
export const rgbOfKey = (key) => [(key >> 16) & 0xff, (key >> 8) & 0xff, key & 0xff];

// How often each colour (0xRRGGBB key) appears in a rectangle of a decoded screenshot, every
// `step`th row and column, in the order the colours are first met.
export function colourCounts(image, x0 = 0, y0 = 0, x1 = image.width, y1 = image.height, step = 1) {
  const counts = new Map();
  for (let y = Math.max(0, Math.floor(y0)); y < Math.min(image.height, y1); y += step) {
    for (let x = Math.max(0, Math.floor(x0)); x < Math.min(image.width, x1); x += step) {
      const key = image.rgb(x, y);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  return counts;
}

// Distinct colours of a PNG screenshot, sampled every other row and column.
export function distinctColours(png) {
  return colourCounts(decodePng(png), 0, 0, Infinity, Infinity, 2).size;
}

// Relative luminance of an [r, g, b] colour of bytes, and the contrast ratio of two colours.
export function luminance([r, g, b]) {
  const channel = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}
export function contrastRatio(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The most frequent colour of a rectangle of a decoded screenshot (its background), and the colour
// of that rectangle that stands out from it most (its text or lines), with its contrast.
export function backgroundAndForeground(image, x0 = 0, y0 = 0, x1 = image.width, y1 = image.height) {
  const counts = colourCounts(image, x0, y0, x1, y1);
  let top = -1;
  let most = 0;
  for (const [key, n] of counts) {
    if (n > most) {
      most = n;
      top = key;
    }
  }
  const background = rgbOfKey(top);
  let foreground = background;
  let best = 1;
  // Distinct colours in the order first met: the same first colour of the highest contrast as a
  // scan over every pixel.
  for (const key of counts.keys()) {
    const p = rgbOfKey(key);
    const c = contrastRatio(p, background);
    if (c > best) {
      best = c;
      foreground = p;
    }
  }
  return { background, foreground, contrast: best };
}
