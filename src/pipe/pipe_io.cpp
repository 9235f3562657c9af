/*
 * Moves bytes over an overlapped pipe handle under a deadline and an optional stop event, and
 * turns each outcome into a PipeIoStatus with a Windows error. TransferPipeBytes issues one
 * ReadFile or WriteFile at a time on a manual-reset event until the buffer is done. ReadPipeFrame
 * uses it for the fixed header and then the declared payload, and WritePipeFrame encodes and
 * writes a whole frame. FlushPipeWithDeadline runs the blocking flush on its own thread so the
 * deadline and stop event can still end the wait. An abandoned operation is always cancelled and
 * waited for before its buffers go away.
 */
#include "pipe/pipe_io.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/thread_cancellation.h"
#include "platform/unique_handle.h"
#include "platform/waits.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"

namespace terminal_collector {
namespace {

// A wait result that is not a timeout, a stop or WAIT_FAILED is reported with this error.
constexpr DWORD kUnexpectedWaitResult = ERROR_GEN_FAILURE;

PipeIoResult Result(PipeIoStatus status, std::uint32_t windows_error) {
    return PipeIoResult{status, windows_error};
}

PipeIoResult Ok() {
    return Result(PipeIoStatus::Ok, 0);
}
PipeIoResult Stopped() {
    return Result(PipeIoStatus::Stopped, ERROR_OPERATION_ABORTED);
}
PipeIoResult TimedOut() {
    return Result(PipeIoStatus::TimedOut, ERROR_SEM_TIMEOUT);
}
PipeIoResult Failed(std::uint32_t windows_error) {
    return Result(PipeIoStatus::Failed, windows_error);
}

// These errors mean the other end has closed the pipe, so they become Disconnected rather than
// Failed.
bool IsDisconnection(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

// The outcome of a Windows call that failed with the given error.
PipeIoResult FromCallError(DWORD error) {
    return Result(IsDisconnection(error) ? PipeIoStatus::Disconnected : PipeIoStatus::Failed, error);
}

// Waits for `object` or the stop event until the deadline. WAIT_TIMEOUT is only returned once
// the clock has reached the deadline, whatever the length of the deadline.
DWORD WaitUntilDeadline(HANDLE object, HANDLE stop_event, std::uint64_t deadline) {
    const HANDLE handles[] = {object, stop_event};
    // With no stop event, only the object is waited on, so the null second handle never reaches
    // Windows.
    const DWORD count = stop_event != nullptr ? 2 : 1;
    for (;;) {
        // A WAIT_TIMEOUT that arrives before the clock reaches the deadline is retried, so a
        // single bounded wait cannot end the whole wait early.
        const DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, WaitMsUntil(deadline));
        if (result != WAIT_TIMEOUT || ::GetTickCount64() >= deadline) {
            return result;
        }
    }
}

// The OVERLAPPED and the buffer must outlive the operation, so a cancel is always followed by
// a waiting GetOverlappedResult.
void CancelAndDrain(HANDLE handle, OVERLAPPED& overlapped) {
    ::CancelIoEx(handle, &overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
}

// Completes one pending operation, or cancels it when the deadline, the stop event or a wait
// failure comes first.
PipeIoResult AwaitOperation(HANDLE handle, OVERLAPPED& overlapped, HANDLE stop_event, std::uint64_t deadline,
                            DWORD& moved) {
    // WAIT_OBJECT_0 is the operation's own event, so GetOverlappedResult can fetch the byte count
    // without waiting.
    const DWORD waited = WaitUntilDeadline(overlapped.hEvent, stop_event, deadline);
    if (waited == WAIT_OBJECT_0) {
        if (!::GetOverlappedResult(handle, &overlapped, &moved, FALSE)) {
            return FromCallError(::GetLastError());
        }
        return Ok();
    }
    // The wait's error is read before CancelAndDrain, whose calls could overwrite the last error.
    const DWORD wait_error = ::GetLastError();
    CancelAndDrain(handle, overlapped);
    return InterruptedWaitResult(waited, stop_event, wait_error);
}

// Only a timeout sets reply_expected here; a stop becomes kStopped, and every other failure,
// disconnection included, becomes kProtocolError.
PipeFrameRead FrameReadFailure(const PipeIoResult& result) {
    PipeFrameRead frame;
    frame.windows_error = result.windows_error;
    switch (result.status) {
        case PipeIoStatus::TimedOut:
            frame.reply_expected = true;
            frame.error_code = error_code::kTimeout;
            break;
        case PipeIoStatus::Stopped:
            frame.error_code = error_code::kStopped;
            break;
        default:
            frame.error_code = error_code::kProtocolError;
            break;
    }
    return frame;
}

// Lives until the flush thread has been joined; only that thread writes it before then.
struct FlushRecord {
    HANDLE pipe = nullptr;
    bool succeeded = false;
    DWORD error = 0;
};

// FlushFileBuffers on a pipe can block until the reader has drained it; the outcome is left in the
// record for the waiting caller.
DWORD WINAPI FlushThread(void* parameter) {
    auto* const record = static_cast<FlushRecord*>(parameter);
    record->succeeded = ::FlushFileBuffers(record->pipe) != 0;
    record->error = record->succeeded ? 0 : ::GetLastError();
    return 0;
}

}  // namespace

// WAIT_OBJECT_0 + 1 counts as a stop only when a stop event was given. WAIT_FAILED carries the
// error the caller read right after the wait.
PipeIoResult InterruptedWaitResult(DWORD waited, HANDLE stop_event, DWORD wait_error) noexcept {
    if (waited == WAIT_TIMEOUT) {
        return TimedOut();
    }
    if (stop_event != nullptr && waited == WAIT_OBJECT_0 + 1) {
        return Stopped();
    }
    if (waited == WAIT_FAILED) {
        return Failed(wait_error);
    }
    return Failed(kUnexpectedWaitResult);
}

PipeIoResult TransferPipeBytes(HANDLE handle, std::span<std::uint8_t> buffer, PipeDirection direction,
                               HANDLE stop_event, std::uint64_t deadline) noexcept {
    // An empty buffer succeeds without creating an event or touching the handle.
    if (buffer.empty()) {
        return Ok();
    }
    // The event is manual-reset and is reset before each call, so a signal left over from the
    // previous chunk cannot end the next wait.
    const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        return Failed(::GetLastError());
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        // Stop and deadline are checked before each chunk, so a transfer already past its deadline
        // returns TimedOut without issuing a call.
        if (IsSignalled(stop_event)) {
            return Stopped();
        }
        if (::GetTickCount64() >= deadline) {
            return TimedOut();
        }
        ::ResetEvent(event.Get());
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.Get();
        // ReadFile and WriteFile take a DWORD count, so one call moves at most MAXDWORD bytes and
        // the loop covers the rest.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, MAXDWORD));
        DWORD moved = 0;
        const BOOL completed = direction == PipeDirection::Read
                                   ? ::ReadFile(handle, buffer.data() + done, chunk, &moved, &overlapped)
                                   : ::WriteFile(handle, buffer.data() + done, chunk, &moved, &overlapped);
        // A call that completes at once has already set moved. Only ERROR_IO_PENDING waits on the
        // event; any other error ends the transfer.
        if (!completed) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING) {
                return FromCallError(error);
            }
            const PipeIoResult awaited = AwaitOperation(handle, overlapped, stop_event, deadline, moved);
            if (awaited.status != PipeIoStatus::Ok) {
                return awaited;
            }
        }
        // A successful call that moved zero bytes is taken as the peer having closed the pipe.
        // This also stops the loop from spinning without progress.
        if (moved == 0) {
            return Result(PipeIoStatus::Disconnected, ERROR_BROKEN_PIPE);
        }
        done += moved;
    }
    return Ok();
}

