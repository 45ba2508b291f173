// Headless Debian Chromium driven by playwright-core.
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.TW_CHROMIUM ?? '/usr/bin/chromium';
// No host but 127.0.0.1 resolves: a request that would leave the machine fails at once.
export const LOOPBACK_ONLY = '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1';
// Headless Chromium still makes each window's address bar popups (two pages of their own, about a
// second of CPU a window), which no test sees. Chromium reads only the last --disable-features, so
// this one also names the features that playwright-core 1.66 turns off with its own.
const PLAYWRIGHT_DISABLED_FEATURES = ['AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose',
  'HttpsUpgrades', 'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding',
  'SuppressFullscreenFromUnfocusedView', 'ThirdPartyStoragePartitioning', 'AvoidCorsURLLoaderRestartOnRedirect',
  'TcpPortRandomizationWin', 'OptimizationHints', 'NetworkTimeServiceQuerying', 'AimEnabled', 'PreconnectToSearch'];
const NO_OMNIBOX_POPUPS = `--disable-features=${[...PLAYWRIGHT_DISABLED_FEATURES,
  'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup', 'WebUIOmniboxFullPopup'].join(',')}`;

// `webgl` draws WebGL through SwiftShader instead of turning the GPU off.
export async function launchBrowser({ webgl = false } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      ...(webgl ? ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'] : ['--disable-gpu']),
      '--disable-background-networking',
      '--disable-component-update',
      NO_OMNIBOX_POPUPS,
      '--no-first-run',
      '--disable-quic',
      '--disable-sync',
      LOOPBACK_ONLY,
    ],
  });
}

// Opens a blank page of the server's origin and fails the test on any page error.
export async function openPage(browser, origin, path = '/tests/e2e/support/blank.html') {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(origin + path);
  return { page, errors };
}

// A browser whose profile (and so its web storage) lives in `userDataDir`; `webgl` draws WebGL
// through SwiftShader instead of turning the GPU off.
// The main window loads more resources than the browser's default timing buffer of 250 keeps,
// and tests read modules and workers the page loaded from that list.
export async function launchPersistentBrowser(userDataDir, { webgl = false } = {}) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: ['--headless', '--no-sandbox', ...(webgl ? ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'] : ['--disable-gpu']),
      '--disable-background-networking', '--no-first-run', NO_OMNIBOX_POPUPS, LOOPBACK_ONLY],
  });
  await context.addInitScript(() => performance.setResourceTimingBufferSize(5000));
  return context;
}

// Playwright turns Chromium's network inspector on in the page and in its workers, which then keeps in
// the renderer a copy of every body fetched (about 14 MiB for the module's 10 MB, and each saved log
// an open reads): memory that the page without an inspector does not hold. Each session of
// `context`, and each one Playwright makes later in this process, is told to keep none (no response's
// body can be read then). Answers whether Playwright's sessions could be reached.
export async function keepNoResponseCopies(context) {
  const first = context.pages()[0];
  const manager = first && context._connection?.toImpl?.(first)?.delegate?._networkManager;
  if (!manager?._sessions || typeof manager.addSession !== 'function') return false;
  const keepNone = (session) => session.send('Network.enable', { maxTotalBufferSize: 1, maxResourceBufferSize: 1 }).catch(() => {});
  const proto = Object.getPrototypeOf(manager);
  const addSession = proto.addSession;
  proto.addSession = async function addSessionKeepingNone(session, ...rest) {
    const added = await addSession.call(this, session, ...rest);
    await keepNone(session);
    return added;
  };
  await Promise.all([...manager._sessions.keys()].map(keepNone));
  return true;
}
