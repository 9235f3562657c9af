#pragma once

#include <string>

#include "collector/collector_library.h"
#include "protocol/envelope.h"

// The complete replies to health and collect, built from a vendor library object.
namespace terminal_collector {

inline constexpr char kPackageVariant[] = "formal";
// The program is built for x86-64 only.
inline constexpr char kArchitecture[] = "x64";

// Loads the library; the health result when that succeeds, Load's error reply otherwise.
// Whatever Load throws reaches the caller.
Json BuildHealthDocument(const std::string& request_id, CollectorLibrary& library);

// Runs one collection. An incomplete collection is an error reply that still carries its
// result; a collection without a usable record is a plain error reply. Whatever Collect,
// EncodeBase64 or Sha256Hex throw reaches the caller.
Json BuildCollectDocument(const std::string& request_id, CollectorLibrary& library);

}  // namespace terminal_collector
