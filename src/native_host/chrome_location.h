#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>

namespace terminal_collector {

// True when the canonical path is Chrome's per-machine executable under one of the Program
// Files directories (known folders first, then both registry views); otherwise
// windows_error is ERROR_ACCESS_DENIED.
[[nodiscard]] bool IsChromeInstallLocation(const std::filesystem::path& canonical_path, std::uint32_t& windows_error);

// True when the canonical path is the existing Google\Chrome\Application\chrome.exe below
// base_directory, compared ignoring case. A relative base_directory is never a location.
[[nodiscard]] bool IsChromeUnderBase(const std::filesystem::path& base_directory,
                                     const std::filesystem::path& canonical_path, std::uint32_t& windows_error);

// ProgramFilesDir from one registry view (KEY_WOW64_32KEY or KEY_WOW64_64KEY); false when
// the key or a non-empty string value is missing.
[[nodiscard]] bool ReadProgramFilesDir(REGSAM registry_view, std::filesystem::path& directory);

}  // namespace terminal_collector
