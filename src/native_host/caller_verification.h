#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/parent_process.h"

namespace terminal_collector {

// Outcome of examining the process that started the native host.
struct CallerVerification {
    bool verified = false;
    // 0 when verified; otherwise the Windows error or trust result of the failed test.
    std::uint32_t windows_error = 0;
    // Empty when verified; otherwise names the test that failed.
    std::string validation_stage;
};

struct CallerVerificationOptions {
    // Asked for the parent of this process and, behind a wrapper, for the wrapper's parent. Tests
    // name processes of their choosing as parents; everything else is checked as for a real parent.
    ParentProcessLookup find_parent_process_id = FindParentProcessId;
};

// Accepts the caller only when the parent process is a genuine Chrome, or the system's
// cmd.exe whose own parent is a genuine Chrome. Never throws for a refused caller.
[[nodiscard]] CallerVerification VerifyCaller();

// VerifyCaller with the parent lookup taken from `options`.
[[nodiscard]] CallerVerification VerifyCaller(const CallerVerificationOptions& options);

// The Chrome test of one executable: Chrome's per-machine install path, a valid
// Authenticode signature and Google as the company in its version resource.
[[nodiscard]] CallerVerification VerifyChromeExecutable(const std::filesystem::path& canonical_path);

}  // namespace terminal_collector
