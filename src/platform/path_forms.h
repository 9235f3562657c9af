#pragma once

#include <string>

// Rules on the text of Windows paths alone. No Windows header: what the system reports is
// untrusted text, and these are also built natively for the fuzzer.
namespace terminal_collector {

// The ordinary Win32 form of a final path: "\\?\UNC\" becomes "\\", "\\?\" before a drive
// letter is dropped, anything else (a volume GUID path) is kept as reported.
[[nodiscard]] std::wstring ToWin32PathForm(const std::wstring& final_path);

// The root (C:\) of a full path on a drive letter, plain or in the extended form \\?\C:\;
// empty for every other form (UNC, \\?\UNC\, device and volume paths, relative paths).
[[nodiscard]] std::wstring DriveRootOf(const std::wstring& path);

}  // namespace terminal_collector
