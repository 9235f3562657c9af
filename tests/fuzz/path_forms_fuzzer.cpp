// Rules on path text reported by the system for the process that started the host or that
// connected to the pipe: the extended-prefix removal and the drive root.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/path_forms.h"

using namespace terminal_collector;

namespace {

// The first byte chooses how the rest becomes UTF-16 text: one unit per byte, which reaches
// the interesting ASCII shapes quickly, or one unit per two bytes, which reaches every unit.
std::wstring ToUnits(const std::uint8_t* data, std::size_t size) {
    std::wstring text;
    if (size == 0) return text;
    if (data[0] & 1) {
        for (std::size_t i = 1; i + 1 < size; i += 2) {
            text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
        }
    } else {
        for (std::size_t i = 1; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
    }
    return text;
}

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool IsAsciiLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// "X:" with an ASCII letter at `at`.
bool DriveAt(const std::wstring& text, std::size_t at) {
    return text.size() >= at + 2 && IsAsciiLetter(text[at]) && text[at + 1] == L':';
}

std::wstring ModelWin32Form(const std::wstring& path) {
    if (StartsWith(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (StartsWith(path, L"\\\\?\\") && DriveAt(path, 4)) return path.substr(4);
    return path;
}

std::wstring ModelDriveRoot(const std::wstring& path) {
    const std::size_t at = StartsWith(path, L"\\\\?\\") ? 4 : 0;
    if (!DriveAt(path, at) || path.size() < at + 3) return {};
    const wchar_t separator = path[at + 2];
    if (separator != L'\\' && separator != L'/') return {};
    return std::wstring{path[at], L':', L'\\'};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring path = ToUnits(data, size);

    const std::wstring form = ToWin32PathForm(path);
    FUZZ_CHECK(form == ModelWin32Form(path));
    // Only a prefix is ever taken away or shortened.
    FUZZ_CHECK(form.size() <= path.size());

    const std::wstring root = DriveRootOf(path);
    FUZZ_CHECK(root == ModelDriveRoot(path));
    FUZZ_CHECK(root.empty() || (root.size() == 3 && IsAsciiLetter(root[0]) && root[1] == L':' && root[2] == L'\\'));
    // A drive path keeps its drive when its extended prefix is dropped.
    if (!StartsWith(path, L"\\\\?\\UNC\\")) {
        FUZZ_CHECK(DriveRootOf(form) == root);
    }
    return 0;
}
