// Diagnostic details and evidence: summaries of allowed words, the classified context, causes of
// errors our own code makes (the core's decoders and host error records through the WebAssembly
// module, the desktop bridge's refusals), code frames of the page's scripts, masked CSV samples
// and the size bound of the evidence record.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

import {
  debugDiagnosticDetails, diagnosticContext, diagnosticDetails, diagnosticSummary, validDiagnosticDetails,
} from '../../js/runtime/diagnostic-detail-runtime.mjs';
import {
  csvDiagnosticSample, diagnosticEvidence, evidenceSummary, MAX_EVIDENCE_CHARS, safeCodeFrames, validCodeFrame, validDiagnosticEvidence,
} from '../../js/runtime/diagnostic-evidence-runtime.mjs';

const WASM = new URL('../../js/wasm/tillerwise/tillerwise_wasm.wasm', import.meta.url);

test('summaries keep only policy words, one "redacted" for a run of others, at most 72 tokens', () => {
  const cases = [
    ['Failed to parse /Users/x/race.csv at row 12', 'failed to parse redacted at row'],
    ['zorblax quuxly fnord', 'redacted'],
    ['', 'unknown error'],
    [null, 'unknown error'],
    ['token=abc123 password: hunter2 failed', 'redacted failed'],
    ['Could not read "my secret boat" file', 'could not read redacted file'],
    ['mail me at sailor@example.com', 'redacted at redacted'],
    ['12345 67890', 'unknown error'],
  ];
  for (const [input, summary] of cases) assert.equal(diagnosticSummary(input), summary, String(input));
  const many = diagnosticSummary(Array.from({ length: 200 }, () => 'failed').join(' '));
  assert.equal(many.split(' ').length, 72);
  const huge = diagnosticSummary(`${'failed '.repeat(300)}${'x'.repeat(100000)} parse`);
  assert.ok(!huge.includes('parse'), 'only the first 2,048 characters are read');
});

test('the context classifies topic, stage, error type and HTTP status, leaving out what is not allowed', () => {
  assert.deepEqual(diagnosticContext({ message: 'TypeError: x stage=parse HTTP status 503', topic: 'ImportJob:42' }),
    { topic: 'import.general', failureStage: 'parse', errorType: 'TypeError', httpStatus: 503 });
  assert.deepEqual(diagnosticContext({ message: 'statusCode=704 stage=nowhere FancyError', topic: 'nothing.here' }), {});
  assert.deepEqual(diagnosticContext({ message: 'status: 404', topic: 'table.core', stage: 'read', errorType: 'RangeError' }),
    { topic: 'table.core', failureStage: 'read', errorType: 'RangeError', httpStatus: 404 });
  assert.deepEqual(diagnosticDetails({ code: 'not.a.code', topic: 'x', message: 'failed', osVersion: '1234' }),
    { diagnosticCode: 'debug.error', topic: 'unknown', summary: 'failed', osVersion: 'unknown' });
});

test('debug details read the reason of a line and the CSV row counts of the importer', () => {
  const details = debugDiagnosticDetails({ message: '[IMPORT] stage=parse reason="CSV has no valid rows: invalid time/lat/lon rows=12, out-of-range lat/lon rows=3."', topic: 'import' });
  assert.equal(details.summary, 'csv has no valid rows invalid time latitude longitude out of range latitude longitude');
  assert.equal(details.failureStage, 'parse');
  assert.equal(details.topic, 'import');
  assert.equal(debugDiagnosticDetails({ message: 'err=CSV has no valid rows: invalid time/lat/lon rows=0, out-of-range lat/lon rows=7.' }).summary,
    'csv has no valid rows out of range latitude longitude');
  assert.equal(debugDiagnosticDetails({ message: 'import failed: the file gpx has no valid rows' }).summary, 'gpx has no valid rows');
  assert.ok(validDiagnosticDetails(details));
  for (const bad of [{ summary: 'Failed' }, { httpStatus: 99 }, { topic: 'nope' }, { osVersion: '1.2' }, { technicalDetails: { csv: 1 } }, null, []]) {
    assert.equal(validDiagnosticDetails(bad), false, JSON.stringify(bad));
  }
});

