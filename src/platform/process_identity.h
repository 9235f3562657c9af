#pragma once

#include <windows.h>

#include <cstdint>

namespace terminal_collector {

// Whether the process runs the same executable file as this one, judged by canonical image
// path compared ordinally without regard to case. windows_error explains a false result (0
// when the paths merely differ).
[[nodiscard]] bool RunsOwnExecutable(std::uint32_t process_id, std::uint32_t& windows_error);

// The same for a process already open with PROCESS_QUERY_LIMITED_INFORMATION.
[[nodiscard]] bool RunsOwnExecutable(HANDLE process, std::uint32_t& windows_error);

}  // namespace terminal_collector
