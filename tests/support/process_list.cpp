#include "support/process_list.h"

#include <tlhelp32.h>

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

void EndProcesses(const std::vector<DWORD>& process_ids) {
    for (const DWORD process_id : process_ids) {
        const UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id));
        if (process && ::TerminateProcess(process.Get(), 1)) {
            ::WaitForSingleObject(process.Get(), 5000);
        }
    }
}

}  // namespace terminal_collector::testing
