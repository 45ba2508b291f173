#pragma once
// The page's shared application reads: one request {contractName
// "TillerwiseApplicationReadRequest", contractVersion 1, operation, ...fields} answered by
// {contractName "TillerwiseApplicationReadResult", contractVersion 1, operation, result}.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace tillerwise::host::application_read {

inline constexpr std::string_view kApplicationReadOperation = "applicationRead";
inline constexpr std::string_view kRequestContractName = "TillerwiseApplicationReadRequest";
inline constexpr std::string_view kResultContractName = "TillerwiseApplicationReadResult";
inline constexpr uint32_t kContractVersion = 1;

// The answer's compact JSON text, or the message of a request that does not read.
core::Result<std::string> application_read_json(std::string_view request_text);

}  // namespace tillerwise::host::application_read
