#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pipe/pipe_io.h"
#include "platform/unique_handle.h"
#include "support/event_log_capture.h"
#include "support/wine_debug_runner.h"

// The pipe server tests run the server in a child process of this very executable, so that the
// test process is a client the server accepts; the child's event-log entries are read back from
// its debug output.
namespace terminal_collector::testing {

inline constexpr char kServeArgument[] = "--serve";
inline constexpr char kReadReplyWithoutWritingArgument[] = "--read-reply-without-writing";
inline constexpr char kConsoleHealthArgument[] = "--console-health-of-any-server";

struct ServerOutcome {
    bool ended = false;          // the server process ended by itself once stopped
    std::string returned;        // what RunPipeServer returned, as the child printed it
    std::vector<CapturedEvent> requests;  // its "event=request" entries, in order
    std::string debug_output;
};

class ServerProcess {
public:
    // stopped_before_start: the stop event is already set when the server begins.
    explicit ServerProcess(const std::filesystem::path& library_path, bool stopped_before_start = false);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until the server's pipe instance accepts a client.
    bool WaitUntilServing(DWORD timeout_ms = 30000) const;
    // Stops the server once it waits for its next client, that is once the last client's
    // reply, flush and entry are done, and collects its run.
    ServerOutcome Stop();
    // Stops the server whatever it is doing, and collects its run.
    ServerOutcome StopAtOnce();

private:
    UniqueHandle stop_;
    std::unique_ptr<StartedWineDebugRun> run_;
    bool collected_ = false;
};

// Child side of ServerProcess: serves until the named event is set and prints the result.
int ServeUntilStopped(const std::wstring& stop_event_name, const std::filesystem::path& library_path);

// A client that connects and reads, never writing; prints the reply payload. Exit 0 on a reply.
int ReadReplyWithoutWriting();

// The program's console health request, trusting whoever serves the service's pipe name;
// prints and exits as the program's console mode does.
int RunConsoleHealthOfAnyServer();

// Opens the service pipe as a client, waiting up to timeout_ms while it is missing or busy.
UniqueHandle ConnectToServicePipe(DWORD timeout_ms = 10000);

// Writes raw bytes to the pipe within ten seconds.
bool SendRaw(HANDLE pipe, const std::string& bytes);

// Reads one reply frame within timeout_ms.
PipeFrameRead ReadReply(HANDLE pipe, DWORD timeout_ms = 10000);

// A request document with the members in the order given, e.g. a valid health request.
std::string RequestText(const std::string& action, const std::string& request_id);

// "event=request request_id=... action=... result_code=... windows_error=..."
std::wstring RequestEventText(const std::string& request_id, const std::string& action, const std::string& code,
                              std::uint32_t windows_error);

}  // namespace terminal_collector::testing
