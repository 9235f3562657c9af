/*
 * Runs the pipe server in a child copy of this executable and gives tests the client-side helpers
 * they use against it. ServerProcess waits until the previous pipe name has gone, creates a
 * uniquely named event and starts the child with "--serve". In the child, ServeUntilStopped opens
 * that event, runs RunPipeServer until the event is set, and prints its return value. Stopping
 * sets the event, waits for the child to exit, then turns its standard output and debug output
 * into a ServerOutcome. The remaining functions connect, write raw bytes, read one reply frame and
 * build request and event-log text.
 */
#include "service/pipe_server_process.h"

#include <atomic>
#include <cstdio>
#include <span>
#include <vector>

#include "app/command_line.h"
#include "app/console_client.h"
#include "platform/product_names.h"
#include "service/pipe_server.h"
#include "platform/paths.h"
#include "protocol/constants.h"
#include "platform/request_id_generator.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector::testing {
namespace {

std::wstring FreshEventName() {
    // The process id and a per-process counter keep names apart across test processes and across
    // servers in one process. The counter is atomic so concurrent constructions cannot take the
    // same value.
    static std::atomic<unsigned> counter{0};
    return L"tallowgate-pipe-test-stop-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++);
}

// A pipe instance can outlive the process that made it for a moment under Wine; a server
// started meanwhile could not create its own one-instance pipe, and the next one would time out
// waiting for it.
void WaitUntilPipeNameIsGone() {
    // The wait gives up after ten seconds and returns anyway, leaving the next server to fail if
    // the name is still there.
    const std::uint64_t give_up = ::GetTickCount64() + 10000;
    while (::GetTickCount64() < give_up) {
        // Only ERROR_FILE_NOT_FOUND means no instance of the name exists. Success or other errors,
        // such as a busy instance, mean it is still present.
        if (!::WaitNamedPipeW(kPipeName, 1) && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
            return;
        }
        ::Sleep(20);
    }
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& library_path, bool stopped_before_start) {
    WaitUntilPipeNameIsGone();
    const std::wstring name = FreshEventName();
    // The event is manual-reset, so once set it stays signalled for every wait in the child. With
    // stopped_before_start it is created already signalled.
    stop_.Reset(::CreateEventW(nullptr, TRUE, stopped_before_start ? TRUE : FALSE, name.c_str()));
    run_ = std::make_unique<StartedWineDebugRun>(
        GetExecutablePath(), std::vector<std::wstring>{L"--serve", name, library_path.native()}, kEventLogWineDebug);
}

ServerProcess::~ServerProcess() {
    // A test that never called Stop or StopAtOnce still stops and collects the child here.
    if (!collected_) {
        StopAtOnce();
    }
}

bool ServerProcess::WaitUntilServing(DWORD timeout_ms) const {
    const std::uint64_t give_up = ::GetTickCount64() + timeout_ms;
    while (::GetTickCount64() < give_up) {
        if (::WaitNamedPipeW(kPipeName, 100)) {
            return true;
        }
        ::Sleep(20);
    }
    return false;
}

ServerOutcome ServerProcess::Stop() {
    // A stop that came while the reply is still being flushed would be reported with it.
    WaitUntilServing(10000);
    return StopAtOnce();
}

ServerOutcome ServerProcess::StopAtOnce() {
    ::SetEvent(stop_.Get());
    // This is marked before the wait so that the destructor does not stop the child a second time.
    collected_ = true;
    const WineDebugRun run = run_->Wait();
    ServerOutcome outcome;
    // The child exits with 0 only after it has opened the event and RunPipeServer has returned.
    outcome.ended = run.started && !run.timed_out && run.exit_code == 0;
    outcome.returned = run.standard_output;
    // This strips the newline that follows the printed number, plus any carriage return, so that
    // returned holds just the digits.
    while (!outcome.returned.empty() && (outcome.returned.back() == '\n' || outcome.returned.back() == '\r')) {
        outcome.returned.pop_back();
    }
    outcome.debug_output = run.debug_output;
    outcome.requests = EventsStartingWith(ParseEventLogLines(run.debug_output), L"event=request ");
    // The pipe name must be gone before the next ServerProcess starts.
    WaitUntilPipeNameIsGone();
    return outcome;
}

int ServeUntilStopped(const std::wstring& stop_event_name, const std::filesystem::path& library_path) {
    // SYNCHRONIZE access is all that is needed to wait on the event.
    const UniqueHandle stop(::OpenEventW(SYNCHRONIZE, FALSE, stop_event_name.c_str()));
    if (!stop) {
        // The error text goes to standard output, and the exit code of 1 makes the parent report
        // ended as false.
        std::printf("no stop event: %lu\n", ::GetLastError());
        return 1;
    }
    const std::uint32_t returned = RunPipeServer(library_path, stop.Get());
    std::printf("%u\n", returned);
    return 0;
}

int ReadReplyWithoutWriting() {
    const UniqueHandle pipe = ConnectToServicePipe();
    if (!pipe) {
        return 1;
    }
    const PipeFrameRead reply = ReadReply(pipe.Get());
    if (!reply.ok) {
        return 1;
    }
    // The payload is written byte for byte with no trailing newline, so the parent reads exactly
    // the reply.
    std::fwrite(reply.payload.data(), 1, reply.payload.size(), stdout);
    return 0;
}

int RunConsoleHealthOfAnyServer() {
    // The console request is sent to whatever server holds kPipeName, with no check of the server.
    return PrintReplyAndGetExitCode(RunConsoleRequest(GenerateRequestId(), kActionHealth, TrustingClient(kPipeName)));
}

UniqueHandle ConnectToServicePipe(DWORD timeout_ms) {
    const std::uint64_t give_up = ::GetTickCount64() + timeout_ms;
    for (;;) {
        // A share mode of 0 opens the client end exclusively.
        UniqueHandle pipe(::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr));
        // At least one attempt is made even with a timeout of zero. At the deadline, the failed
        // handle is returned.
        if (pipe || ::GetTickCount64() >= give_up) {
            return pipe;
        }
        // A busy pipe is waited on for up to 100 ms. A missing pipe is retried every 20 ms.
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(kPipeName, 100);
        } else {
            ::Sleep(20);
        }
    }
}

