#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace terminal_collector {

// Everything of one exchange, including a collect, must finish within this.
inline constexpr std::uint64_t kExchangeTimeoutMs = 40000;
// How long a missing pipe is retried before the service counts as not running.
inline constexpr std::uint64_t kMissingPipeGraceMs = 250;
inline constexpr std::uint64_t kMissingPipePollMs = 10;

struct PipeExchangeResult {
    bool ok = false;
    std::string payload;
    std::string error_code;  // "TIMEOUT", "SERVICE_UNAVAILABLE" or "FRAME_TOO_LARGE"
    std::string message;     // the message a reply gives for that failure
    std::uint32_t windows_error = 0;
};

// Decides, from the connected pipe alone, whether its server may hear the request.
using PipeServerCheck = std::function<bool(HANDLE pipe)>;

// Where a client connects and whom it trusts to serve there.
struct PipeClientOptions {
    std::wstring pipe_name;
    PipeServerCheck server_check;
};

// The service's pipe, served only by the service's process, which must run this very
// executable. The program's clients use nothing else.
PipeClientOptions ServicePipeClientOptions();

// The real server check: the pipe's server process is the one the service control manager
// reports for the service, and it runs the same executable file as this process.
[[nodiscard]] bool IsServedByService(HANDLE pipe);

// The CreateFileW arguments a client opens the pipe with.
struct PipeOpenParameters {
    DWORD desired_access = 0;
    DWORD share_mode = 0;
    DWORD creation_disposition = 0;
    DWORD flags_and_attributes = 0;
};

// Read and write, overlapped, and the server may identify the client but never act as it.
PipeOpenParameters ClientPipeOpenParameters();

// Sends one request frame to the server of options.pipe_name and returns the reply frame's
// payload, unread. The server check runs on every connection before a byte is written; a server
// that fails it hears nothing, and the exchange is SERVICE_UNAVAILABLE with ERROR_ACCESS_DENIED.
PipeExchangeResult ExchangePipeRequest(const std::string& request_text, const PipeClientOptions& options);

}  // namespace terminal_collector
