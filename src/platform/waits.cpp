/*
 * Turns GetTickCount64 deadlines into Win32 wait time-outs, and polls an event without waiting.
 */
#include "platform/waits.h"

#include <algorithm>

namespace terminal_collector {

bool IsSignalled(HANDLE event) {
    return event != nullptr && ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

MonotonicClock SystemMonotonicClock() {
    return [] { return ::GetTickCount64(); };
}

std::uint64_t TimeLeftMs(std::uint64_t deadline) {
    const std::uint64_t now = ::GetTickCount64();
    return deadline > now ? deadline - now : 0;
}

DWORD BoundedWaitMs(std::uint64_t ms) {
    // Clamped before the cast: 5,000,000,000 ms would otherwise wrap to a short wait, but becomes
    // 4294967294, just below INFINITE.
    return static_cast<DWORD>(std::min<std::uint64_t>(ms, INFINITE - 1));
}

DWORD WaitMsUntil(std::uint64_t deadline) {
    return BoundedWaitMs(TimeLeftMs(deadline));
}

}  // namespace terminal_collector
