/*
 * Watches the service's process from outside for the load runs. It gets the process id from the
 * service control manager, then reads memory and handle counts through a handle opened on that id.
 * Each call answers 0 when the process cannot be opened or read, instead of failing.
 */
#include "service_probe.h"

#include <psapi.h>

#include "platform/product_names.h"
#include "platform/service_process.h"
#include "platform/unique_handle.h"
#include "support/process_list.h"

namespace bench {

using terminal_collector::UniqueHandle;

DWORD ServiceProcessId() {
    std::uint32_t windows_error = 0;
    // The error code is dropped, so callers learn of a failed query only through a process id of
    // 0.
    return terminal_collector::QueryServiceProcessId(terminal_collector::kServiceName, windows_error);
}

std::uint64_t PrivateBytes(DWORD process_id) {
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id));
    PROCESS_MEMORY_COUNTERS_EX counters{};
    if (!process || !::GetProcessMemoryInfo(process.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                            sizeof counters)) {
        return 0;
    }
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

DWORD HandleCount(DWORD process_id) {
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, process_id));
    DWORD count = 0;
    // A handle count of 0 is taken as no answer, and the count comes from the system handle list
    // instead.
    if (process && ::GetProcessHandleCount(process.Get(), &count) && count != 0) {
        return count;
    }
    return terminal_collector::testing::CountProcessHandles(process_id);
}

}  // namespace bench
