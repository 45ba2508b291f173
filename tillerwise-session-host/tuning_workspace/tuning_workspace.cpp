/*
 * Builds the default tuning workspace and reduces a JSON value of unknown shape to a workspace of
 * that form. normalize starts from the default, then copies over the search and those reviews that
 * pass the entry check, so a part that does not qualify falls away without an error. One set of
 * ids, shared over the walk through the list, keeps the kept reviews' ids distinct.
 */
#include "tuning_workspace/tuning_workspace.hpp"

#include <cmath>
#include <set>
#include <string>

namespace tillerwise::host::tuning_workspace {

namespace json = core::json;

namespace {

// Takes the result of find as it is, since a missing field fails here too. After a false, out may
// hold a non-finite number.
bool finite_number(const json::Value* v, double& out) {
    if (v == nullptr || !v->is_number()) return false;
    out = v->to_double();
    return std::isfinite(out);
}

// A review must span some time and lie within its scope, whose edges count as inside: for a scope
// of 0 to 100, 0 to 100 passes, while 40 to 40 and 90 to 110 fail.
bool review_window_is_valid(const json::Value& review) {
    const json::Value* scope = review.find("scope");
    double start = 0, end = 0, from = 0, to = 0;
    if (!finite_number(review.find("startMs"), start) || !finite_number(review.find("endMs"), end)) return false;
    if (scope == nullptr || !scope->is_object()) return false;
    if (!finite_number(scope->find("fromTsMs"), from) || !finite_number(scope->find("toTsMs"), to)) return false;
    return from <= start && start < end && end <= to;
}

bool accept_review_entry(const json::Value& review, std::set<std::string>& seen) {
    const json::Value* id = review.is_object() ? review.find("id") : nullptr;
    if (id == nullptr || !id->is_string()) return false;
    // The id is taken before the window is checked, so the first entry with an id decides for all
    // later ones.
    if (!seen.insert(id->as_string()).second) return false;
    return review_window_is_valid(review);
}

}  // namespace

json::Value default_workspace() {
    json::Value out = json::Value::object();
    out.set("contractName", json::Value::string("TillerwiseTuningWorkspace"));
    out.set("contractVersion", json::Value::unsigned_integer(1));
    out.set("search", json::Value());
    out.set("reviews", json::Value::array());
    return out;
}

json::Value normalize(const json::Value& value) {
    json::Value out = default_workspace();
    if (!value.is_object()) return out;
    const json::Value* version = value.find("contractVersion");
    // A missing version, or one that is not an unsigned integer, does not count as newer, and
    // reading goes on.
    if (version != nullptr && version->kind() == json::Value::Kind::unsigned_integer && version->as_unsigned() >= 2) {
        return out;
    }
    const json::Value* search = value.find("search");
    if (search != nullptr && search->is_object()) out.set("search", *search);
    json::Array reviews;
    std::set<std::string> seen;
    if (const json::Value* list = value.find("reviews")) {
        for (const json::Value& review : list->as_array()) {
            if (accept_review_entry(review, seen)) reviews.push_back(review);
        }
    }
    out.set("reviews", json::Value::array(std::move(reviews)));
    return out;
}

}  // namespace tillerwise::host::tuning_workspace
