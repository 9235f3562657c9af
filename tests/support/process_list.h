#pragma once

#include <windows.h>

#include <filesystem>
#include <vector>

namespace terminal_collector::testing {

// Ids of the live processes whose executable is `image` (compared ignoring case).
std::vector<DWORD> ProcessesRunningImage(const std::filesystem::path& image);

}  // namespace terminal_collector::testing
