#pragma once
// The identity fields of a log's metadata, filled the same way on every road a log takes.

#include "json/value.hpp"

namespace tillerwise::core::imports {

// Fills "logName" from "headerTitle" and "comments" from "headerComments" where they are not
// texts, and always writes "logKind" ("boat" or "mark"). A value that is not an object is
// returned unchanged.
json::Value normalize_log_identity(json::Value metadata);

}  // namespace tillerwise::core::imports
