#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads back event-log entries from a process's standard error under Wine, which prints every
// ReportEventW string on its eventlog debug channel (trace for information, warn for warnings,
// err for errors) and, with fixme+advapi, the call's parameters on the line before.
namespace terminal_collector::testing {

// The WINEDEBUG value that makes a process print its event-log entries.
inline constexpr wchar_t kEventLogWineDebug[] = L"trace+eventlog,warn+eventlog,err+eventlog,fixme+advapi";

struct CapturedEvent {
    std::string level;       // the debug class of the text line: "trace", "warn" or "err"
    std::wstring text;       // the insertion string, Wine's escapes undone
    bool truncated = false;  // Wine shortened the text ("..." after the closing quote)
    // From the ReportEventW parameter line of the same thread; has_parameters false without it.
    bool has_parameters = false;
    std::uint16_t event_type = 0;
    std::uint16_t category = 0;
    std::uint32_t event_id = 0;
    std::uint16_t string_count = 0;
    std::uint32_t data_size = 0;
};

// Every entry in the order written. Lines of other channels are ignored.
std::vector<CapturedEvent> ParseEventLogLines(const std::string& standard_error);

// The entries whose text begins with the given prefix, e.g. L"event=request ".
std::vector<CapturedEvent> EventsStartingWith(const std::vector<CapturedEvent>& events, const std::wstring& prefix);

}  // namespace terminal_collector::testing
