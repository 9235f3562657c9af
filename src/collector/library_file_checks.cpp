#include "collector/library_file_checks.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "platform/unique_handle.h"
#include "protocol/little_endian.h"

namespace terminal_collector {
namespace {

constexpr std::uint16_t kDosSignature = 0x5A4D;       // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;    // "PE\0\0"
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr DWORD kDosHeaderSize = 64;
constexpr DWORD kHeaderOffsetField = 0x3C;
constexpr DWORD kCoffHeaderSize = 20;

// Errors that mean "nothing there" rather than "could not look".
bool IsAbsenceError(DWORD error) {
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
    throw std::filesystem::filesystem_error("status", path,
                                            std::error_code(static_cast<int>(error), std::system_category()));
}

// Attributes of what a link points to: opening without data access is not hindered by
// another process's share mode.
bool TargetAttributes(const std::filesystem::path& path, DWORD& attributes) {
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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
    return ::ReadFile(file, buffer, size, &read, nullptr) && read == size;
}

// Reads the COFF file header of a PE image; false when the file is not one.
bool ReadCoffHeader(HANDLE file, std::array<unsigned char, kCoffHeaderSize>& coff) {
    std::array<unsigned char, kDosHeaderSize> dos{};
    if (!ReadExactly(file, dos.data(), kDosHeaderSize) || ReadLittleEndian16(dos.data()) != kDosSignature) {
        return false;
    }
    LARGE_INTEGER offset{};
    offset.QuadPart = static_cast<std::int32_t>(ReadLittleEndian32(dos.data() + kHeaderOffsetField));
    if (!::SetFilePointerEx(file, offset, nullptr, FILE_BEGIN)) {
        return false;
    }
    std::array<unsigned char, 4> signature{};
    if (!ReadExactly(file, signature.data(), 4) || ReadLittleEndian32(signature.data()) != kPeSignature) {
        return false;
    }
    return ReadExactly(file, coff.data(), kCoffHeaderSize);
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
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool IsAmd64Image(const std::filesystem::path& path) {
    std::array<unsigned char, kCoffHeaderSize> coff{};
    {
        // The file is closed before the loader sees it.
        UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file || !ReadCoffHeader(file.Get(), coff)) {
            return false;
        }
    }
    return ReadLittleEndian16(coff.data()) == kMachineAmd64;
}

}  // namespace terminal_collector
