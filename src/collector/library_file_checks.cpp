/*
 * Checks the vendor library path before loading. IsRegularLibraryFile queries attributes and
 * follows a reparse point by opening its target. Absence-type errors make it answer false, while
 * other errors throw filesystem_error. IsAmd64Image opens the file for reading and gives
 * ReadPeMachine a reader that seeks and reads exactly the requested bytes.
 */
#include "collector/library_file_checks.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <system_error>

#include "collector/pe_headers.h"
#include "platform/unique_handle.h"

namespace terminal_collector {
namespace {

// Errors that mean "nothing there" rather than "could not look".
bool IsAbsenceError(DWORD error) {
    // Bad names and directory-name errors are treated as absence too, so such paths make the
    // checks return false instead of throwing.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_NETNAME_DELETED:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void ThrowStatusError(const std::filesystem::path& path, DWORD error) {
    // The Windows error number is carried in the system category.
    throw std::filesystem::filesystem_error("status", path,
                                            std::error_code(static_cast<int>(error), std::system_category()));
}

// Attributes of what a link points to: opening without data access is not hindered by
// another process's share mode.
bool TargetAttributes(const std::filesystem::path& path, DWORD& attributes) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a link to a directory open, so the directory attribute is
    // seen. Because the open follows the link, a dangling link reports absence.
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (IsAbsenceError(error)) {
            return false;
        }
        ThrowStatusError(path, error);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(file.Get(), &information)) {
        ThrowStatusError(path, ::GetLastError());
    }
    attributes = information.dwFileAttributes;
    return true;
}

bool ReadExactly(HANDLE file, void* buffer, DWORD size) {
    DWORD read = 0;
    // A short read counts as failure, so a file too short for a header fails instead of leaving
    // part of the buffer unfilled.
    return ::ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

bool ReadAt(HANDLE file, std::int64_t offset, unsigned char* buffer, std::size_t count) {
    LARGE_INTEGER position{};
    position.QuadPart = offset;
    // A negative offset from FILE_BEGIN makes SetFilePointerEx fail, as the reader contract
    // requires.
    return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) &&
           ReadExactly(file, buffer, static_cast<DWORD>(count));
}

}  // namespace

bool IsRegularLibraryFile(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = ::GetLastError();
        if (IsAbsenceError(error)) {
            return false;
        }
        ThrowStatusError(path, error);
    }
    DWORD attributes = data.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !TargetAttributes(path, attributes)) {
        return false;
    }
    // Anything that is neither a directory nor a device counts as a regular file.
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool IsAmd64Image(const std::filesystem::path& path) {
    std::optional<std::uint16_t> machine;
    {
        // The file is closed before the loader sees it.
        UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            return false;
        }
        machine = ReadPeMachine([&file](std::int64_t offset, unsigned char* buffer, std::size_t count) {
            return ReadAt(file.Get(), offset, buffer, count);
        });
    }
    // An unreadable or non-PE file yields nullopt, which never equals kMachineAmd64.
    return machine == kMachineAmd64;
}

}  // namespace terminal_collector
