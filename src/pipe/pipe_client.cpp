#include "pipe/pipe_client.h"

#include <windows.h>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

#include "pipe/pipe_io.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/product_names.h"
#include "platform/service_process.h"
#include "platform/unique_handle.h"
#include "platform/waits.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"

namespace terminal_collector {
namespace {

PipeExchangeResult Failure(const ErrorMessage& error, std::uint32_t windows_error) {
    PipeExchangeResult result;
    result.error_code = error.code_text();
    result.message = error.text;
    result.windows_error = windows_error;
    return result;
}

// Every failure of an exchange that reached no answer is a time-out or an unavailable service;
// the callers pass the message on as it is.
PipeExchangeResult NoAnswer(bool timed_out, std::uint32_t windows_error) {
    return Failure(timed_out ? error_message::kServiceTimedOut : error_message::kServiceUnavailable, windows_error);
}

PipeExchangeResult FailureFromError(std::uint32_t windows_error) {
    return NoAnswer(windows_error == ERROR_SEM_TIMEOUT, windows_error);
}

// Opens the pipe, retrying while it is missing (briefly) or busy (until the deadline).
UniqueHandle ConnectToServer(const PipeClientOptions& options, std::uint64_t deadline, std::uint64_t grace_deadline,
                             PipeExchangeResult& failure) {
    const PipeOpenParameters open = ClientPipeOpenParameters();
    const wchar_t* const pipe_name = options.pipe_name.c_str();
    // Until the pipe has been seen, a missing name is a service that is not running. The
    // server keeps its one instance for life, so a name that vanishes while this client waits
    // for its turn means the service stopped: that is told after a short grace, not at the
    // deadline.
    std::uint64_t missing_limit = grace_deadline;
    bool waiting_for_turn = false;
    for (;;) {
        std::uint32_t error = 0;
        UniqueHandle pipe = options.open_pipe(options.pipe_name, open, error);
        if (pipe) {
            return pipe;
        }
        if (error == ERROR_FILE_NOT_FOUND) {
            if (waiting_for_turn) {
                waiting_for_turn = false;
                missing_limit = std::min(deadline, ::GetTickCount64() + kVanishedPipeGraceMs);
            }
            const std::uint64_t left = TimeLeftMs(missing_limit);
            if (left == 0) {
                failure = TimeLeftMs(deadline) == 0 ? NoAnswer(true, ERROR_SEM_TIMEOUT)
                                                    : NoAnswer(false, ERROR_FILE_NOT_FOUND);
                return UniqueHandle();
            }
            ::Sleep(static_cast<DWORD>(std::min(left, kMissingPipePollMs)));
            continue;
        }
        if (error == ERROR_PIPE_BUSY) {
            waiting_for_turn = true;
            const std::uint64_t left = TimeLeftMs(deadline);
            if (left == 0) {
                failure = NoAnswer(true, ERROR_SEM_TIMEOUT);
                return UniqueHandle();
            }
            if (::WaitNamedPipeW(pipe_name, BoundedWaitMs(left))) {
                continue;
            }
            const DWORD wait_error = ::GetLastError();
            if (wait_error == ERROR_FILE_NOT_FOUND) {
                continue;  // the name is gone; the next open starts the grace for its return
            }
            if (wait_error == ERROR_SEM_TIMEOUT) {
                failure = FailureFromError(wait_error);
                return UniqueHandle();
            }
            // Some systems report the instance closing under a waiting client with another
            // error than "not found" (Wine: 676). The next open tells whether the name is gone
            // or busy again, and a real refusal shows up there too.
            ::Sleep(static_cast<DWORD>(std::min(TimeLeftMs(deadline), kMissingPipePollMs)));
            continue;
        }
        failure = FailureFromError(error);
        return UniqueHandle();
    }
}

bool OwnCanonicalProgram(std::filesystem::path& program, std::uint32_t& windows_error) {
    return GetCanonicalProcessImagePath(::GetCurrentProcess(), program, windows_error);
}

}  // namespace

PipeClientOptions ServicePipeClientOptions() {
    return PipeClientOptions{kPipeName, [](HANDLE pipe) { return IsServedByService(pipe); }};
}

ServerIdentityLookups RealServerIdentityLookups() {
    // RunsOwnExecutable is overloaded (by id and by handle); the lookup is the one by id.
    return ServerIdentityLookups{[](std::uint32_t process_id, std::uint32_t& windows_error) {
                                     return RunsOwnExecutable(process_id, windows_error);
                                 },
                                 &OwnCanonicalProgram};
}

bool IsServedByService(HANDLE pipe) {
    return IsServedByService(pipe, RealServerIdentityLookups());
}

bool IsServedByService(HANDLE pipe, const ServerIdentityLookups& lookups) {
    ULONG server_process_id = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server_process_id)) {
        return false;
    }
    std::uint32_t windows_error = 0;
    const std::uint32_t service_process_id = QueryServiceProcessId(kServiceName, windows_error);
    // Anyone may create the pipe name while the service does not hold it; only the service's
    // own process, running our own executable, is told anything.
    if (service_process_id == 0 || server_process_id != service_process_id) {
        return false;
    }
    if (lookups.runs_own_executable(server_process_id, windows_error)) {
        return true;
    }
    // A standard user may not open the LocalSystem service's process at all. The service
    // control manager started that very process from the service's configured program, which
    // any user may read: it tells the same. Nothing else about a process that cannot be opened
    // is believed.
    std::filesystem::path own_program;
    return windows_error == ERROR_ACCESS_DENIED && lookups.own_program(own_program, windows_error) &&
           IsServiceProgram(kServiceName, own_program, windows_error);
}

