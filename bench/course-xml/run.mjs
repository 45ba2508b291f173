// The course XML parse at 1x, 2x and 4x its input, on three inputs: an endless tag
// (`<Race><Mark ` + 64,000 x "x" + `/></Race>` at 1x), closing tags that close nothing (16,000
// `<a>` then 16,000 `</b>` at 1x) and well-formed marks (25,000 at 1x, 100,000 at 4x). Each is
// timed in node (the plain-text scan alone) and in headless Chromium (as the page parses: the scan,
// then the browser's document parser where the scan cannot stand for it), each parse alone on a
// heap just collected, median of the rounds; the ratio judged is the 4x time over the 1x time
// (target at most 4.4). Then, in Chromium, the longest main-thread task while the course viewer
// reads a 256 KB file of each kind, of 65,000 empty elements and of the same after a comment (and
// the race XML service's answer holding the endless tag), from a task of the page to the status
// line: long-task entries, the longest frame gap beside (target: no task over 50 ms).
// Usage: node bench/course-xml/run.mjs [--rounds=N] [--node-only]
import { performance } from 'node:perf_hooks';
import v8 from 'node:v8';
import { runInNewContext } from 'node:vm';

import { parseRaceXmlOverlay } from '../../assets/js/imports/providers/sailgp-xml/sailgp-xml-utils.js';

const args = Object.fromEntries(process.argv.slice(2).map((a) => a.replace(/^--/, '').split('=')));
const rounds = Math.max(3, Number(args.rounds) || 7);
const SCALES = [1, 2, 4];

// Self-contained: also sent to the browser as text.
function makeInputs() {
  const marks = (n) => {
    const parts = ['<Race><RaceID>25011905</RaceID>'];
    for (let i = 0; i < n; i += 1) {
      parts.push(`<Mark SeqID="${i}" Name="M${i}" TargetLat="${(46 + (i % 1000) * 1e-5).toFixed(6)}" TargetLng="${(6 + Math.floor(i / 1000) * 1e-5).toFixed(6)}" SourceID="${i}"/>\n`);
    }
    parts.push('</Race>');
    return parts.join('');
  };
  return {
    'endless tag': (k) => `<Race><Mark ${'x'.repeat(64000 * k)}/></Race>`,
    'closing tags that close nothing': (k) => `${'<a>'.repeat(16000 * k)}${'</b>'.repeat(16000 * k)}`,
    'well-formed marks': (k) => marks(25000 * k),
  };
}

// Median ms of one parse per input and scale, each parse timed on a heap just collected
// (`time(name, scale, times)` answers the ms of `times` such parses, as many for every scale as
// make the 1x input take 20 ms or more); each round goes through the scales in turn, alternating
// the order.
async function measure(names, scales, rounds, time) {
  const out = {};
  for (const name of names) {
    const times = scales.map(() => []);
    const reps = Math.max(1, Math.ceil(20 / Math.max(0.05, await time(name, 0, 1))));
    for (let r = 0; r < rounds; r += 1) {
      const order = r % 2 ? [...scales.keys()].reverse() : [...scales.keys()];
      for (const i of order) times[i].push((await time(name, i, reps)) / reps);
    }
    const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
    out[name] = { ms: times.map(median) };
  }
  return out;
}

const INPUTS = makeInputs();
const NAMES = Object.keys(INPUTS);
const TEXTS = Object.fromEntries(NAMES.map((name) => [name, SCALES.map((k) => INPUTS[name](k))]));

function report(where, results) {
  let ok = true;
  console.log(`course XML parse in ${where}, median of ${rounds} rounds`);
  for (const [name, r] of Object.entries(results)) {
    const ratio = r.ms[2] / r.ms[0];
    ok = ok && ratio <= 4.4;
    const cells = SCALES.map((k, i) => `${k}x ${(TEXTS[name][i].length / 1024).toFixed(0)} KB ${r.ms[i].toFixed(1)} ms`).join(', ');
    console.log(`  ${name}: ${cells}; 4x/1x ${ratio.toFixed(2)} (target <= 4.4) ${ratio <= 4.4 ? 'PASS' : 'FAIL'}`);
  }
  return ok;
}

v8.setFlagsFromString('--expose-gc');
const collect = runInNewContext('gc');
let ok = report('node (plain-text scan)', await measure(NAMES, SCALES, rounds, (name, i, times) => {
  let ms = 0;
  for (let k = 0; k < times; k += 1) {
    collect();
    const t0 = performance.now();
    parseRaceXmlOverlay(TEXTS[name][i], { DOMParser: null });
    ms += performance.now() - t0;
  }
  return ms;
}));

