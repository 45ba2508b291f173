// The "Vakaros" section of the Settings popup: an event id, the prestart minutes, "Find Races" with
// the event's races, "Import" and "Cancel". Built by script; the names from the service are set as
// text.

const text = (value) => (value === undefined || value === null ? '' : String(value));

export function mountVakarosSettingsSection({ documentRef = globalThis.document, popup, runtime, setStatus = () => {} }) {
  const body = popup && (popup.querySelector('.popup-body') || popup);
  if (!body || !runtime) return null;
  const make = (tag, props = {}) => Object.assign(documentRef.createElement(tag), props);
  const section = make('section', { className: 'settings-section vakaros-section', id: 'vakarosSettingsSection' });
  section.setAttribute('aria-labelledby', 'settingsVakarosHeading');
  const heading = make('h3', { id: 'settingsVakarosHeading', textContent: 'Vakaros' });
  const state = runtime.getState();
  const idRow = make('label', { className: 'settings-row' });
  const idInput = make('input', { type: 'text', id: 'vakarosRaceIdInput', value: state.raceId, placeholder: 'Event id', spellcheck: false });
  idInput.setAttribute('aria-label', 'Vakaros event id');
  idRow.append('Event id', idInput);
  const prestartRow = make('label', { className: 'settings-row' });
  const prestart = make('input', { type: 'number', id: 'vakarosPrestartInput', min: '0', max: '30', step: '1', value: String(state.prestartMinutes) });
  prestartRow.append('Marks before start (min)', prestart);
  const buttons = make('div', { className: 'settings-row' });
  const find = make('button', { type: 'button', id: 'vakarosFindRacesBtn', textContent: 'Find Races' });
  const select = make('select', { id: 'vakarosRaceSelect' });
  select.setAttribute('aria-label', 'Vakaros race');
  const importBtn = make('button', { type: 'button', id: 'vakarosImportBtn', textContent: 'Import' });
  const cancel = make('button', { type: 'button', id: 'vakarosCancelBtn', textContent: 'Cancel', disabled: true });
  cancel.setAttribute('aria-label', 'Cancel Vakaros import');
  buttons.append(find, select, importBtn, cancel);
  const output = make('pre', { className: 'vakaros-races', id: 'vakarosRaceLines' });
  section.append(heading, idRow, prestartRow, buttons, output);
  const footer = body.querySelector('.settings-edit-actions');
  if (footer) body.insertBefore(section, footer);
  else body.append(section);

  const fillRaces = (windows) => {
    select.replaceChildren(make('option', { value: 'all', textContent: 'All races' }));
    for (const w of windows) select.append(make('option', { value: w.key, textContent: w.label }));
    const chosen = runtime.getState().selectedRace;
    select.value = windows.some((w) => w.key === chosen) ? chosen : 'all';
  };
  fillRaces([]);
  const setBusy = (busy) => {
    find.disabled = busy;
    importBtn.disabled = busy;
    select.disabled = busy;
    cancel.disabled = !busy;
  };
  const report = (line, bad = false) => {
    output.textContent = text(line);
    setStatus(text(line), bad);
  };

  idInput.addEventListener('change', () => runtime.setState({ raceId: idInput.value }));
  prestart.addEventListener('change', () => {
    prestart.value = String(runtime.setState({ prestartMinutes: prestart.value }).prestartMinutes);
  });
  select.addEventListener('change', () => runtime.setState({ selectedRace: select.value }));
  find.addEventListener('click', async () => {
    runtime.setState({ raceId: idInput.value });
    setBusy(true);
    cancel.disabled = true;
    try {
      const { windows, lines } = await runtime.findRaces(idInput.value);
      fillRaces(windows);
      report(lines.join('\n'));
    } catch (error) {
      report(error && error.message ? error.message : String(error), true);
    } finally {
      setBusy(false);
    }
  });
  importBtn.addEventListener('click', async () => {
    runtime.setState({ raceId: idInput.value, selectedRace: select.value });
    setBusy(true);
    try {
      const result = await runtime.importEvent(idInput.value, { selectedRaceKey: select.value });
      report(result.ok ? result.summary : result.error, !result.ok && !result.canceled);
    } finally {
      setBusy(runtime.isRunning());
    }
  });
  cancel.addEventListener('click', () => {
    if (runtime.cancel()) report('Vakaros import canceled.');
  });
  return Object.freeze({ section, dispose: () => section.remove() });
}
