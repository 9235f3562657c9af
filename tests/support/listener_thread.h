#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "pipe/pipe_listener.h"
#include "platform/unique_handle.h"

// The pipe listener run on a thread of the test process, on a pipe name of its own, so that
// tests are its clients without a lock on the service's name and without a process between.
namespace terminal_collector::testing {

class ListenerThread {
public:
    // Starts RunPipeListener with these options; an empty name is replaced by a fresh one
    // (UniquePipeName). stopped_before_start sets the stop event before the listener begins.
    ListenerThread(PipeListenerOptions options, PipeConnectionHandler handler, bool stopped_before_start = false);
    // Stops the listener and waits for its end.
    ~ListenerThread();
    ListenerThread(const ListenerThread&) = delete;
    ListenerThread& operator=(const ListenerThread&) = delete;

    const std::wstring& Name() const { return options_.name; }
    HANDLE StopEvent() const { return stop_.Get(); }

    // Waits until the instance takes clients; false when the listener ended first or the time
    // ran out.
    bool WaitUntilListening(DWORD timeout_ms = 10000) const;
    // What RunPipeListener returned, once it has ended within timeout_ms by itself.
    std::optional<std::uint32_t> WaitForEnd(DWORD timeout_ms) const;
    // Sets the stop event; what RunPipeListener returned, once it has ended within timeout_ms.
    std::optional<std::uint32_t> Stop(DWORD timeout_ms = 10000);

private:
    PipeListenerOptions options_;
    PipeConnectionHandler handler_;
    UniqueHandle stop_;
    UniqueHandle ended_;
    std::uint32_t returned_ = 0;  // written by the thread before it sets ended_
    std::thread thread_;
};

// Opens the client end of the pipe (overlapped), waiting up to timeout_ms while the one
// instance is busy with another client. Invalid when the pipe could not be opened.
UniqueHandle OpenPipeClient(const std::wstring& name, DWORD timeout_ms = 10000);

}  // namespace terminal_collector::testing
