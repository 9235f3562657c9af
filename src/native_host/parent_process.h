#pragma once

#include <cstdint>

namespace terminal_collector {

// Parent process id recorded for process_id in a fresh process snapshot; 0 when it is not
// found (windows_error 1168 or the snapshot's error) or when the recorded parent is 0
// (windows_error 0).
std::uint32_t FindParentProcessId(std::uint32_t process_id, std::uint32_t& windows_error);

}  // namespace terminal_collector
