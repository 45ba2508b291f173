#pragma once
// The identity fields of a log's metadata, filled the same way on every road a log takes.

#include "json/value.hpp"

#include <string_view>

namespace tillerwise::core::log_metadata {

// Fills "logName" from "headerTitle" and "comments" from "headerComments" where they are not
// texts, and always writes "logKind" ("boat" or "mark"). A value that is not an object is
// returned unchanged.
json::Value normalize_log_identity(json::Value metadata);

// The "logKind" that normalize_log_identity writes ("boat" or "mark"), read without copying the
// metadata; empty for a value that is not an object.
std::string_view normalized_log_kind(const json::Value& metadata);

}  // namespace tillerwise::core::log_metadata
