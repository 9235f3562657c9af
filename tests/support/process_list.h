#pragma once

#include <windows.h>

#include <filesystem>
#include <vector>

namespace terminal_collector::testing {

// Ids of the live processes whose executable is `image` (compared ignoring case).
std::vector<DWORD> ProcessesRunningImage(const std::filesystem::path& image);

// How many handles a process holds, from the system's handle table (GetProcessHandleCount
// answers 0 under Wine).
DWORD CountProcessHandles(DWORD process_id);

// Ends the given processes and waits up to 5 s for each: a test that finds survivors cleans up
// after them, so that a failure costs seconds rather than the whole run's time-out.
void EndProcesses(const std::vector<DWORD>& process_ids);

}  // namespace terminal_collector::testing
