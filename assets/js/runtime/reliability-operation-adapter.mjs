// The operation calls that windows and runtimes make on the observability runtime: each does
// nothing (or answers null) when there is no runtime or its getter fails.

export function createReliabilityOperationAdapter(getRuntime = () => null) {
  const runtime = () => {
    try {
      const found = typeof getRuntime === 'function' ? getRuntime() : null;
      return found && typeof found === 'object' ? found : null;
    } catch {
      return null;
    }
  };
  const call = (name, fallback, ...args) => {
    const found = runtime();
    if (!found || typeof found[name] !== 'function') return fallback;
    try {
      return found[name](...args);
    } catch {
      return fallback;
    }
  };
  return Object.freeze({
    startReliabilityOperation: (operation, stage) => call('startOperation', null, operation, stage) ?? null,
    finishReliabilityOperation: (token) => {
      call('finishOperation', undefined, token);
    },
    reportOperationFailure: (failure) => {
      call('recordOperationFailure', undefined, failure);
    },
  });
}
