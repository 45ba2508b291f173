/*
 * Computes travel, changes and rate columns from logged metric columns whose value definitions ask
 * for them, and writes them into the session. compute_auto_derived drives the work: it picks specs
 * per log, hydrates the inputs, reuses outputs whose fingerprint still matches and computes the
 * rest. New definitions, columns and reuse records go into a working copy that replaces the
 * session only once the mutation batch has committed. The records stored by one call are what the
 * next call checks, so a change to how fingerprints are built makes stored outputs compute again.
 */
#include "analyses/auto_derived.hpp"

#include "auto_derived/derived_kernels.hpp"
#include "base/saturating.hpp"
#include "calculation_timing/calculation_timing.hpp"
#include "json/record.hpp"
#include "model/core_session.hpp"
#include "model/hydration.hpp"
#include "model/metric_keys.hpp"
#include "model/mutations/mutation_request.hpp"
#include "model/mutations/session_editor.hpp"
#include "model/source_fingerprint.hpp"
#include "text/ascii.hpp"
#include "text/unicode.hpp"
#include "text/unicode_upper.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace tillerwise::core::analyses {

using namespace diagnostics;
using namespace edits;
using namespace model;

namespace {

using calculation_timing::OperationStopwatch;
using calculation_timing::OperationTimingStage;
using calculation_timing::operation_timing_stage;
using calculation_timing::report_operation_progress;
using portable_state::ValueDefinition;

// Names the timing profile on both successful exits, with and without a commit.
constexpr std::string_view kComputeAutoDerivedOperation = "computeAutoDerived";

// Appended to the base key with no separator, so "heel" in rate mode gives "heelchrate". A new or
// changed suffix must also be covered by the filter in auto_derived_candidate_keys, or outputs
// would be taken as inputs on the next call.
std::string_view ad_mode_suffix(AutoDerivedMode m) {
    switch (m) {
        case AutoDerivedMode::travel: return "travel";
        case AutoDerivedMode::changes: return "changes";
        case AutoDerivedMode::rate: return "chrate";
    }
    return "";
}

// Goes into the fingerprint only. Changing a text here makes stored records of that mode miss once
// and their columns compute again.
std::string_view ad_mode_tag(AutoDerivedMode m) {
    switch (m) {
        case AutoDerivedMode::travel: return "Travel";
        case AutoDerivedMode::changes: return "Changes";
        case AutoDerivedMode::rate: return "Rate";
    }
    return "";
}

bool ad_ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Keeps empty parts, so "a__b" gives "a", "", "b" and an empty key gives one empty part. ad_join
// can therefore restore the exact key.
std::vector<std::string> ad_split(std::string_view key) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (true) {
        const std::size_t hit = key.find('_', at);
        parts.emplace_back(key.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
        if (hit == std::string_view::npos) break;
        at = hit + 1;
    }
    return parts;
}

std::string ad_join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.push_back('_');
        out += parts[i];
    }
    return out;
}

// Drops keys that normalize to nothing and keeps the first place of a repeated key; callers rely
// on that order as a priority.
void push_unique_normalized_key(std::vector<std::string>& keys, std::string_view key) {
    std::string k = normalize_metric_key(key);
    if (k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end()) return;
    keys.push_back(std::move(k));
}

bool has_calc_flag(const ValueDefinition& d) { return d.calc_travel || d.calc_changes || d.calc_rate; }

// The key is that of the logged column, while the definition may come from a variant key, so
// definition.key can differ from key.
struct AutoDerivedSpec {
    std::string key;
    ValueDefinition definition;
    std::vector<AutoDerivedMode> modes;
};

