#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "service/request_router.h"

// Keeps clients that are not served cheap for the serial server: a process that was refused, or
// let its request read time out, and comes back within kTurnAwayWindowMs is dropped at once.
namespace terminal_collector {

inline constexpr std::uint64_t kTurnAwayWindowMs = 1000;

class UnservedClients {
public:
    // Milliseconds that never go back, as GetTickCount64 counts them.
    using Clock = std::function<std::uint64_t()>;

    // The service's: GetTickCount64.
    UnservedClients();
    explicit UnservedClients(Clock clock);

    // True when the client process was refused or timed out within the window: its connection
    // is to be dropped.
    bool TurnAway(std::uint32_t client_process_id) noexcept;

    // Remembers a refused or timed-out client and writes the connection's entry.
    void Report(const UnservedConnection& connection) noexcept;

private:
    struct Visit {
        std::uint32_t process_id = 0;
        std::uint64_t at = 0;
    };

    void Remember(std::uint32_t process_id, std::uint64_t now);

    Clock clock_;
    // The processes seen last; more distinct ones within a window than fit here are refused
    // again rather than dropped, which costs only time.
    std::array<Visit, 32> recent_{};
};

}  // namespace terminal_collector
