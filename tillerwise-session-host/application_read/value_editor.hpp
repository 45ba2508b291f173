#pragma once
// The page's "value-editor" read: the value editor's draft of a value definition, its saved
// overrides, the "editValueDefinition" document of a save, the built-in defaults and the
// outcome messages of its actions.

#include "base/result.hpp"
#include "json/value.hpp"

namespace tillerwise::host::application_read {

// Request members: `action` ("migrate", "read", "commit", "reset" or "outcome") and the
// action's fields (`overrides`, `definition`, `draft`, `kind`, `result`).
core::Result<core::json::Value> value_editor(const core::json::Value& request);

}  // namespace tillerwise::host::application_read
