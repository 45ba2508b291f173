// The debug topic registry: every topic of the page debug log with its bracket tokens and its
// folder, and the formatting and normalisation of debug lines.

const LEVEL_TAGS = new Set(['DEBUG', 'WARN', 'ERROR']);

const upperSnake = (part) => part.replace(/([a-z0-9])([A-Z])/g, '$1_$2').replace(/[^A-Za-z0-9]+/g, '_').toUpperCase();
const title = (part) => part.replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ')
  .replace(/\b([a-z])/g, (m) => m.toUpperCase());

// [key, overrides]: tokens, displayPath, label, description and aliases (further token lists
// that old callers write) default from the key.
const TOPIC_ROWS = [
  ['tuning.core', { aliases: [['TUNING']] }],
  ['video.general'],
  ['system.help', { tokens: ['HELP'], displayPath: 'HELP' }],
  ['system.untagged', { tokens: ['UNTAGGED'], label: 'Untagged', description: 'Lines that name no topic' }],
  ['system.bench', { tokens: ['BENCH'], label: 'Bench', description: 'Internal metrics of the page, such as the debug window\'s own renders' }],
  ['system.cache', { aliases: [['CACHE']] }],
  ['system.persistence', { description: 'Settings restore, migration and storage of the page' }],
  ['system.filters'],
  ['system.legSelection'],
  ['system.windowLayout', { aliases: [['WINDOW-SHELL'], ['WINDOW_SHELL']] }],
  ['system.events', { aliases: [['SHORTCUTS'], ['POPUPS']] }],
  ['system.speedUnit'],
  ['system.bearingReference', { aliases: [['BEARING']] }],
  ['system.windowToggleRedraw'],
  ['system.timeSelectionCoordinator'],
  ['system.timeCoordinator', { aliases: [['TSC']] }],
  ['system.confirmDialog'],
  ['system.observability', { tokens: ['Observability'], label: 'Observability', description: 'Diagnostics reporting, consent and heartbeat' }],
  ['system.observability.remote', { tokens: ['Observability', 'Remote'], label: 'Remote', description: 'Reports sent to the crash-reporting service' }],
  ['system.observability.stall', { tokens: ['Observability', 'Stall'], label: 'Stall', description: 'Stalls of the page and of earlier runs' }],
  ['system.observability.privacy', { tokens: ['Observability', 'Privacy'], label: 'Privacy', description: 'What was withheld from reports' }],
  ['system.update', { aliases: [['UPDATE']] }],
  ['system.applicationSession', { aliases: [['APPLICATION-SESSION']] }],
  ['system.mobileHost'],
  ['ui.course'],
  ['system.export'],
  ['model.metadata'],
  ['model.coreSession', { aliases: [['CORESESSION']], label: 'Core Session', description: 'Calls into the resident analysis session' }],
  ['model.logIntegrity'],
  ['import.general', { description: 'Importing log files' }],
  ['import.catalog', { aliases: [['LIBRARY'], ['CATALOG'], ['IMPORTCATALOG']], description: 'The imported-log catalogue and the Library' }],
  ['import.addGain'],
  ['import.meta'],
  ['import.register'],
  ['import.sw2'],
  ['import.sw2.wasm'],
  ['import.wasm'],
  ['import.influx'],
  ['telemetry.query'],
  ['import.job', { aliases: [['IMPORT-WORKER'], ['IMPORT_WORKER']] }],
  ['import.jobError'],
  ['import.sailgpRaceCut'],
  ['racecut.vkx'],
  ['import.vkx'],
  ['log.edit'],
  ['live.crossing'], ['live.fetch'], ['live.metric'], ['live.map'], ['live.track'], ['live.startGuidance'], ['live.panel'],
  ['live.routing'], ['live.collision'], ['live.postRefresh'], ['live.refresh'], ['live.playback'], ['live.controls'],
  ['open.general', { description: 'Opening logs into the analysis session' }],
  ['open.perf'], ['open.drawPerf'], ['open.runtimePerf'], ['open.sw2'], ['open.boundary'],
  ['open.trace', { aliases: [['OPEN_TRACE']] }],
  ['close.perf', { aliases: [['CLOSE']] }],
  ['model.clear'],
  ['report.generator'], ['report.generatorWaf'], ['report.context'], ['report.create'], ['report.persist'], ['report.publish'], ['report.drawing'],
  ['graph.general'], ['graph.benchmark'], ['graph.color'], ['graph.hover'], ['graph.swd'], ['graph.x'],
  ['race.window'], ['race.core'],
  ['buttons.window', { aliases: [['BUTTONS']] }],
  ['picker.multi'],
  ['render.draw', { tokens: ['DRAWSTAGE'], displayPath: 'RENDER/DRAW_STAGE', label: 'Draw Stage', aliases: [['RENDER']],
    description: 'Draw passes of the windows' }],
  ['track.color'], ['track.offsetDetect'], ['track.gateDetection'],
  ['track.new'],
  ['track.perf'], ['track.open'],
  ['track.scene', { aliases: [['TRACK']] }],
  ['track.interaction'], ['track.paint'],
  ['boat.core'], ['boxplot.core'], ['distribution.core'], ['segments.core'], ['values.core'],
  ['boxplot.lifecycle'], ['distribution.lifecycle'], ['segments.lifecycle'],
  ['lines.runtime'], ['segments.perf'], ['telegram.export'],
  ['maneuvers.debug'], ['maneuvers.menu'], ['maneuvers.payload'], ['maneuvers.overlay'], ['maneuvers.perf'],
  ['maneuvers.gybeDetection'], ['maneuvers.modeChangeDetection'], ['maneuvers.roundDetection'], ['maneuvers.specialMomentDetection'],
  ['maneuvers.specialMomentSettings'], ['maneuvers.time'], ['maneuvers.typical'], ['maneuvers.wasm'], ['maneuvers.transport'],
  ['boat.general'], ['boat.sogVmg'],
  ['table.general'], ['table.core'], ['table.export'], ['table.scheduler'],
  ['crosslog.general'], ['crosslog.native'], ['crosslog.wasm'],
  ['wind.benchmark'],
  ['wind.perf', { aliases: [['WIND_PERF']] }],
  ['wind.applyPerf'], ['wind.mutation'], ['wind.profileProgress', { aliases: [['WINDPROFILE'], ['WINDPROFILEPROGRESS']] }], ['wind.swdSource'],
  ['wind.swdCalculation', { aliases: [['WIND'], ['WIND', 'SWD_CALC']] }],
  ['polar.perf'], ['polar.payloadPerf'], ['polar.targets'],
  ['xy.perf'],
  ['xml.check'], ['xml.track'], ['xml.map'],
  ['derived.portStarboard'], ['derived.mutation'],
  ['model.locationCleanup'], ['model.gpsValidation'],
  ['racecut.save'],
  ['start.window'],
  ['system.help', { tokens: ['SYSTEM', 'HELP'], displayPath: 'SYSTEM/HELP', aliases: [['HELP']], description: 'The help panel and problem reports' }],
];

