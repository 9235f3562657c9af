#include "service/worker_supervisor.h"

#include <memory>
#include <utility>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/thread_cancellation.h"
#include "platform/unique_handle.h"
#include "protocol/constants.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"
#include "service/proc_thread_attribute_list.h"

namespace terminal_collector {
namespace {

constexpr DWORD kWorkerCreationFlags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
constexpr UINT kKilledExitCode = 1;

Json WorkerFailedReply(const std::string& request_id) {
    return MakeErrorReply(request_id, error_code::kInternalError, error_message::kWorkerFailed);
}

Json WorkerTimedOutReply(const std::string& request_id) {
    return MakeErrorReply(request_id, error_code::kTimeout, error_message::kSdkTimedOut);
}

// Kills the worker and everything it started; true once the worker is gone. Should the job
// refuse, the worker itself is ended. Should that fail too, the wait is bounded all the same:
// closing the kill-on-close job is then what ends the worker.
bool TerminateWorker(HANDLE job, HANDLE process) {
    if (!::TerminateJobObject(job, kKilledExitCode) && !::TerminateProcess(process, kKilledExitCode)) {
        return false;
    }
    return ::WaitForSingleObject(process, kWorkerTerminationWaitMs) == WAIT_OBJECT_0;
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

// The pipe, the NUL device and the attribute list that hand the worker exactly two handles.
struct WorkerStdio {
    UniqueHandle read_end;
    UniqueHandle write_end;
    UniqueHandle nul;
    ProcThreadAttributeListHolder attributes;
    HANDLE inherited[2] = {nullptr, nullptr};
};

bool PrepareWorkerStdio(WorkerStdio& stdio) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        return false;
    }
    stdio.read_end.Reset(read_end);
    stdio.write_end.Reset(write_end);
    // The service's end must never reach the worker, or the output would never end.
    if (!::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
        return false;
    }
    stdio.nul.Reset(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!stdio.nul) {
        return false;
    }
    if (!stdio.attributes.Initialize(1)) {
        return false;
    }
    stdio.inherited[0] = stdio.write_end.Get();
    stdio.inherited[1] = stdio.nul.Get();
    return ::UpdateProcThreadAttribute(stdio.attributes.Get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, stdio.inherited,
                                       sizeof(stdio.inherited), nullptr, nullptr) != 0;
}

UniqueHandle CreateKillOnCloseJob() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return job;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        job.Reset();
    }
    return job;
}

// The checks on a worker that exited by itself; the reader has ended.
Json JudgeFinishedWorker(const std::string& request_id, HANDLE process, WorkerOutput& output) {
    DWORD exit_code = 1;
    if (!::GetExitCodeProcess(process, &exit_code) || exit_code != 0 || output.windows_error != 0 ||
        output.overflow) {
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

Json RunWorker(const std::string& request_id, HANDLE stop_event) {
    WorkerStdio stdio;
    if (!PrepareWorkerStdio(stdio)) {
        return WorkerFailedReply(request_id);
    }
    const std::filesystem::path executable = GetExecutablePath();
    if (executable.empty()) {
        return WorkerFailedReply(request_id);
    }
    const std::wstring command_line = BuildWorkerCommandLine(executable, request_id);
    std::vector<wchar_t> command_buffer(command_line.begin(), command_line.end());
    command_buffer.push_back(L'\0');

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = stdio.nul.Get();
    startup.StartupInfo.hStdOutput = stdio.write_end.Get();
    startup.StartupInfo.hStdError = stdio.nul.Get();
    startup.lpAttributeList = stdio.attributes.Get();

    const UniqueHandle job = CreateKillOnCloseJob();
    if (!job) {
        return WorkerFailedReply(request_id);
    }
    const std::filesystem::path working_directory = executable.parent_path();
    PROCESS_INFORMATION created{};
    if (!::CreateProcessW(executable.c_str(), command_buffer.data(), nullptr, nullptr, TRUE, kWorkerCreationFlags,
                          nullptr, working_directory.c_str(), &startup.StartupInfo, &created)) {
        return WorkerFailedReply(request_id);
    }
    const UniqueHandle process(created.hProcess);
    const UniqueHandle thread(created.hThread);

    // Still suspended: whatever the worker starts later belongs to the job too.
    if (!::AssignProcessToJobObject(job.Get(), process.Get())) {
        ::TerminateProcess(process.Get(), kKilledExitCode);
        ::WaitForSingleObject(process.Get(), kWorkerTerminationWaitMs);
        return WorkerFailedReply(request_id);
    }

    auto reader_state = std::make_unique<ReaderState>();
    reader_state->read_end = std::move(stdio.read_end);
    reader_state->output.read_handle = reader_state->read_end.Get();
    const UniqueHandle reader(::CreateThread(nullptr, 0, ReadWorkerOutput, &reader_state->output, 0, nullptr));
    if (!reader) {
        TerminateWorker(job.Get(), process.Get());
        return WorkerFailedReply(request_id);
    }
    // Gives up the reader's state when the reader cannot be joined; false then.
    const auto join_reader = [&](DWORD timeout_ms) {
        if (JoinReader(reader.Get(), timeout_ms)) {
            return true;
        }
        reader_state.release();  // deliberately left to the thread that may still use it
        return false;
    };
    // From here on only the worker holds a write end, so its exit ends the output.
    stdio.write_end.Reset();

    if (::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
        TerminateWorker(job.Get(), process.Get());
        join_reader(kReaderDrainTimeoutMs);
        return WorkerFailedReply(request_id);
    }

    const HANDLE waits[2] = {process.Get(), stop_event};
    const DWORD wait_count = stop_event != nullptr ? 2 : 1;
    const DWORD waited = ::WaitForMultipleObjects(wait_count, waits, FALSE, kWorkerTimeoutMs);
    if (waited == WAIT_OBJECT_0) {
        if (::WaitForSingleObject(reader.Get(), kReaderDrainTimeoutMs) != WAIT_OBJECT_0) {
            // Something the worker started still holds the output open.
            join_reader(0);
            return WorkerFailedReply(request_id);
        }
        return JudgeFinishedWorker(request_id, process.Get(), reader_state->output);
    }

    TerminateWorker(job.Get(), process.Get());
    join_reader(kReaderDrainTimeoutMs);
    const bool stopped = stop_event != nullptr && waited == WAIT_OBJECT_0 + 1;
    if (waited == WAIT_TIMEOUT || stopped) {
        return WorkerTimedOutReply(request_id);
    }
    return WorkerFailedReply(request_id);
}

}  // namespace

std::wstring BuildWorkerCommandLine(const std::filesystem::path& executable, const std::string& request_id) {
    return L"\"" + executable.native() + L"\" --internal-collect-worker=" + WidenBytes(request_id) +
           L" --accept-privacy-policy=" + WidenBytes(kPrivacyPolicyVersion);
}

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
        output.data.clear();
        output.windows_error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
}

Json RunCollectInWorker(const std::string& request_id, HANDLE stop_event) {
    try {
        return RunWorker(request_id, stop_event);
    } catch (...) {
        return WorkerFailedReply(request_id);
    }
}

}  // namespace terminal_collector
