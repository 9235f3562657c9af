#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "diagnostics/refusal_log.h"
#include "platform/waits.h"
#include "service/request_router.h"

// Keeps clients that are not served cheap for the serial server: a process that was refused, or
// let its request read time out, and comes back within kTurnAwayWindowMs is dropped at once, and
// the entries of unserved connections go through the refusal log's bucket.
namespace terminal_collector {

inline constexpr std::uint64_t kTurnAwayWindowMs = 1000;

class UnservedClients {
public:
    using Clock = MonotonicClock;

    // The log must outlive this object.
    explicit UnservedClients(RefusalLog& log);
    UnservedClients(RefusalLog& log, Clock clock);

    // True when the client process was refused or timed out within the window: its connection
    // is to be dropped, and counts as left out of the log.
    [[nodiscard]] bool TurnAway(std::uint32_t client_process_id) noexcept;

    // Remembers a refused or timed-out client and hands the connection's entry to the log.
    void Report(const UnservedConnection& connection) noexcept;

private:
    struct Visit {
        std::uint32_t process_id = 0;
        std::uint64_t at = 0;
    };

    void Remember(std::uint32_t process_id, std::uint64_t now);

    RefusalLog& log_;
    Clock clock_;
    // The processes seen last; more distinct ones within a window than fit here are refused
    // again rather than dropped, which costs only time.
    std::array<Visit, 32> recent_{};
};

}  // namespace terminal_collector
