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
    Disconnected,  // 109, 232 or 233; 109 for a transfer that moved zero bytes
    Stopped,       // always 995
    TimedOut,      // always 121
    Failed,        // the failing call's error; 31 for an unexpected wait result; 111 for an oversize frame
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
// event (Stopped) or a failure (Failed with the wait's error, or 31 for an unexpected value).
PipeIoResult InterruptedWaitResult(DWORD waited, HANDLE stop_event, DWORD wait_error) noexcept;

// Moves exactly buffer.size() bytes in the given direction. An empty buffer is Ok at once,
// whatever the deadline and the stop event say.
PipeIoResult TransferPipeBytes(HANDLE handle, std::span<std::uint8_t> buffer, PipeDirection direction,
                               HANDLE stop_event, std::uint64_t deadline) noexcept;

// One length-prefixed frame. The payload buffer is only allocated once the declared length has
// passed the size limit; an oversize frame leaves its payload unread in the pipe.
PipeFrameRead ReadPipeFrame(HANDLE handle, HANDLE stop_event, std::uint64_t deadline) noexcept;

// One length-prefixed frame; a payload above the frame limit is Failed/111 and nothing is written.
PipeIoResult WritePipeFrame(HANDLE handle, const std::string& payload, HANDLE stop_event,
                            std::uint64_t deadline) noexcept;

// Waits until the peer has read everything written. The blocking flush runs on a thread of its
// own that is cancelled and joined when the deadline or the stop event comes first.
PipeIoResult FlushPipeWithDeadline(HANDLE handle, HANDLE stop_event, std::uint64_t deadline) noexcept;

}  // namespace terminal_collector
