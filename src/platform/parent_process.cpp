/*
 * Finds and opens a process's parent. FindParentProcessId walks a process snapshot for the
 * recorded parent id. OpenParentProcess takes such a lookup and opens that id with limited query
 * rights. It keeps the handle only if CreatedNoLaterThan shows the process began no later than the
 * child, so a reused id is refused.
 */
#include "platform/parent_process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <utility>

#include "platform/unique_handle.h"

namespace terminal_collector {

std::uint32_t FindParentProcessId(std::uint32_t process_id, std::uint32_t& windows_error) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        windows_error = ::GetLastError();
        return 0;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!::Process32FirstW(snapshot.Get(), &entry)) {
        windows_error = ::GetLastError();
        return 0;
    }
    do {
        if (entry.th32ProcessID == process_id) {
            windows_error = 0;
            return entry.th32ParentProcessID;
        }
    } while (::Process32NextW(snapshot.Get(), &entry));
    // Reached once Process32NextW fails, whether at the end of the list or on an error; both
    // report ERROR_NOT_FOUND.
    windows_error = ERROR_NOT_FOUND;
    return 0;
}

bool CreatedNoLaterThan(HANDLE parent, HANDLE child, std::uint32_t& windows_error) {
    FILETIME parent_created{}, child_created{}, unused_exit{}, unused_kernel{}, unused_user{};
    if (!::GetProcessTimes(parent, &parent_created, &unused_exit, &unused_kernel, &unused_user) ||
        !::GetProcessTimes(child, &child_created, &unused_exit, &unused_kernel, &unused_user)) {
        windows_error = ::GetLastError();
        return false;
    }
    windows_error = 0;
    // CompareFileTime gives -1, 0 or 1, so equal creation times count as the parent coming first.
    return ::CompareFileTime(&parent_created, &child_created) <= 0;
}

OpenedParent OpenParentProcess(const ParentProcessLookup& find_parent_process_id, std::uint32_t child_id,
                               HANDLE child) {
    OpenedParent opened;
    const std::uint32_t parent_id = find_parent_process_id(child_id, opened.windows_error);
    // Zero covers both a failed lookup and a recorded parent of 0; the lookup's windows_error
    // tells them apart.
    if (parent_id == 0) {
        opened.failure = ParentOpenFailure::kProcessId;
        return opened;
    }
    UniqueHandle parent(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent_id));
    if (!parent) {
        opened.failure = ParentOpenFailure::kProcessOpen;
        opened.windows_error = ::GetLastError();
        return opened;
    }
    if (!CreatedNoLaterThan(parent.Get(), child, opened.windows_error)) {
        opened.failure = ParentOpenFailure::kProcessOpen;
        // The times were read, but the parent is newer; ERROR_INVALID_PARAMETER marks this refusal
        // so its error is never 0.
        if (opened.windows_error == 0) {
            opened.windows_error = ERROR_INVALID_PARAMETER;
        }
        return opened;
    }
    opened.process = std::move(parent);
    return opened;
}

}  // namespace terminal_collector
