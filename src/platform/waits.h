#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

namespace terminal_collector {

// Milliseconds that never go back, as GetTickCount64 counts them. Time-keeping objects take one,
// so that tests can move time by hand.
using MonotonicClock = std::function<std::uint64_t()>;

// The system's: GetTickCount64.
MonotonicClock SystemMonotonicClock();

// Whether the event is set now; a null handle stands for an event that is never set.
bool IsSignalled(HANDLE event);

// Milliseconds from now until `deadline`, a GetTickCount64 value; 0 once it has passed.
std::uint64_t TimeLeftMs(std::uint64_t deadline);

// `ms` as a wait's time-out, kept below INFINITE so that a long time stays a bounded wait.
DWORD BoundedWaitMs(std::uint64_t ms);

// The time left until `deadline` as a wait's time-out.
DWORD WaitMsUntil(std::uint64_t deadline);

}  // namespace terminal_collector
