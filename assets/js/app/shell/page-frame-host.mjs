// A packaged page shown over the workspace in a same-origin frame, with its title and a close
// button: the desktop shell opens no page windows, so pages that stand alone (the course viewer)
// are shown here, in the desktop window and in serve mode alike. One page at a time.

const STYLES = `
.page-frame-host{position:absolute;inset:0;z-index:9000;display:flex;flex-direction:column;background:var(--bg,#0b1014);border:1px solid var(--ui-panel-border,rgba(255,255,255,.16))}
.page-frame-host-bar{display:flex;align-items:center;gap:8px;padding:4px 8px;font-size:12px;color:var(--text,#e7edf2);background:var(--panel,#121a21)}
.page-frame-host-title{flex:1;font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.page-frame-host-bar button{font:inherit;padding:1px 10px}
.page-frame-host iframe{flex:1;border:0;width:100%;min-height:0;background:#0b1014}
`;

// options: documentRef, container (the element the frame covers; the body without one), onChange(openPath|null).
export function createPageFrameHost(options = {}) {
  const doc = options.documentRef ?? globalThis.document;
  let current = null;
  let styled = false;

  function adoptStyles() {
    if (styled) return;
    styled = true;
    try {
      const sheet = new doc.defaultView.CSSStyleSheet();
      sheet.replaceSync(STYLES);
      doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
    } catch {
      // styles are cosmetic
    }
  }

  function close() {
    if (!current) return false;
    current.host.remove();
    try {
      current.onClose?.();
    } catch {
      // the opener's clean-up is its own
    }
    doc.removeEventListener('keydown', current.onKey, true);
    current = null;
    options.onChange?.(null);
    return true;
  }

  // Shows `path` (a page of the packaged assets, resolved against this page) titled `title`;
  // `onClose` runs once when it is closed.
  function open(path, title = '', onClose = null) {
    const url = new URL(String(path), doc.baseURI);
    if (url.origin !== new URL(doc.baseURI).origin) throw new Error('Only pages of the application are shown here');
    close();
    adoptStyles();
    const host = doc.createElement('div');
    host.className = 'page-frame-host';
    host.setAttribute('role', 'dialog');
    host.setAttribute('aria-label', String(title || url.pathname));
    const bar = doc.createElement('div');
    bar.className = 'page-frame-host-bar';
    const heading = doc.createElement('span');
    heading.className = 'page-frame-host-title';
    heading.textContent = String(title || url.pathname);
    const closeButton = doc.createElement('button');
    closeButton.type = 'button';
    closeButton.className = 'page-frame-host-close';
    closeButton.textContent = 'Close';
    closeButton.setAttribute('aria-label', `Close ${String(title || 'page')}`);
    closeButton.addEventListener('click', () => close());
    bar.append(heading, closeButton);
    const frame = doc.createElement('iframe');
    frame.src = url.href;
    frame.title = String(title || url.pathname);
    host.append(bar, frame);
    const container = options.container ?? doc.body;
    if (container !== doc.body && doc.defaultView.getComputedStyle(container).position === 'static') container.style.position = 'relative';
    container.append(host);
    const onKey = (event) => {
      if (event.key === 'Escape' && doc.activeElement !== frame) close();
    };
    doc.addEventListener('keydown', onKey, true);
    current = { host, frame, path: url.pathname, onKey, onClose: typeof onClose === 'function' ? onClose : null };
    options.onChange?.(url.pathname);
    return frame;
  }

  return Object.freeze({
    open,
    close,
    isOpen: () => current !== null,
    getFrame: () => current?.frame ?? null,
  });
}
