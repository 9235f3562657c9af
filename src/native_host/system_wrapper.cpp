/*
 * Decides whether an already canonical path names cmd.exe in the system directory or in the WOW64
 * system directory. It asks Windows for each directory, canonicalizes that directory's cmd.exe,
 * and compares the two paths ignoring case.
 */
#include "native_host/system_wrapper.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/paths.h"

namespace terminal_collector {
namespace {

using SystemDirectoryQuery = UINT(WINAPI*)(LPWSTR, UINT);

// query is GetSystemDirectoryW or GetSystemWow64DirectoryW. Any failure along the way, including
// canonicalizing the candidate, gives false rather than an error.
bool IsCmdInSystemDirectory(SystemDirectoryQuery query, const std::filesystem::path& canonical_path) {
    std::vector<wchar_t> buffer(kPathBufferUnits);
    const UINT length = query(buffer.data(), kPathBufferUnits);
    // 0 is a failure (or no such directory); a length of the buffer or more did not fit.
    if (length == 0 || length >= kPathBufferUnits) {
        return false;
    }
    const std::filesystem::path system_cmd = std::filesystem::path(std::wstring(buffer.data(), length)) / L"cmd.exe";
    std::filesystem::path canonical_cmd;
    std::uint32_t ignored = 0;
    return GetCanonicalFilePath(system_cmd, canonical_cmd, ignored) &&
           PathsEqualIgnoringCase(canonical_path, canonical_cmd, ignored);
}

}  // namespace

// The errors of both lookups are dropped, and every miss is reported as ERROR_ACCESS_DENIED.
bool IsSystemCmdPath(const std::filesystem::path& canonical_path, std::uint32_t& windows_error) {
    if (IsCmdInSystemDirectory(::GetSystemDirectoryW, canonical_path) ||
        IsCmdInSystemDirectory(::GetSystemWow64DirectoryW, canonical_path)) {
        windows_error = 0;
        return true;
    }
    windows_error = ERROR_ACCESS_DENIED;
    return false;
}

}  // namespace terminal_collector
