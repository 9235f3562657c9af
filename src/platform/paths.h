#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/path_forms.h"

namespace terminal_collector {

// Buffer size in characters for a path of any length: the longest extended-length path plus the
// terminator.
inline constexpr DWORD kPathBufferUnits = 32768;

// Full path of the running executable, or an empty path when it cannot be had whole.
[[nodiscard]] std::filesystem::path GetExecutablePath();

// Directory of the running executable (no trailing separator unless it is a root).
[[nodiscard]] std::filesystem::path GetExecutableDirectory();

// Canonical (final, normalised) path of an existing file. A directory cannot be opened
// this way and fails with the error of the open.
[[nodiscard]] bool GetCanonicalFilePath(const std::filesystem::path& path, std::filesystem::path& canonical,
                                        std::uint32_t& windows_error);

// Whether a path lies on a drive letter that is not a network drive. Decided from the text
// and the drive's type alone: nothing is opened, so no other machine is ever contacted.
[[nodiscard]] bool IsOnLocalVolume(const std::wstring& path);

// Canonical path of the executable file that a process runs. An image that is not on a local
// volume is refused (ERROR_NETWORK_ACCESS_DENIED) before anything is opened: the caller may be
// the service, whose credentials must never be offered to another machine.
[[nodiscard]] bool GetCanonicalProcessImagePath(HANDLE process, std::filesystem::path& canonical,
                                                std::uint32_t& windows_error);

// Ordinal comparison ignoring case. windows_error is 0 unless the comparison itself failed.
[[nodiscard]] bool PathsEqualIgnoringCase(const std::filesystem::path& a, const std::filesystem::path& b,
                                          std::uint32_t& windows_error);

}  // namespace terminal_collector
