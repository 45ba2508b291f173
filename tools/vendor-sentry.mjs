#!/usr/bin/env node
// Copies the browser crash-reporting SDK's ES modules (and the web-vitals module they import) from
// node_modules into assets/js/vendor/third-party/sentry/, each package in its own folder, with every
// package import rewritten to the relative path of the copied file, so that the page loads them
// as they are.
import { mkdirSync, readdirSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';

const root = resolve(dirname(new URL(import.meta.url).pathname), '..');
const modules = join(root, 'node_modules/@sentry');
const out = join(root, 'assets/js/vendor/third-party/sentry');

// Package folder copied → its files in the output.
const TREES = [
  ['browser/build/npm/esm/prod', 'browser'],
  ['browser-utils/build/esm', 'browser-utils'],
  ['core/build/esm-flat', 'core'],
  ['conventions/dist', 'conventions'],
  ['../web-vitals/dist', 'web-vitals'],
];
const SPECIFIERS = {
  '@sentry/core': 'core/index.js',
  '@sentry/core/browser': 'core/browser.js',
  '@sentry/browser-utils': 'browser-utils/index.js',
  '@sentry/conventions': 'conventions/index.mjs',
  '@sentry/conventions/attributes': 'conventions/attributes.mjs',
  '@sentry/conventions/op': 'conventions/op.mjs',
  '@sentry/conventions/metrics': 'conventions/metrics.mjs',
  'web-vitals': 'web-vitals/web-vitals.js',
};

function* scripts(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* scripts(path);
    else if (/\.m?js$/.test(entry.name)) yield path;
  }
}

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  if (!existsSync(path) || readFileSync(path, 'utf8') !== text) writeFileSync(path, text);
}

for (const [from, to] of TREES) {
  const source = join(modules, from);
  for (const file of scripts(source)) {
    const target = join(out, to, relative(source, file));
    const text = readFileSync(file, 'utf8').replace(/((?:^|[\s;}])(?:import|export)\b[^'"`;]*?\bfrom\s*|(?:^|[\s;])import\s*\(?\s*)(['"])([^'"./][^'"]*)\2/g,
      (whole, head, quote, name) => {
        if (!Object.hasOwn(SPECIFIERS, name)) return whole;
        let path = relative(dirname(target), join(out, SPECIFIERS[name]));
        if (!path.startsWith('.')) path = `./${path}`;
        return `${head}${quote}${path}${quote}`;
      });
    write(target, text);
  }
}
// Written only when they differ, so that an unchanged tree does not make the program repack.
write(join(out, 'LICENSE'), readFileSync(join(modules, 'browser/LICENSE'), 'utf8'));
write(join(out, 'web-vitals/LICENSE'), readFileSync(join(modules, '../web-vitals/LICENSE'), 'utf8'));
// The page's one entry: the client, its fetch transport, the stack parser and the scope.
write(join(out, 'index.mjs'), "export { BrowserClient } from './browser/client.js';\nexport { makeFetchTransport } from './browser/transports/fetch.js';\n"
  + "export { defaultStackParser } from './browser/stack-parsers.js';\nexport { Scope } from './core/index.js';\n");
