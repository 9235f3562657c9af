#pragma once

#include <windows.h>

namespace terminal_collector {

// Ends a thread that may be blocked in synchronous I/O and waits until it has ended.
// A cancel that arrives before the thread has entered its blocking call cancels nothing,
// so the cancel is repeated after every short wait until the thread is gone.
// Returns false only when the thread handle cannot be waited on.
bool CancelAndJoinThread(HANDLE thread) noexcept;

}  // namespace terminal_collector
