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
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = [];
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let x = 0; x < stride; x += 1) {
      const a = x >= channels ? line[x - channels] : 0;
      const b = previous[x];
      const c = x >= channels ? previous[x - channels] : 0;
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
      line[x] = (line[x] + add) & 0xff;
    }
    rows.push(line);
    previous = line;
  }
  return {
    width,
    height,
    pixel: (x, y) => {
      const i = x * channels;
      return [rows[y][i], rows[y][i + 1], rows[y][i + 2]];
    },
  };
}

// Distinct colours of a PNG screenshot, sampled every other row and column.
export function distinctColours(png) {
  const { width, height, pixel } = decodePng(png);
  const colours = new Set();
  for (let y = 0; y < height; y += 2) {
    for (let x = 0; x < width; x += 2) {
      const [r, g, b] = pixel(x, y);
      colours.add((r << 16) | (g << 8) | b);
    }
  }
  return colours.size;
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
  const counts = new Map();
  const pixels = [];
  for (let y = Math.max(0, Math.floor(y0)); y < Math.min(image.height, y1); y += 1) {
    for (let x = Math.max(0, Math.floor(x0)); x < Math.min(image.width, x1); x += 1) {
      const p = image.pixel(x, y);
      pixels.push(p);
      const key = p.join(',');
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const background = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0].split(',').map(Number);
  let foreground = background;
  let best = 1;
  for (const p of pixels) {
    const c = contrastRatio(p, background);
    if (c > best) {
      best = c;
      foreground = p;
    }
  }
  return { background, foreground, contrast: best };
}
