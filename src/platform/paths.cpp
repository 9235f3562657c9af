/*
 * Resolves the running executable's path and the final, canonical path of files and process
 * images, and compares paths ordinally without regard to case. GetCanonicalProcessImagePath checks
 * the reported image text with IsOnLocalVolume first, and only then opens the file through
 * GetCanonicalFilePath, which turns the system's final path into ordinary Win32 form. Each
 * fallible function reports through a bool and a windows_error out-parameter.
 */
#include "platform/paths.h"

#include <vector>

#include "platform/unique_handle.h"

namespace terminal_collector {
std::filesystem::path GetExecutablePath() {
    std::vector<wchar_t> buffer(kPathBufferUnits);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), kPathBufferUnits);
    // On truncation GetModuleFileNameW returns the full buffer size, so a length of
    // kPathBufferUnits means a cut path, and an empty path is returned rather than a partial one.
    if (length == 0 || length > kPathBufferUnits - 1) {
        return {};
    }
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

std::filesystem::path GetExecutableDirectory() {
    return GetExecutablePath().parent_path();
}

bool GetCanonicalFilePath(const std::filesystem::path& path, std::filesystem::path& canonical,
                          std::uint32_t& windows_error) {
    // Attribute access with full sharing, so a file in use (a running executable) opens too.
    const UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        windows_error = ::GetLastError();
        return false;
    }
    std::vector<wchar_t> buffer(kPathBufferUnits);
    const DWORD length = ::GetFinalPathNameByHandleW(file.Get(), buffer.data(), kPathBufferUnits, 0);
    if (length == 0) {
        windows_error = ::GetLastError();
        return false;
    }
    // A result that fits counts characters without the terminator, while a buffer that is too
    // small makes the call return the size it needs with the terminator, so that size is at least
    // kPathBufferUnits.
    if (length >= kPathBufferUnits) {
        windows_error = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    // With flags 0 the result is the normalised drive-letter form, for example \\?\C:\Tools\a.exe,
    // which becomes C:\Tools\a.exe.
    canonical = std::filesystem::path(ToWin32PathForm(std::wstring(buffer.data(), length)));
    windows_error = 0;
    return true;
}

bool IsOnLocalVolume(const std::wstring& path) {
    // Only drive-letter paths have a root, so a UNC path gives an empty root and is refused
    // without any lookup.
    const std::wstring root = DriveRootOf(path);
    if (root.empty()) {
        return false;
    }
    switch (::GetDriveTypeW(root.c_str())) {
        case DRIVE_FIXED:
        case DRIVE_REMOVABLE:
        case DRIVE_CDROM:
        case DRIVE_RAMDISK:
            return true;
        default:  // remote, unknown, or no such drive
            return false;
    }
}

bool GetCanonicalProcessImagePath(HANDLE process, std::filesystem::path& canonical, std::uint32_t& windows_error) {
    std::vector<wchar_t> buffer(kPathBufferUnits);
    DWORD length = kPathBufferUnits;
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length)) {
        windows_error = ::GetLastError();
        return false;
    }
    const std::wstring image(buffer.data(), length);
    // The reported text is judged before the file is opened, so a network image is never touched.
    if (!IsOnLocalVolume(image)) {
        windows_error = ERROR_NETWORK_ACCESS_DENIED;
        return false;
    }
    return GetCanonicalFilePath(std::filesystem::path(image), canonical, windows_error);
}

bool PathsEqualIgnoringCase(const std::filesystem::path& a, const std::filesystem::path& b,
                            std::uint32_t& windows_error) {
    const std::wstring& left = a.native();
    const std::wstring& right = b.native();
    // Lengths are passed explicitly. The call returns 0 only on failure, and otherwise
    // CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN.
    const int result = ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                              static_cast<int>(right.size()), TRUE);
    if (result == 0) {
        windows_error = ::GetLastError();
        return false;
    }
    windows_error = 0;
    // Different paths give false with windows_error 0, which lets a caller tell a mismatch from a
    // failure.
    return result == CSTR_EQUAL;
}

}  // namespace terminal_collector
