// The registry of everything the main window's page stores: per record its owner, storage keys,
// schema version, restore phase and strategy, and the legacy records it absorbs. The restore
// coordinator walks it; `validate` proves it consistent.

export const PERSISTENCE_REGISTRY_CONTRACT = 'TillerwiseAppPersistenceOwnership';
export const PERSISTENCE_REGISTRY_VERSION = 2;
export const RESTORE_PHASES = Object.freeze(['migration', 'app', 'feature', 'picker', 'layout', 'async-data']);
export const RESTORE_STRATEGIES = Object.freeze(['coordinator', 'lazy-feature', 'provider-lifecycle', 'separate-context', 'independent-store', 'planned']);
export const ENTRY_STATUSES = Object.freeze(['active', 'planned']);
export const OFFLINE_SNAPSHOT_KEY = 'tiw:offlineSettingsSnapshot:v1';
export const OFFLINE_METADATA_FIELDS = Object.freeze(['v', 'savedAt']);

// Fills the defaults of one entry and freezes it.
export function entry(given) {
  const status = given.status === undefined ? 'active' : given.status;
  const restorePhase = given.restorePhase === undefined ? 'feature' : given.restorePhase;
  const restoreStrategy = given.restoreStrategy !== undefined ? given.restoreStrategy
    : status === 'planned' ? 'planned' : restorePhase === 'async-data' ? 'independent-store' : 'coordinator';
  const freezeList = (list) => Object.freeze(Array.isArray(list) ? list.slice() : []);
  return Object.freeze({
    id: given.id,
    owner: given.owner,
    storageKey: given.storageKey,
    additionalStorageKeys: freezeList(given.additionalStorageKeys),
    storageKeyPatterns: freezeList(given.storageKeyPatterns),
    schemaVersion: given.schemaVersion === undefined ? 1 : given.schemaVersion,
    migrationOrder: given.migrationOrder === undefined ? 0 : given.migrationOrder,
    restorePhase,
    restoreStrategy,
    defaultPolicy: given.defaultPolicy === undefined ? 'owner-normalizer' : given.defaultPolicy,
    status,
    fields: freezeList(given.fields),
    legacySources: Object.freeze((Array.isArray(given.legacySources) ? given.legacySources : []).map((source) => Object.freeze({
      storageKey: source.storageKey,
      fields: freezeList(source.fields),
      deleteWhen: source.deleteWhen === undefined ? 'migration-parity' : source.deleteWhen,
    }))),
  });
}

