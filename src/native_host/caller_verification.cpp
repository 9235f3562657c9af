#include "native_host/caller_verification.h"

#include <windows.h>

#include <cwchar>
#include <optional>
#include <utility>

#include "native_host/authenticode.h"
#include "native_host/chrome_location.h"
#include "native_host/company_name.h"
#include "native_host/system_wrapper.h"
#include "platform/parent_process.h"
#include "platform/paths.h"
#include "platform/unique_handle.h"

namespace terminal_collector {
namespace {

constexpr char kParentPrefix[] = "parent_";
constexpr char kAncestorPrefix[] = "chrome_ancestor_";
constexpr wchar_t kWrapperFileName[] = L"cmd.exe";

CallerVerification Accept() {
    return CallerVerification{true, 0, {}};
}

CallerVerification Refuse(std::string stage, std::uint32_t windows_error) {
    return CallerVerification{false, windows_error, std::move(stage)};
}

// Opens the parent of `child` and finds the canonical path of its executable. A refusal names
// the failed step behind `prefix` ("parent_" or "chrome_ancestor_").
std::optional<CallerVerification> ExamineParentOf(const ParentProcessLookup& find_parent_process_id,
                                                  std::uint32_t child_id, HANDLE child, const std::string& prefix,
                                                  UniqueHandle& parent, std::filesystem::path& image_path) {
    OpenedParent opened = OpenParentProcess(find_parent_process_id, child_id, child);
    switch (opened.failure) {
        case ParentOpenFailure::kNone:
            break;
        case ParentOpenFailure::kProcessId:
            return Refuse(prefix + "process_id", opened.windows_error);
        case ParentOpenFailure::kProcessOpen:
            return Refuse(prefix + "process_open", opened.windows_error);
    }
    parent = std::move(opened.process);
    std::uint32_t windows_error = 0;
    if (!GetCanonicalProcessImagePath(parent.Get(), image_path, windows_error)) {
        return Refuse(prefix + "canonical_path", windows_error);
    }
    return std::nullopt;
}

bool HasWrapperFileName(const std::filesystem::path& path) {
    // filename() excludes the root, so a bare "C:\" has no name at all.
    return _wcsicmp(path.filename().c_str(), kWrapperFileName) == 0;
}

}  // namespace

CallerVerification VerifyChromeExecutable(const std::filesystem::path& canonical_path) {
    std::uint32_t windows_error = 0;
    if (!IsChromeInstallLocation(canonical_path, windows_error)) {
        return Refuse("parent_install_path", windows_error);
    }
    const std::uint32_t trust_result = VerifyAuthenticodeSignature(canonical_path);
    if (trust_result != 0) {
        return Refuse("parent_authenticode", trust_result);
    }
    if (!HasGoogleCompanyName(canonical_path, windows_error)) {
        return Refuse("parent_publisher", windows_error);
    }
    return Accept();
}

CallerVerification VerifyCaller() {
    return VerifyCaller(CallerVerificationOptions{});
}

CallerVerification VerifyCaller(const CallerVerificationOptions& options) {
    UniqueHandle parent;
    std::filesystem::path parent_path;
    if (auto refusal = ExamineParentOf(options.find_parent_process_id, ::GetCurrentProcessId(), ::GetCurrentProcess(),
                                       kParentPrefix, parent, parent_path)) {
        return *refusal;
    }
    CallerVerification chrome = VerifyChromeExecutable(parent_path);
    if (chrome.verified) {
        return chrome;
    }
    // A direct parent that is not Chrome is refused as such; the failed Chrome test's error
    // tells why it was not taken for Chrome.
    if (!HasWrapperFileName(parent_path)) {
        return Refuse("parent_not_chrome_or_system_wrapper", chrome.windows_error);
    }
    std::uint32_t windows_error = 0;
    if (!IsSystemCmdPath(parent_path, windows_error)) {
        return Refuse("parent_wrapper_path", windows_error);
    }

    // One wrapper level only: the wrapper's own parent must be Chrome itself.
    // The wrapper stays open, so its id cannot pass to another process meanwhile.
    UniqueHandle grandparent;
    std::filesystem::path grandparent_path;
    if (auto refusal = ExamineParentOf(options.find_parent_process_id, ::GetProcessId(parent.Get()), parent.Get(),
                                       kAncestorPrefix, grandparent, grandparent_path)) {
        return *refusal;
    }
    CallerVerification ancestor = VerifyChromeExecutable(grandparent_path);
    if (ancestor.verified) {
        return ancestor;
    }
    return Refuse(kAncestorPrefix + ancestor.validation_stage, ancestor.windows_error);
}

}  // namespace terminal_collector
