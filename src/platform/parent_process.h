#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "platform/unique_handle.h"

namespace terminal_collector {

// Parent process id recorded for process_id in a fresh process snapshot; 0 when it is not
// found (windows_error ERROR_NOT_FOUND or the snapshot's error) or when the recorded parent is 0
// (windows_error 0).
[[nodiscard]] std::uint32_t FindParentProcessId(std::uint32_t process_id, std::uint32_t& windows_error);

// Whether `parent` was created no later than `child`. A recorded parent id names a process
// that may have ended, its id then given to a newer process; that newer process is not the
// parent. Both handles need PROCESS_QUERY_LIMITED_INFORMATION.
[[nodiscard]] bool CreatedNoLaterThan(HANDLE parent, HANDLE child, std::uint32_t& windows_error);

// The parent process id recorded for a process, with FindParentProcessId's arguments and result.
using ParentProcessLookup = std::function<std::uint32_t(std::uint32_t process_id, std::uint32_t& windows_error)>;

// Where opening a parent stopped.
enum class ParentOpenFailure {
    kNone,
    kProcessId,    // no parent recorded, or the lookup failed
    kProcessOpen,  // the recorded parent could not be opened, or was created after the child
};

struct OpenedParent {
    UniqueHandle process;  // PROCESS_QUERY_LIMITED_INFORMATION; empty unless failure is kNone
    ParentOpenFailure failure = ParentOpenFailure::kNone;
    std::uint32_t windows_error = 0;
};

// Opens the parent of `child` (whose id is `child_id`) that `find_parent_process_id` records.
// A process holding that id but created after the child is refused: the parent has ended and
// its id was reused, and the parent itself can no longer be opened.
[[nodiscard]] OpenedParent OpenParentProcess(const ParentProcessLookup& find_parent_process_id, std::uint32_t child_id,
                                             HANDLE child);

}  // namespace terminal_collector