// Entries restored through the coordinator or by their feature, in registry order.
export const COORDINATED_ENTRIES = Object.freeze([
  entry({"id": "picker-presets", "owner": "picker-presets", "storageKey": "table_value_presets", "additionalStorageKeys": ["graph_value_presets", "boxplot_value_presets", "maneuvers_value_presets", "sailgp_default_value_presets"], "storageKeyPatterns": ["custom_value_presets:*"], "restorePhase": "picker", "restoreStrategy": "coordinator", "defaultPolicy": "picker-definition-defaults", "fields": ["picker.userPresets"], "legacySources": [{"storageKey": "custom_value_presets"}]}),
  entry({"id": "window-shell", "owner": "window-shell", "storageKey": "tiw:hostSnapshot:v1", "additionalStorageKeys": ["tiw:windowLayout:presets:v1", "tiw:windowLayout:default:v1", "tiw:windowLayout:resetBaseline:v1"], "migrationOrder": 1000, "restorePhase": "layout", "restoreStrategy": "coordinator", "defaultPolicy": "factory-layout-and-startup-visibility", "fields": ["windowShell.visibility", "windowShell.geometry", "windowShell.zIndex", "windowShell.zOrder", "picker.tableValues", "picker.graphValues", "picker.raceValues", "picker.maneuverValues", "picker.boxplotValues", "picker.boxplotSortValueKey", "picker.distributionValueKey", "picker.segmentsValueKey", "picker.xyXValueKey", "picker.xyYValueKey", "picker.polarAngleSource", "picker.sailGpDefaultOpenValues", "picker.reportSegmentGraphValues", "picker.buttons", "picker.boatLabelValueKey", "featureSettings.screenshotAppearance", "featureSettings.boat"], "legacySources": [{"storageKey": "tiw:windowLayout:v1"}, {"storageKey": "tiw:pickerState:v1"}, {"storageKey": "tiw:exportScreenshots:v1"}, {"storageKey": "tiw:valueSelections:v1"}, {"storageKey": "tiw:sailgpDefaultOpenValues:v1"}, {"storageKey": "tiw:offlineSettingsSnapshot:v1"}, {"storageKey": "tiw:boatScreen:v1", "deleteWhen": "shared-boat-v2-normalization"}, {"storageKey": "tiw:boatScreen:v2", "deleteWhen": "shared-boat-v2-normalization"}]}),
  entry({"id": "table", "owner": "table", "storageKey": "tillerwise_table_prefs_v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "table-normalize-snapshot", "fields": ["table.sort", "table.aggregation", "table.typography", "table.portStarboardSplit"]}),
  entry({"id": "race", "owner": "race", "storageKey": "tillerwise_race_prefs_v1", "restorePhase": "feature", "restoreStrategy": "lazy-feature", "defaultPolicy": "race-normalize-snapshot", "fields": ["race.typography", "race.textColorMode"]}),
  entry({"id": "boxplot", "owner": "boxplot", "storageKey": "tiw:boxplot:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "boxplot-normalizer", "fields": ["boxplot.grid", "boxplot.percentiles", "boxplot.whiskers", "boxplot.zoom", "boxplot.sort"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "distribution", "owner": "distribution", "storageKey": "tiw:distribution:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "distribution-normalizer", "fields": ["distribution.crop", "distribution.bandwidthMultiplier", "distribution.resolutionMode", "distribution.manualGridPoints"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "segments", "owner": "segments", "storageKey": "tiw:segments:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "segments-normalizer", "fields": ["segments.mode", "segments.durations", "segments.sort", "segments.textColorMode"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "xy", "owner": "xy", "storageKey": "tiw:xy:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "xy-normalizer", "fields": ["xy.display", "xy.dots", "xy.trends", "xy.correlations"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "graph", "owner": "graph", "storageKey": "tillerwise_graph_settings_v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "graph-settings-defaults", "fields": ["graph.smoothing", "graph.lineThickness", "graph.markerLines", "graph.maneuverNumbers", "graph.hoverMode"]}),
  entry({"id": "overlay-settings", "owner": "overlay-settings", "storageKey": "tiw:overlaySettings:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "shared-overlay-defaults", "fields": ["overlays.maneuverNumberMetricMode"]}),
  entry({"id": "polar", "owner": "polar", "storageKey": "tiw:polarSettings:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "polar-settings-and-filter-defaults", "fields": ["polar.display", "polar.dots", "polar.lowSpeedCutoff", "polar.targetDots", "polar.angleSource", "polar.speedFilter"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "maneuver-analysis", "owner": "maneuver-analysis", "storageKey": "tiw:maneuverAnalysis:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "maneuver-analysis-defaults", "fields": ["maneuverAnalysis.source", "maneuverAnalysis.filters", "maneuverAnalysis.timing", "maneuverAnalysis.thresholds", "maneuverAnalysis.specialMoments"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}, {"storageKey": "tillerwise_leg_calc_prefs_v1"}]}),
  entry({"id": "leg-calculation", "owner": "leg-calculation", "storageKey": "tillerwise_leg_calc_prefs_v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "leg-calculation-defaults", "fields": ["legCalculation.offsetEnabled", "legCalculation.offsetMode", "legCalculation.sailGpSource", "legCalculation.minimumDistance", "legCalculation.markSearch"]}),
  entry({"id": "maneuver-windows", "owner": "maneuver-windows", "storageKey": "tiw:maneuverWindows:v2", "schemaVersion": 2, "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "maneuver-window-defaults", "fields": ["maneuverWindows.drawModes", "maneuverWindows.smoothing", "maneuverWindows.typography", "maneuverWindows.layers", "maneuverWindows.visuals"], "legacySources": [{"storageKey": "tiw:maneuverWindows:v1"}, {"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "track-window-settings", "owner": "track-window-settings", "storageKey": "tiw:trackWindowSettings:v5", "schemaVersion": 5, "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "track-window-feature-settings-v5", "fields": ["trackWindow.featureSettings", "trackWindow.view"], "legacySources": [{"storageKey": "tiw:trackWindowSettings:v4"}, {"storageKey": "tiw:trackWindowSettings:v3"}, {"storageKey": "tiw:trackWindowSettings:v2"}, {"storageKey": "tiw:trackNewSettings:v1"}, {"storageKey": "tiw:trackNewColor:v1"}, {"storageKey": "tiw:trackDistance:v1"}, {"storageKey": "tiw:mapStyle:v1"}, {"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "debug", "owner": "debug", "storageKey": "tiw:debugSettings:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "debug-filter-defaults", "fields": ["debug.filtersVisible", "debug.paused", "debug.categories", "debug.textFilter", "debug.folderSelection", "debug.folderDefaultVisible"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}, {"storageKey": "tiw:debugLog:v1", "deleteWhen": "supported-release-cleanup"}]}),
  entry({"id": "filters", "owner": "filters", "storageKey": "tiw:filterPrefs:v1", "schemaVersion": 3, "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "filter-default-constants", "fields": ["filters.leg", "filters.advanced", "filters.lastValueRule", "filters.autoSwd", "filters.commonPolar"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}, {"storageKey": "tiw:roundingFilterPrefs:v1"}]}),
  entry({"id": "analysis-session", "owner": "analysis-session", "storageKey": "tiw:analysisSessionPrefs:v1", "restorePhase": "app", "restoreStrategy": "coordinator", "defaultPolicy": "analysis-control-defaults", "fields": ["analysis.wind", "analysis.timeRange", "analysis.timeLock"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "speed-unit", "owner": "speed-unit", "storageKey": "tiw:speedUnit:v1", "restorePhase": "app", "restoreStrategy": "coordinator", "defaultPolicy": "speed-unit-kn", "fields": ["speedUnit.userPreference"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}]}),
  entry({"id": "bearing-reference", "owner": "bearing-reference", "storageKey": "tiw:bearingReference:v1", "restorePhase": "app", "restoreStrategy": "coordinator", "defaultPolicy": "true-bearing-reference", "fields": ["bearing.referencePreference"]}),
  entry({"id": "appearance", "owner": "appearance", "storageKey": "tiw:appearance:v1", "restorePhase": "app", "restoreStrategy": "coordinator", "defaultPolicy": "dark-app-theme", "fields": ["appearance.appLightMode"], "legacySources": [{"storageKey": "tiw:offlineSettingsSnapshot:v1"}, {"storageKey": "tiw:exportScreenshots:v1"}]}),
  entry({"id": "start-window", "owner": "start-window", "storageKey": "tiw:startWindowSettings:v1", "restorePhase": "feature", "restoreStrategy": "lazy-feature", "defaultPolicy": "start-window-defaults", "fields": ["startWindow.view", "startWindow.display", "startWindow.sort"], "legacySources": [{"storageKey": "tiw:startWindowState:v1"}]}),
  entry({"id": "sidebar", "owner": "sidebar", "storageKey": "tiw:virtualSidebarPrefs:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "sidebar-defaults", "fields": ["sidebar.compaction", "sidebar.logTypeMode"], "legacySources": [{"storageKey": "tiw:logSidebarPrefs:v1"}]}),
  entry({"id": "replay-embed", "owner": "replay-embed", "storageKey": "tiw:replayEmbed:v1", "restorePhase": "feature", "restoreStrategy": "coordinator", "defaultPolicy": "replay-embed-defaults", "fields": ["replayEmbed.preferences"]}),
  entry({"id": "import-ui", "owner": "import-ui", "storageKey": "tiw:lastImportClass", "additionalStorageKeys": ["tiw:lastImportEvent", "tiw:lastImportSource", "tiw:importPipelineMode:v1"], "restorePhase": "feature", "restoreStrategy": "provider-lifecycle", "defaultPolicy": "import-ui-defaults", "fields": ["import.lastClass", "import.lastEvent", "import.pipelineMode"]}),
  entry({"id": "cache-folder-onboarding", "owner": "cache-folder-onboarding", "storageKey": "tiw:cacheFolderStartupPromptDismissed", "restorePhase": "feature", "restoreStrategy": "provider-lifecycle", "defaultPolicy": "prompt-until-dismissed-or-folder-selected", "fields": ["import.cachePromptDismissed"]}),
  entry({"id": "sailgp-provider", "owner": "sailgp-provider", "storageKey": "tiw:sailgpCatalog:v1", "additionalStorageKeys": ["tiw:sailgpIgnoredImportValues:v1", "tiw:sailgpBuiltInValueLists:v1", "tiw:sailgpOpenValueMode:v1"], "restorePhase": "feature", "restoreStrategy": "provider-lifecycle", "defaultPolicy": "provider-specific-defaults", "fields": ["sailgp.catalog", "sailgp.ignore", "sailgp.valueLists", "sailgp.openMode"]}),
  entry({"id": "sailgp-team-groups", "owner": "sailgp-team-groups", "storageKey": "tillerwise_sailgp_team_groups_v1", "restorePhase": "feature", "restoreStrategy": "provider-lifecycle", "defaultPolicy": "sailgp-team-group-defaults", "fields": ["sailgp.teamGroups"], "legacySources": [{"storageKey": "tillerwise_influx_prefs_v1"}]}),
  entry({"id": "sailgp-influx", "owner": "sailgp-influx", "storageKey": "tillerwise_influx_prefs_v1", "additionalStorageKeys": ["tillerwise_influx_sample_preset_applied_v1"], "restorePhase": "feature", "restoreStrategy": "provider-lifecycle", "defaultPolicy": "influx-settings-defaults", "fields": ["sailgp.influx", "sailgp.influxSamplePresetApplied"]}),
  entry({"id": "sailgp-load-step", "owner": "sailgp-load-step", "storageKey": "tillerwise_sailgp_load_step_v1", "restorePhase": "feature", "restoreStrategy": "provider-lifecycle", "defaultPolicy": "sailgp-load-step-default", "fields": ["sailgp.loadStep"]}),
  entry({"id": "vakaros-provider", "owner": "vakaros-provider", "storageKey": "tiw:vakarosRaceId", "additionalStorageKeys": ["tiw:vakarosSelectedRace", "tiw:vakarosPrestartMin", "tiw:vakarosInProgressStage"], "restorePhase": "feature", "restoreStrategy": "provider-lifecycle", "defaultPolicy": "provider-specific-defaults", "fields": ["vakaros.raceId", "vakaros.selectedRace", "vakaros.prestartMin", "vakaros.inProgressStage"]}),
  entry({"id": "report-settings", "owner": "report-settings", "storageKey": "tw:reportGenerationSettings:v1", "restorePhase": "feature", "restoreStrategy": "separate-context", "defaultPolicy": "report-settings-defaults", "fields": ["report.sampling"]}),
  entry({"id": "report-workspace", "owner": "report-workspace", "storageKey": "tiw:reportWorkspaceDockLayout:v2", "schemaVersion": 2, "restorePhase": "feature", "restoreStrategy": "separate-context", "defaultPolicy": "report-workspace-defaults", "fields": ["report.workspace"]}),
  entry({"id": "report-generate-catalogs", "owner": "report-generate-catalogs", "storageKey": "tiw:reportGenEventCatalog:v1", "additionalStorageKeys": ["tiw:reportGenClassCatalog:v1", "tiw:reportGenRaceCatalog:v1"], "restorePhase": "feature", "restoreStrategy": "separate-context", "defaultPolicy": "report-catalog-defaults", "fields": ["report.catalogs"], "legacySources": [{"storageKey": "tiw:reportGen:v1"}]}),
]);

// Stores that their owners load themselves.
export const INDEPENDENT_STORES = Object.freeze([
  entry({"id": "lines-archive", "owner": "lines-archive", "storageKey": "IndexedDB:tillerwise-lines-v1", "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "empty-lines-archive", "fields": ["lines.observations", "lines.selection", "lines.migration"], "legacySources": [{"storageKey": "tiw:startEvents:v2", "deleteWhen": "verified-lines-migration-plus-one-launch"}, {"storageKey": "tiw:startEvents:v1", "deleteWhen": "verified-lines-migration-plus-one-launch"}, {"storageKey": "tiw:startEventsActive:v1", "deleteWhen": "verified-lines-migration-plus-one-launch"}]}),
  entry({"id": "imported-catalog", "owner": "imported-catalog", "storageKey": "tillerwise_imported_files_v1", "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "empty-imported-catalog", "fields": ["catalog.importedRecords"]}),
  entry({"id": "xml-course-library", "owner": "xml-course-library", "storageKey": "IndexedDB:tillerwise-xml-course-library", "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "empty-xml-course-library", "fields": ["xmlCourses.sources"]}),
  entry({"id": "manual-course-marks", "owner": "manual-course-marks", "storageKey": "tiw:manualCourseMarks:v1", "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "empty-manual-course-marks", "fields": ["courseMarks.manual"]}),
  entry({"id": "value-overrides", "owner": "value-overrides", "storageKey": "value_info_overrides_v1", "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "empty-value-overrides", "fields": ["valueRegistry.localOverrides"]}),
  entry({"id": "observability", "owner": "observability", "storageKey": "tiw:observability:v1", "additionalStorageKeys": ["tiw:observability:lastHeartbeat:v1"], "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "observability-defaults", "fields": ["observability.preferences", "observability.heartbeat"]}),
  entry({"id": "startup-monitor", "owner": "startup-monitor", "storageKey": "tiw:startupMonitor:last", "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "no-previous-startup", "fields": ["startupMonitor.lastRun"]}),
  entry({"id": "report-publisher-session", "owner": "report-publisher-session", "storageKey": "tw:reportServicePublisherSession:v1", "restorePhase": "async-data", "restoreStrategy": "lazy-feature", "defaultPolicy": "signed-out", "fields": ["reportPublisher.session"]}),
  entry({"id": "report-drafts", "owner": "report-drafts", "storageKey": "tw:reportStageDraftContexts:v2", "additionalStorageKeys": ["tw:reportStageDraft:v1"], "storageKeyPatterns": ["tw:reportStageDraftCtx:v2:*"], "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "empty-report-draft-context", "fields": ["reportDraft.contextIndex", "reportDraft.contextBodies"]}),
  entry({"id": "report-draft-assets", "owner": "report-draft-assets", "storageKey": "indexeddb:tw-report-stage-draft-assets-v1", "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "empty-report-draft-assets", "fields": ["reportDraft.assetFiles", "reportPublisher.frozenRaceRevision", "reportPublisher.pendingUploadFiles"]}),
  entry({"id": "report-publish-checksums", "owner": "report-publish-checksums", "storageKey": "tw-report-publish-checksums-v1::*", "storageKeyPatterns": ["tw-report-publish-checksums-v1::*"], "restorePhase": "async-data", "restoreStrategy": "independent-store", "defaultPolicy": "no-published-report-checksums", "fields": ["reportPublish.checksums"]}),
]);

// The legacy offline settings snapshot: each field and the registry owner that migrates it.
export const OFFLINE_FIELD_OWNERS = Object.freeze({
  wind: 'analysis-session',
  timeStartPct: 'analysis-session',
  timeEndPct: 'analysis-session',
  timeLockEnabled: 'analysis-session',
  timeLockGapPct: 'analysis-session',
  speedUnit: 'speed-unit',
  speedUnitMain: 'speed-unit',
  userSpeedUnit: 'speed-unit',
  mainSpeedUnit: 'speed-unit',
  polarDisplayMode: 'polar',
  polarDotSizePx: 'polar',
  polarDotAlpha: 'polar',
  polarLowSpeedCutoffPercent: 'polar',
  polarTargetDotsEnabled: 'polar',
  polarAngleSourceMode: 'polar',
  polarAngleSource: 'polar',
  speedFilter: 'polar',
  raceFilter: 'filters',
  legFilter: 'filters',
  raceLegsOnly: 'filters',
  autoSwdOnLegEnter: 'filters',
  advancedFilters: 'filters',
  lastValueFilterRule: 'filters',
  commonPolarDefaultMode: 'filters',
  commonPolarDefaultGrouping: 'filters',
  maneuverType: 'maneuver-analysis',
  sailGpPortStarboardSource: 'maneuver-analysis',
  maneuverUseSailGpTwaCrossing: 'maneuver-analysis',
  maneuverSailGpSideChangeFilterMode: 'maneuver-analysis',
  maneuverRequireSailGpMode3Only: 'maneuver-analysis',
  maneuverSailGpGybeFilterMode: 'maneuver-analysis',
  maneuverTouchAndGoMode2AfterHtwOnly: 'maneuver-analysis',
  maneuverTouchAndGoMode2MinSec: 'maneuver-analysis',
  maneuverTouchAndGoMode2MaxSec: 'maneuver-analysis',
  maneuverTouchAndGoMode3ExitSec: 'maneuver-analysis',
  maneuverTouchAndGoQuickChangeForgivenessSec: 'maneuver-analysis',
  maneuverSailGpTransitionPreSec: 'maneuver-analysis',
  maneuverSailGpTransitionPostSec: 'maneuver-analysis',
  maneuverSailGpTransitionPreStableSec: 'maneuver-analysis',
  maneuverSailGpTransitionPreHiccupMaxSec: 'maneuver-analysis',
  maneuverGybeEnabled: 'maneuver-analysis',
  maneuverTackMinAngleDeg: 'maneuver-analysis',
  maneuverTackMinLateralDistBL: 'maneuver-analysis',
  maneuverGybeMinAngleDeg: 'maneuver-analysis',
  maneuverGybeMinLateralDistBL: 'maneuver-analysis',
  maneuverMinGapSec: 'maneuver-analysis',
  maneuverTackMinGapSec: 'maneuver-analysis',
  maneuverGybeMinGapSec: 'maneuver-analysis',
  maneuverTackPreSec: 'maneuver-analysis',
  maneuverTackPostSec: 'maneuver-analysis',
  maneuverTackSailBeforeSec: 'maneuver-analysis',
  maneuverTackSailAfterSec: 'maneuver-analysis',
  maneuverGybePreSec: 'maneuver-analysis',
  maneuverGybePostSec: 'maneuver-analysis',
  maneuverGybeSailBeforeSec: 'maneuver-analysis',
  maneuverGybeSailAfterSec: 'maneuver-analysis',
  maneuverRoundingPreSec: 'maneuver-analysis',
  maneuverRoundingPostSec: 'maneuver-analysis',
  maneuverSpecialMoments: 'maneuver-analysis',
  maneuverBoatFilterLogId: 'maneuver-windows',
  maneuverGraphBoatFilterLogId: 'maneuver-windows',
  maneuverSelectedDrawMode: 'maneuver-windows',
  maneuverGraphSelectedDrawMode: 'maneuver-windows',
  maneuverGraphSmoothSec: 'maneuver-windows',
  maneuverTrackThinSmoothSec: 'maneuver-windows',
  maneuverTypicalTrackSmoothSec: 'maneuver-windows',
  maneuverGraphTypicalSmoothSec: 'maneuver-windows',
  maneuverTableFontSizePx: 'maneuver-windows',
  maneuverTrackLineThickness: 'maneuver-windows',
  maneuverGraphLineThickness: 'maneuver-windows',
  maneuverThinTrackOpacity: 'maneuver-windows',
  maneuverGraphThinTrackOpacity: 'maneuver-windows',
  maneuverThinTracksClipTravelSpan: 'maneuver-windows',
  maneuverGraphThinTracksClipTravelSpan: 'maneuver-windows',
  maneuverGraphShowThinTracks: 'maneuver-windows',
  maneuverGraphShowTypicalTrack: 'maneuver-windows',
  maneuverTrackShowThinTracks: 'maneuver-windows',
  maneuverTrackShowTypicalTrack: 'maneuver-windows',
  maneuverTrackShowPerBoatTypical: 'maneuver-windows',
  maneuverTrackShowFleetTypical: 'maneuver-windows',
  maneuverTrackShowSelectedTypical: 'maneuver-windows',
  maneuverTypicalSameSide: 'maneuver-windows',
  trackDistanceState: 'track-window-settings',
  trackNewCoreOverlay: 'track-window-settings',
  trackNewView: 'track-window-settings',
  trackNewColorState: 'track-window-settings',
  appLightModeEnabled: 'appearance',
  boxplotState: 'boxplot',
  distributionState: 'distribution',
  segmentsState: 'segments',
  xyState: 'xy',
  debugFiltersVisible: 'debug',
  debugPaused: 'debug',
  debugCategoryFilters: 'debug',
  debugTextFilterQuery: 'debug',
  debugFolderTreeSelection: 'debug',
  debugFolderSelection: 'debug',
  debugFolderDefaultVisible: 'debug',
  debugSecondaryPrefixFilters: 'debug',
  debugSecondaryPrefixDefaultVisible: 'debug',
  showStart: 'window-shell',
  showLines: 'window-shell',
  showEvents: 'window-shell',
  showPolar: 'window-shell',
  showGraph: 'window-shell',
  showTable: 'window-shell',
  showValues: 'window-shell',
  showRace: 'window-shell',
  showButtons: 'window-shell',
  showBoxplot: 'window-shell',
  showDistribution: 'window-shell',
  showSegments: 'window-shell',
  showXY: 'window-shell',
  showBoat: 'window-shell',
  showManeuversWindow: 'window-shell',
  showManeuversTrackWindow: 'window-shell',
  showManeuversGraphWindow: 'window-shell',
  showManeuversListWindow: 'window-shell',
  showManeuversSummaryWindow: 'window-shell',
  showDebug: 'window-shell',
  showTrackNew: 'window-shell',
});

const ALL_ENTRIES = Object.freeze([...COORDINATED_ENTRIES, ...INDEPENDENT_STORES]);

// An entry's main key, then its additional keys; empty ones dropped.
export function listStorageKeys(item) {
  if (!item) return [];
  return [item.storageKey, ...(item.additionalStorageKeys || [])].filter((key) => typeof key === 'string' && key !== '');
}

export function findOwnerByStorageKey(key, entries = ALL_ENTRIES) {
  return entries.find((item) => listStorageKeys(item).includes(key)) || null;
}

export function findOwnerByField(field, entries = ALL_ENTRIES) {
  return entries.find((item) => item.fields.includes(field)) || null;
}


// Checks every entry of both lists; answers {ok, errors, warnings, entryCount, storageKeyCount, fieldCount}.
export function validate({
  coordinated = COORDINATED_ENTRIES,
  independent = INDEPENDENT_STORES,
  offlineFieldOwners = OFFLINE_FIELD_OWNERS,
} = {}) {
  const errors = [];
  const warnings = [];
  const ids = new Map();
  const keys = new Map();
  const fields = new Map();
  const entries = [...coordinated, ...independent];
  entries.forEach((item, index) => {
    const label = item && item.id ? item.id : `entry:${index}`;
    const fail = (text) => errors.push(`${label}:${text}`);
    if (!item || !item.id) fail('missing_id');
    if (!item || !item.owner) fail('missing_owner');
    if (!item || !item.storageKey) fail('missing_storage_key');
    if (!item) return;
    if (!ENTRY_STATUSES.includes(item.status)) fail('invalid_status');
    if (!RESTORE_PHASES.includes(item.restorePhase)) fail('invalid_restore_phase');
    if (!RESTORE_STRATEGIES.includes(item.restoreStrategy)) fail('invalid_restore_strategy');
    if (item.status === 'planned' && item.restoreStrategy !== 'planned') fail('planned_strategy_mismatch');
    if (item.status === 'active' && item.restoreStrategy === 'planned') fail('active_strategy_mismatch');
    if (item.restoreStrategy === 'independent-store' && item.restorePhase !== 'async-data') fail('independent_phase_mismatch');
    if (!Number.isInteger(item.schemaVersion) || item.schemaVersion < 1) fail('invalid_schema_version');
    if (!Number.isInteger(item.migrationOrder)) fail('invalid_migration_order');
    if (!item.defaultPolicy) fail('missing_default_policy');
    if (item.id) {
      if (ids.has(item.id)) fail(`duplicate_id:${ids.get(item.id)}`);
      else ids.set(item.id, label);
    }
    for (const key of listStorageKeys(item)) {
      if (keys.has(key)) fail(`duplicate_storage_key:${key}:${keys.get(key)}`);
      else keys.set(key, label);
    }
    for (const field of item.fields) {
      if (!field) fail('empty_field');
      else if (fields.has(field)) fail(`duplicate_field:${field}:${fields.get(field)}`);
      else fields.set(field, label);
    }
    item.legacySources.forEach((source, position) => {
      if (!source || !source.storageKey) fail(`legacy_${position}:missing_storage_key`);
      else if (!source.deleteWhen) warnings.push(`${label}:legacy_${position}:missing_delete_condition`);
    });
  });
  for (const [field, owner] of Object.entries(offlineFieldOwners)) {
    if (!ids.has(owner)) errors.push(`offline_v1:${field}:unknown_owner:${owner}`);
  }
  return { ok: errors.length === 0, errors, warnings, entryCount: entries.length, storageKeyCount: keys.size, fieldCount: fields.size };
}

export const PERSISTENCE_REGISTRY = Object.freeze({
  contractName: PERSISTENCE_REGISTRY_CONTRACT,
  contractVersion: PERSISTENCE_REGISTRY_VERSION,
  phases: RESTORE_PHASES,
  strategies: RESTORE_STRATEGIES,
  statuses: ENTRY_STATUSES,
  coordinatedEntries: COORDINATED_ENTRIES,
  independentStores: INDEPENDENT_STORES,
  offlineFieldOwners: OFFLINE_FIELD_OWNERS,
  listStorageKeys,
  findOwnerByStorageKey: (key) => findOwnerByStorageKey(key),
  findOwnerByField: (field) => findOwnerByField(field),
  validate: () => validate(),
});
