#pragma once

// The service's side of a collection: one worker process per collect request, bounded in time,
// its reply checked and relayed.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/frame_codec.h"
#include "protocol/reply_checks.h"
#include "service/worker_command_line.h"

namespace terminal_collector {

// How long the worker may run after it is started.
inline constexpr DWORD kWorkerTimeoutMs = 30000;
// How long the output reader may still take once the worker has exited.
inline constexpr DWORD kReaderDrainTimeoutMs = 5000;
// How long a killed worker may take to be gone.
inline constexpr DWORD kWorkerTerminationWaitMs = 5000;
inline constexpr DWORD kWorkerReadChunkBytes = 4096;
// One frame with the largest payload.
inline constexpr std::size_t kMaxWorkerOutputBytes = kMaxFrameBytes;

// Filled by the reader thread alone; read by the supervisor only after the thread ended.
struct WorkerOutput {
    HANDLE read_handle = nullptr;  // owned by the supervisor
    std::vector<std::uint8_t> data;
    std::uint32_t windows_error = 0;
    bool overflow = false;
};

// What a worker run is started with and bounded by.
struct WorkerSupervisorOptions {
    // The program started as the worker, with the worker command line; its directory is the
    // worker's current directory. Empty: the run fails.
    std::filesystem::path worker_executable;
    DWORD worker_timeout_ms = kWorkerTimeoutMs;
    DWORD reader_drain_timeout_ms = kReaderDrainTimeoutMs;
    DWORD termination_wait_ms = kWorkerTerminationWaitMs;
};

// The service's own: this executable as the worker, with the limits above.
WorkerSupervisorOptions ServiceWorkerOptions();

// Runs one collection in a worker process and returns the reply: the worker's own reply,
// unchanged, when it is one well-formed reply to this request, else an error reply.
// stop_event may be null. Never throws.
Json RunCollectInWorker(const std::string& request_id, HANDLE stop_event, const WorkerSupervisorOptions& options);

// The same with ServiceWorkerOptions().
Json RunCollectInWorker(const std::string& request_id, HANDLE stop_event);

// Reader thread procedure: drains the worker's output to its end, keeping at most
// kMaxWorkerOutputBytes. Takes a WorkerOutput*; returns 0.
DWORD WINAPI ReadWorkerOutput(LPVOID output);

}  // namespace terminal_collector
