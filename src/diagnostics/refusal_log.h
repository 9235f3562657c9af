#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "diagnostics/event_log_entries.h"
#include "platform/waits.h"

// The entries of connections that were not served (refused, or whose request could not be read)
// pass a bucket, so that no local program can flood the Application log: at most
// kRefusalEntriesPerWindow in any kRefusalEntryWindowMs. What the bucket leaves out, and the
// connections dropped without an entry, are summed up in one entry before the next one written.
namespace terminal_collector {

inline constexpr std::size_t kRefusalEntriesPerWindow = 10;
inline constexpr std::uint64_t kRefusalEntryWindowMs = 60000;

class RefusalLog {
public:
    using Clock = MonotonicClock;
    // Writes one entry.
    using Sink = std::function<void(const EventLogEntry&)>;

    // The service's: GetTickCount64 and the Application event log.
    RefusalLog();
    RefusalLog(Clock clock, Sink sink);

    // Writes the entry if the bucket allows one now, preceded by the summary of what was left
    // out before; else counts it as left out, as the client's.
    void Report(const EventLogEntry& entry, std::uint32_t client_process_id) noexcept;

    // Counts a connection that was dropped without an entry.
    void LeaveOut(std::uint32_t client_process_id) noexcept;

    // Writes the summary of what was left out, if anything was, whatever the bucket says: for
    // the server's end, so that the count is not lost.
    void ReportLeftOut() noexcept;

private:
    // Each token comes back one window after it was spent.
    bool TakeToken(std::uint64_t now);
    void Write(const EventLogEntry& entry) noexcept;

    Clock clock_;
    Sink sink_;
    std::array<std::uint64_t, kRefusalEntriesPerWindow> spent_at_{};  // a ring, oldest at next_
    std::size_t spent_ = 0;
    std::size_t next_ = 0;
    std::uint64_t left_out_ = 0;
    std::uint32_t last_client_process_id_ = 0;
};

}  // namespace terminal_collector
