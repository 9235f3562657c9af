#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>

// Pipe I/O bounded by an absolute deadline (a GetTickCount64 value) and an optional stop event
// (nullptr for none). Handles must be open for overlapped I/O. Nothing here throws, and no
// operation is left pending on return: a cancelled one is drained first.
namespace terminal_collector {

enum class PipeIoStatus {
    Ok,            // windows_error 0
    Disconnected,  // ERROR_BROKEN_PIPE, ERROR_NO_DATA or ERROR_PIPE_NOT_CONNECTED; ERROR_BROKEN_PIPE
                   // also for a transfer that moved zero bytes
    Stopped,       // always ERROR_OPERATION_ABORTED
    TimedOut,      // always ERROR_SEM_TIMEOUT
    Failed,        // the failing call's error; ERROR_GEN_FAILURE for an unexpected wait result;
                   // ERROR_BUFFER_OVERFLOW for an oversize frame
};

struct PipeIoResult {
    PipeIoStatus status = PipeIoStatus::Ok;
    std::uint32_t windows_error = 0;
};

struct PipeFrameRead {
    bool ok = false;
    // True when ok, and for the failures the server answers: "TIMEOUT" and "FRAME_TOO_LARGE".
    bool reply_expected = false;
    std::string payload;
    // Empty when ok; else "TIMEOUT", "FRAME_TOO_LARGE", "STOPPED" or "PROTOCOL_ERROR".
    std::string error_code;
    std::uint32_t windows_error = 0;
};

enum class PipeDirection { Read, Write };

// The outcome of a wait that ended other than by its object: the deadline (TimedOut), the stop
// event (Stopped) or a failure (Failed with the wait's error, or ERROR_GEN_FAILURE for an
// unexpected value).
PipeIoResult InterruptedWaitResult(DWORD waited, HANDLE stop_event, DWORD wait_error) noexcept;

// Moves exactly buffer.size() bytes in the given direction. An empty buffer is Ok at once,
// whatever the deadline and the stop event say.
PipeIoResult TransferPipeBytes(HANDLE handle, std::span<std::uint8_t> buffer, PipeDirection direction,
                               HANDLE stop_event, std::uint64_t deadline) noexcept;

// One length-prefixed frame. The payload buffer is only allocated once the declared length has
// passed the size limit; an oversize frame leaves its payload unread in the pipe.
PipeFrameRead ReadPipeFrame(HANDLE handle, HANDLE stop_event, std::uint64_t deadline) noexcept;

// One length-prefixed frame; a payload above the frame limit is Failed with ERROR_BUFFER_OVERFLOW
// and nothing is written.
PipeIoResult WritePipeFrame(HANDLE handle, const std::string& payload, HANDLE stop_event,
                            std::uint64_t deadline) noexcept;

// Waits until the peer has read everything written. The blocking flush runs on a thread of its
// own that is cancelled and joined when the deadline or the stop event comes first.
PipeIoResult FlushPipeWithDeadline(HANDLE handle, HANDLE stop_event, std::uint64_t deadline) noexcept;

}  // namespace terminal_collector
