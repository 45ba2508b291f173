// Stand-ins for the diagnostics tests: the host's consent command (the same transitions as the
// native one), a fetch that records its requests and answers from a list, and a UUID source.
export function fakeConsentCommand() {
  const calls = [];
  const command = async (stateJson, commandJson) => {
    const body = JSON.parse(commandJson);
    calls.push(body);
    const state = stateJson === null ? null : JSON.parse(stateJson);
    const transition = { contractName: 'TillerwiseDiagnosticsConsentTransition', contractVersion: 1 };
    if (body.command === 'init') {
      transition.state = { contractName: 'TillerwiseDiagnosticsConsent', contractVersion: 1, errorReports: false, usageSummaries: false,
        invitationSeen: false, revision: 0 };
    } else if (!state) {
      throw new Error('Diagnostics consent command requires state.');
    } else if (body.command === 'validate') {
      transition.state = state;
    } else if (body.command === 'authorize') {
      transition.state = state;
      transition.authorized = state[body.category] === true && body.expectedRevision === state.revision;
    } else if (body.command === 'setChoices') {
      transition.categoriesToPurge = ['errorReports', 'usageSummaries'].filter((key) => state[key] && !body[key]);
      const changed = state.errorReports !== body.errorReports || state.usageSummaries !== body.usageSummaries;
      transition.state = { ...state, errorReports: body.errorReports, usageSummaries: body.usageSummaries, revision: state.revision + (changed ? 1 : 0) };
    } else if (body.command === 'markInvitationSeen') {
      transition.state = { ...state, invitationSeen: true, revision: state.revision + (state.invitationSeen ? 0 : 1) };
    } else {
      throw new Error('Diagnostics consent command is invalid.');
    }
    return JSON.stringify(transition);
  };
  return { command, calls };
}

// `answers`: a function (url, init) → {status, body} or an Error to throw.
export function recordingFetch(answers = () => ({ status: 200, body: '{}' })) {
  const requests = [];
  const fetchImpl = async (url, init = {}) => {
    requests.push({ url, init, body: typeof init.body === 'string' ? JSON.parse(init.body) : init.body });
    const answer = await answers(url, init);
    if (answer instanceof Error) throw answer;
    return { status: answer.status, text: async () => (answer.body === undefined ? '' : answer.body) };
  };
  return { fetchImpl, requests };
}

export function uuidSource() {
  let n = 0;
  return () => {
    n += 1;
    return `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
  };
}
