#pragma once

#include <filesystem>

// Checks made on the vendor library file before it is handed to the loader.
namespace terminal_collector {

// Whether the path, links followed, names a regular file. A path that does not exist, or
// whose name or directory is invalid or unreachable, is simply not one; any other failure of
// the query throws std::filesystem::filesystem_error for "status".
bool IsRegularLibraryFile(const std::filesystem::path& path);

// Whether the file is a PE image for AMD64. Any file that cannot be opened or read far
// enough, or is not a PE image at all, is not.
bool IsAmd64Image(const std::filesystem::path& path);

}  // namespace terminal_collector