bool SendRaw(HANDLE pipe, const std::string& bytes) {
    // The bytes are copied to a mutable vector because the transfer takes a non-const byte span.
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    return TransferPipeBytes(pipe, std::span<std::uint8_t>(buffer), PipeDirection::Write, nullptr,
                             ::GetTickCount64() + 10000)
               .status == PipeIoStatus::Ok;
}

PipeFrameRead ReadReply(HANDLE pipe, DWORD timeout_ms) {
    // timeout_ms is turned into an absolute tick deadline before the read starts.
    return ReadPipeFrame(pipe, nullptr, ::GetTickCount64() + timeout_ms);
}

std::string RequestText(const std::string& action, const std::string& request_id) {
    // The values are inserted verbatim without escaping, giving the members in the order action,
    // protocol_version, request_id.
    return R"({"action":")" + action + R"(","protocol_version":1,"request_id":")" + request_id + R"("})";
}

std::wstring RequestEventText(const std::string& request_id, const std::string& action, const std::string& code,
                              std::uint32_t windows_error) {
    std::wstring text = L"event=request request_id=";
    // The narrow text is widened one char at a time, which keeps ASCII ids and codes unchanged.
    // For example, ("id1", "health", "OK", 0) gives "event=request request_id=id1 action=health
    // result_code=OK windows_error=0".
    text.append(request_id.begin(), request_id.end());
    text += L" action=";
    text.append(action.begin(), action.end());
    text += L" result_code=";
    text.append(code.begin(), code.end());
    text += L" windows_error=" + std::to_wstring(windows_error);
    return text;
}

}  // namespace terminal_collector::testing
