/*
 * Test helpers that build a connected, overlapped pipe pair inside this process and move raw bytes
 * across it. Every connect, read and write goes through Complete, which waits on the OVERLAPPED's
 * event for at most five seconds, so a stuck pipe makes a helper fail instead of hanging the test.
 * Each call creates its own event and OVERLAPPED, and the name counter is the only state shared
 * between calls.
 */
#include "pipe_pair.h"

#include <tlhelp32.h>

#include <atomic>

namespace terminal_collector::testing {
namespace {

// Waits for one overlapped operation; false unless it completed within five seconds.
bool Complete(HANDLE end, OVERLAPPED& overlapped, BOOL issued, DWORD& moved) {
    // FALSE with any error other than ERROR_IO_PENDING has already failed; TRUE and a pending call
    // both go on to the wait.
    if (!issued && ::GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    // On timeout the operation is cancelled and then waited for with bWait TRUE, so the system is
    // done with the caller's OVERLAPPED and buffer before they go out of scope.
    if (::WaitForSingleObject(overlapped.hEvent, 5000) != WAIT_OBJECT_0) {
        ::CancelIoEx(end, &overlapped);
        ::GetOverlappedResult(end, &overlapped, &moved, TRUE);
        return false;
    }
    return ::GetOverlappedResult(end, &overlapped, &moved, FALSE) != 0;
}

}  // namespace

PipePair MakePipePair(DWORD buffer_size) {
    // Process id plus this counter gives every pair its own name, so repeated or parallel calls do
    // not collide with a name that is still taken.
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\tallowgate-pipe-io-test-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(counter++);
    PipePair pair;
    pair.server.Reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, buffer_size, buffer_size,
                                         0, nullptr));
    if (!pair.server) {
        return pair;
    }
    // The client can open before ConnectNamedPipe because the server instance already exists.
    pair.client.Reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    if (!pair.client) {
        pair.server.Reset();
        return pair;
    }
    const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    DWORD ignored = 0;
    // With the client already attached, ConnectNamedPipe normally fails with ERROR_PIPE_CONNECTED,
    // which counts as success; only a pending connect is waited for.
    const BOOL connected = ::ConnectNamedPipe(pair.server.Get(), &overlapped);
    if (!connected && ::GetLastError() != ERROR_PIPE_CONNECTED &&
        !Complete(pair.server.Get(), overlapped, connected, ignored)) {
        // Resetting the whole pair closes both ends, so callers need to check only the server
        // handle to detect any failure.
        pair = PipePair{};
    }
    return pair;
}

std::uint64_t DeadlineIn(std::uint64_t ms) {
    return ::GetTickCount64() + ms;
}

long long BytesWaiting(HANDLE end) {
    DWORD available = 0;
    // A null buffer asks only for the count of available bytes; -1 keeps a failed peek apart from
    // an empty pipe.
    if (!::PeekNamedPipe(end, nullptr, 0, nullptr, &available, nullptr)) {
        return -1;
    }
    return available;
}

bool WriteRaw(HANDLE end, const std::string& bytes) {
    const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    DWORD moved = 0;
    const BOOL issued = ::WriteFile(end, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, &overlapped);
    return Complete(end, overlapped, issued, moved) && moved == bytes.size();
}

std::string ReadRaw(HANDLE end, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    // A byte-mode read may return fewer bytes than asked, so this loops: for a count of 6, a read
    // of 4 is followed by a request for the other 2. A zero-byte read counts as failure, so the
    // loop cannot spin.
    while (done < count) {
        const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.Get();
        DWORD moved = 0;
        const BOOL issued = ::ReadFile(end, bytes.data() + done, static_cast<DWORD>(count - done), &moved, &overlapped);
        if (!Complete(end, overlapped, issued, moved) || moved == 0) {
            return {};
        }
        done += moved;
    }
    return bytes;
}

std::size_t ThreadCount() {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // The snapshot lists threads of every process, so only those owned by this one are counted;
    // dwSize must be set before Thread32First.
    for (BOOL more = ::Thread32First(snapshot.Get(), &entry); more; more = ::Thread32Next(snapshot.Get(), &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) {
            ++count;
        }
    }
    return count;
}

}  // namespace terminal_collector::testing
