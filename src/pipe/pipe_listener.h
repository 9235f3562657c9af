#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pipe/pipe_io.h"

// The server side of a named pipe: one instance, created once and kept for the listener's life,
// served one client at a time. What a client is asked and answered is the handler's business.
namespace terminal_collector {

// Whether the connected client may be served; windows_error explains a refusal (0 when the
// client is merely someone else).
struct PipeClientVerdict {
    bool authorized = false;
    std::uint32_t windows_error = 0;
};

// Decides on a connected client; may throw only what allocation throws.
using PipeClientCheck = std::function<PipeClientVerdict(HANDLE pipe)>;

struct PipeListenerOptions {
    std::wstring name;
    std::wstring security_descriptor;  // SDDL, applied to the instance
    DWORD default_timeout_ms = 0;      // the pipe's default time-out, for clients' waits
    PipeClientCheck client_check;      // handed to the handler, which asks it first
};

// Serves one connected client completely and throws nothing; the stop event is the listener's.
using PipeConnectionHandler = std::function<void(HANDLE pipe, HANDLE stop_event, const PipeClientCheck& client_check)>;

// Serves clients until the stop event is signalled (0) or the instance itself fails (its
// Windows error; a name already held by another process fails at once). A client that fails
// ends only its own connection.
std::uint32_t RunPipeListener(const PipeListenerOptions& options, HANDLE stop_event,
                              const PipeConnectionHandler& handler);

// Waits, without a time limit, for a client or for the stop event.
PipeIoResult ConnectPipeClient(HANDLE pipe, HANDLE stop_event);

// The service's client check: the client process runs this very executable file.
[[nodiscard]] PipeClientVerdict IsAuthorizedPipeClient(HANDLE pipe);

}  // namespace terminal_collector