test('code frames keep only the page\'s own scripts, outermost first, and the app frames when they are all there is', () => {
  const stack = [
    'TypeError: x',
    '    at a (http://127.0.0.1:3000/js/app.js?twbuild=9:10:5)',
    '    at b (http://127.0.0.1:3000/js/app.js:20:6)',
    '    at c (http://127.0.0.1:3000/js/windows/debug/controller.js:30:7)',
    '    at d (http://127.0.0.1:3000/js/app/persistence/restore-coordinator.mjs:40:8)',
    '    at e (http://127.0.0.1:3000/js/not/a/source.js:1:1)',
    '    at f (/Users/me/js/app.js:50:9)',
    '    at g (http://127.0.0.1:3000/js/app.js:60:10)',
  ].join('\n');
  assert.deepEqual(safeCodeFrames(stack).map((f) => `${f.filename}:${f.lineno}:${f.colno}`), [
    'app:///js/app.js:60:10', 'app:///js/app.js:50:9', 'app:///js/app/persistence/restore-coordinator.mjs:40:8',
  ]);
  const onlyApp = ['Error', '    at x (http://h/js/app.js:1:2)', '    at y (http://h/js/app.js:3:4)'].join('\n');
  assert.deepEqual(safeCodeFrames(onlyApp).map((f) => f.lineno), [3, 1]);
  assert.equal(validCodeFrame({ filename: 'app:///js/app.js', lineno: 0, colno: 1, in_app: true }), false);
  assert.deepEqual(safeCodeFrames(`${'x'.repeat(16400)}\n    at a (http://h/js/app.js:1:2)`), []);
});

test('forty frames keep six; a CSV sample that breaks the size bound is dropped and the record marked truncated', () => {
  const error = new Error('boom');
  error.stack = ['Error: boom', ...Array.from({ length: 39 }, (_, i) => `    at f${i} (http://h/js/app/persistence/restore-coordinator.mjs:${i + 1}:1)`)].join('\n');
  const evidence = diagnosticEvidence({ error });
  assert.equal(evidence.frames.length, 6);
  assert.ok(validDiagnosticEvidence(evidence));

  // An incident as large as the vocabularies allow: three long causes, six diagnostics, six
  // frames of the longest script path, video figures and a sixteen-column sample.
  const PATH = 'services/transport/wasm-core-session-worker-transport.js';
  const CODE = 'distribution_window_request_contract_version';
  const COMMAND = 'core_session_prepare_maneuver_graph_window_payload_packed';
  const link = (cause) => Object.assign(new SyntaxError('failed'), { command: COMMAND, code: CODE, operation: COMMAND, cause });
  const big = link(link(link(undefined)));
  big.diagnostics = Array.from({ length: 6 }, () => ({ code: CODE, level: 'warning', message: 'm' }));
  big.videoPlayback = { width: 32768, height: 32768, fps: 999.999, codec: 'h264', totalFrames: 10000000, droppedFrames: 9999999, windowMs: 3600000 };
  big.cause.cause.stack = ['SyntaxError: failed', ...Array.from({ length: 8 }, (_, i) => `    at f (http://h/js/${PATH}:999999${i}:9999${i})`)].join('\n');
  const csv = `${Array(16).fill('lon').join(',')}\n${Array(16).fill('2024-01-01T10:00').join(',')}\n`;
  const importSource = { format: 'csv', bytes: new TextEncoder().encode(csv) };
  const withoutCsv = diagnosticEvidence({ error: big });
  const sample = csvDiagnosticSample(importSource);
  assert.ok(JSON.stringify({ ...withoutCsv, csv: sample }).length > MAX_EVIDENCE_CHARS, 'the sample breaks the bound');
  const withCsv = diagnosticEvidence({ error: big, importSource });
  assert.equal(withCsv.truncated, true);
  assert.equal(withCsv.csv, undefined);
  assert.equal(withCsv.frames.length, 6);
  assert.ok(JSON.stringify(withCsv).length <= MAX_EVIDENCE_CHARS);
  assert.ok(validDiagnosticEvidence(withCsv));
  assert.equal(withoutCsv.incidentId, withCsv.incidentId, 'one incident for the same error objects');
  assert.equal(diagnosticEvidence({ error }).incidentId, evidence.incidentId);
  assert.equal(diagnosticEvidence({}), undefined);
});

