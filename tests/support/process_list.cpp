/*
 * Finds processes, counts their handles and ends them, for tests that check what the program
 * leaves running. ProcessesRunningImage walks a process snapshot and compares canonical image
 * paths; CountProcessHandles reads the system-wide handle table through NtQuerySystemInformation;
 * EndProcesses terminates each id it can open.
 */
#include "support/process_list.h"

#include <tlhelp32.h>

#include <vector>

#include "platform/paths.h"
#include "platform/unique_handle.h"

namespace terminal_collector::testing {

std::vector<DWORD> ProcessesRunningImage(const std::filesystem::path& image) {
    std::vector<DWORD> matches;
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!snapshot || !::Process32FirstW(snapshot.Get(), &entry)) {
        return matches;
    }
    do {
        // Processes that cannot be opened, or whose path cannot be read, are skipped rather than
        // ending the walk.
        const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        std::filesystem::path path;
        std::uint32_t error = 0;
        if (process && GetCanonicalProcessImagePath(process.Get(), path, error) &&
            PathsEqualIgnoringCase(path, image, error)) {
            matches.push_back(entry.th32ProcessID);
        }
    } while (::Process32NextW(snapshot.Get(), &entry));
    return matches;
}

// GetProcessHandleCount answers 0 under Wine; the system handle table is filled in.
DWORD CountProcessHandles(DWORD process_id) {
    // Layout of one entry of the system handle table as the query fills it in.
    struct HandleEntry {
        USHORT process_id;
        USHORT creator_back_trace_index;
        UCHAR object_type_index;
        UCHAR attributes;
        USHORT value;
        PVOID object;
        ULONG granted_access;
    };
    constexpr ULONG kSystemHandleInformation = 16;
    using QueryFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    // Starts at 1 MiB and doubles while the query fails, through 2, 4 and on to 64 MiB; a failure
    // once the buffer holds 64 MiB gives up with 0.
    std::vector<unsigned char> buffer(1 << 20);
    ULONG needed = 0;
    while (query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed) != 0) {
        if (buffer.size() >= (1u << 26)) {
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
    const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
    // The entries begin after a count field padded to pointer size.
    const auto* entries = reinterpret_cast<const HandleEntry*>(buffer.data() + sizeof(ULONG_PTR));
    DWORD owned = 0;
    for (ULONG index = 0; index < count; ++index) {
        owned += entries[index].process_id == static_cast<USHORT>(process_id) ? 1 : 0;
    }
    return owned;
}

void EndProcesses(const std::vector<DWORD>& process_ids) {
    for (const DWORD process_id : process_ids) {
        const UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id));
        // Waits up to 5 s for each terminated process to be gone; ids that cannot be opened or
        // terminated are passed over.
        if (process && ::TerminateProcess(process.Get(), 1)) {
            ::WaitForSingleObject(process.Get(), 5000);
        }
    }
}

}  // namespace terminal_collector::testing
