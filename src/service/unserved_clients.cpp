/*
 * Decides which returning clients are dropped without service, and passes the entries of unserved
 * connections to the refusal log. Report records each client refused by origin or timed out in a
 * fixed table of 32 visits, stamped by the injected clock. TurnAway looks a process up in that
 * table and, if it came back within the window, tells the log the connection was left out.
 */
#include "service/unserved_clients.h"

#include <algorithm>
#include <utility>

#include "diagnostics/event_log_entries.h"
#include "protocol/error_codes.h"

namespace terminal_collector {

UnservedClients::UnservedClients(RefusalLog& log) : UnservedClients(log, SystemMonotonicClock()) {}

UnservedClients::UnservedClients(RefusalLog& log, Clock clock) : log_(log), clock_(std::move(clock)) {}

bool UnservedClients::TurnAway(std::uint32_t client_process_id) noexcept {
    // Empty slots hold process id 0, so an id of 0 is kept from matching them.
    if (client_process_id == 0) {
        return false;
    }
    const std::uint64_t now = clock_();
    const bool recent = std::any_of(recent_.begin(), recent_.end(), [&](const Visit& visit) {
        // The visit's age is unsigned: seen at 5000 and back at 5800 gives 800 and a drop, while
        // back at 6000 gives 1000, which is not below the window.
        return visit.process_id == client_process_id && now - visit.at < kTurnAwayWindowMs;
    });
    if (recent) {
        log_.LeaveOut(client_process_id);
    }
    return recent;
}

void UnservedClients::Remember(std::uint32_t process_id, std::uint64_t now) {
    // The same process again, else the slot seen longest ago (an empty one first).
    auto slot = std::find_if(recent_.begin(), recent_.end(),
                             [&](const Visit& visit) { return visit.process_id == process_id; });
    if (slot == recent_.end()) {
        slot = std::min_element(recent_.begin(), recent_.end(),
                                [](const Visit& left, const Visit& right) { return left.at < right.at; });
    }
    *slot = {process_id, now};
}

void UnservedClients::Report(const UnservedConnection& connection) noexcept {
    if (connection.client_process_id != 0 &&
        (connection.result_code == error_code::kOriginDenied || connection.result_code == error_code::kTimeout)) {
        // Other outcomes are only logged, so they never cause a later turn-away.
        Remember(connection.client_process_id, clock_());
    }
    try {
        log_.Report(BuildRequestEventEntry(connection.request_id, connection.action, connection.result_code,
                                           connection.windows_error),
                    connection.client_process_id);
    } catch (...) {
        // Building the text can only fail for want of memory; the entry is dropped.
    }
}

}  // namespace terminal_collector
