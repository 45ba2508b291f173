// The remembered boat numbers by team name, kept in the host's "boat_identity" feature settings:
// the number used before is offered when a team is named again.

const CONTRACT = 'TillerwiseBoatIdentityPreferences';
const MAX_BOAT_NUMBER = 2147483647;

const normalizeTeam = (value) => (typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '');
const boatNumberOf = (value) => {
  const n = Number(value);
  return Number.isInteger(n) && n >= 1 && n <= MAX_BOAT_NUMBER ? n : null;
};

// hostRuntime: {readFeatureSettings(id), commitFeatureSettings(id, contract, version, value)}.
export function createBoatIdentityPrefs({ hostRuntime = null, debugLog = () => {} } = {}) {
  const read = () => {
    const doc = hostRuntime && typeof hostRuntime.readFeatureSettings === 'function' ? hostRuntime.readFeatureSettings('boat_identity') : null;
    const boats = doc && Array.isArray(doc.boats) ? doc.boats : [];
    return boats.map((b) => ({ teamName: normalizeTeam(b?.teamName), boatNumber: boatNumberOf(b?.boatNumber) }))
      .filter((b) => b.teamName !== '' && b.boatNumber !== null);
  };

  function boatNumberForTeam(team) {
    const key = normalizeTeam(team).toLowerCase();
    if (key === '') return null;
    return read().find((b) => b.teamName.toLowerCase() === key)?.boatNumber ?? null;
  }

  // Pairs [{teamName, boatNumber}]: each usable pair replaces the remembered number of its team.
  function remember(pairs) {
    const byTeam = new Map(read().map((b) => [b.teamName.toLowerCase(), b]));
    let changed = false;
    for (const pair of Array.isArray(pairs) ? pairs : []) {
      const teamName = normalizeTeam(pair?.teamName);
      const boatNumber = boatNumberOf(pair?.boatNumber);
      if (teamName === '' || boatNumber === null) continue;
      const held = byTeam.get(teamName.toLowerCase());
      if (held && held.boatNumber === boatNumber && held.teamName === teamName) continue;
      byTeam.set(teamName.toLowerCase(), { boatNumber, teamName });
      changed = true;
    }
    if (!changed || !hostRuntime || typeof hostRuntime.commitFeatureSettings !== 'function') return Promise.resolve(false);
    return Promise.resolve()
      .then(() => hostRuntime.commitFeatureSettings('boat_identity', CONTRACT, 1, { boats: [...byTeam.values()] }))
      .then(() => true, (error) => {
        debugLog(`[metadata] boat identities not remembered error=${error && error.message}`, 'WARN');
        return false;
      });
  }

  return Object.freeze({ list: read, boatNumberForTeam, remember });
}
