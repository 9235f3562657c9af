#pragma once

#include <cstdint>
#include <filesystem>

namespace terminal_collector {

// True when the canonical path is the cmd.exe of the System32 or the SysWOW64 directory,
// compared ignoring case; otherwise windows_error is ERROR_ACCESS_DENIED.
[[nodiscard]] bool IsSystemCmdPath(const std::filesystem::path& canonical_path, std::uint32_t& windows_error);

}  // namespace terminal_collector
