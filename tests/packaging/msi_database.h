// Reading (and, for tests that need a changed copy, editing) a built package's database with the
// Windows Installer API.
#pragma once

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_resource.h"

namespace terminal_collector::testing {

struct MsiHandleTraits {
    using Value = MSIHANDLE;
    static inline const Value kEmpty = 0;
    static bool IsValid(Value value) noexcept { return value != 0; }
    static void Close(Value value) noexcept { ::MsiCloseHandle(value); }
};
using UniqueMsiHandle = UniqueResource<MsiHandleTraits>;

// Every field as text (integers in decimal, a null field empty), row by row.
using MsiRows = std::vector<std::vector<std::wstring>>;

struct MsiQuery {
    UINT error = ERROR_SUCCESS;  // of opening the database or running the query
    MsiRows rows;
};

class PackageDatabase {
public:
    // Read-only, or transacted for Execute and Commit.
    PackageDatabase(const std::filesystem::path& package, bool writable);

    UINT OpenError() const { return open_error_; }
    MsiQuery Query(const std::wstring& sql) const;
    UINT Execute(const std::wstring& sql);
    UINT Commit();
    // The summary information's template ("platform;languages").
    std::wstring Template() const;

private:
    UniqueMsiHandle database_;
    UINT open_error_ = ERROR_SUCCESS;
};

}  // namespace terminal_collector::testing
