// The pages' read-only handles: a promise of `read()` once the page's handle is ready.

export function whenPageReady(handle, read, what, { timeoutMs = 15000, pollMs = 50 } = {}) {
  return new Promise((resolve, reject) => {
    const began = Date.now();
    const poll = () => {
      if (handle.readiness === 'ready') return resolve(read());
      if (handle.readiness === 'failed' || Date.now() - began > timeoutMs) return reject(new Error(`${what} did not become ready`));
      return setTimeout(poll, pollMs);
    };
    poll();
  });
}
