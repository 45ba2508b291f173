// The settings panels' edit session: owners (one per settings family) are read when an edit
// begins, previewed while the user edits, and persisted on accept, in registration order. When
// one persist fails, the owners already saved get their earlier value back, newest first.

const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function createSettingsEditSession({ debugLog = () => {} } = {}) {
  const owners = new Map();
  let edit = null;

  function registerOwner(owner) {
    const id = owner && typeof owner.id === 'string' ? owner.id : '';
    if (id === '' || owners.has(id)) throw new Error(`Settings owner is invalid or duplicated: ${id}`);
    for (const name of ['read', 'preview', 'persist']) {
      if (typeof owner[name] !== 'function') throw new Error(`Settings owner ${id} requires ${name}`);
    }
    owners.set(id, owner);
    return () => owners.delete(id);
  }

  function begin() {
    if (edit) return false;
    const original = new Map();
    for (const [id, owner] of owners) original.set(id, copy(owner.read()));
    edit = { original, staged: new Map(original) };
    for (const [id, value] of original) owners.get(id).preview(copy(value));
    return true;
  }

  function stage(id, value) {
    if (!edit || !owners.has(id)) return false;
    edit.staged.set(id, copy(value));
    owners.get(id).preview(copy(value));
    return true;
  }

  function cancel() {
    if (!edit) return false;
    const { original, staged } = edit;
    edit = null;
    for (const [id, value] of original) {
      if (!same(value, staged.get(id))) owners.get(id).preview(copy(value));
    }
    return true;
  }

  async function accept() {
    if (!edit) return { status: 'inactive', persisted: [] };
    const { original, staged } = edit;
    edit = null;
    const saved = [];
    for (const [id, owner] of owners) {
      if (!staged.has(id) || same(staged.get(id), original.get(id))) continue;
      try {
        await owner.persist(copy(staged.get(id)));
        saved.push(id);
      } catch (error) {
        debugLog(`[settings] persist failed owner=${id} error=${error && error.message}`, 'WARN');
        for (const done of saved.slice().reverse()) {
          try {
            await owners.get(done).persist(copy(original.get(done)));
          } catch (undoError) {
            debugLog(`[settings] restore failed owner=${done} error=${undoError && undoError.message}`, 'WARN');
          }
        }
        for (const [other, value] of original) owners.get(other).preview(copy(value));
        return { status: 'failed', failedOwner: id, error: error && error.message ? error.message : String(error), persisted: [] };
      }
    }
    return { status: 'accepted', persisted: saved };
  }

  return Object.freeze({
    registerOwner,
    begin,
    stage,
    cancel,
    accept,
    isActive: () => edit !== null,
    hasOwner: (id) => owners.has(id),
    stagedValue: (id) => (edit && edit.staged.has(id) ? copy(edit.staged.get(id)) : undefined),
    getOwnerIds: () => Array.from(owners.keys()),
  });
}