function makeTopic([key, given = {}]) {
  const [group, ...rest] = key.split('.');
  let tokens;
  let displayPath;
  if (group === 'system') {
    tokens = rest.map(upperSnake);
    displayPath = ['SYSTEM', ...tokens].join('/');
  } else {
    tokens = rest.length === 1 && rest[0] === 'general' ? [upperSnake(group)] : [upperSnake(group), ...rest.map(upperSnake)];
    displayPath = tokens.join('/');
  }
  if (given.tokens) tokens = given.tokens;
  if (given.displayPath) displayPath = given.displayPath;
  else if (given.tokens) displayPath = [...(group === 'system' ? ['SYSTEM'] : []), ...given.tokens.map(upperSnake)].join('/');
  const last = rest.length === 0 || (rest.length === 1 && rest[0] === 'general') ? group : rest[rest.length - 1];
  const label = given.label || title(last);
  return Object.freeze({
    key,
    path: tokens.join('/'),
    tokens: Object.freeze([...tokens]),
    displayPath,
    label,
    description: given.description || `${label} lines (${key})`,
    defaultVisible: true,
    aliases: Object.freeze((given.aliases || []).map((list) => Object.freeze([...list]))),
  });
}

export const DEBUG_TOPIC_ENTRIES = Object.freeze(TOPIC_ROWS.map(makeTopic));

// By key, the later entry of a twice-defined key winning; the lookups are case-blind.
const byKey = new Map();
for (const topic of DEBUG_TOPIC_ENTRIES) byKey.set(topic.key, topic);
const TOPICS = Object.freeze([...byKey.values()]);
const byPath = new Map();
const byTokens = new Map();
const upper = (text) => String(text).toUpperCase();
for (const topic of TOPICS) {
  byPath.set(upper(topic.path), topic);
  byTokens.set(upper(topic.tokens.join('/')), topic);
}
for (const topic of TOPICS) {
  if (!byPath.has(upper(topic.displayPath))) byPath.set(upper(topic.displayPath), topic);
  if (!byPath.has(upper(topic.key))) byPath.set(upper(topic.key), topic);
  for (const alias of topic.aliases) if (!byTokens.has(upper(alias.join('/')))) byTokens.set(upper(alias.join('/')), topic);
}

export const getDebugTopics = () => TOPICS;
export const getDebugTopic = (key) => byKey.get(String(key)) || null;
export const getDebugTopicByPath = (path) => (path === undefined || path === null ? null : byPath.get(upper(path)) || null);

const findByTokens = (tokens) => (tokens.length === 0 ? null : byPath.get(upper(tokens.join('/'))) || byTokens.get(upper(tokens.join('/'))) || null);

export function getDebugFolderRegistryEntries() {
  return TOPICS.map((topic) => Object.freeze({
    key: topic.key, path: topic.path, displayPath: topic.displayPath, label: topic.label, description: topic.description,
    defaultVisible: topic.defaultVisible,
  }));
}

export function formatDebugTopicMessage(key, message) {
  const body = String(message === undefined || message === null ? '' : message).trim();
  if (body === '') return '';
  const topic = getDebugTopic(key);
  return topic ? `${topic.tokens.map((token) => `[${token}]`).join('')} ${body}` : body;
}

