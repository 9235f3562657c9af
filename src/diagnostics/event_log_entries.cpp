/*
 * Builds the severity and one-line text of each event log entry without writing it. Every builder
 * starts from an empty EventLogEntry, chooses its type, then appends key=value fields in a fixed
 * order through AppendField. Numbers pass through Decimal, and byte strings are widened by
 * WidenBytes.
 */
#include "diagnostics/event_log_entries.h"

#include "platform/text.h"
#include "protocol/constants.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

// Values go in as they are: no quoting, one UTF-16 unit per byte.
void AppendField(std::wstring& text, const wchar_t* key, const std::wstring& value) {
    // No separator before the first field; appending "event" then "action" gives "event=request
    // action=x".
    if (!text.empty()) {
        text += L' ';
    }
    text += key;
    text += L'=';
    text += value;
}

// Plain base 10 with no padding or grouping, so 1234 gives L"1234" and 0 gives L"0".
std::wstring Decimal(std::uint64_t value) {
    return std::to_wstring(value);
}

}  // namespace

EventLogEntry BuildServiceEventEntry(bool started, std::uint32_t windows_error) {
    EventLogEntry entry;
    // Severity depends on the error alone, for a start and a stop alike: 0 gives Information, and
    // 1058 gives Error.
    entry.type = windows_error == 0 ? EventType::Information : EventType::Error;
    AppendField(entry.text, L"event", started ? L"service_start" : L"service_stop");
    AppendField(entry.text, L"service_version", WidenBytes(kServiceVersion));
    // Always present, even when 0, so every service entry ends with this field.
    AppendField(entry.text, L"windows_error", Decimal(windows_error));
    return entry;
}

EventLogEntry BuildRequestEventEntry(const std::string& request_id, const std::string& action,
                                     const std::string& result_code, std::uint32_t windows_error) {
    EventLogEntry entry;
    // Any code other than error_code::kOk, an empty one included, is a warning.
    entry.type = result_code == error_code::kOk ? EventType::Information : EventType::Warning;
    AppendField(entry.text, L"event", L"request");
    AppendField(entry.text, L"request_id", WidenBytes(request_id));
    AppendField(entry.text, L"action", WidenBytes(action));
    AppendField(entry.text, L"result_code", WidenBytes(result_code));
    // Written even for an OK result, where the caller's value is passed through unchanged.
    AppendField(entry.text, L"windows_error", Decimal(windows_error));
    return entry;
}

EventLogEntry BuildNativeHostFailureEntry(const std::string& result_code, std::uint32_t windows_error,
                                          const std::string& validation_stage) {
    EventLogEntry entry;
    entry.type = EventType::Warning;
    AppendField(entry.text, L"event", L"native_host_failure");
    AppendField(entry.text, L"result_code", WidenBytes(result_code));
    AppendField(entry.text, L"windows_error", Decimal(windows_error));
    if (!validation_stage.empty()) {
        AppendField(entry.text, L"validation_stage", WidenBytes(validation_stage));
    }
    return entry;
}

EventLogEntry BuildStartRefusedEntry(std::uint32_t windows_error) {
    EventLogEntry entry;
    entry.type = EventType::Error;
    AppendField(entry.text, L"event", L"start_refused");
    AppendField(entry.text, L"reason", L"dll_search_restriction");
    AppendField(entry.text, L"service_version", WidenBytes(kServiceVersion));
    AppendField(entry.text, L"windows_error", Decimal(windows_error));
    return entry;
}

EventLogEntry BuildRefusalsSuppressedEntry(std::uint64_t count, std::uint32_t last_client_process_id) {
    EventLogEntry entry;
    entry.type = EventType::Warning;
    AppendField(entry.text, L"event", L"refusals_suppressed");
    // The full 64-bit count is printed, so a long run of suppressed refusals is not truncated.
    AppendField(entry.text, L"count", Decimal(count));
    AppendField(entry.text, L"last_client_process_id", Decimal(last_client_process_id));
    return entry;
}

EventLogEntry BuildPipeNameHeldEntry(std::uint32_t holder_process_id) {
    EventLogEntry entry;
    entry.type = EventType::Warning;
    AppendField(entry.text, L"event", L"pipe_name_held");
    AppendField(entry.text, L"holder_process_id", Decimal(holder_process_id));
    return entry;
}

}  // namespace terminal_collector
