// tillerwise-beta --serve and an unauthenticated 300 MB upload on loopback: it is refused from
// its head before its body arrives, the server's memory peak stays near idle, and an authorised
// call is answered while the upload is still open.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startServe } from './support/program.mjs';

const UPLOAD_BYTES = 300 * 1024 * 1024;

let home;
let server;

before(async () => {
  home = mkdtempSync(join(tmpdir(), 'tw-serve-upload-'));
  server = await startServe({ home, port: 0 });
});

after(async () => {
  await server?.stop();
  rmSync(home, { recursive: true, force: true });
});

function peakKiB(pid) {
  const match = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(match[1]);
}

async function authorisedCall() {
  const response = await fetch(`${server.origin}/ipc/shell%3Aapp.version`, {
    method: 'POST',
    headers: { authorization: `Bearer ${server.token}`, 'content-type': 'application/json', 'x-tillerwise-ipc': '1' },
    body: '{}',
  });
  return { status: response.status, body: await response.text() };
}

// Sends the head, then the body in 1 MiB pieces until all is sent or the server ends the
// connection, and keeps its side open until released (bounded: at most UPLOAD_BYTES, at most
// 60 s).
function hostileUpload() {
  let release;
  const released = new Promise((go) => {
    release = go;
  });
  const socket = connect({ port: server.port, host: '127.0.0.1', allowHalfOpen: true });
  const state = { sent: 0, sentAtAnswer: null, answer: '', ended: false };
  const piece = Buffer.alloc(1024 * 1024, 0x61);
  const finished = new Promise((done) => {
    const timer = setTimeout(() => socket.destroy(), 60000);
    socket.on('data', (data) => {
      if (state.sentAtAnswer === null) state.sentAtAnswer = state.sent;
      state.answer += data.toString('latin1');
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      state.ended = true;
      done(state);
    });
  });
  socket.on('connect', async () => {
    socket.write(
      `POST /ipc/shell%3Aapp.version HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n` +
        `Content-Type: application/octet-stream\r\nContent-Length: ${UPLOAD_BYTES}\r\n\r\n`,
    );
    while (state.sent < UPLOAD_BYTES && !socket.destroyed && !state.ended) {
      state.sent += piece.length;
      if (!socket.write(piece)) await new Promise((go) => socket.once('drain', go).once('close', go));
    }
    await released;
    socket.end();
  });
  return { state, finished, release };
}

test('an unauthenticated 300 MB upload is refused from its head and costs no memory', async () => {
  assert.equal((await authorisedCall()).status, 200);
  const idle = peakKiB(server.pid);

  const upload = hostileUpload();
  while (upload.state.sent < 8 * 1024 * 1024 && !upload.state.ended) await new Promise((go) => setTimeout(go, 5));
  const started = performance.now();
  const answer = await authorisedCall();
  const answerMs = performance.now() - started;
  const uploadOpenAtAnswer = !upload.state.ended;
  upload.release();
  const done = await upload.finished;
  const peak = peakKiB(server.pid);

  assert.deepEqual(answer, { status: 200, body: '"Tillerwise serve mode"' });
  assert.ok(uploadOpenAtAnswer, 'the authorised call was answered while the upload was open');
  assert.match(done.answer, /^HTTP\/1\.1 403 /);
  assert.ok(done.sentAtAnswer < UPLOAD_BYTES, `refused after ${done.sentAtAnswer} body bytes`);
  const growthMiB = (peak - idle) / 1024;
  assert.ok(growthMiB < 50, `memory peak grew by ${growthMiB.toFixed(1)} MiB`);
  console.log(
    `upload refused after ${(done.sentAtAnswer / 1048576).toFixed(1)} MiB sent; authorised call ${answerMs.toFixed(1)} ms; ` +
      `VmHWM idle ${idle} kB, after ${peak} kB (+${growthMiB.toFixed(1)} MiB)`,
  );
});