test('CSV samples: delimiter, header columns, units and masked cells', () => {
  const sample = (text) => csvDiagnosticSample({ format: 'csv', bytes: new TextEncoder().encode(text) });
  assert.deepEqual(sample('Lat (deg);Lon (deg);Time\n52.5;13.4;2024-06-01 10:00:00\n'), {
    delimiter: 'semicolon', header: ['latitude', 'longitude', 'time'], headerUnits: ['deg', 'deg', 'unspecified'],
    firstRow: [{ kind: 'numeric_masked' }, { kind: 'numeric_masked' }, { kind: 'date_time_masked' }], headerColumns: 3, rowColumns: 3, truncated: false,
  });
  const tabbed = sample('# exported by something\nBoat Name\tSOG [kts]\tHDG [rad]\tlatitude\tnote\n"Sea ""Dog"""\t7.26\tinf\t95\t\n');
  assert.equal(tabbed.delimiter, 'tab');
  assert.deepEqual(tabbed.header, ['identity', 'sog', 'heading', 'latitude', 'unknown']);
  assert.deepEqual(tabbed.headerUnits, ['unspecified', 'kn', 'rad', 'unspecified', 'unspecified']);
  assert.deepEqual(tabbed.firstRow, [{ kind: 'text_masked' }, { kind: 'number', value: 7.3 }, { kind: 'nonfinite' }, { kind: 'out_of_range' }, { kind: 'empty' }]);
  const columns = 5000;
  const many = sample(`time,lat,lon,${Array.from({ length: columns - 3 }, (_, i) => `c${i}`).join(',')}\n1,2,3\n`);
  assert.equal(many.header.length, 16);
  assert.equal(many.headerColumns, columns);
  assert.equal(many.truncated, true);
  assert.equal(sample('just,some,words\nno,header,here\n'), null);
  assert.equal(sample(''), null);
  assert.equal(csvDiagnosticSample({ format: 'csv', bytes: Uint8Array.from([0xff, 0xfe, 0x00, 0x80, 0x0a]) }), null);
  assert.equal(csvDiagnosticSample({ format: 'gpx', bytes: new Uint8Array(4) }), null);
  const latin1 = csvDiagnosticSample({ format: 'csv', bytes: Uint8Array.from([...new TextEncoder().encode('lat,lon,Bo'), 0xe9, ...new TextEncoder().encode('t\n1,2,x\n')]) });
  assert.deepEqual(latin1.header, ['latitude', 'longitude', 'unknown']);
});

test('causes of errors that JavaScript itself raises, and bad shapes of error', () => {
  const causes = (error) => diagnosticEvidence({ error })?.causes;
  const caught = (fn) => {
    try {
      fn();
    } catch (error) {
      return error;
    }
    return null;
  };
  assert.deepEqual(causes(caught(() => null.width)), [{ type: 'TypeError', kind: 'null_access', actualType: 'null', field: 'width' }]);
  assert.deepEqual(causes(caught(() => { const o = undefined; o.value = 1; })), [{ type: 'TypeError', kind: 'null_write', actualType: 'undefined', field: 'value' }]);
  assert.deepEqual(causes(caught(() => (0, globalThis.notThere)())), [{ type: 'TypeError', kind: 'not_callable' }]);
  // eslint-disable-next-line no-undef
  assert.deepEqual(causes(caught(() => neverDeclared)), [{ type: 'ReferenceError', kind: 'not_defined' }]);
  assert.deepEqual(causes(new TypeError('Failed to fetch')), [{ type: 'TypeError', kind: 'network' }]);
  const abort = new Error('stopped');
  abort.name = 'AbortError';
  assert.deepEqual(causes(abort), [{ type: 'AbortError', kind: 'canceled' }]);
  const chained = new Error('outer', { cause: new Error('middle', { cause: new TypeError('Cannot read properties of undefined (reading \'zoom\')') }) });
  assert.deepEqual(causes(chained), [{ type: 'Error' }, { type: 'Error' }, { type: 'TypeError', kind: 'null_access', actualType: 'undefined', field: 'zoom' }]);
  const loop = new Error('loop');
  loop.cause = loop;
  assert.equal(causes(loop).length, 1);
  assert.equal(evidenceSummary(diagnosticEvidence({ error: caught(() => null.width) })), 'null value is not an object');
  for (const odd of ['text', 42, Symbol.for('x'), Object.freeze(new Error('frozen')), { message: { nested: true } }, { stack: 'x'.repeat(100000) }]) {
    assert.doesNotThrow(() => diagnosticEvidence({ error: odd }));
  }
  assert.equal(diagnosticEvidence({ error: Object.freeze(new TypeError('x is not a function')) }).causes[0].kind, 'not_callable');
});

