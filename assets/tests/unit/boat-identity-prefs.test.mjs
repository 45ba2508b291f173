import test from 'node:test';
import assert from 'node:assert/strict';
import { createBoatIdentityPrefs } from '../../js/app/editing/boat-identity-prefs.mjs';

function fakeHost(boats = []) {
  const host = {
    doc: { boats },
    commits: [],
    readFeatureSettings: (id) => (id === 'boat_identity' ? host.doc : null),
    commitFeatureSettings: async (id, contract, version, value) => {
      host.commits.push([id, contract, version]);
      host.doc = value;
    },
  };
  return host;
}

test('remembered boats: looked up by team in any case and spacing; a pair replaces its team and bad pairs are skipped', async () => {
  const host = fakeHost([{ teamName: 'Blue  Shark', boatNumber: 7 }, { teamName: '', boatNumber: 3 }, { teamName: 'Odd', boatNumber: 2.5 }]);
  const prefs = createBoatIdentityPrefs({ hostRuntime: host });
  assert.deepEqual(prefs.list(), [{ teamName: 'Blue Shark', boatNumber: 7 }]);
  assert.equal(prefs.boatNumberForTeam(' blue shark '), 7);
  assert.equal(prefs.boatNumberForTeam(''), null);

  assert.equal(await prefs.remember([{ teamName: 'BLUE SHARK', boatNumber: 9 }, { teamName: 'Wasp', boatNumber: 0 }, { teamName: 'Tern', boatNumber: 4 }]), true);
  assert.deepEqual(host.commits, [['boat_identity', 'TillerwiseBoatIdentityPreferences', 1]]);
  assert.equal(prefs.boatNumberForTeam('blue shark'), 9);
  assert.equal(prefs.boatNumberForTeam('tern'), 4);
  assert.equal(prefs.boatNumberForTeam('wasp'), null);
  // Nothing new: nothing committed.
  assert.equal(await prefs.remember([{ teamName: 'Tern', boatNumber: 4 }]), false);
  assert.equal(host.commits.length, 1);
});

test('a refused commit is reported, not thrown', async () => {
  const lines = [];
  const host = { readFeatureSettings: () => ({ boats: [] }), commitFeatureSettings: async () => { throw new Error('refused'); } };
  const prefs = createBoatIdentityPrefs({ hostRuntime: host, debugLog: (line) => lines.push(line) });
  assert.equal(await prefs.remember([{ teamName: 'Tern', boatNumber: 4 }]), false);
  assert.match(lines[0], /refused/);
});