PipeFrameRead ReadPipeFrame(HANDLE handle, HANDLE stop_event, std::uint64_t deadline) noexcept {
    std::array<std::uint8_t, kFrameHeaderBytes> header{};
    const PipeIoResult header_read = TransferPipeBytes(handle, header, PipeDirection::Read, stop_event, deadline);
    if (header_read.status != PipeIoStatus::Ok) {
        return FrameReadFailure(header_read);
    }
    // A length of 0 gives an empty payload, and the second transfer then returns Ok at once.
    const std::uint32_t length = ReadFrameLength(header.data());
    PipeFrameRead frame;
    if (length > kMaxFramePayload) {
        // Decided before anything is allocated: a peer cannot make us reserve its declared size.
        frame.reply_expected = true;
        frame.error_code = error_code::kFrameTooLarge;
        frame.windows_error = ERROR_BUFFER_OVERFLOW;
        return frame;
    }
    // The string is zero-filled to the declared length so the payload can be read straight into
    // its storage.
    try {
        frame.payload.assign(length, '\0');
    } catch (const std::bad_alloc&) {
        // An allocation failure takes the default branch: kProtocolError with
        // ERROR_NOT_ENOUGH_MEMORY.
        return FrameReadFailure(Failed(ERROR_NOT_ENOUGH_MEMORY));
    }
    const std::span<std::uint8_t> payload(reinterpret_cast<std::uint8_t*>(frame.payload.data()), length);
    const PipeIoResult payload_read = TransferPipeBytes(handle, payload, PipeDirection::Read, stop_event, deadline);
    if (payload_read.status != PipeIoStatus::Ok) {
        return FrameReadFailure(payload_read);
    }
    frame.ok = true;
    frame.reply_expected = true;
    return frame;
}

