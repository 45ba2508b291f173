// The phone two-view layout: its normalisation, the split presentation and the phone commands.

#include "host_application/host_application.hpp"

#include <algorithm>
#include <cmath>

namespace tillerwise::host::host_application {

namespace {

// The distance is inclusive and is measured after clamping.
constexpr double kSnapDistance = 0.025;
// Ratios no further apart than this count as equal, which avoids a persist when a commit changes
// nothing.
constexpr double kRatioEpsilon = 2.220446049250313e-16;
constexpr std::string_view kPortrait = "phone-portrait";

bool holds(const std::vector<std::string>& list, std::string_view id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// The shared gate for surface ids in phone commands. A failed lookup passes on its own error; a
// surface that exists but is not an analysis window gets the pane message.
Status<std::string> HostApplication::require_phone_pane(std::string_view surface_id) const {
    auto surface = find_surface(surface_id);
    if (!surface) return err(std::move(surface).error());
    if (!registry_->is_analysis_window_id(surface_id)) {
        return err(std::string(surface_id) + " is not a phone analysis pane");
    }
    return unit;
}

// Clamps first, then looks for a snap ratio, then rounds to four decimals. With a snap ratio of
// 0.5 and both inputs in range, 0.51 is 0.01 away and returns 0.5, while 0.61237 with no snap
// ratio near returns 0.6124. The first ratio in list order that is close enough wins.
Result<double> HostApplication::normalize_split_ratio(double ratio) const {
    if (!std::isfinite(ratio)) return err("phone split ratio must be finite");
    const PhoneTwoViewWorkspaceContract& phone = registry_->phone_two_view_workspace;
    const double clamped = std::clamp(ratio, phone.ratio_range.minimum, phone.ratio_range.maximum);
    for (double snap : phone.snap_ratios) {
        if (std::fabs(snap - clamped) <= kSnapDistance) return snap;
    }
    return std::round(clamped * 1e4) / 1e4;
}

// Panes and the focused view are the surfaces the phone commands accept (known, not excluded,
// listed among the analysis windows), so a layout the commands made loads back unchanged.
void HostApplication::normalize_phone_two_view() {
    PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    if (phone.mode != "two" && phone.mode != "single") phone.mode = "single";
    std::vector<std::string> panes;
    for (const std::string& id : phone.panes) {
        // Drops refused ids and repeats but keeps the order of the rest, so panes a, a, b become
        // a, b.
        if (!require_phone_pane(id) || holds(panes, id)) continue;
        panes.push_back(id);
    }
    // Guarantees at least one pane, which the call to front() further down relies on.
    if (panes.empty()) panes.push_back("track");
    phone.panes = std::move(panes);
    // Runs before the cut to two panes. Mode "two" with three panes therefore becomes "single" and
    // then keeps the first two, instead of staying a split of panes nobody chose.
    if (phone.mode == "two" && phone.panes.size() != 2) phone.mode = "single";
    if (phone.mode == "single" && phone.panes.size() > 2) phone.panes.resize(2);
    // "leave-phone-split" may focus a view outside the panes; such a focus is kept.
    if (!holds(phone.panes, phone.focused_pane) && !require_phone_pane(phone.focused_pane)) {
        phone.focused_pane = phone.panes.front();
    }
    const PhoneTwoViewWorkspaceContract& rules = registry_->phone_two_view_workspace;
    for (double* ratio : {&phone.portrait_ratio, &phone.landscape_ratio}) {
        // Clamping cannot repair NaN, since its comparisons are false, so non-finite ratios are
        // replaced first.
        if (!std::isfinite(*ratio)) *ratio = rules.default_ratio;
        *ratio = std::clamp(*ratio, rules.ratio_range.minimum, rules.ratio_range.maximum);
    }
}

// Works out the usable ratio range from the reported extent without changing the stored ratio.
// With a minimum pane of 200, an extent of 500 and a registry range of 0.3 to 0.7, f is 0.4, the
// range becomes 0.4 to 0.6, and a stored 0.65 is presented as 0.6. An extent of 300 is below 400
// and takes the fallback.
void HostApplication::refresh_phone_presentation() {
    if (!runtime_.phone_two_view_presentation) return;
    PhoneTwoViewPresentation& presentation = *runtime_.phone_two_view_presentation;
    const PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    const PhoneTwoViewWorkspaceContract& rules = registry_->phone_two_view_workspace;
    // Any profile other than "phone-portrait" reads the landscape ratio; the commands check the
    // profile beforehand.
    const double r = presentation.profile == kPortrait ? phone.portrait_ratio : phone.landscape_ratio;
    const double m = rules.minimum_pane_extent;
    const double e = presentation.usable_extent;
    if (e < 2 * m) {
        presentation.minimum_ratio = presentation.maximum_ratio = presentation.effective_ratio = 0.5;
        presentation.compact_viewport_fallback = true;
        return;
    }
    // The fallback above has already taken extents below twice the minimum, so neither pane's
    // share needs to exceed one half.
    const double f = std::clamp(m / e, 0.0, 0.5);
    presentation.minimum_ratio = std::max(rules.ratio_range.minimum, f);
    presentation.maximum_ratio = std::min(rules.ratio_range.maximum, 1 - f);
    presentation.effective_ratio = std::clamp(r, presentation.minimum_ratio, presentation.maximum_ratio);
    presentation.compact_viewport_fallback = false;
}

Status<std::string> HostApplication::arm(command::EnterPhoneSplit& c, DispatchOutput& out) {
    // Both ids are checked before anything is changed, so a refused command leaves the layout as
    // it was.
    for (const std::string* id : {&c.first_surface_id, &c.second_surface_id}) {
        auto pane = require_phone_pane(*id);
        if (!pane) return pane;
    }
    if (c.first_surface_id == c.second_surface_id) return err("phone split panes must be distinct");
    PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    // Starting from a copy carries the stored ratios over, and lets the whole result be compared
    // with the current layout. Entering the same split while the second pane has the focus still
    // counts as a change, because the focus returns to the first.
    PhoneTwoViewState next = phone;
    next.mode = "two";
    next.panes = {c.first_surface_id, c.second_surface_id};
    next.focused_pane = c.first_surface_id;
    if (next == phone) return unit;
    phone = std::move(next);
    out.changed_surface_ids = {c.first_surface_id, c.second_surface_id};
    out.emit(effect::SurfaceFocus{c.first_surface_id});
    out.emit(effect::RefreshSurface{c.second_surface_id});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::LeavePhoneSplit& c, DispatchOutput& out) {
    auto pane = require_phone_pane(c.focused_surface_id);
    if (!pane) return pane;
    PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    // Already single with this focus: nothing is emitted or persisted.
    if (phone.mode == "single" && phone.focused_pane == c.focused_surface_id) return unit;
    phone.mode = "single";
    phone.focused_pane = c.focused_surface_id;
    // Reports the pane list, which is kept, and not the focused surface when that lies outside it.
    out.changed_surface_ids = phone.panes;
    out.emit(effect::SurfaceFocus{c.focused_surface_id});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::ReplacePhonePane& c, DispatchOutput& out) {
    auto pane = require_phone_pane(c.surface_id);
    if (!pane) return pane;
    PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    // These checks make both panes[index] and panes[1 - index] valid below.
    if (phone.mode != "two" || c.pane_index > 1 || phone.panes.size() != 2) return err("phone split is not active");
    const std::size_t index = static_cast<std::size_t>(c.pane_index);
    // With panes a and b, putting b at index 0 would show it twice, so it is refused; putting a
    // there is the unchanged case that follows.
    if (phone.panes[1 - index] == c.surface_id) return err("phone split panes must be distinct");
    if (phone.panes[index] == c.surface_id) {
        out.answered = build_transition(std::move(out));
        return unit;
    }
    // Copied before the slot is overwritten, because the old id is still needed for the focus test
    // and the changed list.
    const std::string replaced = phone.panes[index];
    phone.panes[index] = c.surface_id;
    const bool had_focus = phone.focused_pane == replaced;
    // The focus stays with the slot if the replaced surface had it; otherwise it is left on the
    // other surface.
    if (had_focus) phone.focused_pane = c.surface_id;
    out.changed_surface_ids = {replaced, c.surface_id};
    if (had_focus) out.emit(effect::SurfaceFocus{c.surface_id});
    out.emit(effect::RefreshSurface{c.surface_id});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::SwapPhonePanes&, DispatchOutput& out) {
    PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    if (phone.mode != "two" || phone.panes.size() != 2) return err("phone split is not active");
    // The focus is stored as a surface id, not as a position, so it follows its surface to the
    // other side.
    std::swap(phone.panes[0], phone.panes[1]);
    out.changed_surface_ids = phone.panes;
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::FocusPhonePane& c, DispatchOutput& out) {
    auto pane = require_phone_pane(c.surface_id);
    if (!pane) return pane;
    PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    // Tests the pane list and not the mode, so a kept second pane can also be focused in single
    // mode.
    if (!holds(phone.panes, c.surface_id)) return err("phone pane is not visible");
    if (phone.focused_pane == c.surface_id) return unit;
    phone.focused_pane = c.surface_id;
    out.emit(effect::SurfaceFocus{c.surface_id});
    out.persist();
    return unit;
}

Status<std::string> HostApplication::arm(command::CommitPhoneSplitRatio& c, DispatchOutput& out) {
    if (!registry_->is_phone_profile(c.profile)) return err("phone split ratio profile is invalid");
    auto ratio = normalize_split_ratio(c.ratio);
    if (!ratio) return err(std::move(ratio).error());
    PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    // A reference, so the assignment below writes straight into the layout.
    double& stored = c.profile == kPortrait ? phone.portrait_ratio : phone.landscape_ratio;
    if (std::fabs(stored - *ratio) > kRatioEpsilon) {
        stored = *ratio;
        out.persist();
    }
    // Runs even if the stored ratio is unchanged; it does nothing when no viewport has been
    // reported.
    refresh_phone_presentation();
    return unit;
}

Status<std::string> HostApplication::arm(command::SetPhoneSplitViewport& c, DispatchOutput&) {
    if (!registry_->is_phone_profile(c.profile) || !std::isfinite(c.usable_extent) || c.usable_extent < 0) {
        return err("phone split viewport is invalid");
    }
    // The three 0.5 values are placeholders that the refresh overwrites at once. Nothing is
    // persisted, and an earlier viewport is replaced even if its profile differs.
    runtime_.phone_two_view_presentation = PhoneTwoViewPresentation{c.profile, c.usable_extent, 0.5, 0.5, 0.5, false};
    refresh_phone_presentation();
    return unit;
}

// Edits a draft in the runtime state; the layout changes only through the nested LeavePhoneSplit,
// EnterPhoneSplit and FocusPhonePane dispatches. Argument checks come before the check for an open
// chooser.
Status<std::string> HostApplication::arm(command::PhoneViewsDraft& c, DispatchOutput& out) {
    std::optional<PhoneViewsDraftState>& draft = runtime_.phone_views_draft;
    const PhoneTwoViewState& phone = snapshot_.workspace.phone_two_view;
    if (c.action == "begin") {
        if (!c.surface_id) return err("current window is required");
        auto pane = require_phone_pane(*c.surface_id);
        if (!pane) return pane;
        // An active split starts the draft with its present panes; otherwise the current window is
        // the first of the two choices. A draft that is already open is overwritten.
        std::vector<std::string> two = phone.mode == "two" ? phone.panes : std::vector<std::string>{*c.surface_id};
        draft = PhoneViewsDraftState{phone.mode, *c.surface_id, std::move(two)};
        return unit;
    }
    if (c.action == "mode") {
        if (!c.mode) return err("draft mode is required");
        if (*c.mode != "two" && *c.mode != "single") return err("invalid draft mode");
        if (!draft) return err("chooser is not open");
        draft->mode = *c.mode;
        return unit;
    }
    if (c.action == "select") {
        if (!c.surface_id) return err("window is required");
        auto pane = require_phone_pane(*c.surface_id);
        if (!pane) return pane;
        if (!draft) return err("chooser is not open");
        if (draft->mode == "single") {
            // Moving from an optional leaves it engaged, so reset is needed to close the chooser
            // before the nested dispatch. The kept copy reopens it if the dispatch fails.
            std::optional<PhoneViewsDraftState> kept = std::move(draft);
            draft.reset();
            auto left = dispatch(command::LeavePhoneSplit{*c.surface_id});
            if (!left) {
                draft = std::move(kept);
                return err(std::move(left).error());
            }
            out.answered = std::move(*left);
            return unit;
        }
        std::vector<std::string>& two = draft->two_selection;
        // Selecting toggles: with a and b chosen, a again leaves only b, while a new c drops a,
        // the oldest, and gives b, c.
        if (auto found = std::find(two.begin(), two.end(), *c.surface_id); found != two.end()) {
            two.erase(found);
        } else {
            if (two.size() >= 2) two.erase(two.begin());
            two.push_back(*c.surface_id);
        }
        return unit;
    }
    if (c.action == "commit") {
        if (!draft) return err("chooser is not open");
        if (draft->mode != "two" || draft->two_selection.size() != 2) return err("choose exactly two windows");
        // A copy, so the ids do not depend on the draft while the nested commands run.
        const std::vector<std::string> two = draft->two_selection;
        // The window picked in single mode keeps the focus if it is among the two; otherwise the
        // first pane gets it.
        const std::string focus = holds(two, draft->single_selection) ? draft->single_selection : two.front();
        // Entering must come first, because focusing refuses a surface that is not yet a pane.
        // Entering focuses the first pane, so for panes a, b with b picked, the second dispatch
        // moves the focus to b.
        auto entered = dispatch(command::EnterPhoneSplit{two[0], two[1]});
        if (!entered) return err(std::move(entered).error());
        auto focused = dispatch(command::FocusPhonePane{focus});
        if (!focused) return err(std::move(focused).error());
        // Reached only when both dispatches succeeded, and before the combined transition is
        // built. A failure returns earlier without this reset.
        draft.reset();
        DispatchOutput combined;
        combined.changed_surface_ids = std::move(entered->changed_surface_ids);
        combined.effects = std::move(entered->effects);
        // Only the effects are merged, since focusing a pane reports no changed surfaces of its
        // own.
        for (HostApplicationEffect& e : focused->effects) combined.effects.push_back(std::move(e));
        out.answered = build_transition(std::move(combined));
        return unit;
    }
    if (c.action == "cancel") {
        // Accepted even when no chooser is open, and leaves the layout alone.
        draft.reset();
        return unit;
    }
    return err("invalid chooser action");
}

}  // namespace tillerwise::host::host_application
