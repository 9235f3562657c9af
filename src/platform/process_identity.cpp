/*
 * Decides whether another process runs this process's own executable by comparing the canonical
 * image paths of both, ordinally and ignoring case. The id overload opens the process with limited
 * query rights and defers to the handle overload.
 */
#include "platform/process_identity.h"

#include <windows.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/unique_handle.h"

namespace terminal_collector {

bool RunsOwnExecutable(std::uint32_t process_id, std::uint32_t& windows_error) {
    windows_error = 0;
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (!process) {
        windows_error = ::GetLastError();
        return false;
    }
    return RunsOwnExecutable(process.Get(), windows_error);
}

bool RunsOwnExecutable(HANDLE process, std::uint32_t& windows_error) {
    windows_error = 0;
    std::filesystem::path other_path;
    std::filesystem::path own_path;
    // The other process is read first; when that fails, its error is the one reported and this
    // process's path is never read.
    if (!GetCanonicalProcessImagePath(process, other_path, windows_error) ||
        !GetCanonicalProcessImagePath(::GetCurrentProcess(), own_path, windows_error)) {
        return false;
    }
    return PathsEqualIgnoringCase(other_path, own_path, windows_error);
}

}  // namespace terminal_collector
