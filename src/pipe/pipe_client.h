#pragma once

#include <cstdint>
#include <string>

namespace terminal_collector {

// Everything of one exchange, including a collect, must finish within this.
inline constexpr std::uint64_t kExchangeTimeoutMs = 40000;
// How long a missing pipe is retried before the service counts as not running.
inline constexpr std::uint64_t kMissingPipeGraceMs = 250;
inline constexpr std::uint64_t kMissingPipePollMs = 10;

struct PipeExchangeResult {
    bool ok = false;
    std::string payload;
    std::string error_code;  // "TIMEOUT", "SERVICE_UNAVAILABLE" or "FRAME_TOO_LARGE"
    std::uint32_t windows_error = 0;
};

// Sends one request frame to the service and returns the reply frame's payload, unread.
PipeExchangeResult ExchangePipeRequest(const std::string& request_text);

}  // namespace terminal_collector
