// Prints a CPU profile's self time of its 25 largest functions, over `per` (a move of a drag, or the whole step).
export function printProfileSummary(profile, title, per = 1) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i += 1) {
    const { callFrame: f } = byId.get(profile.samples[i]);
    const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[i + 1] ?? 0));
  }
  console.log(`${title}:`);
  for (const [name, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`  ${name.padEnd(60)} ${(us / 1000 / per).toFixed(2)} ms`);
}
