#pragma once
// The command line of `tillerwise-share`: each argument one shared item, a local path or a
// "file:" URI; "--name NAME FILE" a data representation with a suggested file name.

#include "store/share_error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tillerwise::share {

struct SharedItem {
    std::string location;                       // the argument as given
    std::optional<std::string> suggested_name;  // set for a data representation
    bool representation = false;
};

// The items in argument order; a "--name" without its two values, or another option, is code 256.
Result<std::vector<SharedItem>> gather_shared_items(const std::vector<std::string>& arguments);

// The local path of an item's location: the path itself, or the percent-decoded path of a
// "file:" URI with an empty or "localhost" host; anything else is code 256.
Result<std::string> local_path_of(const std::string& location);

}  // namespace tillerwise::share
