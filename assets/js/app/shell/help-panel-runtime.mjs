// The help panel: one floating panel with the sections About, Getting Started, Check for Updates,
// Report a Problem, Privacy and Release Notes, opened from the Help menu or the sidebar's Help
// button. "Check for Updates" runs the update runtime's check and shows its outcome there; Privacy
// holds the two consent switches and Report a Problem the report form with its Send. Every text is
// inserted as text.

export const HELP_SECTIONS = Object.freeze([
  { id: 'about', label: 'About' },
  { id: 'getting_started', label: 'Getting Started' },
  { id: 'check_updates', label: 'Check for Updates' },
  { id: 'report_problem', label: 'Report a Problem' },
  { id: 'privacy', label: 'Privacy' },
  { id: 'release_notes', label: 'Release Notes' },
]);

const CHECKING = 'Checking for updates\u2026';
const CHECK_FAILED = 'Tillerwise couldn\u2019t check for updates. Check your internet connection and try again.';
const UPDATE_MESSAGES = Object.freeze({
  no_update: ['You\u2019re up to date.', false],
  available: ['An update is available. Follow the update prompt to install it.', false],
  install_failed: ['An update is available, but the last install attempt failed. Use the update prompt to try again.', true],
  browser_skipped: ['Update checks are available in the installed Tillerwise Beta app.', false],
  downloading: ['The update is already in progress.', false],
  installing: ['The update is already in progress.', false],
  restarting: ['The update is already in progress.', false],
  disposed: ['Update checking is unavailable because Tillerwise is closing.', true],
});

// The message and error style that the Check for Updates section shows for a check's phase.
export function updateCheckMessage(phase) {
  const known = Object.hasOwn(UPDATE_MESSAGES, phase) ? UPDATE_MESSAGES[phase] : null;
  return known ? { text: known[0], error: known[1] } : { text: CHECK_FAILED, error: true };
}

const GETTING_STARTED = [
  'Import logs with Import logs in the library on the right, or drop log files on the window.',
  'Click a log in the library to open it; open several to compare boats.',
  'Choose windows from Windows; drag a window by its title bar and resize it by its corner.',
  'Pick the time to study with the slider in the Controls dock; Left and Right move its end by a second (Shift: 15 seconds).',
  'F opens the filters, L the leg picker, Escape closes what is in front.',
];
const PRIVACY = [
  'Your logs stay on this computer: imported logs are kept in the log folder, and the layout and settings in this app\u2019s own storage.',
  'Diagnostic reports leave the computer only while you allow them with the switches below; switching one off stops it and deletes what was waiting to be sent.',
  'Looking up a log\u2019s place name sends its first position to the place-name service when this build has one.',
];
const REPORT = [
  'Describe what you did, what you expected and what happened instead, and press Send.',
];
const REPORT_DETAILS = 'Or copy the details below into your own report: this build and the app\u2019s recent debug lines, which may name your log files but hold none of their data.';
const CONSENT_SWITCHES = Object.freeze([
  { key: 'errorReports', label: 'Share error reports', hint: 'When something fails, a short report without your data goes to the crash-reporting service.' },
  { key: 'usageSummaries', label: 'Share usage summaries', hint: 'Counts of completed imports and openings, without your data, go to Tillerwise.' },
]);
const REPORT_ANSWERS = Object.freeze({
  message_too_short: 'Describe the problem in at least 10 characters.',
  sensitive_value: 'The description seems to hold a password or key. Remove it and send again.',
  invalid_email: 'Enter a valid e-mail address, or leave it empty.',
  issue_input_invalid: 'The report could not be sent as written. Shorten it and try again.',
  not_authorized: 'This build of Tillerwise cannot send reports. Copy the details below into an e-mail instead.',
  issue_rate_limited: 'Too many reports were sent. Try again later.',
  issue_service_unavailable: 'The report service is unavailable. Your report is kept; try again later.',
  issue_timeout: 'The report service did not answer. Your report is kept; try again later.',
  issue_connection_failed: 'The report service could not be reached. Your report is kept; try again later.',
});