if (!('node-only' in args)) {
  const { CHROMIUM_PATH, openPage } = await import('../../assets/tests/e2e/support/browser.mjs');
  const { startStaticServer } = await import('../../assets/tests/e2e/support/static-server.mjs');
  const { chromium } = await import('playwright-core');
  const server = await startStaticServer();
  // As the tests launch it, with the collector callable from the page.
  const browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run', '--js-flags=--expose-gc'] });
  try {
    const { page, errors } = await openPage(browser, server.origin);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.evaluate(async ({ inputsSource, scales }) => {
      globalThis.parseCourse = (await import('/js/imports/providers/sailgp-xml/sailgp-xml-utils.js')).parseRaceXmlOverlay;
      // eslint-disable-next-line no-new-func
      const inputs = new Function(`return (${inputsSource})`)()();
      globalThis.courseTexts = Object.fromEntries(Object.entries(inputs).map(([name, make]) => [name, scales.map((k) => make(k))]));
    }, { inputsSource: makeInputs.toString(), scales: SCALES });
    const curve = await measure(NAMES, SCALES, rounds, (name, i, times) => page.evaluate(({ name: n, i: k, times: m }) => {
      let ms = 0;
      for (let j = 0; j < m; j += 1) {
        globalThis.gc();
        const t0 = performance.now();
        globalThis.parseCourse(globalThis.courseTexts[n][k]);
        ms += performance.now() - t0;
      }
      return ms;
    }, { name, i, times }));
    ok = report('Chromium (the scan, the document parser where it is needed)', curve) && ok;

    // The viewer reading 256 KB files, watched from the pick to its status line, in a page of its
    // own (without the curve's texts and garbage).
    await page.close();
    const viewer = await openPage(browser, server.origin);
    const viewerPage = viewer.page;
    await viewerPage.setViewportSize({ width: 1400, height: 900 });
    const seen = await viewerPage.evaluate(async ({ inputsSource }) => {
      const { createSailGpXmlSubsystem } = await import('/js/imports/providers/sailgp-xml/xml-viewer.js');
      const { createAppSailGpXmlUtils } = await import('/js/imports/providers/sailgp-xml/sailgp-xml-utils.js');
      // eslint-disable-next-line no-new-func
      const inputs = new Function(`return (${inputsSource})`)()();
      const root = document.createElement('div');
      root.style.cssText = 'position:fixed;inset:0';
      document.body.append(root);
      const SIZE = 256 * 1024;
      const cut = (text) => {
        if (text.length <= SIZE) return text;
        const end = text.lastIndexOf('<Mark', SIZE - 8);
        return `${text.slice(0, end)}</Race>`;
      };
      const files = {
        'endless tag': `<Race><Mark ${'x'.repeat(SIZE - 18)}/></Race>`,
        'closing tags that close nothing': `${'<a>'.repeat(SIZE / 7)}${'</b>'.repeat(SIZE / 7)}`,
        'well-formed marks': cut(inputs['well-formed marks'](1)),
        'empty elements': `<r>${'<a/>'.repeat((SIZE - 7) / 4)}</r>`,
        'empty elements after a comment': `<r><!---->${'<a/>'.repeat((SIZE - 14) / 4)}</r>`,
      };
      const tasks = [];
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) tasks.push({ at: entry.startTime, ms: entry.duration });
      }).observe({ type: 'longtask' });
      let lastFrame = performance.now();
      let gap = 0;
      const frame = (t) => {
        gap = Math.max(gap, t - lastFrame);
        lastFrame = t;
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const settle = () => new Promise((r) => setTimeout(r, 300));
      const watch = async (name, bytes, action) => {
        await settle();
        const from = performance.now();
        tasks.length = 0;
        gap = 0;
        lastFrame = from;
        // Started from a task of the page (the work of an evaluation is not counted as one).
        const status = await new Promise((resolve, reject) => setTimeout(() => action().then(resolve, reject), 0));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50)));
        await settle();
        const mine = tasks.filter((t) => t.at >= from);
        return { name, bytes, wallMs: performance.now() - from - 350, longest: Math.max(0, ...mine.map((t) => t.ms)), over50: mine.length, gap, status };
      };
      const viewer = createSailGpXmlSubsystem({ documentRef: document, root, indexedDB: null });
      const out = [];
      for (const [name, text] of Object.entries(files)) {
        out.push(await watch(name, text.length, async () => {
          await viewer.loadText(text, `${name.replace(/ /g, '-')}.xml`);
          return viewer.getState().status;
        }));
      }
      const answer = JSON.stringify({ xmls: [{ xml: files['endless tag'], time: '2025-01-19T03:00:00Z' }] });
      const utils = createAppSailGpXmlUtils({ serviceOrigin: 'http://127.0.0.1:9', DOMParser,
        fetch: async () => new Response(answer, { status: 200, headers: { 'content-type': 'application/json' } }) });
      out.push(await watch('service answer with the endless tag', answer.length, () => utils.fetchRaceXmlById('25011905').then(() => 'course', (e) => e.message)));
      return out;
    }, { inputsSource: makeInputs.toString() });
    let worst = 0;
    console.log('the course viewer reading 256 KB files in Chromium (long tasks are those over 50 ms)');
    for (const r of seen) {
      worst = Math.max(worst, r.longest);
      console.log(`  ${r.name} (${(r.bytes / 1024).toFixed(0)} KB): ${r.wallMs.toFixed(0)} ms, longest task ${r.over50 ? `${r.longest.toFixed(0)} ms (${r.over50} over 50 ms)` : 'under 50 ms'}, `
        + `longest frame gap ${r.gap.toFixed(0)} ms; "${r.status}"`);
    }
    console.log(`  longest main-thread task: ${worst ? `${worst.toFixed(0)} ms` : 'none over 50 ms'} (target: none over 50 ms) ${worst ? 'FAIL' : 'PASS'}`);
    const pageErrors = [...errors, ...viewer.errors];
    ok = ok && worst === 0 && pageErrors.length === 0;
    if (pageErrors.length) console.log(`page errors: ${pageErrors.map((e) => e.message).join('; ')}`);
  } finally {
    await browser.close();
    await server.close();
  }
}
process.exitCode = ok ? 0 : 1;
