#pragma once

#include <windows.h>

#include <cstdint>

namespace terminal_collector {

// Parent process id recorded for process_id in a fresh process snapshot; 0 when it is not
// found (windows_error ERROR_NOT_FOUND or the snapshot's error) or when the recorded parent is 0
// (windows_error 0).
std::uint32_t FindParentProcessId(std::uint32_t process_id, std::uint32_t& windows_error);

// Whether `parent` was created no later than `child`. A recorded parent id names a process
// that may have ended, its id then given to a newer process; that newer process is not the
// parent. Both handles need PROCESS_QUERY_LIMITED_INFORMATION.
bool CreatedNoLaterThan(HANDLE parent, HANDLE child, std::uint32_t& windows_error);

}  // namespace terminal_collector
