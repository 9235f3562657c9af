#pragma once

#include <cstdint>
#include <filesystem>

namespace terminal_collector {

// WinVerifyTrust's result for the file's Authenticode signature (0 when it verifies),
// without user interface or revocation checks. The trust state is always released.
[[nodiscard]] std::uint32_t VerifyAuthenticodeSignature(const std::filesystem::path& path);

}  // namespace terminal_collector
