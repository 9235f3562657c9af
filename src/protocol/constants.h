#pragma once

#include <cstdint>

namespace terminal_collector {

// The only protocol version; there is no negotiation.
inline constexpr std::uint32_t kProtocolVersion = 1;

// The program's version text, reported by health and in the service's event-log entries;
// defined in service_version.cpp from the project's version.
extern const char* const kServiceVersion;

// The privacy policy a console collect must accept and every worker is started with.
inline constexpr char kPrivacyPolicyVersion[] = "20250530";

}  // namespace terminal_collector
