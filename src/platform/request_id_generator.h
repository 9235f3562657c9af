#pragma once

#include <string>

// Request ids made on this machine: fresh version-4 GUIDs in their lower-case textual form.
namespace terminal_collector {

// The id used when the system cannot make a GUID: still of the valid form, so replies that
// carry it are well formed.
inline constexpr char kFallbackRequestId[] = "00000000-0000-4000-8000-000000000000";

// A fresh lower-case version-4 request id; kFallbackRequestId when no GUID can be made.
std::string GenerateRequestId();

}  // namespace terminal_collector
