#include "pipe/pipe_listener.h"

#include <sddl.h>

#include "platform/process_identity.h"
#include "platform/unique_handle.h"
#include "platform/waits.h"
#include "protocol/frame_codec.h"

namespace terminal_collector {
namespace {

constexpr DWORD kPipeOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// One largest frame each way.
constexpr DWORD kPipeBufferBytes = static_cast<DWORD>(kMaxFrameBytes);

// Failures of a connect that belong to one client, not to the instance.
bool IsClientSideFailure(std::uint32_t windows_error) {
    switch (windows_error) {
        case ERROR_NO_DATA:             // the client closed its end before the connect was seen
        case ERROR_BROKEN_PIPE:         // the client is gone
        case ERROR_PIPE_NOT_CONNECTED:  // likewise, seen on the instance
        case ERROR_OPERATION_ABORTED:   // the connect was cancelled without the stop event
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

}  // namespace

PipeClientVerdict IsAuthorizedPipeClient(HANDLE pipe) {
    PipeClientVerdict verdict;
    ULONG client_process_id = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &client_process_id)) {
        verdict.windows_error = ::GetLastError();
        return verdict;
    }
    verdict.authorized = RunsOwnExecutable(client_process_id, verdict.windows_error);
    return verdict;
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

std::uint32_t RunPipeListener(const PipeListenerOptions& options, HANDLE stop_event,
                              const PipeConnectionHandler& handler) {
    LocalMemoryHolder descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(options.security_descriptor.c_str(), SDDL_REVISION_1,
                                                                descriptor.Put(), nullptr)) {
        return ::GetLastError();
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.Get(), FALSE};
    if (IsSignalled(stop_event)) {
        return 0;
    }
    // One instance for the listener's whole life: closing and re-creating it between clients
    // would leave the name free for a moment, for any local program to take. A name that
    // someone already holds fails the start: through the first-instance flag where the system
    // honours it, through the limit of one instance where the holder set it.
    const UniqueHandle pipe(::CreateNamedPipeW(options.name.c_str(), kPipeOpenMode, kPipeMode, 1, kPipeBufferBytes,
                                               kPipeBufferBytes, options.default_timeout_ms, &attributes));
    if (!pipe) {
        return ::GetLastError();
    }
    for (;;) {
        const PipeIoResult connected = ConnectPipeClient(pipe.Get(), stop_event);
        if (connected.status == PipeIoStatus::Stopped) {
            return 0;
        }
        if (connected.status == PipeIoStatus::Ok) {
            handler(pipe.Get(), stop_event, options.client_check);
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