PipeOpenParameters ClientPipeOpenParameters() {
    PipeOpenParameters parameters;
    parameters.desired_access = GENERIC_READ | GENERIC_WRITE;
    parameters.share_mode = 0;
    parameters.creation_disposition = OPEN_EXISTING;
    parameters.flags_and_attributes = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    return parameters;
}

UniqueHandle OpenClientPipe(const std::wstring& pipe_name, const PipeOpenParameters& parameters,
                            std::uint32_t& windows_error) {
    UniqueHandle pipe(::CreateFileW(pipe_name.c_str(), parameters.desired_access, parameters.share_mode, nullptr,
                                    parameters.creation_disposition, parameters.flags_and_attributes, nullptr));
    windows_error = pipe ? 0 : ::GetLastError();
    return pipe;
}

PipeExchangeResult ExchangePipeRequest(const std::string& request_text, const PipeClientOptions& options) {
    std::vector<std::uint8_t> frame;
    try {
        frame = EncodeFrame(request_text);
    } catch (const std::length_error&) {
        return Failure(error_message::kPipeFrameTooLarge, ERROR_BUFFER_OVERFLOW);
    }
    const std::uint64_t start = ::GetTickCount64();
    const std::uint64_t deadline = start + kExchangeTimeoutMs;
    const std::uint64_t grace_deadline = start + kMissingPipeGraceMs;

    PipeExchangeResult failure;
    const UniqueHandle pipe = ConnectToServer(options, deadline, grace_deadline, failure);
    if (!pipe) {
        return failure;
    }
    if (!options.server_check || !options.server_check(pipe.Get())) {
        return NoAnswer(false, ERROR_ACCESS_DENIED);
    }
    DWORD mode = PIPE_READMODE_BYTE;
    if (!::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) {
        return NoAnswer(false, ::GetLastError());
    }
    const PipeIoResult written =
        TransferPipeBytes(pipe.Get(), std::span<std::uint8_t>(frame), PipeDirection::Write, nullptr, deadline);
    if (written.status != PipeIoStatus::Ok) {
        return NoAnswer(written.status == PipeIoStatus::TimedOut, written.windows_error);
    }
    PipeFrameRead reply = ReadPipeFrame(pipe.Get(), nullptr, deadline);
    if (!reply.ok) {
        return NoAnswer(reply.error_code == error_code::kTimeout, reply.windows_error);
    }
    PipeExchangeResult result;
    result.ok = true;
    result.payload = std::move(reply.payload);
    return result;
}

}  // namespace terminal_collector