// Finds the definition that governs a column. The column's own definition wins if it has a calc
// flag; one without flags does not stop the search, so "heel_ww" can still take its modes from a
// flagged "heel". Only keys with a ww or lw part get this fallback, and the first flagged variant
// in ww_lw_variant_keys order is used.
std::optional<AutoDerivedSpec> auto_derived_spec_for_key(const CoreSession& session, const std::string& key) {
    auto spec_of = [&](const ValueDefinition& d) {
        AutoDerivedSpec s{key, d, {}};
        if (d.calc_travel) s.modes.push_back(AutoDerivedMode::travel);
        if (d.calc_changes) s.modes.push_back(AutoDerivedMode::changes);
        if (d.calc_rate) s.modes.push_back(AutoDerivedMode::rate);
        return s;
    };
    if (const ValueDefinition* d = session.value_definition(key); d && has_calc_flag(*d)) return spec_of(*d);
    if (!has_ww_lw_token(key)) return std::nullopt;
    for (const std::string& variant : ww_lw_variant_keys(key)) {
        if (variant == key) continue;
        if (const ValueDefinition* d = session.value_definition(variant); d && has_calc_flag(*d)) return spec_of(*d);
    }
    return std::nullopt;
}

// Narrows the spec by the request's filters. An empty base_keys or modes set means no limit, not
// "nothing".
std::optional<AutoDerivedSpec> auto_derived_spec_for_value(const CoreSession& session, const std::string& key,
                                                           const std::set<std::string>& base_keys,
                                                           const std::set<AutoDerivedMode>& modes,
                                                           AutoDerivedScope scope) {
    if (!base_keys.empty() && !base_keys.contains(key)) return std::nullopt;
    auto spec = auto_derived_spec_for_key(session, key);
    if (!spec) return std::nullopt;
    if (scope == AutoDerivedScope::wind_dependent) {
        // Trimmed and lower-cased because the tests below look for lower-case pieces; " WWLW "
        // passes through the "wwlw" test.
        const std::string point_mode = text::trimmed_lower_ascii(spec->definition.point_mode);
        const bool keep = spec->definition.wind_recalc || has_ww_lw_token(key) ||
                          point_mode.find("windward") != std::string::npos ||
                          point_mode.find("wwlw") != std::string::npos;
        if (!keep) return std::nullopt;
    }
    if (!modes.empty()) std::erase_if(spec->modes, [&](AutoDerivedMode m) { return !modes.contains(m); });
    // The filter can remove every mode: a definition with travel and rate, asked only for changes,
    // yields no spec.
    if (spec->modes.empty()) return std::nullopt;
    return spec;
}

// Lists the columns that may serve as inputs, sorted and without repeats. Core columns are left
// out, and so are keys that end like a derived output, which keeps "heeltravel" from producing
// "heeltraveltravel". The test looks at the ending alone, so a logged "turn_rate" is skipped too.
std::vector<std::string> auto_derived_candidate_keys(const ResidentLeanLog& log) {
    std::set<std::string> keys;
    for (const ResidentMetricColumn& c : log.columns) {
        if (c.source_kind == SourceKind::core) continue;
        std::string k = normalize_metric_key(c.key);
        if (k.empty()) continue;
        if (ad_ends_with(k, "travel") || ad_ends_with(k, "changes") || ad_ends_with(k, "chrate") ||
            ad_ends_with(k, "rate")) {
            continue;
        }
        keys.insert(std::move(k));
    }
    return {keys.begin(), keys.end()};
}

// First two characters of the trimmed abbreviation, upper-cased; else two ASCII letters or
// digits of the key; else "VA".
std::string abbreviation_base(const ValueDefinition& d, std::string_view base_key) {
    const std::string_view trimmed = text::trim_unicode_whitespace(d.abbreviation);
    std::string out;
    if (!trimmed.empty()) {
        std::size_t pos = 0;
        // Counts decoded characters rather than bytes, so a multi-byte letter is never cut in
        // half.
        for (int i = 0; i < 2 && pos < trimmed.size(); ++i) {
            const std::size_t start = pos;
            text::decode_utf8(trimmed, pos);
            // Guarantees progress when the decoder leaves the position where it was.
            if (pos == start) ++pos;
            out += text::to_upper_unicode(trimmed.substr(start, pos - start));
        }
    } else {
        for (char c : base_key) {
            // A key with fewer than two usable characters gives a shorter result: "_v" becomes
            // "V".
            if (out.size() == 2) break;
            if (text::is_ascii_alnum(c)) out.push_back(text::to_upper_ascii(c));
        }
    }
    return out.empty() ? std::string("VA") : out;
}

