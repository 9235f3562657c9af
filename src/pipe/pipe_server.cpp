#include "pipe/pipe_server.h"

#include <sddl.h>

#include "collector/collector_library.h"
#include "diagnostics/event_log.h"
#include "pipe/pipe_constants.h"
#include "platform/process_identity.h"
#include "platform/unique_handle.h"
#include "protocol/error_codes.h"
#include "protocol/request_id_generator.h"
#include "protocol/result_documents.h"
#include "service/worker_supervisor.h"

namespace terminal_collector {
namespace {

constexpr char kActionInvalid[] = "invalid";
constexpr DWORD kPipeOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

bool IsSignalled(HANDLE event) {
    return event != nullptr && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Failures of a connect that belong to one client, not to the instance.
bool IsClientSideFailure(std::uint32_t windows_error) {
    switch (windows_error) {
        case ERROR_NO_DATA:            // the client closed its end before the connect was seen
        case ERROR_BROKEN_PIPE:        // the client is gone
        case ERROR_PIPE_NOT_CONNECTED: // likewise, seen on the instance
        case ERROR_OPERATION_ABORTED:  // the connect was cancelled without the stop event
        case ERROR_NETNAME_DELETED:
            return true;
        default:
            return false;
    }
}

PipeIoResult IoResult(PipeIoStatus status, std::uint32_t windows_error) {
    PipeIoResult result;
    result.status = status;
    result.windows_error = windows_error;
    return result;
}

// The reply to a request that was read; health is answered here, collect by a worker.
Json AnswerRequest(const RequestValidation& validation, const std::string& request_id, const std::string& action,
                   HANDLE stop_event, const std::filesystem::path& library_path) {
    if (!validation.valid) {
        return MakeErrorReply(request_id, validation.error_code, validation.error_message);
    }
    if (action == kActionHealth) {
        // The vendor library is loaded for this one answer and freed again right after.
        CollectorLibrary library(library_path);
        return BuildHealthDocument(request_id, library);
    }
    return RunCollectInWorker(request_id, stop_event);
}

void ServeConnectionSteps(HANDLE pipe, HANDLE stop_event, const std::filesystem::path& library_path,
                          std::string& request_id, std::string& action, std::uint32_t& windows_error) {
    if (!IsAuthorizedPipeClient(pipe, windows_error)) {
        const PipeIoResult written = WritePipeReply(
            pipe, MakeErrorReply(request_id, error_code::kOriginDenied, error_message::kPipeClientNotAuthorized),
            stop_event);
        if (written.status != PipeIoStatus::Ok) {
            windows_error = written.windows_error;
        }
        ReportRequestEvent(request_id, action, error_code::kOriginDenied, windows_error);
        return;
    }

    const PipeFrameRead frame = ReadPipeFrame(pipe, stop_event, ::GetTickCount64() + kRequestReadTimeoutMs);
    if (!frame.ok) {
        if (!frame.reply_expected) {
            return;  // client gone, stopping, or broken I/O: nobody to answer
        }
        const char* message = frame.error_code == error_code::kTimeout ? error_message::kPipeTimedOut
                                                                       : error_message::kPipeFrameTooLarge;
        const PipeIoResult written =
            WritePipeReply(pipe, MakeErrorReply(request_id, frame.error_code, message), stop_event);
        const std::uint32_t reported = written.status != PipeIoStatus::Ok ? written.windows_error : frame.windows_error;
        ReportRequestEvent(request_id, action, frame.error_code, reported);
        return;
    }

    const RequestValidation validation = ValidateRequest(frame.payload);
    if (IsValidRequestId(validation.request.request_id)) {
        request_id = validation.request.request_id;
    }
    if (validation.request.action == kActionHealth || validation.request.action == kActionCollect) {
        action = validation.request.action;
    }
    const Json reply = AnswerRequest(validation, request_id, action, stop_event, library_path);
    const std::string result_code = ReplyResultCode(reply);
    const PipeIoResult written = WritePipeReply(pipe, reply, stop_event);
    if (written.status != PipeIoStatus::Ok) {
        windows_error = written.windows_error;
    }
    ReportRequestEvent(request_id, action, result_code, windows_error);
}

}  // namespace

std::string ReplyResultCode(const Json& reply) {
    const auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
        return error_code::kOk;
    }
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) {
        const auto code = error->find("code");
        if (code != error->end() && code->is_string()) {
            return code->get<std::string>();
        }
    }
    return error_code::kInternalError;
}

