#!/usr/bin/env node
// Copies deck.gl's browser bundle (it carries the MapLibre overlay of @deck.gl/mapbox as
// deck.MapboxOverlay) into assets/js/vendor/third-party/deck.gl/. The pages run with
// Object.prototype frozen, where a plain assignment of a method that Object.prototype also has
// (`X.toString = function …`) throws; each such assignment of the bundle is rewritten as a
// property definition with the same function.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

const root = resolve(dirname(new URL(import.meta.url).pathname), '..');
const from = join(root, 'node_modules/deck.gl/dist.min.js');
const to = join(root, 'assets/js/vendor/third-party/deck.gl/dist.min.js');
const NAMES = ['toString', 'valueOf', 'toLocaleString', 'hasOwnProperty', 'isPrototypeOf', 'propertyIsEnumerable', 'constructor'];

// The index just past the function expression's body that opens at `start` ("function(").
function functionEnd(text, start) {
  let depth = 0;
  let i = text.indexOf('{', start);
  for (; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"' || c === "'" || c === '`') {
      for (i += 1; i < text.length && text[i] !== c; i += 1) if (text[i] === '\\') i += 1;
    } else if (c === '{') depth += 1;
    else if (c === '}' && --depth === 0) return i + 1;
  }
  throw new Error('unbalanced function in the deck.gl bundle');
}

export function rewriteOverrides(source) {
  const pattern = new RegExp(`(^|[^.\\w$])([A-Za-z_$][\\w$]*(?:\\.prototype)?)\\.(${NAMES.join('|')})=function\\(`, 'g');
  let out = '';
  let at = 0;
  let count = 0;
  for (let match = pattern.exec(source); match; match = pattern.exec(source)) {
    const head = match.index + match[1].length;
    const fnStart = head + match[2].length + match[3].length + 2;
    const end = functionEnd(source, fnStart);
    out += `${source.slice(at, head)}Object.defineProperty(${match[2]},"${match[3]}",{value:${source.slice(fnStart, end)},writable:!0,configurable:!0,enumerable:!0})`;
    at = end;
    pattern.lastIndex = end;
    count += 1;
  }
  return { text: out + source.slice(at), count };
}

const { text, count } = rewriteOverrides(readFileSync(from, 'utf8'));
mkdirSync(dirname(to), { recursive: true });
if (!existsSync(to) || readFileSync(to, 'utf8') !== text) writeFileSync(to, text);
if (process.env.TW_VERBOSE) console.log(`deck.gl: ${count} method assignments defined`);