// What a reuse record needs, held back until the batch has written the column. The shared pointers
// in sources keep the input buffers alive meanwhile and later pass to the record.
struct PendingRecord {
    std::string output_key;
    std::string fingerprint;
    uint64_t handle = 0;
    uint64_t point_count = 0;
    std::vector<std::shared_ptr<const void>> sources;
};

struct ComputedColumn {
    std::string base_key;
    std::string output_key;
    std::vector<float> values;
    uint64_t handle = 0;
    AutoDerivedMode mode = AutoDerivedMode::travel;
    std::string base_definition_key;  // the governing definition's own key
};

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    // Sorting must come first, since unique drops only adjacent repeats.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

// A blank reason becomes "auto-derived"; the label is reported in the result and, as a slug, ends
// the batch's transaction id.
std::string auto_derived_source_label(std::string_view reason) {
    const std::string_view t = text::trim_unicode_whitespace(reason);
    return t.empty() ? std::string("auto-derived") : std::string(t);
}

// Keeps ASCII letters, digits and underscores with their case and turns each other character into
// one dash. Runs are not merged, but dashes at the ends are cut: "(Edit: 2)" gives "Edit--2". A
// label with nothing to keep gives an empty slug.
std::string derived_key_slug(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    std::size_t pos = 0;
    while (pos < label.size()) {
        const char c = label[pos];
        if (text::is_ascii_alnum(c) || c == '_') {
            out.push_back(c);
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        text::decode_utf8(label, pos);
        if (pos == start) ++pos;
        out.push_back('-');
    }
    const std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// Matches whole parts between underscores: "heel_ww" counts, "heelww" does not.
bool has_ww_lw_token(std::string_view key) {
    for (const std::string& part : ad_split(key)) {
        if (part == "ww" || part == "lw") return true;
    }
    return false;
}

// Lists the keys whose definition may stand in for this one, best match first: the key itself, the
// key without its ww or lw parts, then the side names in place of those parts. For "heel_ww" that
// is "heel_ww", "heel", "heel_port", "heel_stbd", "heel_starboard", "heel_p", "heel_s", followed
// by the joined forms, as far as normalization leaves them unchanged. A key without such a part
// returns only itself.
std::vector<std::string> ww_lw_variant_keys(std::string_view raw) {
    std::vector<std::string> out;
    const std::string key = normalize_metric_key(raw);
    if (key.empty()) return out;
    push_unique_normalized_key(out, key);
    if (!has_ww_lw_token(key)) return out;
    const std::vector<std::string> parts = ad_split(key);
    std::vector<std::string> without;
    for (const std::string& p : parts) {
        if (p != "ww" && p != "lw") without.push_back(p);
    }
    // For a key that is just "ww" nothing is left to join, and the empty result is dropped by the
    // helper.
    push_unique_normalized_key(out, ad_join(without));
    for (std::string_view side : {"port", "stbd", "starboard", "p", "s"}) {
        std::vector<std::string> replaced = parts;
        for (std::string& p : replaced) {
            if (p == "ww" || p == "lw") p = std::string(side);
        }
        push_unique_normalized_key(out, ad_join(replaced));
    }
    // Cutting three characters removes the underscore as well, so "heel_ww" adds "heelport",
    // "heelstbd" and "heelstarboard".
    if (key.size() >= 3 && (ad_ends_with(key, "_ww") || ad_ends_with(key, "_lw"))) {
        const std::string head = key.substr(0, key.size() - 3);
        for (std::string_view side : {"port", "stbd", "starboard"}) push_unique_normalized_key(out, head + std::string(side));
    }
    return out;
}

// Names match without regard to ASCII case. The first match gets the new value and keeps its
// spelling; only when none matches is a field appended.
void set_extension_field(ValueDefinition& definition, std::string_view name, std::string_view value) {
    for (portable_state::ValueExtensionField& f : definition.extension_fields) {
        const bool same = f.name.size() == name.size() &&
                          std::equal(f.name.begin(), f.name.end(), name.begin(), [](char a, char b) {
                              return text::to_lower_ascii(a) == text::to_lower_ascii(b);
                          });
        if (same) {
            f.value = std::string(value);
            return;
        }
    }
    definition.extension_fields.push_back({std::string(name), std::string(value)});
}

// Builds the output's definition as a copy of the base with selected fields replaced, so whatever
// is not set here carries over. With show name "Heel", units "deg" and abbreviation "HL", travel
// gives "Heel TR", "deg/min" and "HLTR".
ValueDefinition derived_value_definition(const ValueDefinition& base, std::string_view base_key,
                                         std::string_view output_key, AutoDerivedMode mode) {
    ValueDefinition d = base;
    const std::string_view show = text::trim_unicode_whitespace(base.show_name);
    const std::string name_base = show.empty() ? std::string(base_key) : std::string(show);
    const std::string units_base(text::trim_unicode_whitespace(base.units));
    const std::string abbreviation = abbreviation_base(base, base_key);
    d.key = std::string(output_key);
    d.point_mode = "normal";
    d.digits_show = 2;
    // Cleared so that the output does not itself ask for derived columns, and because its values
    // are amounts or rates rather than headings that wrap at 360.
    d.calc_travel = d.calc_changes = d.calc_rate = d.is_360_degrees = false;
    switch (mode) {
        case AutoDerivedMode::travel:
            d.show_name = name_base + " TR";
            d.units = units_base + "/min";
            d.abbreviation = abbreviation + "TR";
            // Set for travel only; the other two modes inherit the base's compare mode.
            d.compare_mode = "lower";
            set_extension_field(d, "issmoothable", "true");
            set_extension_field(d, "isonlyroundnumber", "false");
            break;
        case AutoDerivedMode::changes:
            d.show_name = name_base + " CH";
            d.units = "ch/min";
            d.abbreviation = abbreviation + "CH";
            set_extension_field(d, "issmoothable", "false");
            set_extension_field(d, "isonlyroundnumber", "true");
            break;
        case AutoDerivedMode::rate:
            d.show_name = name_base + "RT";
            d.units = units_base + "/s";
            d.abbreviation = abbreviation + "RT";
            set_extension_field(d, "issmoothable", "true");
            set_extension_field(d, "isonlyroundnumber", "false");
            break;
    }
    return d;
}

// Works in stages: validate, pick specs, hydrate, compute, commit. Errors before the final
// assignment leave definitions, columns and reuse records in the session as they were, though
// hydration acts on the session directly and is not undone.
Result<AutoDerivedResult, SessionDiagnostics> compute_auto_derived(CoreSession& session,
                                                                   const AutoDerivedRequest& request) {
    report_operation_progress("calculating-derived-values");
    const OperationStopwatch total;
    std::vector<OperationTimingStage> stages;

    SessionDiagnostics findings;
    check_request_contract(findings, "auto_derived_contract_name", "auto_derived_contract_version", kAutoDerivedRequestContract, "auto-derived",
                           request.contract_name, request.contract_version);
    // The set collapses repeated handles, so a log is not processed twice. An empty request means
    // all logs in the session.
    const std::set<uint64_t> requested(request.log_handles.begin(), request.log_handles.end());
    for (uint64_t handle : requested) {
        if (session.log(handle) == nullptr) {
            findings.push_back(SessionDiagnostic::error_owned(
                "auto_derived_log_not_found", "Resident log handle " + std::to_string(handle) + " was not found"));
        }
    }
    // Findings are gathered first, so one reply names every unknown handle.
    if (!findings.empty()) return Err<SessionDiagnostics>{std::move(findings)};

    // A copy, not a reference: the session is replaced at the commit, and the result must still
    // report the earlier revisions.
    const portable_state::RevisionSnapshot before = session.revisions();
    AutoDerivedResult result;
    result.scope = request.scope;
    result.reason = auto_derived_source_label(request.reason);
    std::vector<uint64_t> handles;
    if (requested.empty()) {
        for (const ResidentLeanLog& log : session.logs()) handles.push_back(log.log_handle);
    } else {
        handles.assign(requested.begin(), requested.end());
    }
    const uint64_t n = handles.size();
    std::set<std::string> base_keys;
    for (const std::string& k : request.base_keys) {
        std::string key = normalize_metric_key(k);
        if (!key.empty()) base_keys.insert(std::move(key));
    }
    const std::set<AutoDerivedMode> modes(request.modes.begin(), request.modes.end());

    // Specs of every log.
    std::vector<std::vector<AutoDerivedSpec>> specs(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) {
        for (const std::string& key : auto_derived_candidate_keys(*session.log(handles[i]))) {
            if (auto spec = auto_derived_spec_for_value(session, key, base_keys, modes, request.scope)) {
                specs[i].push_back(std::move(*spec));
            }
        }
    }

    // Hydration.
    report_operation_progress("preparing-auto-derived-inputs", std::nullopt, 0, n);
    {
        std::vector<MetricHydrationRef> refs;
        std::vector<std::size_t> order(handles.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return handles[a] < handles[b]; });
        for (std::size_t i : order) {
            // Requested even for a log without specs, because the calculation loop fails the whole
            // call if any log lacks its "ts" column.
            refs.push_back({handles[i], "ts", std::nullopt});
            for (const AutoDerivedSpec& s : specs[i]) refs.push_back({handles[i], s.key, std::nullopt});
        }
        // Must come before the loop below takes references to logs and columns, and before
        // identities are read for the fingerprints.
        auto hydrated = session.ensure_logs_hydrated(refs);
        if (!hydrated) {
            return Err<SessionDiagnostics>{SessionDiagnostics{
                SessionDiagnostic::error_owned("sw2_v4_hydration_failed", std::move(hydrated).error())}};
        }
        stages.push_back(operation_timing_stage("derived_source_hydration", {}, std::nullopt, "exclusive", 0,
                                                total.elapsed_ms()));
    }

    // Calculation.
    std::vector<PendingRecord> pending;
    std::vector<ComputedColumn> computed;
    std::map<uint64_t, AutoDerivedLogOutput> outputs;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        const uint64_t handle = handles[i];
        const ResidentLeanLog& log = *session.log(handle);
        const ResidentMetricColumn* ts = log.metric_by_key("ts");
        if (!ts) {
            return Err<SessionDiagnostics>{SessionDiagnostics{SessionDiagnostic::error_owned(
                "auto_derived_timestamps_missing", "Log " + log.log_id + " has no resident timestamp column")}};
        }
        report_operation_progress("calculating-auto-derived", log.log_id, i, n);
        // Filled on the first cache miss and shared by the log's specs, so a log whose outputs are
        // all reused never has its timestamps expanded.
        std::optional<std::vector<double>> times;
        std::optional<double> rate_hz;
        const std::string ts_identity = resident_source_identity_key(*ts);
        // Creates the log's entry on first use, so logs that neither compute nor reuse anything
        // are absent from the result.
        auto output_of = [&]() -> AutoDerivedLogOutput& {
            auto [it, fresh] = outputs.try_emplace(handle);
            if (fresh) {
                it->second.log_handle = handle;
                it->second.log_id = log.log_id;
            }
            return it->second;
        };
        for (const AutoDerivedSpec& spec : specs[i]) {
            const ResidentMetricColumn* value = log.metric_by_key(spec.key);
            // A column still absent after hydration is skipped without an error.
            if (!value) continue;
            const ValueDefinition& d = spec.definition;
            const double min_peak = std::isfinite(d.change_min_peak) ? d.change_min_peak : 1.0;
            // Non-finite settings fall back to 1.0 and 1000 ms. A finite time is rounded and kept
            // from going negative: 250.6 becomes 251, -5 becomes 0.
            const double min_time =
                std::isfinite(d.change_min_time_ms) ? std::max(std::round(d.change_min_time_ms), 0.0) : 1000.0;
            const std::string value_identity = resident_source_identity_key(*value);
            // The whole encoded definition enters the fingerprint, so an edit to any encoded
            // field, even a display name, forces a new computation.
            const std::string definition_json = json::encode_text(d);
            std::optional<std::vector<double>> dense;
            bool any_computed = false;
            for (AutoDerivedMode mode : spec.modes) {
                std::string output_key = spec.key + std::string(ad_mode_suffix(mode));
                // Joins everything the output depends on: value column, timestamps, definition and
                // mode. A difference in any part is a miss.
                std::string fingerprint =
                    value_identity + "|" + ts_identity + "|" + definition_json + "|" + std::string(ad_mode_tag(mode));
                if (auto record = log.derived_sources.find(output_key);
                    record != log.derived_sources.end() && record->second.fingerprint == fingerprint) {
                    const ResidentMetricColumn* written = log.metric_by_key(output_key);
                    // A matching fingerprint shows only that the inputs are unchanged. This second
                    // test checks that the output column is still the one the record was made for,
                    // so a column replaced or removed since then is computed again.
                    if (written && resident_source_identity_key(*written) == record->second.identity) {
                        AutoDerivedLogOutput& out = output_of();
                        out.output_keys.push_back(output_key);
                        out.point_counts_by_key[output_key] = record->second.point_count;
                        stages.push_back(operation_timing_stage("derived_reuse", {output_key}, log.log_id, "cached",
                                                                log.length, 0.0));
                        continue;
                    }
                }
                const OperationStopwatch watch;
                if (!times) times = ts->dense_f64_values(log.length);
                if (!dense) dense = value->dense_f64_values(log.length);
                auto_derived::DerivedSeries series;
                switch (mode) {
                    case AutoDerivedMode::travel:
                        series = auto_derived::compute_travel_series(log.length, *times, *dense, d.is_360_degrees);
                        break;
                    case AutoDerivedMode::changes:
                        // Only changes mode needs the sample rate; it is worked out once per log.
                        if (!rate_hz) rate_hz = auto_derived::sample_rate_hz(log.length, *times);
                        series = auto_derived::compute_changes_series(log.length, *times, *dense, d.is_360_degrees,
                                                                      min_peak, min_time, *rate_hz);
                        break;
                    case AutoDerivedMode::rate:
                        series = auto_derived::compute_rate_series(log.length, *times, *dense, d.is_360_degrees);
                        break;
                }
                // Copies the key and fingerprint and reads the point count; the key and the series
                // values are moved away further down, so this has to come first.
                pending.push_back({output_key, fingerprint, handle, series.point_count, {value->values, ts->values}});
                stages.push_back(operation_timing_stage("derived_value", {output_key}, log.log_id, "exclusive",
                                                        log.length, watch.elapsed_ms()));
                AutoDerivedLogOutput& out = output_of();
                out.output_keys.push_back(output_key);
                out.point_counts_by_key[output_key] = series.point_count;
                computed.push_back({spec.key, std::move(output_key), std::move(series.values), handle, mode, d.key});
                any_computed = true;
            }
            // Lists a base key if at least one of its modes was computed. If all were reused, the
            // outputs are reported but the base key is not.
            if (any_computed) output_of().computed_base_keys.push_back(spec.key);
        }
    }
    // The map yields logs in ascending handle order, whatever order they were processed in.
    for (auto& [handle, out] : outputs) {
        out.computed_base_keys = sorted_unique(std::move(out.computed_base_keys));
        out.output_keys = sorted_unique(std::move(out.output_keys));
        result.outputs.push_back(std::move(out));
    }
    report_operation_progress("committing-auto-derived", std::nullopt, n, n);

    // With everything reused or nothing eligible there is no batch to run, and the result reports
    // equal revisions before and after.
    if (computed.empty()) {
        result.revisions = {before, before, {}};
        result.diagnostics.push_back(calculation_timing::operation_timing_profile(
            kComputeAutoDerivedOperation, std::move(stages), total.elapsed_ms()));
        return result;
    }

    // Commit through a working copy.
    const OperationStopwatch commit_watch;
    // Definitions, columns and records are all changed on this copy, so the error returns below
    // simply discard it.
    CoreSession working = session;
    std::set<std::string> added;
    {
        portable_state::ValueRegistrySnapshot& registry = SessionEditor::value_registry(working);
        for (const ComputedColumn& c : computed) {
            // An existing definition of the output is kept as it is. The second test covers
            // several logs producing the same output key, which needs only one new row.
            if (working.value_definition(c.output_key) != nullptr || added.contains(c.output_key)) continue;
            ValueDefinition base;
            if (const ValueDefinition* own = working.value_definition(c.base_key)) {
                // Copied by value, so adding a row below cannot disturb the base.
                base = *own;
            } else {
                base = registry.default_definition;
                base.key = c.base_key;
                base.show_name = c.base_key;
            }
            registry.rows.push_back(derived_value_definition(base, c.base_key, c.output_key, c.mode));
            added.insert(c.output_key);
            auto& index = SessionEditor::registry_key_index(working);
            // Makes the new row findable at its temporary position; the sort below moves rows, and
            // the index is then rebuilt.
            index.insert_or_assign(c.output_key, registry.rows.size() - 1);
        }
        if (!added.empty()) {
            std::stable_sort(registry.rows.begin(), registry.rows.end(),
                             [](const ValueDefinition& a, const ValueDefinition& b) { return a.key < b.key; });
            auto& index = SessionEditor::registry_key_index(working);
            index.clear();
            // For rows with equal keys the last one wins, and the stable sort keeps their relative
            // order.
            for (std::size_t i = 0; i < registry.rows.size(); ++i) index.insert_or_assign(registry.rows[i].key, i);
            portable_state::RevisionSnapshot& revisions = working.revisions_mut();
            // Raised once however many definitions were added.
            saturating_increment(revisions.model_revision);
            saturating_increment(revisions.value_revision);
        }
    }
    AtomicMutationBatchRequest batch;
    // Read after the increment above, since the batch runs against the working copy: from revision
    // 7 with new definitions it expects 8, and a blank reason gives the id
    // "auto-derived:8:auto-derived".
    batch.expected_model_revision = working.revisions().model_revision;
    batch.transaction_id = "auto-derived:" + std::to_string(batch.expected_model_revision) + ":" +
                           derived_key_slug(result.reason);
    for (ComputedColumn& c : computed) {
        CoreSessionMutationRequest m;
        m.command = "setDerivedColumn";
        m.log_handle = c.handle;
        m.key = c.output_key;
        // Moves the samples out, so the computed entries hold no values after this loop.
        m.values = std::move(c.values);
        batch.mutations.push_back(std::move(m));
    }
    auto ran = run_atomic_mutation_batch(working, batch);
    if (!ran) return Err<SessionDiagnostics>{std::move(ran).error()};
    // A batch can run without an error and still be rolled back, so this is checked apart from the
    // failure above.
    if (!ran->committed) {
        std::string message = "Auto-derived mutation batch rolled back";
        if (ran->failure) message += " at " + ran->failure->command + " (" + ran->failure->code + ")";
        return Err<SessionDiagnostics>{
            SessionDiagnostics{SessionDiagnostic::error_owned("auto_derived_atomic_rollback", std::move(message))}};
    }
    // Has to follow the batch: the identity stored here belongs to the written column, which
    // exists only now. Without a record, the next call would compute the column again.
    for (PendingRecord& p : pending) {
        ResidentLeanLog* log = working.log_mut(p.handle);
        const ResidentMetricColumn* written = log ? log->metric_by_key(p.output_key) : nullptr;
        if (!written) continue;
        DerivedSourceRecord record;
        record.fingerprint = std::move(p.fingerprint);
        record.identity = resident_source_identity_key(*written);
        record.sources = std::move(p.sources);
        // The record also holds the output's buffer, beside those of its inputs.
        record.sources.push_back(written->values);
        record.point_count = p.point_count;
        log->derived_sources.insert_or_assign(p.output_key, std::move(record));
    }
    // The one point where the caller's session takes on the new state; log and column pointers
    // obtained earlier must not be used past it.
    session = std::move(working);
    stages.push_back(operation_timing_stage("derived_registry_atomic_commit", {}, std::nullopt, "exclusive", 0,
                                            commit_watch.elapsed_ms()));
    result.mutation_batch = std::move(*ran);
    result.registry_keys_added.assign(added.begin(), added.end());
    const portable_state::RevisionSnapshot& after = session.revisions();
    result.revisions = {before, after, changed_revision_names(before, after)};
    result.diagnostics.push_back(
        calculation_timing::operation_timing_profile(kComputeAutoDerivedOperation, std::move(stages), total.elapsed_ms()));
    return result;
}

}  // namespace tillerwise::core::analyses

// The compiled codecs of the records of auto_derived.hpp.
namespace tillerwise::core {
TW_JSON_CODECS(analyses::AutoDerivedRequest, read_text);
TW_JSON_CODECS(analyses::AutoDerivedResult, write_text);
}  // namespace tillerwise::core
