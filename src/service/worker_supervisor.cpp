#include "service/worker_supervisor.h"

#include <memory>
#include <utility>

#include "platform/paths.h"
#include "platform/process_launcher.h"
#include "platform/thread_cancellation.h"
#include "platform/unique_handle.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"

namespace terminal_collector {
namespace {

constexpr UINT kKilledExitCode = 1;

Json WorkerFailedReply(const std::string& request_id) {
    return MakeErrorReply(request_id, error_message::kWorkerFailed);
}

Json WorkerTimedOutReply(const std::string& request_id) {
    return MakeErrorReply(request_id, error_message::kSdkTimedOut);
}

// Everything the reader thread touches. The supervisor frees it only once the thread has ended;
// a thread that cannot be joined keeps it for good.
struct ReaderState {
    UniqueHandle read_end;
    WorkerOutput output;
};

// Waits for the reader to finish within `timeout_ms`, then cancels its read. False when the
// thread could not be joined and may still use its state.
bool JoinReader(HANDLE reader, DWORD timeout_ms) {
    return ::WaitForSingleObject(reader, timeout_ms) == WAIT_OBJECT_0 || CancelAndJoinThread(reader);
}

// The worker's output pipe and the NUL device for its other standard handles.
struct WorkerStdio {
    UniqueHandle read_end;
    UniqueHandle write_end;
    UniqueHandle nul;
};

bool PrepareWorkerStdio(WorkerStdio& stdio) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(stdio.read_end.Put(), stdio.write_end.Put(), &inheritable, 0)) {
        return false;
    }
    // The service's end must never reach the worker, or the output would never end.
    if (!::SetHandleInformation(stdio.read_end.Get(), HANDLE_FLAG_INHERIT, 0)) {
        return false;
    }
    stdio.nul.Reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return stdio.nul.IsValid();
}

// The checks on a worker that exited by itself; the reader has ended.
Json JudgeFinishedWorker(const std::string& request_id, const JobProcess& worker, WorkerOutput& output) {
    DWORD exit_code = 1;
    if (!worker.GetExitCode(exit_code) || exit_code != 0 || output.windows_error != 0 || output.overflow) {
        return WorkerFailedReply(request_id);
    }
    DecodedFrame frame = DecodeFrame(output.data);
    if (!frame.ok) {
        return WorkerFailedReply(request_id);
    }
    Json document = ParseDocument(frame.payload);
    if (!IsValidWorkerReply(document, request_id)) {
        return WorkerFailedReply(request_id);
    }
    return document;
}

Json RunWorker(const std::string& request_id, HANDLE stop_event, const WorkerSupervisorOptions& options) {
    WorkerStdio stdio;
    if (!PrepareWorkerStdio(stdio)) {
        return WorkerFailedReply(request_id);
    }
    if (options.worker_executable.empty()) {
        return WorkerFailedReply(request_id);
    }
    LaunchOptions launch;
    launch.application = options.worker_executable;
    launch.command_line = BuildWorkerCommandLine(options.worker_executable, request_id);
    launch.current_directory = options.worker_executable.parent_path();
    // Only these two handles reach the worker.
    launch.stdin_handle = stdio.nul.Get();
    launch.stdout_handle = stdio.write_end.Get();
    launch.stderr_handle = stdio.nul.Get();
    launch.no_console_window = true;
    JobProcess worker;
    std::uint32_t launch_error = 0;
    if (!LaunchInJob(launch, worker, launch_error)) {
        return WorkerFailedReply(request_id);
    }

    auto reader_state = std::make_unique<ReaderState>();
    reader_state->read_end = std::move(stdio.read_end);
    reader_state->output.read_handle = reader_state->read_end.Get();
    const UniqueHandle reader(::CreateThread(nullptr, 0, ReadWorkerOutput, &reader_state->output, 0, nullptr));
    if (!reader) {
        worker.Terminate(kKilledExitCode, options.termination_wait_ms);
        return WorkerFailedReply(request_id);
    }
    // Gives up the reader's state when the reader cannot be joined; false then.
    const auto join_reader = [&](DWORD timeout_ms) {
        if (JoinReader(reader.Get(), timeout_ms)) {
            return true;
        }
        static_cast<void>(reader_state.release());  // deliberately left to the thread that may still use it
        return false;
    };
    // From here on only the worker holds a write end, so its exit ends the output.
    stdio.write_end.Reset();

    const DWORD waited = worker.Wait(options.worker_timeout_ms, stop_event);
    if (waited == WAIT_OBJECT_0) {
        if (::WaitForSingleObject(reader.Get(), options.reader_drain_timeout_ms) != WAIT_OBJECT_0) {
            // Something the worker started still holds the output open.
            join_reader(0);
            return WorkerFailedReply(request_id);
        }
        return JudgeFinishedWorker(request_id, worker, reader_state->output);
    }

    worker.Terminate(kKilledExitCode, options.termination_wait_ms);
    join_reader(options.reader_drain_timeout_ms);
    const bool stopped = stop_event != nullptr && waited == WAIT_OBJECT_0 + 1;
    if (waited == WAIT_TIMEOUT || stopped) {
        return WorkerTimedOutReply(request_id);
    }
    return WorkerFailedReply(request_id);
}

}  // namespace

DWORD WINAPI ReadWorkerOutput(LPVOID parameter) {
    auto& output = *static_cast<WorkerOutput*>(parameter);
    std::uint8_t buffer[kWorkerReadChunkBytes] = {};
    try {
        for (;;) {
            DWORD count = 0;
            if (!::ReadFile(output.read_handle, buffer, kWorkerReadChunkBytes, &count, nullptr)) {
                const DWORD error = ::GetLastError();
                if (error != ERROR_BROKEN_PIPE) {
                    output.windows_error = error;
                }
                return 0;
            }
            if (count == 0) {
                return 0;
            }
            // Keep draining after an overflow so a talkative worker never blocks on a full pipe.
            if (output.overflow) {
                continue;
            }
            if (output.data.size() + count <= kMaxWorkerOutputBytes) {
                output.data.insert(output.data.end(), buffer, buffer + count);
            } else {
                output.data.clear();
                output.data.shrink_to_fit();
                output.overflow = true;
            }
        }
    } catch (...) {
        // Growing the buffer failed: the output is dropped and the run fails as unreadable.
        output.data.clear();
        output.windows_error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

WorkerSupervisorOptions ServiceWorkerOptions() {
    WorkerSupervisorOptions options;
    options.worker_executable = GetExecutablePath();
    return options;
}

Json RunCollectInWorker(const std::string& request_id, HANDLE stop_event, const WorkerSupervisorOptions& options) {
    // Whatever escapes (an allocation while building the command line or parsing the output)
    // becomes the worker failure reply.
    try {
        return RunWorker(request_id, stop_event, options);
    } catch (...) {
        // An allocation failed while supervising; the worker, if any, died with its job.
        return WorkerFailedReply(request_id);
    }
}

Json RunCollectInWorker(const std::string& request_id, HANDLE stop_event) {
    try {
        return RunCollectInWorker(request_id, stop_event, ServiceWorkerOptions());
    } catch (...) {
        // Making the options (the executable's path) ran out of memory.
        return WorkerFailedReply(request_id);
    }
}

}  // namespace terminal_collector
