// The single-value picker ("singleValueModal"): a list of value keys, one of them chosen; answers
// the picked key, or null when cancelled.

export function createSingleValuePicker({ documentRef = globalThis.document } = {}) {
  const modal = documentRef?.getElementById('singleValueModal') ?? null;
  let settle = null;

  function finish(value) {
    if (!settle) return;
    const done = settle;
    settle = null;
    modal.classList.remove('visible');
    done(value);
  }

  // options: {title, keys, defaultKey}
  function pick({ title = 'Pick Value', keys = [], defaultKey = '' } = {}) {
    if (!modal) return Promise.resolve(null);
    finish(null);
    const heading = modal.querySelector('.modal-head').querySelector('h2');
    heading.textContent = title;
    const body = modal.querySelector('.modal-body');
    const select = documentRef.createElement('select');
    select.setAttribute('data-single-value', 'select');
    select.size = Math.min(12, Math.max(4, keys.length));
    for (const key of keys) {
      const option = documentRef.createElement('option');
      option.value = key;
      option.textContent = key;
      select.append(option);
    }
    select.value = keys.includes(defaultKey) ? defaultKey : (keys[0] ?? '');
    const actions = documentRef.createElement('div');
    actions.className = 'value-editor-actions';
    const cancel = documentRef.createElement('button');
    cancel.type = 'button';
    cancel.textContent = 'Cancel';
    const ok = documentRef.createElement('button');
    ok.type = 'button';
    ok.textContent = 'OK';
    ok.setAttribute('data-single-value', 'ok');
    cancel.addEventListener('click', () => finish(null));
    ok.addEventListener('click', () => finish(select.value || null));
    select.addEventListener('dblclick', () => finish(select.value || null));
    select.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') finish(select.value || null);
      if (event.key === 'Escape') finish(null);
    });
    actions.append(cancel, ok);
    body.replaceChildren(select, actions);
    modal.style.zIndex = '7002';
    modal.classList.add('visible');
    select.focus();
    return new Promise((resolve) => { settle = resolve; });
  }

  return Object.freeze({ pick, close: () => finish(null) });
}
