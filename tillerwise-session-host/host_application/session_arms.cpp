// Dispatch arms that reach the other host modules: the application session, the open
// preflight, import outputs, the planning commands and fleet roles. Each module answers its
// own records; the arms turn them into transition effects.

#include "analysis_shortcuts/analysis_shortcuts.hpp"
#include "application_session/application_session.hpp"
#include "feature_settings/feature_settings_state.hpp"
#include "fleet_roles/fleet_roles.hpp"
#include "host_application/host_application.hpp"
#include "import_admission/import_admission.hpp"
#include "library_management/library_management.hpp"
#include "open_preflight/open_preflight.hpp"

namespace tillerwise::host::host_application {

namespace {

// Empties the module's effect list into the dispatch output in list order. Each variant is
// unwrapped first, so emit receives the concrete effect type, and its content is moved out, which
// is why the list comes in as an rvalue and must not be read by the caller afterwards.
void append_session_effects(application_session::ApplicationSessionEffects&& effects, DispatchOutput& out) {
    for (application_session::ApplicationSessionEffect& e : effects) {
        std::visit([&](auto& alternative) { out.emit(std::move(alternative)); }, e);
    }
}

}  // namespace

// The visitor is instantiated once per command type and the if constexpr chain keeps only the
// matching branch, so each branch may use fields that other commands lack. The branches share a
// shape: call the module, return its error before anything is emitted, then emit effects and
// request a persist where stored state changed.
Status<std::string> HostApplication::session_arm(HostApplicationCommandKind& command, DispatchOutput& out) {
    // This is a reference into the snapshot, not a copy. The module functions that take it edit
    // the stored session in place, so a branch that needs to know whether something changed must
    // copy it or use the function's own result.
    application_session::ApplicationSessionState& session = snapshot_.application_session;
    return std::visit(
        [&](auto& c) -> Status<std::string> {
            using C = std::decay_t<decltype(c)>;
            // ---- planning ----
            if constexpr (std::is_same_v<C, command::PlanAnalysisShortcut>) {
                // Planning is handed only the fields of the command, so this branch and the
                // library one below request no persist: their whole result is the emitted plan.
                auto plan = analysis_shortcuts::plan(c.key, c.has_open_logs, c.filters_foreground, c.track_visible,
                                                     c.percentile_coloring_enabled);
                if (!plan) return err(std::move(plan).error());
                out.emit(effect::AnalysisShortcutPlanned{std::move(*plan)});
                return unit;
            } else if constexpr (std::is_same_v<C, command::PlanLibraryManagement>) {
                auto plan = library_management::plan(c.action, c.item_ids, c.records, c.fields);
                if (!plan) return err(std::move(plan).error());
                out.emit(effect::LibraryManagementPlanned{std::move(*plan)});
                return unit;
            }
            // ---- import outputs ----
            else if constexpr (std::is_same_v<C, command::ReserveImportOutput>) {
                auto decision =
                    import_admission_.reserve(c.operation_id, c.item_id, c.identity, c.existing, c.allow_distinct);
                if (!decision) return err(std::move(decision).error());
                out.emit(effect::ImportAdmission{std::move(*decision)});
                return unit;
            } else if constexpr (std::is_same_v<C, command::FinishImportOutput>) {
                // The module's status becomes the arm's result as it stands. Nothing is emitted on
                // success, unlike the reservation, whose decision goes out as an effect.
                return import_admission_.finish(c.operation_id, c.item_id, c.reservation_key, c.log_id);
            }
            // ---- open preflight ----
            else if constexpr (std::is_same_v<C, command::BeginOpenPreflight>) {
                auto plan = open_preflight_.begin_with_verification(c.operation_id, c.incoming, c.existing,
                                                                    c.verify_incoming_evidence);
                if (!plan) return err(std::move(plan).error());
                // The session takes over the open logs from the evidence only once the preflight
                // has accepted the command. Moving this above the error check would let a refused
                // preflight alter the stored session.
                const bool changed = open_preflight::take_open_logs_from_evidence(session, c.existing);
                out.emit(effect::OpenPreflightPlanned{std::move(*plan)});
                if (changed) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::ResolveOpenPreflight>) {
                auto plan = open_preflight_.resolve(c.operation_id, c.revision, c.choice, c.existing);
                if (!plan) return err(std::move(plan).error());
                // There are two layers to unpack: the outer one carries an error, the inner one
                // says whether a plan exists. Success without a plan ends here, with no effect and
                // the session's open logs left as they were. This check also has to come before
                // the double dereference below.
                if (!*plan) return unit;
                const bool changed = open_preflight::take_open_logs_from_evidence(session, c.existing);
                out.emit(effect::OpenPreflightPlanned{std::move(**plan)});
                if (changed) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::AbortOpenPreflight>) {
                // Abort has no error path in this arm. An empty answer simply means there is no
                // plan to send, and the command still succeeds.
                if (auto plan = open_preflight_.abort(c.operation_id, c.current_log_ids)) {
                    out.emit(effect::OpenPreflightPlanned{std::move(*plan)});
                }
                return unit;
            } else if constexpr (std::is_same_v<C, command::SettleOpenPreflight>) {
                auto settled = open_preflight_.settle(c.operation_id, c.detached_log_ids);
                if (!settled) return err(std::move(settled).error());
                // The preflight decides which logs count as settled, and the session then drops
                // them. A persist is requested only when that removal reports a change.
                if (open_preflight::remove_settled_logs(session, *settled)) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::FinishOpenPreflight>) {
                if (auto plan = open_preflight_.finish_with_evidence(c.operation_id, c.successful_log_ids,
                                                                     c.current_log_ids, c.failed, c.current_evidence)) {
                    out.emit(effect::OpenPreflightPlanned{std::move(*plan)});
                }
                return unit;
            }
            // ---- application session ----
            else if constexpr (std::is_same_v<C, command::BeginApplicationOperation>) {
                // A successful begin persists without comparing states, whereas the advance,
                // cancel and fail branches below compare the session with a copy first.
                auto effects = application_session::begin_operation_with_progressive(
                    session, c.operation_id, c.operation_type, c.item_ids, c.attach_after_commit, c.progressive_display);
                if (!effects) return err(std::move(effects).error());
                append_session_effects(std::move(*effects), out);
                out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::AdvanceApplicationOperation>) {
                // Decode first, then advance: the settings the empty-session step may clear are
                // read before the operation moves.
                std::optional<feature_settings::FeatureSettingsState> settings;
                // Settings are decoded only if logs are open now, because only then can this step
                // be the one that empties the session. An unreadable settings value therefore
                // fails the command before the operation has moved, and does not matter at all
                // when no log was open.
                if (!session.open_log_ids.empty()) {
                    auto read = feature_settings::read_state(snapshot_.feature_settings);
                    if (!read) return err("feature settings state is invalid: " + read.error());
                    settings = std::move(*read);
                }
                // A full copy is taken because advance_operation edits the session in place and
                // its result carries effects, not a changed flag.
                const application_session::ApplicationSessionState before = session;
                auto effects =
                    application_session::advance_operation(session, c.operation_id, c.item_id, c.outcome, c.log_id, c.log_ids);
                if (!effects) return err(std::move(effects).error());
                append_session_effects(std::move(*effects), out);
                // Both conditions together mean the open logs went from some to none during this
                // step. For example, with one open log before and none after, the filters are
                // cleared; with two before and one after, or none before, this is skipped.
                if (settings && session.open_log_ids.empty()) {
                    const feature_settings::PolarFilterClearing cleared =
                        feature_settings::clear_polar_filters_for_empty_session(*settings);
                    if (cleared.changed) {
                        // The clearing worked on a decoded copy, so the result has to be encoded
                        // back into the snapshot before the effect announces its revision. Without
                        // this line the stored filters would stay as they were.
                        snapshot_.feature_settings = feature_settings::state_value(*settings);
                        out.emit(effect::FeatureSettingsCommitted{"filters", cleared.revision, false, {}});
                    }
                }
                // The settings written above have no persist request of their own. That branch is
                // entered only after the open log list has become empty, and this comparison is
                // what asks for the save.
                if (session != before) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::CancelApplicationOperation>) {
                const application_session::ApplicationSessionState before = session;
                append_session_effects(application_session::cancel_operation(session, c.operation_id), out);
                if (session != before) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::CompleteApplicationOperation>) {
                if (application_session::complete_operation(session, c.operation_id)) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::FailApplicationOperation>) {
                const application_session::ApplicationSessionState before = session;
                auto effects = application_session::fail_operation(session, c.operation_id, c.item_id, c.failure);
                if (!effects) return err(std::move(effects).error());
                append_session_effects(std::move(*effects), out);
                if (session != before) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::SetActiveLog>) {
                auto changed = application_session::set_active_log(session, c.log_id);
                if (!changed) return err(std::move(changed).error());
                // Setting the log that is already active succeeds without a save, since the module
                // reports separately whether the call failed and whether it changed anything.
                if (*changed) out.persist();
                return unit;
            } else if constexpr (std::is_same_v<C, command::SetSelectedLogs>) {
                auto changed = application_session::set_selected_logs(session, c.log_ids);
                if (!changed) return err(std::move(changed).error());
                if (*changed) out.persist();
                return unit;
            }
            // ---- fleet roles ----
            else if constexpr (std::is_same_v<C, command::SetFleetRole> || std::is_same_v<C, command::SetFleetRoles> ||
                               std::is_same_v<C, command::MakePrimaryFocus> ||
                               std::is_same_v<C, command::ResetFleetRoles>) {
                // Roles live in the runtime state, not in the snapshot, so no branch here requests
                // a persist. The outcome is passed on through the two flags on the output instead.
                fleet_roles::FleetRoleSession& roles = runtime_.fleet_roles;
                const std::vector<std::string>& open = session.open_log_ids;
                // The default value is only a placeholder that lets the branches assign to one
                // variable; each of the four command types overwrites it before it is checked.
                Result<fleet_roles::FleetRoleChange> change = fleet_roles::FleetRoleChange{};
                if constexpr (std::is_same_v<C, command::SetFleetRole>) {
                    // A single role change is the list form with one id, so both commands follow
                    // the same path through set_roles.
                    change = roles.set_roles(open, {c.log_id}, c.role);
                } else if constexpr (std::is_same_v<C, command::SetFleetRoles>) {
                    change = roles.set_roles(open, c.log_ids, c.role);
                } else if constexpr (std::is_same_v<C, command::MakePrimaryFocus>) {
                    change = roles.make_primary_focus(open, c.log_id);
                } else {
                    change = roles.reset();
                }
                if (!change) return err(std::move(change).error());
                out.roles_changed = change->changed;
                out.primary_focus_changed = change->primary_focus_changed;
                return unit;
            } else {
                // The workspace and phone kinds are routed to their own arms before this.
                return err("host command kind has no arm here");
            }
        },
        command);
}

}  // namespace tillerwise::host::host_application