PipeIoResult WritePipeFrame(HANDLE handle, const std::string& payload, HANDLE stop_event,
                            std::uint64_t deadline) noexcept {
    std::vector<std::uint8_t> frame;
    try {
        frame = EncodeFrame(payload);
    } catch (const std::length_error&) {
        return Failed(ERROR_BUFFER_OVERFLOW);  // a payload above the frame limit
    } catch (...) {
        return Failed(ERROR_NOT_ENOUGH_MEMORY);  // the frame buffer could not be allocated
    }
    return TransferPipeBytes(handle, frame, PipeDirection::Write, stop_event, deadline);
}

PipeIoResult FlushPipeWithDeadline(HANDLE handle, HANDLE stop_event, std::uint64_t deadline) noexcept {
    // The record lives on the heap so that it can outlive this call when the thread cannot be
    // stopped.
    std::unique_ptr<FlushRecord> record(new (std::nothrow) FlushRecord{handle});
    if (!record) {
        return Failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    const UniqueHandle thread(::CreateThread(nullptr, 0, FlushThread, record.get(), 0, nullptr));
    if (!thread) {
        return Failed(::GetLastError());
    }
    // The thread's own handle is signalled when the flush has returned and the thread is gone.
    const DWORD waited = WaitUntilDeadline(thread.Get(), stop_event, deadline);
    // Once the thread's handle is signalled, the thread has returned, so reading the record cannot
    // race its writes.
    if (waited == WAIT_OBJECT_0) {
        return record->succeeded ? Ok() : FromCallError(record->error);
    }
    // As in AwaitOperation, the wait's error is taken before CancelAndJoinThread can change it.
    const DWORD wait_error = ::GetLastError();
    // When the join succeeds, the thread is gone and the unique_ptr frees the record on return.
    if (!CancelAndJoinThread(thread.Get())) {
        // The thread may still write its record: leave it to the thread rather than free it.
        static_cast<void>(record.release());
    }
    return InterruptedWaitResult(waited, stop_event, wait_error);
}

}  // namespace terminal_collector
