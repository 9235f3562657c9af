// Baseline pipe server: the same pipe shape as the service's (one overlapped byte-mode
// instance, made anew after every client, reply flushed before the disconnect), answering
// each request with a reply of the size the request names. Runs until it is killed.
//   bench_pipe_server PIPE
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/frame_codec.h"
#include "protocol/little_endian.h"

namespace {

// Both pipe buffers are sized to kMaxFrameBytes, the largest frame the protocol codec allows, so
// any reply this server writes fits the same buffers the service's pipe has.
constexpr auto kBufferBytes = static_cast<DWORD>(terminal_collector::kMaxFrameBytes);

// Moves exactly size bytes in one direction through overlapped I/O, waiting for each piece before
// starting the next, so a partial read or write loops for the rest; any failed call or a transfer
// of zero bytes, as when the client has gone, ends it with false.
bool Transfer(HANDLE pipe, HANDLE event, void* buffer, DWORD size, bool write) {
    auto* bytes = static_cast<char*>(buffer);
    DWORD offset = 0;
    while (offset < size) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        ::ResetEvent(event);
        const BOOL done = write ? ::WriteFile(pipe, bytes + offset, size - offset, nullptr, &overlapped)
                                : ::ReadFile(pipe, bytes + offset, size - offset, nullptr, &overlapped);
        // ERROR_IO_PENDING only means the operation is still running; the blocking
        // GetOverlappedResult then waits for its count.
        if (!done && ::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        DWORD count = 0;
        if (!::GetOverlappedResult(pipe, &overlapped, &count, TRUE) || count == 0) {
            return false;
        }
        offset += count;
    }
    return true;
}

void Serve(HANDLE pipe, HANDLE event) {
    unsigned char header[4] = {};
    if (!Transfer(pipe, event, header, 4, false)) {
        return;
    }
    const std::uint32_t size = terminal_collector::ReadLittleEndian32(header);
    // A zero-length or over-64 KiB request gets no reply at all; the client only sees the
    // disconnect.
    if (size == 0 || size > 65536) {
        return;
    }
    std::string request(size, '\0');
    if (!Transfer(pipe, event, request.data(), size, false)) {
        return;
    }
    // The client puts the reply size in decimal at the start of its request, so "412   …" yields a
    // 4-byte header plus 412 'x' bytes; a request with no leading digits gets a bare header with
    // size 0.
    const std::uint32_t reply_size = static_cast<std::uint32_t>(std::strtoul(request.c_str(), nullptr, 10));
    std::string reply(4 + reply_size, 'x');
    terminal_collector::WriteLittleEndian32(reply_size, reply.data());
    // The flush waits until the client has read the reply, since the disconnect that follows would
    // throw away whatever is still unread in the pipe.
    if (Transfer(pipe, event, reply.data(), static_cast<DWORD>(reply.size()), true)) {
        ::FlushFileBuffers(pipe);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        return 64;
    }
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        // Only one instance at a time: a client arriving between the close and this call finds no
        // pipe, and the baseline client retries that.
        const HANDLE pipe = ::CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kBufferBytes,
                                               kBufferBytes, 30000, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            return 1;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        ::ResetEvent(event);
        bool connected = ::ConnectNamedPipe(pipe, &overlapped) != 0;
        if (!connected) {
            const DWORD error = ::GetLastError();
            DWORD ignored = 0;
            // ERROR_PIPE_CONNECTED means the client got in between creation and this call, which
            // still counts as a connection.
            connected = error == ERROR_PIPE_CONNECTED ||
                        (error == ERROR_IO_PENDING && ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE));
        }
        // The instance is disconnected and closed whether or not the exchange succeeded, and a
        // fresh one is made for the next client.
        if (connected) {
            Serve(pipe, event);
        }
        ::DisconnectNamedPipe(pipe);
        ::CloseHandle(pipe);
    }
}