// The text that the report form shows for a submission's answer.
export function problemReportMessage(answer) {
  if (answer && answer.ok === true) return { text: `Thank you. Your report was sent${answer.issueId ? ` (reference ${answer.issueId})` : ''}.`, error: false };
  const reason = answer && typeof answer.reason === 'string' ? answer.reason : '';
  return { text: Object.hasOwn(REPORT_ANSWERS, reason) ? REPORT_ANSWERS[reason] : 'The report could not be sent. Try again later.', error: true };
}

export function createHelpPanelRuntime({
  documentRef,
  container = documentRef && documentRef.body,
  releaseInfo = {},
  checkForUpdates = null,
  getDiagnosticsText = () => '',
  diagnostics = null,
  bringToFront = () => {},
  onOpen = () => {},
  debugLog = () => {},
} = {}) {
  if (!documentRef || !container) throw new Error('Help panel requires a document');
  const make = (tag, className, text) => {
    const element = documentRef.createElement(tag);
    if (className) element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  };
  let panel = null;
  let current = null;
  let check = null;
  const removers = [];
  const on = (target, type, handler, options) => {
    target.addEventListener(type, handler, options);
    removers.push(() => target.removeEventListener(type, handler, options));
  };

  const info = () => (releaseInfo && typeof releaseInfo === 'object' ? releaseInfo : {});
  const versionText = () => {
    const version = String(info().version || info().appVersion || '').replace(/^v/, '');
    return version !== '' ? version : 'unknown';
  };

  function paragraphs(body, lines) {
    for (const line of lines) body.appendChild(make('p', 'help-text', line));
  }

  function renderSection(body, id) {
    if (id === 'about') {
      body.appendChild(make('h3', 'help-heading', String(info().productName || 'Tillerwise')));
      const rows = [
        ['Version', versionText()],
        ['Build', [info().commit, info().buildDate].filter((part) => typeof part === 'string' && part !== '').join(' \u00b7 ') || 'development build'],
        ['Release', typeof info().release === 'string' && info().release !== '' ? info().release : 'not published'],
      ];
      const list = make('dl', 'help-facts');
      for (const [label, value] of rows) list.append(make('dt', '', label), make('dd', '', value));
      body.appendChild(list);
      paragraphs(body, ['A desktop application for studying the logs that sailing boats record.']);
    } else if (id === 'getting_started') {
      const list = make('ol', 'help-steps');
      for (const line of GETTING_STARTED) list.appendChild(make('li', '', line));
      body.appendChild(list);
    } else if (id === 'check_updates') {
      paragraphs(body, [`Installed version ${versionText()}.`]);
      const status = make('p', 'help-update-status');
      status.setAttribute('role', 'status');
      status.setAttribute('aria-live', 'polite');
      const again = make('button', 'help-update-check', 'Check again');
      again.type = 'button';
      again.addEventListener('click', () => runCheck());
      body.append(status, again);
    } else if (id === 'report_problem') {
      paragraphs(body, REPORT);
      renderReportForm(body);
      paragraphs(body, [REPORT_DETAILS]);
      const details = make('textarea', 'help-diagnostics');
      details.readOnly = true;
      details.rows = 8;
      details.setAttribute('aria-label', 'Problem report details');
      details.value = String(getDiagnosticsText() || '');
      const copy = make('button', 'help-copy', 'Copy details');
      copy.type = 'button';
      copy.addEventListener('click', async () => {
        details.select();
        try {
          await documentRef.defaultView.navigator.clipboard.writeText(details.value);
          copy.textContent = 'Copied';
        } catch {
          copy.textContent = 'Select the text and copy it';
        }
      });
      body.append(details, copy);
    } else if (id === 'privacy') {
      paragraphs(body, PRIVACY);
      renderConsentSwitches(body);
    } else if (id === 'release_notes') {
      body.appendChild(make('h3', 'help-heading', `Tillerwise ${versionText()}`));
      const notes = typeof info().releaseNotes === 'string' && info().releaseNotes.trim() !== ''
        ? info().releaseNotes
        : 'The notes of this release are shown when an update is offered. This build carries no notes of its own.';
      const text = make('p', 'help-text help-notes', notes);
      body.appendChild(text);
    }
  }

  // The two consent switches: disabled until the consent state is read, each change sent at once
  // and the switches set from the state that the host answers.
  function renderConsentSwitches(body) {
    const group = make('fieldset', 'help-consent');
    group.appendChild(make('legend', 'help-heading', 'Diagnostics'));
    const inputs = new Map();
    for (const entry of CONSENT_SWITCHES) {
      const row = make('label', 'help-switch');
      const input = make('input');
      input.type = 'checkbox';
      input.setAttribute('role', 'switch');
      input.dataset.consent = entry.key;
      input.disabled = true;
      const texts = make('span', 'help-switch-text');
      texts.append(make('span', 'help-switch-label', entry.label), make('span', 'help-switch-hint', entry.hint));
      row.append(input, texts);
      group.appendChild(row);
      inputs.set(entry.key, input);
    }
    const status = make('p', 'help-consent-status');
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    group.appendChild(status);
    body.appendChild(group);
    const apply = (state) => {
      for (const [key, input] of inputs) {
        input.checked = Boolean(state && state[key] === true);
        input.disabled = false;
      }
    };
    const fail = (error) => {
      status.textContent = 'Your choice could not be saved. Try again.';
      status.classList.add('error');
      debugLog(`[HELP] consent_failed err=${error && error.message}`, 'WARN');
    };
    if (!diagnostics || typeof diagnostics.consentState !== 'function') {
      status.textContent = 'Diagnostics sharing is unavailable in this window.';
      return;
    }
    Promise.resolve().then(() => diagnostics.consentState()).then(apply, (error) => {
      fail(error);
      for (const input of inputs.values()) input.disabled = false;
    });
    group.addEventListener('change', () => {
      const choices = {};
      for (const [key, input] of inputs) choices[key] = input.checked === true;
      status.textContent = '';
      status.classList.remove('error');
      Promise.resolve().then(() => diagnostics.setChoices(choices)).then((state) => {
        apply(state);
        status.textContent = 'Saved.';
      }, fail);
    });
  }

  // The report form: a description, an optional contact and Send.
  function renderReportForm(body) {
    const form = make('form', 'help-report-form');
    form.noValidate = true;
    const describe = make('label', 'help-field', 'Description');
    const message = make('textarea', 'help-report-message');
    message.rows = 5;
    message.maxLength = 2000;
    message.name = 'description';
    describe.appendChild(message);
    const reply = make('label', 'help-field', 'Contact e-mail (optional)');
    const contact = make('input', 'help-report-contact');
    contact.type = 'email';
    contact.name = 'contact';
    contact.maxLength = 254;
    contact.autocomplete = 'email';
    reply.appendChild(contact);
    const send = make('button', 'help-report-send', 'Send');
    send.type = 'submit';
    const status = make('p', 'help-report-status');
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    form.append(describe, reply, send, status);
    body.appendChild(form);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (send.disabled) return;
      send.disabled = true;
      status.textContent = 'Sending\u2026';
      status.classList.remove('error');
      let answer;
      try {
        answer = diagnostics && typeof diagnostics.submitIssue === 'function'
          ? await diagnostics.submitIssue({ message: message.value, contactEmail: contact.value })
          : { ok: false, reason: 'not_authorized' };
      } catch (error) {
        debugLog(`[HELP] report_failed err=${error && error.message}`, 'WARN');
        answer = { ok: false, reason: '' };
      }
      const shown = problemReportMessage(answer);
      status.textContent = shown.text;
      status.classList.toggle('error', shown.error);
      if (answer && answer.ok === true) {
        message.value = '';
        contact.value = '';
      }
      send.disabled = false;
    });
  }

  function build() {
    if (panel) return panel;
    const root = make('div', 'floating-popup help-panel hidden');
    root.id = 'helpPanel';
    root.setAttribute('data-help-panel', '');
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-labelledby', 'helpPanelTitle');
    const head = make('div', 'popup-head');
    const title = make('span', 'popup-title', 'Help');
    title.id = 'helpPanelTitle';
    const close = make('button', 'popup-close', 'X');
    close.type = 'button';
    close.setAttribute('aria-label', 'Close Help');
    head.append(title, close);
    const nav = make('div', 'help-nav');
    nav.setAttribute('role', 'tablist');
    nav.setAttribute('aria-label', 'Help sections');
    const tabs = new Map();
    for (const section of HELP_SECTIONS) {
      const tab = make('button', 'help-tab', section.label);
      tab.type = 'button';
      tab.setAttribute('role', 'tab');
      tab.dataset.helpSection = section.id;
      tabs.set(section.id, tab);
      nav.appendChild(tab);
    }
    const body = make('div', 'help-body');
    body.setAttribute('role', 'tabpanel');
    const layout = make('div', 'help-layout');
    layout.append(nav, body);
    root.append(head, layout);
    container.appendChild(root);
    on(close, 'click', () => hide());
    on(nav, 'click', (event) => {
      const tab = event.target && event.target.closest ? event.target.closest('[data-help-section]') : null;
      if (tab) show(tab.dataset.helpSection);
    });
    // Escape inside the panel closes it (the page's shortcuts leave the panel's keys alone).
    on(root, 'keydown', (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        hide();
      }
    });
    panel = { root, body, tabs };
    return panel;
  }

  function show(id) {
    const section = HELP_SECTIONS.find((candidate) => candidate.id === id) ? id : 'about';
    build();
    current = section;
    for (const [tabId, tab] of panel.tabs) {
      tab.setAttribute('aria-selected', String(tabId === section));
      tab.classList.toggle('active', tabId === section);
    }
    panel.body.replaceChildren();
    renderSection(panel.body, section);
    if (section === 'check_updates' && check) setUpdateStatus(CHECKING, false);
    return section;
  }

  function open(id = 'about') {
    const section = show(id);
    panel.root.classList.remove('hidden');
    bringToFront(panel.root);
    onOpen(section);
    const tab = panel.tabs.get(section);
    if (tab && typeof tab.focus === 'function') tab.focus();
    return section;
  }

  function hide() {
    if (panel) panel.root.classList.add('hidden');
    current = null;
  }

  function setUpdateStatus(text, error) {
    if (!panel || current !== 'check_updates') return;
    const status = panel.body.querySelector('.help-update-status');
    if (!status) return;
    status.textContent = text;
    status.classList.toggle('error', error === true);
  }

  // Runs the update check (a second request joins the one running) and shows its outcome while
  // the panel still shows the section.
  function runCheck() {
    if (check) return check;
    setUpdateStatus(CHECKING, false);
    check = (async () => {
      let phase = '';
      try {
        const snapshot = typeof checkForUpdates === 'function' ? await checkForUpdates() : null;
        phase = snapshot && typeof snapshot.phase === 'string' ? snapshot.phase : '';
      } catch (error) {
        debugLog(`[help] update check failed err=${error && error.message}`, 'WARN');
        phase = '';
      }
      const message = updateCheckMessage(phase);
      check = null;
      setUpdateStatus(message.text, message.error);
      return { phase, ...message };
    })();
    return check;
  }

  return Object.freeze({
    open,
    hide,
    isOpen: () => Boolean(panel && !panel.root.classList.contains('hidden')),
    currentSection: () => current,
    checkForUpdates() {
      open('check_updates');
      return runCheck();
    },
    dispose() {
      removers.splice(0).forEach((remove) => remove());
      if (panel) panel.root.remove();
      panel = null;
      current = null;
    },
  });
}
