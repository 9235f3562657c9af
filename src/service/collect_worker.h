#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/parent_process.h"

namespace terminal_collector {

// Exit codes of a worker run.
inline constexpr int kWorkerWroteReplyExitCode = 0;
inline constexpr int kWorkerWriteFailedExitCode = 1;
inline constexpr int kWorkerParentRefusedExitCode = 5;
inline constexpr int kWorkerBadRequestIdExitCode = 64;

// One collection in this process, its reply written as one frame to standard output, which
// nothing else in the process can write to once the worker has checked its parent.
int RunCollectWorker(const std::string& request_id);

// Whether the parent process runs the same executable file as this one.
[[nodiscard]] bool VerifyParentIsSameExecutable(std::uint32_t& windows_error);

// The same with the parent's id taken from `find_parent_process_id`. Either way a process that
// holds the recorded id but was created after this one is not the parent.
[[nodiscard]] bool VerifyParentIsSameExecutable(const ParentProcessLookup& find_parent_process_id,
                                                std::uint32_t& windows_error);

// Writes the whole buffer; false on a failed or empty write.
[[nodiscard]] bool WriteAllBytes(HANDLE handle, const std::vector<std::uint8_t>& bytes);

}  // namespace terminal_collector
