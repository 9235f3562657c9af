/*
 * Plays the service on a pipe name: the thread runs Run, which for each of up to `clients` clients
 * creates a single-instance overlapped pipe, sets listening_, waits for a connection or the stop
 * event, hands the pipe to the handler and disconnects; the instance closes at the end of each
 * pass, before the next is created. The free functions wrap pipe_io, each measuring one deadline
 * from its call.
 */
#include "support/stand_in_pipe_server.h"

#include <span>
#include <vector>

#include <objbase.h>

#include "pipe/pipe_io.h"
#include "protocol/little_endian.h"
#include "support/thread_end.h"

namespace terminal_collector::testing {
namespace {

constexpr DWORD kBufferBytes = 65540;

std::uint64_t DeadlineIn(std::uint64_t ms) {
    return ::GetTickCount64() + ms;
}

}  // namespace

StandInPipeServer::StandInPipeServer(Handler handler, int clients, std::wstring pipe_name)
    : handler_(std::move(handler)),
      pipe_name_(std::move(pipe_name)),
      stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      listening_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      ended_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, clients] {
        Run(clients);
        ::SetEvent(ended_.Get());
    });
}

StandInPipeServer::~StandInPipeServer() {
    ::SetEvent(stop_.Get());
    JoinOrEndProgram(thread_, ended_.Get(), "the stand-in pipe server");
}

bool StandInPipeServer::Listening(DWORD timeout_ms) const {
    return ::WaitForSingleObject(listening_.Get(), timeout_ms) == WAIT_OBJECT_0;
}

void StandInPipeServer::Run(int clients) {
    // With clients at 0 no instance is created, listening_ is never set and Listening() returns
    // false.
    for (int served = 0; served < clients; ++served) {
        const UniqueHandle pipe(::CreateNamedPipeW(pipe_name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kBufferBytes,
                                                   kBufferBytes, 0, nullptr));
        if (!pipe) {
            failure_ = ::GetLastError();
            return;
        }
        ::SetEvent(listening_.Get());
        const UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected.Get();
        if (!::ConnectNamedPipe(pipe.Get(), &overlapped)) {
            // A FALSE return is normal for an overlapped connect; ERROR_PIPE_CONNECTED means a
            // client opened the instance between its creation and this call, and counts as
            // connected.
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                const HANDLE waits[] = {connected.Get(), stop_.Get()};
                // On the stop event, or a failed wait, the pending connect is cancelled and waited
                // out, since overlapped and its event live on this stack frame.
                if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    DWORD ignored = 0;
                    ::CancelIoEx(pipe.Get(), &overlapped);
                    ::GetOverlappedResult(pipe.Get(), &overlapped, &ignored, TRUE);
                    return;
                }
            } else if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
                // ERROR_NO_DATA: a client came and closed its end before this connect; what it
                // wrote, if anything, is still there for the handler to read.
                failure_ = error;
                return;
            }
        }
        // Counted before the handler runs, so Connections() already includes a client the handler
        // is still serving.
        ++connections_;
        handler_(pipe.Get(), stop_.Get());
        ::DisconnectNamedPipe(pipe.Get());
    }
}

bool ReadRequestFrame(HANDLE pipe, HANDLE stop_event, std::string& payload, std::uint64_t timeout_ms) {
    const PipeFrameRead frame = ReadPipeFrame(pipe, stop_event, DeadlineIn(timeout_ms));
    payload = frame.payload;
    return frame.ok;
}

bool WriteReplyFrame(HANDLE pipe, HANDLE stop_event, const std::string& payload, std::uint64_t timeout_ms) {
    // One deadline covers both the write and the flush that follows it.
    const std::uint64_t deadline = DeadlineIn(timeout_ms);
    return WritePipeFrame(pipe, payload, stop_event, deadline).status == PipeIoStatus::Ok &&
           FlushPipeWithDeadline(pipe, stop_event, deadline).status == PipeIoStatus::Ok;
}

bool WriteRawAndFlush(HANDLE pipe, HANDLE stop_event, const std::string& bytes, std::uint64_t timeout_ms) {
    const std::uint64_t deadline = DeadlineIn(timeout_ms);
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    return TransferPipeBytes(pipe, std::span<std::uint8_t>(buffer), PipeDirection::Write, stop_event, deadline)
                   .status == PipeIoStatus::Ok &&
           FlushPipeWithDeadline(pipe, stop_event, deadline).status == PipeIoStatus::Ok;
}

std::string ReadUntilClientCloses(HANDLE pipe, HANDLE stop_event, std::uint64_t timeout_ms) {
    const std::uint64_t deadline = DeadlineIn(timeout_ms);
    std::string received;
    std::vector<std::uint8_t> byte(1);
    // One byte per transfer; the loop ends at the first status other than Ok, whether from the
    // client's close, the stop event or the deadline, keeping what came before.
    while (TransferPipeBytes(pipe, std::span<std::uint8_t>(byte), PipeDirection::Read, stop_event, deadline).status ==
           PipeIoStatus::Ok) {
        received.push_back(static_cast<char>(byte[0]));
    }
    return received;
}

std::wstring UniquePipeName() {
    GUID guid{};
    wchar_t text[40] = {};
    // StringFromGUID2 writes the braced form, 38 characters plus the terminator, into 40; if
    // either call fails, the process id and tick count make the name instead.
    if (FAILED(::CoCreateGuid(&guid)) || ::StringFromGUID2(guid, text, 40) == 0) {
        return L"\\\\.\\pipe\\Tallowgate.Tests." + std::to_wstring(::GetCurrentProcessId()) + L"." +
               std::to_wstring(::GetTickCount64());
    }
    return std::wstring(L"\\\\.\\pipe\\Tallowgate.Tests.") + text;
}

PipeClientOptions TrustingClient(const std::wstring& pipe_name) {
    return PipeClientOptions{pipe_name, [](HANDLE) { return true; }};
}

std::string FrameHeader(std::uint32_t length) {
    std::string header(4, '\0');
    // Length 5 gives the bytes 05 00 00 00.
    WriteLittleEndian32(length, header.data());
    return header;
}

std::string Frame(const std::string& payload) {
    return FrameHeader(static_cast<std::uint32_t>(payload.size())) + payload;
}

}  // namespace terminal_collector::testing
