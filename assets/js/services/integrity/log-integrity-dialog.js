// The results dialog of the log integrity batch. Every name and message goes in as text.

import {
  cardTitle, dialogTitle, evidenceText, failedCheckText, issueHeading, issueRange, needsReview, omittedText,
  reviewCards, severityText, sortIssues, summaryText, DEFAULT_BACKEND, DEFAULT_IMPORT_BACKEND,
} from './log-integrity-results.js';

function element(document, tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const defaultTimeFormat = (ms) => new Date(ms).toLocaleString();

// items: [{ result, fileName, logName, backend }] in batch order. Resolves, once the dialog is
// closed (either close button, the backdrop or Escape), with { needReview, total }.
export function showLogIntegrityDialog({ document, items, imported = false, manual = !imported, formatTime = defaultTimeFormat }) {
  const total = items.length;
  const needReview = items.filter((item) => needsReview(item.result)).length;
  if (needReview === 0 && !manual) return Promise.resolve({ needReview, total, shown: false });

  const backdrop = element(document, 'div', 'tw-integrity-backdrop');
  backdrop.style.cssText = 'position:fixed;inset:0;display:flex;align-items:center;justify-content:center;' +
    'background:rgba(0,0,0,0.35);z-index:7000';
  const dialog = element(document, 'div', 'tw-integrity-dialog');
  // The page's panel colours, so that the dialog follows the light and the dark theme.
  dialog.style.cssText = 'max-width:640px;max-height:80vh;overflow:auto;background:var(--panel,#fff);color:var(--text,#111);' +
    'border:1px solid var(--ui-panel-border,#ddd);padding:16px 20px;border-radius:8px;font-size:14px';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  const header = element(document, 'div', 'tw-integrity-header');
  header.style.cssText = 'display:flex;align-items:center;justify-content:space-between;gap:12px';
  const title = element(document, 'h2', 'tw-integrity-title', dialogTitle(imported));
  const closeTop = element(document, 'button', 'tw-integrity-close', '\u00d7');
  closeTop.type = 'button';
  closeTop.setAttribute('aria-label', 'Close');
  header.append(title, closeTop);
  dialog.append(header, element(document, 'p', 'tw-integrity-summary', summaryText({ imported, needReview, total })));

  const list = element(document, 'div', 'tw-integrity-cards');
  const fallbackBackend = imported ? DEFAULT_IMPORT_BACKEND : DEFAULT_BACKEND;
  for (const item of reviewCards(items)) {
    const card = element(document, 'section', 'tw-integrity-card');
    card.style.cssText = 'border-top:1px solid var(--ui-panel-border,#ddd);padding-top:8px;margin-top:8px';
    card.append(element(document, 'h3', 'tw-integrity-card-title', cardTitle(item)),
      element(document, 'div', 'tw-integrity-backend', item.backend || fallbackBackend));
    const { result } = item;
    if (result.checkFailed === true) {
      card.append(element(document, 'p', 'tw-integrity-failed', failedCheckText(result)));
    } else {
      const issues = element(document, 'ul', 'tw-integrity-issues');
      for (const issue of sortIssues(result.issues)) {
        const row = element(document, 'li', 'tw-integrity-issue');
        row.style.marginBottom = '6px';
        row.append(element(document, 'div', 'tw-integrity-issue-label', issueHeading(issue)),
          element(document, 'div', 'tw-integrity-issue-severity', severityText(issue.severity)),
          element(document, 'div', 'tw-integrity-issue-range', issueRange(issue, formatTime)));
        const evidence = evidenceText(issue.evidence);
        if (evidence) row.append(element(document, 'div', 'tw-integrity-issue-evidence', evidence));
        issues.append(row);
      }
      card.append(issues);
      const omitted = omittedText(result);
      if (omitted) card.append(element(document, 'p', 'tw-integrity-omitted', omitted));
    }
    list.append(card);
  }
  const footer = element(document, 'div', 'tw-integrity-footer');
  const closeBottom = element(document, 'button', 'tw-integrity-done', 'Close');
  closeBottom.type = 'button';
  footer.append(closeBottom);
  dialog.append(list, footer);
  backdrop.append(dialog);
  document.body.append(backdrop);
  closeBottom.focus?.({ preventScroll: true });

  return new Promise((resolve) => {
    const close = () => {
      document.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      resolve({ needReview, total, shown: true });
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
      }
    };
    closeTop.addEventListener('click', close);
    closeBottom.addEventListener('click', close);
    backdrop.addEventListener('click', (event) => { if (event.target === backdrop) close(); });
    document.addEventListener('keydown', onKey, true);
  });
}