export function emitDebugTopic(key, appendDebugLog, message, level = 'DEBUG', context) {
  const line = formatDebugTopicMessage(key, message);
  try {
    if (typeof appendDebugLog === 'function') appendDebugLog(line, level, context);
  } catch {
    // a sink's failure never reaches the caller
  }
  return line;
}

export function createDebugTopicEmitter(key, appendDebugLog) {
  return (message, level = 'DEBUG', context) => emitDebugTopic(key, appendDebugLog, message, level, context);
}

// The leading bracket tokens of a line and the rest of it.
export function splitDebugTokens(message) {
  const tokens = [];
  let rest = String(message === undefined || message === null ? '' : message);
  for (;;) {
    const match = /^\s*\[([^\][]*)\]/.exec(rest);
    if (!match) break;
    tokens.push(match[1].trim());
    rest = rest.slice(match[0].length);
  }
  return { tokens, rest: rest.trim() };
}

const FREE_FORM_PREFIXES = Object.freeze([
  ['POLARPAYLOADPERF', 'polar.payloadPerf'], ['POLARPERF', 'polar.perf'], ['XYPERF', 'xy.perf'],
  ['WINDAPPLY', 'wind.applyPerf'], ['OPENRUNTIMEPERF', 'open.runtimePerf'],
]);
const MANEUVER_DEBUG_QUIET = ['prepared_refresh_request', 'app_events_request', 'dataset_filter_state', 'list_events', 'summary_events',
  'track_entry_render', 'track_events'];

function lowered(key, rest, raw) {
  if (key === 'track.perf' || key === 'maneuvers.perf') return true;
  if (key === 'track.new' && rest.startsWith('drop stale bitmap')) return true;
  if (key === 'xml.track' && /^stage=\S+ enabled=0/.test(rest)) return true;
  if (key === 'maneuvers.debug' && MANEUVER_DEBUG_QUIET.some((prefix) => rest.startsWith(prefix))) return true;
  return /^(?:\[[^\]]*\])*\s*(?:TSCPERF|Time coordinator cancel)/.test(raw) || rest.startsWith('TSCPERF') || rest.startsWith('Time coordinator cancel');
}

const rebuilt = (topic, rest) => `${topic.tokens.map((token) => `[${token}]`).join('')}${rest ? ` ${rest}` : ''}`;

// The line with its topic's own tokens, its topic's key (null when none is found) and its level
// (WARN lowered to DEBUG for the noisy topics).
export function normalizeDebugMessage(message, level = 'DEBUG') {
  const raw = String(message === undefined || message === null ? '' : message).trim();
  const { tokens, rest } = splitDebugTokens(raw);
  const path = tokens.filter((token) => !LEVEL_TAGS.has(upper(token)));
  let topic = findByTokens(path) || (path.length !== tokens.length ? findByTokens(tokens) : null);
  let line = raw;
  let body = rest;
  if (topic) {
    line = rebuilt(topic, rest);
  } else {
    for (let n = path.length - 1; n >= 1 && !topic; n -= 1) {
      const found = findByTokens(path.slice(0, n));
      if (found) {
        topic = found;
        body = `tag=${path.slice(n).join('/')}${rest ? ` ${rest}` : ''}`;
        line = rebuilt(topic, body);
      }
    }
  }
  if (!topic) {
    let match;
    if ((match = /^\[LIVE\]\s*\[([^\]]+)\]\s*(payload failed|render failed)\s*:\s*(.*)$/i.exec(raw))) {
      topic = getDebugTopic('live.metric');
      body = `metric=${match[1].trim().toUpperCase()} ${match[2].toLowerCase().replace(/ /g, '_')} reason=${match[3].trim()}`;
    } else if ((match = /^Draw stage failed\s*\[([^\]]+)\]\s*:\s*(.*)$/i.exec(raw))) {
      topic = getDebugTopic('render.draw');
      body = `stage=${match[1].trim()} reason=${match[2].trim()}`;
    } else {
      const head = path.length > 0 ? upper(path[0]) : '';
      for (const [prefix, key] of FREE_FORM_PREFIXES) {
        if (head === prefix) {
          topic = getDebugTopic(key);
          body = [path.slice(1).map((token) => `[${token}]`).join(''), rest].filter(Boolean).join(' ');
          break;
        }
        if (raw.startsWith(prefix)) {
          topic = getDebugTopic(key);
          body = raw.slice(prefix.length).trim();
          break;
        }
      }
    }
    if (topic) line = rebuilt(topic, body);
  }
  const givenLevel = upper(level);
  const outLevel = givenLevel === 'WARN' && lowered(topic ? topic.key : '', body, raw) ? 'DEBUG' : givenLevel;
  return { message: line, level: outLevel, key: topic ? topic.key : null };
}

Object.assign(globalThis, {
  getDebugTopics, getDebugTopic, getDebugTopicByPath, getDebugFolderRegistryEntries, formatDebugTopicMessage, emitDebugTopic,
  createDebugTopicEmitter, normalizeDebugMessage,
});
