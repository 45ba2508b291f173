// The polar comparison of the stand-alone comparison page: curves of published target polars and
// of polars derived from recorded sailing, compared at the same coordinates.
#pragma once

#include "host_base/session_operation.hpp"

#include <string>
#include <string_view>

namespace tillerwise::host {

inline constexpr std::string_view kPreparePolarComparisonOperation = "preparePolarComparison";

// The request text ("TillerwisePolarComparisonRequest" v1) to the result text
// ("TillerwisePolarComparisonResult" v1). A source that cannot be read is an entry of the result's
// `errors`; only a request that is not a comparison request is refused.
HostResult<std::string> prepare_polar_comparison_json(std::string_view request);

}  // namespace tillerwise::host
