// One request to an outside service: no credentials, no caching, redirects refused, a timeout,
// and the body read up to a byte limit (the reading stops as soon as the limit is passed).

export class BodyTooLargeError extends Error {
  constructor(message = 'The answer exceeds the download size limit.') {
    super(message);
    this.name = 'BodyTooLargeError';
  }
}

// The timeout's and the redirect's errors carry names ("TimeoutError", "RedirectError") that
// callers tell them by.
const namedError = (name, message) => Object.assign(new Error(message), { name });

// Joins the caller's signal and a timeout; `done()` clears the timer.
function timedSignal(signal, timeoutMs) {
  const controller = new AbortController();
  const abort = () => controller.abort(signal && signal.reason !== undefined ? signal.reason : new Error('aborted'));
  if (signal) {
    if (signal.aborted) abort();
    else signal.addEventListener('abort', abort, { once: true });
  }
  const timer = Number.isFinite(timeoutMs) && timeoutMs > 0
    ? setTimeout(() => controller.abort(namedError('TimeoutError', 'The request timed out.')), timeoutMs) : null;
  return {
    signal: controller.signal,
    done() {
      if (timer !== null) clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', abort);
    },
  };
}

// Reads at most `maxBytes` of `response`'s body; more throws `tooLarge()`.
export async function readBodyBounded(response, maxBytes, tooLarge = () => new BodyTooLargeError()) {
  const declared = Number(response.headers && response.headers.get ? response.headers.get('content-length') : NaN);
  if (Number.isFinite(declared) && declared > maxBytes) {
    if (response.body && typeof response.body.cancel === 'function') await response.body.cancel().catch(() => {});
    throw tooLarge();
  }
  // A declared length within the limit: the body cannot be longer, and is read whole.
  if ((Number.isFinite(declared) && declared > 0) || !response.body || typeof response.body.getReader !== 'function') {
    const whole = new Uint8Array(await response.arrayBuffer());
    if (whole.byteLength > maxBytes) throw tooLarge();
    return whole;
  }
  const reader = response.body.getReader();
  const parts = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > maxBytes) {
      await reader.cancel().catch(() => {});
      throw tooLarge();
    }
    parts.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.byteLength;
  }
  return out;
}

// Answers {status, ok, headers, bytes} (with `asText`, {..., text} instead of bytes); a redirect,
// a timeout or a network failure throws.
export async function fetchBounded(fetchImpl, url, {
  method = 'GET', maxBytes = 2 * 1024 * 1024, timeoutMs = 20000, signal = null, tooLarge, headers = undefined, asText = false,
} = {}) {
  if (typeof fetchImpl !== 'function') throw new Error('fetch is unavailable');
  const timed = timedSignal(signal, timeoutMs);
  try {
    const response = await fetchImpl(url, {
      method, credentials: 'omit', cache: 'no-store', redirect: 'error', signal: timed.signal, ...(headers ? { headers } : {}),
    });
    if (response.redirected || (response.status >= 300 && response.status < 400)) throw namedError('RedirectError', 'The service answered with a redirect.');
    if (!response.ok) {
      if (response.body && typeof response.body.cancel === 'function') await response.body.cancel().catch(() => {});
      return { status: response.status, ok: false, headers: response.headers, bytes: new Uint8Array(0), text: '' };
    }
    // A declared length within the limit is read as text at once (the body cannot be longer).
    const declared = Number(response.headers && response.headers.get ? response.headers.get('content-length') : NaN);
    if (asText && Number.isFinite(declared) && declared > 0 && declared <= maxBytes && typeof response.text === 'function') {
      return { status: response.status, ok: true, headers: response.headers, text: await response.text() };
    }
    const bytes = await readBodyBounded(response, maxBytes, tooLarge);
    return asText ? { status: response.status, ok: true, headers: response.headers, text: decodeUtf8(bytes) }
      : { status: response.status, ok: true, headers: response.headers, bytes };
  } finally {
    timed.done();
  }
}

export const decodeUtf8 = (bytes) => new TextDecoder('utf-8').decode(bytes);
