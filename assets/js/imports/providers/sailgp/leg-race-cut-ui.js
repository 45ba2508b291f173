// The "Cut SailGP Races" review dialog: one row per fleet race with its box, race number and
// title, and the hints of its span, boats, raw race numbers, legs and teams. `open(plan, {logCount})`
// resolves {canceled, groups}.

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const dash = (list) => (Array.isArray(list) && list.length > 0 ? list.join(', ') : '-');

function timeSpan(fromMs, toMs, timeZone) {
  const format = (ms) => {
    try {
      return new Intl.DateTimeFormat('en-GB', { timeZone: timeZone || 'UTC', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(ms));
    } catch {
      return new Date(ms).toISOString().slice(11, 19);
    }
  };
  return Number.isFinite(fromMs) && Number.isFinite(toMs) ? `${format(fromMs)}-${format(toMs)} ${timeZone || 'UTC'}` : '-';
}

export const digitsOnly = (value) => String(value ?? '').replace(/\D+/g, '');

// The reviewed race number: the digits typed, else the group's own number.
export function reviewedRaceNumber(typed, group) {
  const digits = digitsOnly(typed);
  const n = digits === '' ? NaN : Number(digits);
  if (Number.isFinite(n) && n > 0) return n;
  return Number(group.proposedRaceNumber) > 0 ? Number(group.proposedRaceNumber) : group.ordinal;
}

export function reviewedTitle(typed, group) {
  const title = String(typed ?? '').replace(/[\r\n]+/g, ' ').trim();
  return title || String(group.title || '').trim() || 'Race';
}

export function createSailGpRaceCutModalController({ documentRef = globalThis.document, modalId = 'sailGpRaceCutModal' } = {}) {
  let pending = null;

  function summaryText(groupCount, logCount) {
    if (groupCount === 0) return `No SailGP leg-number race candidates were found in the selected log${logCount === 1 ? '' : 's'}.`;
    const logs = Number.isFinite(logCount) ? `${logCount} full-day log${logCount === 1 ? '' : 's'}` : 'selected full-day logs';
    return `Found ${plural(groupCount, 'SailGP race candidate')} across ${logs}. Edit race numbers or titles, then choose which races to cut.`;
  }

  function open(plan, { logCount } = {}) {
    const doc = documentRef;
    const modal = doc.getElementById(modalId);
    if (!modal) return Promise.resolve({ canceled: true, groups: [] });
    if (pending) pending({ canceled: true, groups: [] });
    const groups = Array.isArray(plan && plan.groups) ? plan.groups : [];
    const card = modal.querySelector('.modal-card') || modal;
    card.classList.add('sailgp-race-cut-card');
    const body = card.querySelector('.modal-body') || card;
    body.replaceChildren();
    const summary = doc.createElement('div');
    summary.className = 'sailgp-race-cut-summary';
    summary.textContent = summaryText(groups.length, logCount);
    const list = doc.createElement('div');
    list.className = 'sailgp-race-cut-list';
    const rows = [];
    if (groups.length === 0) {
      const empty = doc.createElement('div');
      empty.className = 'sailgp-race-cut-empty';
      empty.textContent = 'No race logs will be created.';
      list.append(empty);
    }
    for (const group of groups) {
      const row = doc.createElement('div');
      row.className = 'sailgp-race-cut-row';
      row.dataset.groupId = group.groupId;
      const box = doc.createElement('input');
      box.type = 'checkbox';
      box.checked = true;
      box.className = 'sailgp-race-cut-enabled';
      box.setAttribute('aria-label', `Cut ${group.title}`);
      const number = doc.createElement('input');
      number.type = 'text';
      number.inputMode = 'numeric';
      number.className = 'sailgp-race-cut-number';
      number.value = String(group.proposedRaceNumber ?? '');
      number.setAttribute('aria-label', 'Race number');
      number.addEventListener('input', () => {
        const kept = digitsOnly(number.value);
        if (kept !== number.value) number.value = kept;
      });
      const title = doc.createElement('input');
      title.type = 'text';
      title.className = 'sailgp-race-cut-title';
      title.value = String(group.title ?? '');
      title.setAttribute('aria-label', 'Race title');
      title.addEventListener('input', () => {
        if (/[\r\n]/.test(title.value)) title.value = title.value.replace(/[\r\n]+/g, ' ');
      });
      const hint = doc.createElement('div');
      hint.className = 'sailgp-race-cut-hint';
      hint.textContent = `${timeSpan(group.minStart, group.maxEnd, group.timeZone)} | ${plural(group.assignments.length, 'boat')} | raw ${dash(group.rawRaceNumbers)} | legs ${dash(group.legs)} | teams ${dash(group.teams)}`;
      row.append(box, number, title, hint);
      list.append(row);
      rows.push({ group, box, number, title });
    }
    const actions = doc.createElement('div');
    actions.className = 'sailgp-race-cut-actions';
    const cancel = doc.createElement('button');
    cancel.type = 'button';
    cancel.className = 'sailgp-race-cut-cancel';
    cancel.textContent = 'Cancel';
    const apply = doc.createElement('button');
    apply.type = 'button';
    apply.className = 'primary sailgp-race-cut-apply';
    apply.textContent = 'Cut races';
    apply.disabled = groups.length === 0;
    actions.append(cancel, apply);
    body.append(summary, list, actions);
    modal.style.zIndex = '7200';
    modal.classList.add('visible');
    return new Promise((resolve) => {
      const finish = (answer) => {
        pending = null;
        modal.classList.remove('visible');
        modal.removeEventListener('click', onBackdrop);
        resolve(answer);
      };
      const onBackdrop = (event) => {
        if (event.target === modal) finish({ canceled: true, groups: [] });
      };
      pending = finish;
      modal.addEventListener('click', onBackdrop);
      cancel.addEventListener('click', () => finish({ canceled: true, groups: [] }));
      apply.addEventListener('click', () => finish({
        canceled: false,
        groups: rows.map(({ group, box, number, title }) => ({
          ...group, enabled: box.checked, raceNumber: reviewedRaceNumber(number.value, group), title: reviewedTitle(title.value, group),
        })),
      }));
    });
  }

  return Object.freeze({ open, isOpen: () => pending !== null, summaryText });
}
