#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace terminal_collector {

// Full path of the running executable, or an empty path when it cannot be had whole.
std::filesystem::path GetExecutablePath();

// Directory of the running executable (no trailing separator unless it is a root).
std::filesystem::path GetExecutableDirectory();

// The ordinary Win32 form of a final path: "\\?\UNC\" becomes "\\", "\\?\" before a drive
// letter is dropped, anything else (a volume GUID path) is kept as reported.
std::wstring ToWin32PathForm(const std::wstring& final_path);

// Canonical (final, normalised) path of an existing file. A directory cannot be opened
// this way and fails with the error of the open.
bool GetCanonicalFilePath(const std::filesystem::path& path, std::filesystem::path& canonical,
                          std::uint32_t& windows_error);

// Canonical path of the executable file that a process runs.
bool GetCanonicalProcessImagePath(HANDLE process, std::filesystem::path& canonical,
                                  std::uint32_t& windows_error);

// Ordinal comparison ignoring case. windows_error is 0 unless the comparison itself failed.
bool PathsEqualIgnoringCase(const std::filesystem::path& a, const std::filesystem::path& b,
                            std::uint32_t& windows_error);

}  // namespace terminal_collector
