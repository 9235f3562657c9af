/*
 * Reads, and in transacted mode edits, an installer package's database through the Windows
 * Installer API. The constructor opens the database once and keeps the error; each later call
 * returns that error instead of using the handle. Query copies every fetched record field by field
 * into text rows, Execute runs a statement without fetching, Commit saves pending edits, and
 * Template reads a summary property.
 */
#include "msi_database.h"

namespace terminal_collector::testing {
namespace {

std::wstring FieldText(MSIHANDLE record, UINT field) {
    DWORD size = 0;
    wchar_t empty[1] = {};
    // A one-character buffer with size 0 asks only for the length: ERROR_MORE_DATA gives the
    // length without the terminator, and any other result gives an empty string.
    if (::MsiRecordGetStringW(record, field, empty, &size) != ERROR_MORE_DATA) {
        return L"";
    }
    // For "abc", size is 3, so the buffer and size become 4, the second call sets size to 3, and
    // the resize drops the terminator.
    std::wstring text(size + 1, L'\0');
    ++size;
    if (::MsiRecordGetStringW(record, field, text.data(), &size) != ERROR_SUCCESS) {
        return L"<unreadable>";
    }
    text.resize(size);
    return text;
}

}  // namespace

// This works because database_ is declared before open_error_, so it is constructed first.
PackageDatabase::PackageDatabase(const std::filesystem::path& package, bool writable)
    : open_error_(
          ::MsiOpenDatabaseW(package.c_str(), writable ? MSIDBOPEN_TRANSACT : MSIDBOPEN_READONLY, database_.Put())) {}

MsiQuery PackageDatabase::Query(const std::wstring& sql) const {
    MsiQuery query;
    if (open_error_ != ERROR_SUCCESS) {
        query.error = open_error_;
        return query;
    }
    UniqueMsiHandle view;
    query.error = ::MsiDatabaseOpenViewW(database_.Get(), sql.c_str(), view.Put());
    if (query.error == ERROR_SUCCESS) {
        query.error = ::MsiViewExecute(view.Get(), 0);
    }
    if (query.error != ERROR_SUCCESS) {
        return query;
    }
    UniqueMsiHandle record;
    // The loop ends at the first fetch that fails, including ERROR_NO_MORE_ITEMS, and error stays
    // ERROR_SUCCESS.
    while (::MsiViewFetch(view.Get(), record.Put()) == ERROR_SUCCESS) {
        std::vector<std::wstring> row;
        const UINT fields = ::MsiRecordGetFieldCount(record.Get());
        for (UINT field = 1; field <= fields; ++field) {
            row.push_back(FieldText(record.Get(), field));
        }
        query.rows.push_back(std::move(row));
    }
    return query;
}

UINT PackageDatabase::Execute(const std::wstring& sql) {
    if (open_error_ != ERROR_SUCCESS) {
        return open_error_;
    }
    UniqueMsiHandle view;
    UINT error = ::MsiDatabaseOpenViewW(database_.Get(), sql.c_str(), view.Put());
    if (error == ERROR_SUCCESS) {
        error = ::MsiViewExecute(view.Get(), 0);
    }
    return error;
}

UINT PackageDatabase::Commit() {
    return open_error_ != ERROR_SUCCESS ? open_error_ : ::MsiDatabaseCommit(database_.Get());
}

std::wstring PackageDatabase::Template() const {
    UniqueMsiHandle summary;
    if (open_error_ != ERROR_SUCCESS ||
        ::MsiGetSummaryInformationW(database_.Get(), nullptr, 0, summary.Put()) != ERROR_SUCCESS) {
        return L"<unreadable>";
    }
    UINT type = 0;
    INT number = 0;
    FILETIME time = {};
    wchar_t text[256] = {};
    DWORD size = 256;
    constexpr UINT kTemplate = 7;
    // A template of 256 characters or more does not fit the buffer, so it is reported as
    // unreadable.
    if (::MsiSummaryInfoGetPropertyW(summary.Get(), kTemplate, &type, &number, &time, text, &size) != ERROR_SUCCESS) {
        return L"<unreadable>";
    }
    return std::wstring(text, size);
}

}  // namespace terminal_collector::testing
