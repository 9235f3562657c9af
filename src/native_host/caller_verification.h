#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace terminal_collector {

// Outcome of examining the process that started the native host.
struct CallerVerification {
    bool verified = false;
    // 0 when verified; otherwise the Windows error or trust result of the failed test.
    std::uint32_t windows_error = 0;
    // Empty when verified; otherwise names the test that failed.
    std::string validation_stage;
};

// Accepts the caller only when the parent process is a genuine Chrome, or the system's
// cmd.exe whose own parent is a genuine Chrome. Never throws for a refused caller.
CallerVerification VerifyCaller();

// The Chrome test of one executable: Chrome's per-machine install path, a valid
// Authenticode signature and Google as the company in its version resource.
CallerVerification VerifyChromeExecutable(const std::filesystem::path& canonical_path);

}  // namespace terminal_collector
