// Starts `tillerwise-beta --serve` of the native build with a home folder of its own.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { resolve } from 'node:path';
import { createInterface } from 'node:readline';

import { ASSETS_ROOT } from './static-server.mjs';

const NATIVE_BUILD = process.env.TW_NATIVE_BUILD ?? resolve(ASSETS_ROOT, '../build/native');
export const PROGRAM = resolve(NATIVE_BUILD, 'src/tillerwise-beta');
export const DEFAULT_SERVE_PORT = 47811;

// A free loopback port for a test that restarts the program on the same origin. It lies below the
// system's ephemeral range, so no outgoing connection can take it between the two runs.
export async function restartablePort() {
  let first = 32768;
  try {
    first = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || first;
  } catch {
    // Not Linux: Linux's default floor will do.
  }
  const low = 10000;
  const high = Math.max(low + 1000, first) - 1;
  for (let attempt = 0; attempt < 50; attempt += 1) {
    const port = low + Math.floor(Math.random() * (high - low));
    if (await portIsFree(port)) return port;
  }
  throw new Error('no free loopback port below the ephemeral range');
}

// Whether a loopback port can be listened on now.
export function portIsFree(port) {
  return new Promise((done) => {
    const probe = createServer();
    probe.once('error', () => done(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => done(true)));
  });
}

export const DEFAULT_PORT_TAKEN = `Port ${DEFAULT_SERVE_PORT}, the serve mode's default port, is taken by another program on `
  + 'this machine, so the program cannot be started on it: stop that program and run this test again.';

// `startServe` on the default port; when another program holds the port, it fails with
// DEFAULT_PORT_TAKEN instead of the program's own complaint.
export async function startServeOnDefaultPort({ home, args = [] }) {
  if (!(await portIsFree(DEFAULT_SERVE_PORT))) throw new Error(DEFAULT_PORT_TAKEN);
  try {
    return await startServe({ home, port: null, args });
  } catch (error) {
    if (!(await portIsFree(DEFAULT_SERVE_PORT))) throw new Error(DEFAULT_PORT_TAKEN);
    throw error;
  }
}

// Every program started here that has not ended, so that a run stopped from outside can end them.
const running = new Set();
export function stopRunningPrograms() {
  for (const child of running) child.kill('SIGTERM');
}

// Resolves once the program has printed its address: {url, origin, port, token, pid, stop}.
// `args` are further serve-time options (e.g. "--map-tile-origin=http://127.0.0.1:P").
export function startServe({ home, port = 0, args: extra = [] }) {
  if (!existsSync(PROGRAM)) throw new Error(`tillerwise-beta missing at ${PROGRAM}; build the native tree first`);
  const args = ['--serve'];
  if (port !== undefined && port !== null) args.push(`--port=${port}`);
  args.push(...extra);
  const child = spawn(PROGRAM, args, { env: { HOME: home, PATH: process.env.PATH }, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((done) => child.once('exit', (code, signal) => {
    running.delete(child);
    done({ code, signal });
  }));
  let stopping = false;
  const stop = async () => {
    stopping = true;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return exited;
  };
  // A program that ends before its test stops it says how, with what it wrote to stderr.
  exited.then(({ code, signal }) => {
    if (!stopping) console.error(`tillerwise-beta --serve ended during the test (code ${code}, signal ${signal}):\n${stderr.slice(-20000)}`);
  });
  return new Promise((resolveStart, rejectStart) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      stop();
      rejectStart(new Error(`no address printed within 60 s: ${stderr}`));
    }, 60000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = /^Tillerwise serving at (http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]+)$/.exec(line);
      if (!match) {
        stop();
        rejectStart(new Error(`unexpected first line: ${line}`));
        return;
      }
      resolveStart({
        url: `${match[1]}/#token=${match[3]}`,
        origin: match[1],
        port: Number(match[2]),
        token: match[3],
        pid: child.pid,
        stop,
      });
    });
    exited.then(({ code }) => {
      clearTimeout(timer);
      rejectStart(new Error(`tillerwise-beta ended (${code}): ${stderr}`));
    });
  });
}