test('the desktop bridge\'s refusals name the native command', async () => {
  const source = readFileSync(new URL('../../../src/platform/app/shell_services.cpp', import.meta.url), 'utf8');
  const refusal = /reject_message\(call\.command \+ "([^"]+)" \+ call\.window \+\s*"([^"]+)"\)/.exec(source);
  assert.ok(refusal, 'the shell\'s refusal text');
  const script = readFileSync(new URL('../../js/shell/desktop-bridge.js', import.meta.url), 'utf8');
  const context = vm.createContext({
    Uint8Array, ArrayBuffer, DataView, Error, TypeError, Promise, Date, TextEncoder, TextDecoder, crypto: { randomUUID: () => 'u' },
    __TILLERWISE_SHELL__: { transport: 'desktop', invoke: async (command) => { throw new Error(`${command}${refusal[1]}main${refusal[2]}`); },
      listen: async () => () => {}, createChannel: () => ({ id: 'c', ready: Promise.resolve(), close() {} }), assetUrl: (p) => p },
  });
  vm.runInContext(script, context);
  const error = await context.TillerwiseDesktopBridge.saves.saveFile({ defaultPath: 'x.txt', fileBytes: new Uint8Array(1) }).catch((e) => e);
  const evidence = diagnosticEvidence({ error });
  assert.deepEqual(evidence.causes[0], { type: 'Error', kind: 'native_command_failed', command: 'shell:dialog.save' });
  assert.equal(evidenceSummary(evidence), 'native command failed');
  const denied = diagnosticEvidence({ error: new Error('Command core_session_info not allowed by ACL') });
  assert.deepEqual(denied.causes, [{ type: 'Error', kind: 'native_command_denied', command: 'core_session_info' }]);
  assert.equal(evidenceSummary(denied), 'native command denied');
});

test('the core\'s own decoder messages and host error records through the WebAssembly module', { skip: !existsSync(WASM) && 'the WebAssembly module is not built' }, async () => {
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url, options) => (String(url).startsWith('file:')
    ? new Response(readFileSync(fileURLToPath(String(url))), { headers: { 'content-type': 'application/wasm' } }) : realFetch(url, options));
  try {
    const wasm = await import('../../js/wasm/tillerwise/tillerwise_wasm.js');
    await wasm.default();
    const host = new wasm.CoreSessionWasmHost();
    const thrown = (fn) => {
      try {
        fn();
      } catch (error) {
        return error;
      }
      throw new Error('no error');
    };
    const notLoaded = thrown(() => host.sessionInfoJson());
    const notLoadedEvidence = diagnosticEvidence({ error: notLoaded });
    assert.deepEqual(notLoadedEvidence.diagnostics, [{ code: 'session_not_loaded', level: 'error' }]);
    assert.equal(notLoadedEvidence.causes[0].code, 'session_not_loaded');
    assert.equal(evidenceSummary(notLoadedEvidence), 'core diagnostic failure');

    const mismatch = thrown(() => host.loadSnapshotJson('{"contractName":5}'));
    const cause = diagnosticEvidence({ error: mismatch }).causes[0];
    assert.equal(cause.kind, 'schema_type_mismatch');
    assert.equal(cause.actualType, 'integer');
    assert.equal(cause.expectedType, 'string');
    assert.equal(cause.code, 'invalid_json');
    // The same record as plain text in a message.
    const fromText = diagnosticEvidence({ error: new Error(`load failed: ${mismatch.message}`) });
    assert.deepEqual(fromText.diagnostics, [{ code: 'invalid_json', level: 'error' }]);
    host.free?.();
  } finally {
    globalThis.fetch = realFetch;
  }
});

test('video playback figures are kept only when they hold together', () => {
  const error = new Error('decode');
  error.videoPlayback = { width: 1920, height: 1080, fps: 29.97, codec: 'h264', totalFrames: 100, droppedFrames: 3, windowMs: 5000 };
  const evidence = diagnosticEvidence({ error });
  assert.deepEqual(evidence.videoPlayback, error.videoPlayback);
  assert.equal(evidenceSummary(evidence), 'video error');
  const bad = new Error('decode');
  bad.videoPlayback = { ...error.videoPlayback, droppedFrames: 101 };
  assert.equal(diagnosticEvidence({ error: bad }).videoPlayback, undefined);
});
