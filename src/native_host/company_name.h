#pragma once

#include <cstdint>
#include <filesystem>

namespace terminal_collector {

// True when a CompanyName of the file's version resource, looked up through its translation
// table, is exactly "Google LLC" or "Google Inc.". Otherwise windows_error is ERROR_RESOURCE_DATA_NOT_FOUND (no
// usable translation table), ERROR_ACCESS_DENIED (no accepted name) or the version API's error.
[[nodiscard]] bool HasGoogleCompanyName(const std::filesystem::path& path, std::uint32_t& windows_error);

}  // namespace terminal_collector
