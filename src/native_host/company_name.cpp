/*
 * Checks a file's version resource for an accepted company name. It reads the whole resource into
 * a buffer and takes the language and code-page pairs from its translation table. For each pair in
 * turn, it builds the CompanyName query path and compares the string found there. The first
 * accepted value returns true.
 */
#include "native_host/company_name.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace terminal_collector {
namespace {

constexpr std::size_t kQueryUnits = 96;

struct Translation {
    WORD language;
    WORD code_page;
};

bool IsAcceptedCompany(const std::wstring& value) {
    // Exact and case-sensitive: a look-alike spelling is a different publisher.
    return value == L"Google LLC" || value == L"Google Inc.";
}

}  // namespace

bool HasGoogleCompanyName(const std::filesystem::path& path, std::uint32_t& windows_error) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        windows_error = ::GetLastError();
        return false;
    }
    std::vector<BYTE> version_data(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, version_data.data())) {
        windows_error = ::GetLastError();
        return false;
    }

    void* table = nullptr;
    UINT table_bytes = 0;
    if (!::VerQueryValueW(version_data.data(), L"\\VarFileInfo\\Translation", &table, &table_bytes) ||
        table == nullptr || table_bytes < sizeof(Translation)) {
        windows_error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return false;
    }

    const auto* table_bytes_begin = static_cast<const BYTE*>(table);
    // A trailing partial pair is ignored: 10 bytes give two pairs.
    for (UINT index = 0; index < table_bytes / sizeof(Translation); ++index) {
        Translation translation{};
        // Copied out byte by byte, so the read does not depend on the alignment of the table.
        std::memcpy(&translation, table_bytes_begin + index * sizeof(Translation), sizeof translation);

        wchar_t query[kQueryUnits];
        // Each WORD becomes four lowercase hex digits: language 0x0409 with code page 0x04b0 gives
        // "040904b0".
        if (swprintf_s(query, kQueryUnits, L"\\StringFileInfo\\%04x%04x\\CompanyName",
                       static_cast<unsigned>(translation.language), static_cast<unsigned>(translation.code_page)) < 0) {
            continue;
        }
        void* text = nullptr;
        UINT length = 0;
        // A pair without a CompanyName string is skipped rather than treated as a failure.
        if (!::VerQueryValueW(version_data.data(), query, &text, &length) || text == nullptr || length == 0) {
            continue;
        }
        std::wstring value(static_cast<const wchar_t*>(text), length);
        // The returned length may include the terminator; dropping one trailing null lets the
        // exact comparison match.
        if (value.back() == L'\0') {
            value.pop_back();
        }
        if (IsAcceptedCompany(value)) {
            windows_error = 0;
            return true;
        }
    }
    // Also reached when every pair was skipped.
    windows_error = ERROR_ACCESS_DENIED;
    return false;
}

}  // namespace terminal_collector
