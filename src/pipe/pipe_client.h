#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/unique_handle.h"

namespace terminal_collector {

// Everything of one exchange, including a collect, must finish within this.
inline constexpr std::uint64_t kExchangeTimeoutMs = 40000;
// How long a missing pipe is retried before the service counts as not running.
inline constexpr std::uint64_t kMissingPipeGraceMs = 250;
// How long a client that was waiting for a busy pipe looks for the name once it is gone. The
// service keeps its one instance for life, so a vanished name means that it stopped; a restart
// right behind the stop brings the name back within a moment, and a user whose service stopped
// is told so after two seconds rather than after the whole exchange deadline.
inline constexpr std::uint64_t kVanishedPipeGraceMs = 2000;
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

// The CreateFileW arguments a client opens the pipe with.
struct PipeOpenParameters {
    DWORD desired_access = 0;
    DWORD share_mode = 0;
    DWORD creation_disposition = 0;
    DWORD flags_and_attributes = 0;
};

// Read and write, overlapped, and the server may identify the client but never act as it.
PipeOpenParameters ClientPipeOpenParameters();

// Opens the named pipe with exactly these arguments: the handle, or an empty one with
// windows_error the open's error.
using PipeOpener = std::function<UniqueHandle(const std::wstring& pipe_name, const PipeOpenParameters& parameters,
                                              std::uint32_t& windows_error)>;

// The program's way of opening: CreateFileW.
[[nodiscard]] UniqueHandle OpenClientPipe(const std::wstring& pipe_name, const PipeOpenParameters& parameters,
                                          std::uint32_t& windows_error);

// Where a client connects, how it opens the pipe and whom it trusts to serve there.
struct PipeClientOptions {
    std::wstring pipe_name;
    PipeServerCheck server_check;
    PipeOpener open_pipe = &OpenClientPipe;
};

// The service's pipe, served only by the service's process, which must run this very
// executable. The program's clients use nothing else.
PipeClientOptions ServicePipeClientOptions();

// What the server check learns about processes. The program's clients use the real lookups;
// tests stand in for what only a standard user meets.
struct ServerIdentityLookups {
    // Opens the process and tells whether it runs this executable. A standard user is refused
    // the LocalSystem service's process: false with ERROR_ACCESS_DENIED.
    std::function<bool(std::uint32_t process_id, std::uint32_t& windows_error)> runs_own_executable;
    // The canonical path of this client's own executable.
    std::function<bool(std::filesystem::path& program, std::uint32_t& windows_error)> own_program;
};

ServerIdentityLookups RealServerIdentityLookups();

// The real server check: the pipe's server process is the one the service control manager
// reports for the service, and it runs the same executable file as this process. Where that
// process cannot be opened for want of rights, the service's configured program must be this
// very file instead.
[[nodiscard]] bool IsServedByService(HANDLE pipe);
[[nodiscard]] bool IsServedByService(HANDLE pipe, const ServerIdentityLookups& lookups);

// Sends one request frame to the server of options.pipe_name and returns the reply frame's
// payload, unread. The server check runs on every connection before a byte is written; a server
// that fails it hears nothing, and the exchange is SERVICE_UNAVAILABLE with ERROR_ACCESS_DENIED.
PipeExchangeResult ExchangePipeRequest(const std::string& request_text, const PipeClientOptions& options);

}  // namespace terminal_collector
