/*
 * Decides whether a canonical executable path is the per-machine Chrome. Candidate base
 * directories come from three known folders, then from the ProgramFilesDir registry value in the
 * 32-bit and 64-bit views. For each candidate, IsChromeUnderBase builds the expected chrome.exe
 * path, canonicalises it and compares it with the given path, ignoring case. The first match wins;
 * the errors of individual candidates are discarded, and a miss reports ERROR_ACCESS_DENIED.
 */
#include "native_host/chrome_location.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/unique_resource.h"

namespace terminal_collector {
namespace {

using CoTaskString = UniqueResource<NullableResourceTraits<PWSTR, &::CoTaskMemFree>>;
using UniqueRegistryKey = UniqueResource<NullableResourceTraits<HKEY, &::RegCloseKey>>;

constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
constexpr wchar_t kProgramFilesValue[] = L"ProgramFilesDir";

bool ReadKnownFolder(const KNOWNFOLDERID& folder, std::filesystem::path& directory) {
    // The returned memory is ours to free even when the call fails.
    CoTaskString owned;
    const HRESULT result = ::SHGetKnownFolderPath(folder, 0, nullptr, owned.Put());
    // A call that succeeds but hands back no string is treated as a failure.
    if (FAILED(result) || !owned) {
        return false;
    }
    directory = std::filesystem::path(std::wstring(owned.Get()));
    return true;
}

}  // namespace

bool IsChromeUnderBase(const std::filesystem::path& base_directory, const std::filesystem::path& canonical_path,
                       std::uint32_t& windows_error) {
    // A relative base would be resolved against whatever directory the host was started in.
    if (!base_directory.is_absolute()) {
        windows_error = ERROR_ACCESS_DENIED;
        return false;
    }
    const std::filesystem::path expected = base_directory / L"Google" / L"Chrome" / L"Application" / L"chrome.exe";
    std::filesystem::path canonical_expected;
    // If the expected path cannot be canonicalised, the test ends with that call's error and this
    // base is a miss.
    if (!GetCanonicalFilePath(expected, canonical_expected, windows_error)) {
        return false;
    }
    return PathsEqualIgnoringCase(canonical_path, canonical_expected, windows_error);
}

bool ReadProgramFilesDir(REGSAM registry_view, std::filesystem::path& directory) {
    UniqueRegistryKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE | registry_view, key.Put()) !=
        ERROR_SUCCESS) {
        return false;
    }

    DWORD size_bytes = 0;
    // This first call only asks for the size in bytes.
    const LONG size_result =
        ::RegGetValueW(key.Get(), nullptr, kProgramFilesValue, RRF_RT_REG_SZ, nullptr, nullptr, &size_bytes);
    // One wchar_t beyond the reported size, so the text always has a terminator: for example, 40
    // bytes gives 21 units.
    std::vector<wchar_t> buffer(size_bytes / sizeof(wchar_t) + 1, L'\0');
    if (size_result != ERROR_SUCCESS) {
        return false;
    }
    // The second call is told the whole buffer, spare unit included.
    DWORD buffer_bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (::RegGetValueW(key.Get(), nullptr, kProgramFilesValue, RRF_RT_REG_SZ, nullptr, buffer.data(), &buffer_bytes) !=
        ERROR_SUCCESS) {
        return false;
    }
    // Read up to the first null, so anything after an embedded terminator is ignored.
    const std::wstring text(buffer.data());
    if (text.empty()) {
        return false;
    }
    directory = std::filesystem::path(text);
    return true;
}

bool IsChromeInstallLocation(const std::filesystem::path& canonical_path, std::uint32_t& windows_error) {
    for (const KNOWNFOLDERID* folder : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesX64}) {
        std::filesystem::path directory;
        // One candidate's failure must not stop the others, and the error reported on a miss is
        // fixed after both loops.
        std::uint32_t ignored = 0;
        if (ReadKnownFolder(*folder, directory) && IsChromeUnderBase(directory, canonical_path, ignored)) {
            windows_error = 0;
            return true;
        }
    }
    // Both views are read, so the result does not depend on the view this process sees by default.
    for (const REGSAM view : {static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
        std::filesystem::path directory;
        std::uint32_t ignored = 0;
        if (ReadProgramFilesDir(view, directory) && IsChromeUnderBase(directory, canonical_path, ignored)) {
            windows_error = 0;
            return true;
        }
    }
    windows_error = ERROR_ACCESS_DENIED;
    return false;
}

}  // namespace terminal_collector
