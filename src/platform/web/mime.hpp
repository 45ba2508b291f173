#pragma once
// Media types of served files: by the name's extension, else by the first bytes.

#include <string>
#include <string_view>

namespace tillerwise::shell::platform {

std::string mime_type_for(std::string_view path, std::string_view content);

}  // namespace tillerwise::shell::platform
