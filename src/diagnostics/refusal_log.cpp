#include "diagnostics/refusal_log.h"

#include <utility>

#include "diagnostics/event_log.h"

namespace terminal_collector {

RefusalLog::RefusalLog() : RefusalLog(SystemMonotonicClock(), WriteEventLogEntry) {}

RefusalLog::RefusalLog(Clock clock, Sink sink) : clock_(std::move(clock)), sink_(std::move(sink)) {}

bool RefusalLog::TakeToken(std::uint64_t now) {
    if (spent_ == spent_at_.size()) {
        if (now - spent_at_[next_] < kRefusalEntryWindowMs) {
            return false;
        }
    } else {
        ++spent_;
    }
    spent_at_[next_] = now;
    next_ = (next_ + 1) % spent_at_.size();
    return true;
}

void RefusalLog::Write(const EventLogEntry& entry) noexcept {
    try {
        sink_(entry);
    } catch (...) {
        // Reporting never fails its caller.
    }
}

void RefusalLog::Report(const EventLogEntry& entry, std::uint32_t client_process_id) noexcept {
    try {
        if (!TakeToken(clock_())) {
            LeaveOut(client_process_id);
            return;
        }
    } catch (...) {
        return;  // a clock that fails: the entry is dropped, as any that cannot be written
    }
    ReportLeftOut();
    Write(entry);
}

void RefusalLog::LeaveOut(std::uint32_t client_process_id) noexcept {
    ++left_out_;
    last_client_process_id_ = client_process_id;
}

void RefusalLog::ReportLeftOut() noexcept {
    if (left_out_ == 0) {
        return;
    }
    try {
        Write(BuildRefusalsSuppressedEntry(left_out_, last_client_process_id_));
    } catch (...) {
        // Building the text can only fail for want of memory; the count goes on.
        return;
    }
    left_out_ = 0;
}

}  // namespace terminal_collector
