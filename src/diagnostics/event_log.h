#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/event_log_entries.h"

// Reporting to the Application event log. Nothing here ever fails its caller: an entry that
// cannot be built or written is dropped silently.
namespace terminal_collector {

// Writes one entry as it stands.
void WriteEventLogEntry(const EventLogEntry& entry) noexcept;

// A start (true) or stop (false) of the service, with the Windows error of that moment.
void ReportServiceEvent(bool started, std::uint32_t windows_error) noexcept;

// The outcome of one request answered by the pipe server.
void ReportRequestEvent(const std::string& request_id, const std::string& action, const std::string& result_code,
                        std::uint32_t windows_error) noexcept;

// A failure of the native-messaging host; an empty stage is left out of the entry.
void ReportNativeHostFailure(const std::string& result_code, std::uint32_t windows_error,
                             const std::string& validation_stage) noexcept;

// The program refused to run any mode: where DLLs are looked for could not be restricted.
void ReportStartRefused(std::uint32_t windows_error) noexcept;

// Another process holds the service's pipe name; see BuildPipeNameHeldEntry.
void ReportPipeNameHeld(std::uint32_t holder_process_id) noexcept;

}  // namespace terminal_collector
