#include "platform/path_forms.h"

namespace terminal_collector {
namespace {

constexpr wchar_t kExtendedUncPrefix[] = L"\\\\?\\UNC\\";
constexpr wchar_t kExtendedPrefix[] = L"\\\\?\\";

bool HasDriveLetterAt(const std::wstring& text, std::size_t position) {
    if (text.size() < position + 2 || text[position + 1] != L':') {
        return false;
    }
    const wchar_t letter = text[position];
    return (letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z');
}

}  // namespace

std::wstring ToWin32PathForm(const std::wstring& final_path) {
    const std::wstring unc_prefix(kExtendedUncPrefix);
    const std::wstring extended_prefix(kExtendedPrefix);
    if (final_path.compare(0, unc_prefix.size(), unc_prefix) == 0) {
        return L"\\\\" + final_path.substr(unc_prefix.size());
    }
    // Only a drive form has an ordinary Win32 spelling; a volume GUID path would turn
    // into a relative path if its prefix were dropped, so it is kept as reported.
    if (final_path.compare(0, extended_prefix.size(), extended_prefix) == 0 &&
        HasDriveLetterAt(final_path, extended_prefix.size())) {
        return final_path.substr(extended_prefix.size());
    }
    return final_path;
}

std::wstring DriveRootOf(const std::wstring& path) {
    const std::wstring extended_prefix(kExtendedPrefix);
    std::size_t at = 0;
    if (path.compare(0, extended_prefix.size(), extended_prefix) == 0) {
        at = extended_prefix.size();
    }
    // "C:" alone or "C:name" is relative to that drive's current directory: not a full path.
    if (!HasDriveLetterAt(path, at) || path.size() < at + 3 || (path[at + 2] != L'\\' && path[at + 2] != L'/')) {
        return {};
    }
    return path.substr(at, 2) + L"\\";
}

}  // namespace terminal_collector
