// The worker side of a Vakaros import: on "start" it downloads and cuts the event, asks the page
// for classes, time zones and saves ("request" / "response"), streams each log's rows in chunks
// ("saveChunk") and ends with "done" or "error".

import { createVakarosApiImportUtils, rowsOfLog } from './vakaros-api-import-utils.js';

export const VAKAROS_CHUNK_ROWS = 1500;
export const VAKAROS_MIN_CHUNK_ROWS = 16;

// Posts `rows` in chunks of `size`; a chunk that cannot be posted goes again at half the size,
// down to 16 rows.
export function postRowChunks(post, saveId, rows, size = VAKAROS_CHUNK_ROWS) {
  let at = 0;
  let chunk = size;
  while (at < rows.length) {
    const part = rows.slice(at, at + chunk);
    try {
      post({ type: 'saveChunk', saveId, rows: part });
      at += part.length;
    } catch (error) {
      if (chunk <= VAKAROS_MIN_CHUNK_ROWS) throw new Error(`Vakaros rows could not be handed to the page: ${error && error.message ? error.message : String(error)}`);
      chunk = Math.max(VAKAROS_MIN_CHUNK_ROWS, Math.floor(chunk / 2));
    }
  }
}

// `post(message)` sends to the page; answers `onMessage(message)` for the page's messages.
export function createVakarosWorkerProtocol({ post, fetch = globalThis.fetch, chunkRows = VAKAROS_CHUNK_ROWS } = {}) {
  let nextReq = 1;
  let job = null;
  const send = (message) => post(job === null ? message : { ...message, job });
  const waiting = new Map();
  const abort = new AbortController();

  function request(action, fields = {}) {
    const reqId = nextReq++;
    return new Promise((resolve, reject) => {
      waiting.set(reqId, { resolve, reject });
      send({ type: 'request', reqId, action, ...fields });
    }).then((answer) => {
      if (!answer.ok) throw new Error(answer.error || `${action} failed`);
      return answer;
    });
  }

  async function run(eventId, options = {}) {
    const utils = createVakarosApiImportUtils({
      fetch, apiBase: options.apiBase, retries: options.retries, proxyPath: options.proxyPath || '', signal: abort.signal,
    });
    return utils.importRaceId(eventId, {
      selectedRaceKey: options.selectedRaceKey || 'all',
      prestartMinutes: Number.isInteger(options.prestartMinutes) ? options.prestartMinutes : 2,
      inProgressStage: options.inProgressStage || 'in_progress',
      onStatus: (line) => send({ type: 'status', text: line }),
      resolveClass: async (division) => (await request('class', { division })).className,
      resolveTimeZone: async ({ lat, lon }) => (await request('timezone', { lat, lon })).timeZone,
      saveLog: async (log, meta) => {
        const { columns, ...described } = log;
        const rows = rowsOfLog(log);
        const { saveId } = await request('saveBegin', { log: { ...described, rowCount: rows.length }, meta });
        postRowChunks(send, saveId, rows, chunkRows);
        return (await request('saveEnd', { saveId })).result;
      },
    });
  }

  function onMessage(message) {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'response') {
      const held = waiting.get(message.reqId);
      if (!held) return;
      waiting.delete(message.reqId);
      held.resolve(message);
      return;
    }
    if (message.type === 'start') {
      job = message.job === undefined ? null : message.job;
      send({ type: 'debug', text: `start event=${message.eventId}` });
      run(String(message.eventId || ''), message.options || {}).then(
        (result) => send({ type: 'done', result }),
        (error) => send({ type: 'error', error: error && error.message ? error.message : String(error) }),
      );
    }
  }

  return Object.freeze({ onMessage, cancel: () => abort.abort() });
}
