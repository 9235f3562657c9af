#pragma once

#include <string>

namespace terminal_collector {

// A fresh lower-case version-4 request id; kFallbackRequestId when no GUID can be made.
std::string GenerateRequestId();

}  // namespace terminal_collector
