#pragma once

#include <cstdint>
#include <string>

// The one-line key=value entries of the Application event log, built without touching it.
namespace terminal_collector {

inline constexpr std::uint32_t kEventId = 4096;
inline constexpr std::uint16_t kEventCategory = 0;

// The values of EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE and EVENTLOG_INFORMATION_TYPE.
enum class EventType : std::uint16_t {
    Error = 1,
    Warning = 2,
    Information = 4,
};

struct EventLogEntry {
    EventType type = EventType::Information;
    std::wstring text;
};

// "event=service_start|service_stop service_version=... windows_error=N"; an error entry
// when the Windows error is not 0.
EventLogEntry BuildServiceEventEntry(bool started, std::uint32_t windows_error);

// "event=request request_id=... action=... result_code=... windows_error=N"; information only
// for the result code "OK", a warning for anything else.
EventLogEntry BuildRequestEventEntry(const std::string& request_id, const std::string& action,
                                     const std::string& result_code, std::uint32_t windows_error);

// "event=native_host_failure result_code=... windows_error=N[ validation_stage=...]"; always a
// warning; the stage is left out whole when empty.
EventLogEntry BuildNativeHostFailureEntry(const std::string& result_code, std::uint32_t windows_error,
                                          const std::string& validation_stage);

// "event=start_refused reason=dll_search_restriction service_version=... windows_error=N";
// always an error: no mode ran.
EventLogEntry BuildStartRefusedEntry(std::uint32_t windows_error);

// "event=refusals_suppressed count=N last_client_process_id=P": how many connections that were
// not served went without an entry, and whose was the last of them; a warning.
EventLogEntry BuildRefusalsSuppressedEntry(std::uint64_t count, std::uint32_t last_client_process_id);

// "event=pipe_name_held holder_process_id=P": another process holds the service's pipe name
// (0 when it could not be asked which); a warning.
EventLogEntry BuildPipeNameHeldEntry(std::uint32_t holder_process_id);

}  // namespace terminal_collector
