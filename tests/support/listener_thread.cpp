/*
 * Runs RunPipeListener on a thread of its own and lets tests wait on it and stop it. Two
 * manual-reset events tie the thread to its owner: stop_ is handed to the listener, and ended_ is
 * set by the thread after it stores the listener's return value in returned_, so a reader that has
 * seen ended_ set also sees that value. Both stay set once set, so WaitForEnd and Stop may be
 * called repeatedly and before the destructor.
 */
#include "support/listener_thread.h"

#include "support/stand_in_pipe_server.h"
#include "support/thread_end.h"

namespace terminal_collector::testing {

ListenerThread::ListenerThread(PipeListenerOptions options, PipeConnectionHandler handler, bool stopped_before_start)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      stop_(::CreateEventW(nullptr, TRUE, stopped_before_start ? TRUE : FALSE, nullptr)),
      ended_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The name is settled before the thread starts, so the thread and Name() see the same one.
    if (options_.name.empty()) {
        options_.name = UniquePipeName();
    }
    thread_ = std::thread([this] {
        returned_ = RunPipeListener(options_, stop_.Get(), handler_);
        ::SetEvent(ended_.Get());
    });
}

ListenerThread::~ListenerThread() {
    ::SetEvent(stop_.Get());
    JoinOrEndProgram(thread_, ended_.Get(), "the pipe listener");
}

bool ListenerThread::WaitUntilListening(DWORD timeout_ms) const {
    const std::uint64_t give_up = ::GetTickCount64() + timeout_ms;
    while (::GetTickCount64() < give_up) {
        if (::WaitNamedPipeW(options_.name.c_str(), 50)) {
            return true;
        }
        // The name does not exist until the thread has created the instance; the pause between
        // two looks ends early should the listener end instead.
        if (::WaitForSingleObject(ended_.Get(), 5) == WAIT_OBJECT_0) {
            return false;
        }
    }
    return false;
}

std::optional<std::uint32_t> ListenerThread::WaitForEnd(DWORD timeout_ms) const {
    if (::WaitForSingleObject(ended_.Get(), timeout_ms) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    return returned_;
}

std::optional<std::uint32_t> ListenerThread::Stop(DWORD timeout_ms) {
    ::SetEvent(stop_.Get());
    return WaitForEnd(timeout_ms);
}

UniqueHandle OpenPipeClient(const std::wstring& name, DWORD timeout_ms) {
    const std::uint64_t give_up = ::GetTickCount64() + timeout_ms;
    for (;;) {
        UniqueHandle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr));
        if (pipe) {
            return pipe;
        }
        const DWORD error = ::GetLastError();
        const std::uint64_t now = ::GetTickCount64();
        // Only a busy instance is worth waiting for; any other error, or the deadline, returns the
        // invalid handle. With 10000 ms and the pipe busy at 3000 ms, WaitNamedPipeW waits at most
        // the remaining 7000 ms.
        if (error != ERROR_PIPE_BUSY || now >= give_up) {
            return pipe;
        }
        ::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(give_up - now));
    }
}

}  // namespace terminal_collector::testing
