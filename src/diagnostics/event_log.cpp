#include "diagnostics/event_log.h"

#include <windows.h>

#include "platform/product_names.h"
#include "platform/unique_resource.h"

namespace terminal_collector {
namespace {

using EventSourceHandle = UniqueResource<NullableResourceTraits<HANDLE, &::DeregisterEventSource>>;

}  // namespace

// The program's event source is opened and closed for this entry alone.
void WriteEventLogEntry(const EventLogEntry& entry) noexcept {
    const EventSourceHandle source(::RegisterEventSourceW(nullptr, kEventSourceName));
    if (!source) {
        return;
    }
    const wchar_t* strings[] = {entry.text.c_str()};
    // Not checked: a lost entry must not change what the caller does.
    ::ReportEventW(source.Get(), static_cast<WORD>(entry.type), kEventCategory, kEventId, nullptr, 1, 0, strings,
                   nullptr);
}

void ReportServiceEvent(bool started, std::uint32_t windows_error) noexcept {
    try {
        WriteEventLogEntry(BuildServiceEventEntry(started, windows_error));
    } catch (...) {
        // Building the text can only fail for want of memory; the entry is dropped.
    }
}

void ReportRequestEvent(const std::string& request_id, const std::string& action, const std::string& result_code,
                        std::uint32_t windows_error) noexcept {
    try {
        WriteEventLogEntry(BuildRequestEventEntry(request_id, action, result_code, windows_error));
    } catch (...) {
        // As above: only memory can fail here, and reporting never fails its caller.
    }
}

void ReportNativeHostFailure(const std::string& result_code, std::uint32_t windows_error,
                             const std::string& validation_stage) noexcept {
    try {
        WriteEventLogEntry(BuildNativeHostFailureEntry(result_code, windows_error, validation_stage));
    } catch (...) {
        // As above: only memory can fail here, and reporting never fails its caller.
    }
}

void ReportStartRefused(std::uint32_t windows_error) noexcept {
    try {
        WriteEventLogEntry(BuildStartRefusedEntry(windows_error));
    } catch (...) {
        // As above: only memory can fail here, and reporting never fails its caller.
    }
}

void ReportPipeNameHeld(std::uint32_t holder_process_id) noexcept {
    try {
        WriteEventLogEntry(BuildPipeNameHeldEntry(holder_process_id));
    } catch (...) {
        // As above: only memory can fail here, and reporting never fails its caller.
    }
}

}  // namespace terminal_collector