PipeIoResult WritePipeReply(HANDLE pipe, const Json& reply, HANDLE stop_event) {
    const std::uint64_t deadline = ::GetTickCount64() + kReplyWriteTimeoutMs;
    const std::string text = SerializeDocument(reply);
    const PipeIoResult written = WritePipeFrame(pipe, text, stop_event, deadline);
    if (written.status != PipeIoStatus::Ok) {
        return written;
    }
    return FlushPipeWithDeadline(pipe, stop_event, deadline);
}

bool IsAuthorizedPipeClient(HANDLE pipe, std::uint32_t& windows_error) {
    windows_error = 0;
    ULONG client_process_id = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &client_process_id)) {
        windows_error = ::GetLastError();
        return false;
    }
    return RunsOwnExecutable(client_process_id, windows_error);
}

void ServeConnection(HANDLE pipe, HANDLE stop_event, const std::filesystem::path& library_path) {
    std::string request_id;
    std::string action = kActionInvalid;
    std::uint32_t windows_error = 0;
    try {
        request_id = GenerateRequestId();
    } catch (...) {
        // Without even an id nothing can be answered or logged: this client sees the pipe
        // close, and the server goes on with the next one.
        return;
    }
    try {
        ServeConnectionSteps(pipe, stop_event, library_path, request_id, action, windows_error);
    } catch (...) {
        try {
            const PipeIoResult written = WritePipeReply(
                pipe, MakeErrorReply(request_id, error_code::kInternalError, error_message::kServiceFailed), stop_event);
            if (written.status != PipeIoStatus::Ok) {
                windows_error = written.windows_error;
            }
            ReportRequestEvent(request_id, action, error_code::kInternalError, windows_error);
        } catch (...) {
            // Out of memory even for the fallback reply: the client sees the pipe close.
        }
    }
}

PipeIoResult ConnectPipeClient(HANDLE pipe, HANDLE stop_event) {
    const UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) {
        return IoResult(PipeIoStatus::Failed, ::GetLastError());
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = connected.Get();
    if (::ConnectNamedPipe(pipe, &overlapped)) {
        return IoResult(PipeIoStatus::Ok, 0);
    }
    const DWORD connect_error = ::GetLastError();
    if (connect_error == ERROR_PIPE_CONNECTED) {
        return IoResult(PipeIoStatus::Ok, 0);
    }
    if (connect_error != ERROR_IO_PENDING) {
        return IoResult(PipeIoStatus::Failed, connect_error);
    }

    const HANDLE waits[2] = {connected.Get(), stop_event};
    const DWORD waited = ::WaitForMultipleObjects(stop_event != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    DWORD transferred = 0;
    if (waited == WAIT_OBJECT_0) {
        if (::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
            return IoResult(PipeIoStatus::Ok, 0);
        }
        return IoResult(PipeIoStatus::Failed, ::GetLastError());
    }
    const DWORD wait_error = ::GetLastError();
    // The OVERLAPPED lives on this stack frame: the cancelled connect must finish first.
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
    return InterruptedWaitResult(waited, stop_event, wait_error);
}

std::uint32_t RunPipeServer(const std::filesystem::path& library_path, HANDLE stop_event) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurityDescriptor, SDDL_REVISION_1,
                                                                 &descriptor, nullptr)) {
        return ::GetLastError();
    }
    const LocalMemoryHolder descriptor_owner(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    if (IsSignalled(stop_event)) {
        return 0;
    }
    // One instance for the server's whole life: closing and re-creating it between clients
    // would leave the name free for a moment, for any local program to take. The first-
    // instance flag makes a name that someone already holds fail the start.
    const UniqueHandle pipe(::CreateNamedPipeW(kPipeName, kPipeOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE, kPipeMode,
                                               1, kPipeBufferBytes, kPipeBufferBytes, kPipeDefaultTimeoutMs,
                                               &attributes));
    if (!pipe) {
        return ::GetLastError();
    }
    for (;;) {
        const PipeIoResult connected = ConnectPipeClient(pipe.Get(), stop_event);
        if (connected.status == PipeIoStatus::Stopped) {
            return 0;
        }
        if (connected.status == PipeIoStatus::Ok) {
            ServeConnection(pipe.Get(), stop_event, library_path);
        } else if (!IsClientSideFailure(connected.windows_error)) {
            return connected.windows_error;
        }
        // A client that came and went ends only itself; a failure of the instance does not
        // go away by disconnecting it, and the next connect reports it.
        ::DisconnectNamedPipe(pipe.Get());
        if (IsSignalled(stop_event)) {
            return 0;
        }
    }
}

}  // namespace terminal_collector
