import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import * as registry from '../../js/services/transport/generated/core-operation-registry-v1.mjs';

const sourceUrl = new URL(
  '../../../tillerwise-session-host/operation_registry/core-operation-registry-v1.json',
  import.meta.url,
);

// Compact JSON with every object's keys sorted, as the fingerprint hashes it.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

test('the page copy equals the host document and carries its fingerprint', () => {
  const source = JSON.parse(readFileSync(sourceUrl, 'utf8'));
  const ops = registry.CORE_SESSION_OPERATION_DESCRIPTORS;
  assert.equal(ops.length, 78);
  assert.equal(Object.keys(registry.CORE_OPERATION_CONTRACT_VERSIONS).length, 137);
  assert.deepEqual(
    ops.map((op) => op.id),
    source.operations.map((op) => op.id),
  );
  assert.equal(registry.CORE_OPERATION_REGISTRY_FINGERPRINT, source.fingerprint);
  for (const op of ops) assert.equal(Object.keys(op).length, 16, op.id);

  const payload = {
    contractName: registry.CORE_OPERATION_REGISTRY_CONTRACT,
    contractVersion: registry.CORE_OPERATION_REGISTRY_CONTRACT_VERSION,
    bindingContractName: registry.CORE_SESSION_HOST_BINDING_CONTRACT,
    scope: source.scope,
    bindings: source.bindings,
    contractVersions: registry.CORE_OPERATION_CONTRACT_VERSIONS,
    operations: ops,
  };
  const digest = createHash('sha256').update(canonical(payload), 'utf8').digest('hex');
  assert.equal(registry.CORE_OPERATION_REGISTRY_FINGERPRINT, `sha256:${digest}`);
});

test('constants and deep freezing', () => {
  assert.equal(registry.CORE_OPERATION_REGISTRY_CONTRACT, 'TillerwiseCoreOperationRegistry');
  assert.equal(registry.CORE_OPERATION_REGISTRY_CONTRACT_VERSION, 1);
  assert.equal(registry.CORE_SESSION_HOST_BINDING_CONTRACT, 'TillerwiseCoreHostSessionBinding');
  assert.equal(registry.CORE_SESSION_HOST_BINDING_CONTRACT_VERSION, 43);
  assert.equal(registry.CORE_SESSION_HOST_ERROR_CONTRACT, 'TillerwiseCoreSessionHostError');
  assert.equal(registry.MOBILE_CORE_BINDING_CONTRACT_VERSION, 79);
  const op = registry.CORE_SESSION_OPERATION_DESCRIPTORS[0];
  assert.ok(Object.isFrozen(registry.CORE_SESSION_OPERATION_DESCRIPTORS));
  assert.ok(Object.isFrozen(op.bindingMethods) && Object.isFrozen(op.transport));
  assert.ok(Object.isFrozen(registry.CORE_OPERATION_CONTRACT_VERSIONS));
  assert.throws(() => {
    op.bindingMethods.wasm = 'other';
  }, TypeError);
});

test('derived method lists', () => {
  const lists = {
    CORE_SESSION_REQUIRED_TRANSPORT_METHODS: 55,
    CORE_SESSION_OPTIONAL_TRANSPORT_METHODS: 10,
    CORE_SESSION_DESKTOP_CAPABILITY_METHODS: 62,
    CORE_SESSION_WASM_STATIC_EXPORT_METHODS: 14,
    CORE_SESSION_WASM_HOST_METHODS: 61,
    CORE_SESSION_NATIVE_METHODS: 70,
  };
  for (const [name, length] of Object.entries(lists)) {
    assert.equal(registry[name].length, length, name);
    assert.ok(Object.isFrozen(registry[name]), name);
  }
  const required = registry.CORE_SESSION_REQUIRED_TRANSPORT_METHODS;
  assert.equal(required[0], 'manifestJson');
  assert.ok(!required.includes('buildVideoWindowPayloadJson'));
  assert.deepEqual(registry.CORE_SESSION_OPTIONAL_TRANSPORT_METHODS.slice(0, 3), [
    'buildVideoWindowPayloadJson',
    'prepareCompassWindowJson',
    'attachSw2V4',
  ]);
  const desktop = registry.CORE_SESSION_DESKTOP_CAPABILITY_METHODS;
  assert.ok(desktop.includes('cutSw2V4CacheEntryPacked') && desktop.includes('attachSw2V4CacheEntry'));
  assert.ok(!desktop.includes('cutSw2V4') && !desktop.includes('createEmptySession'));
  const statics = registry.CORE_SESSION_WASM_STATIC_EXPORT_METHODS;
  assert.deepEqual(statics.slice(0, 3), [
    'core_session_host_manifest_json',
    'sailingClassRegistryJson',
    'resolveSailingClassesJson',
  ]);
  assert.ok(registry.CORE_SESSION_WASM_HOST_METHODS.includes('attachSw2V4BytesPacked'));
  const native = registry.CORE_SESSION_NATIVE_METHODS;
  const attach = native.indexOf('attach_sw2_v4_bytes_packed_selective');
  assert.deepEqual(native.slice(attach, attach + 4), [
    'attach_sw2_v4_bytes_packed_selective',
    'attach_sw2_v4_bytes_json',
    'attach_sw2_v4_bytes_json_selective',
    'attach_sw2_v4_bytes_packed',
  ]);
});
