// The generated diagnostic membership lists: every command of the IPC table and every operation of
// the operation registry in each spelling, the page's own scripts, and a stale list refused.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import SOURCE_FILES, { coreOperations, diagnosticCodes, nativeCommands } from '../../js/shared/contracts/diagnostic-source-files.mjs';

const ROOT = fileURLToPath(new URL('../../../', import.meta.url));
const TOOL = join(ROOT, 'tools/gen-diagnostic-source-files');

test('the lists hold every IPC command, every registry operation spelling and the page\'s scripts', () => {
  const table = readFileSync(join(ROOT, 'src/lib/ipc_commands.cpp'), 'utf8');
  const body = table.slice(table.indexOf('kCommandNames = {'), table.indexOf('};', table.indexOf('kCommandNames = {')));
  const commands = [...body.matchAll(/"([a-z0-9_]+)"/g)].map((m) => m[1]);
  assert.ok(commands.length >= 100);
  for (const command of commands) assert.ok(nativeCommands.includes(command), command);
  for (const service of ['shell:dialog.save', 'shell:fs.write_file']) assert.ok(nativeCommands.includes(service), service);

  const registry = JSON.parse(readFileSync(join(ROOT, 'tillerwise-session-host/operation_registry/core-operation-registry-v1.json'), 'utf8'));
  for (const op of registry.operations) {
    for (const name of [op.id, op.methodName, ...Object.values(op.bindingMethods), ...Object.values(op.bindingAliases).flat()]) {
      assert.ok(coreOperations.includes(name), `${op.id}: ${name}`);
    }
  }
  for (const code of ['registry_read_query_id_duplicate', 'session_not_loaded', 'invalid_json']) assert.ok(diagnosticCodes.includes(code), code);
  for (const file of ['js/app.js', 'js/windows/debug/controller.js', 'js/shared/contracts/diagnostic-source-files.mjs']) assert.ok(SOURCE_FILES.includes(file), file);
  assert.ok(SOURCE_FILES.every((file) => /^js\/.+\.m?js$/.test(file) && !file.includes('vendor/third-party/')));
});

test('the committed lists are current, and a stale list fails the check', () => {
  assert.equal(spawnSync('python3', [TOOL, '--check'], { encoding: 'utf8' }).status, 0, 'the committed lists are current');
  // A copy of the tree's inputs with one script more: the check refuses the old list.
  const scratch = mkdtempSync(join(tmpdir(), 'tw-diag-lists-'));
  try {
    for (const part of ['tools/gen-diagnostic-source-files', 'assets/js', 'src/lib/ipc_commands.cpp', 'src/platform/app',
      'tillerwise-session-host/operation_registry/core-operation-registry-v1.json', 'tillerwise-session-host/host_base/host_session_error.hpp']) {
      cpSync(join(ROOT, part), join(scratch, part), { recursive: true });
    }
    mkdirSync(join(scratch, 'tillerwise-core'), { recursive: true });
    const tool = join(scratch, 'tools/gen-diagnostic-source-files');
    execFileSync('python3', [tool], { encoding: 'utf8' });
    assert.equal(spawnSync('python3', [tool, '--check']).status, 0);
    writeFileSync(join(scratch, 'assets/js/added-later.js'), '// a new script\n');
    const stale = spawnSync('python3', [tool, '--check'], { encoding: 'utf8' });
    assert.equal(stale.status, 1);
    assert.match(stale.stderr, /diagnostic-source-files\.mjs is stale/);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
