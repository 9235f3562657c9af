#pragma once

#include <windows.h>

#include <thread>

namespace terminal_collector::testing {

// How long a thread that runs code under test may take to end once it has been told to stop.
inline constexpr DWORD kThreadEndLimitMs = 20000;

// Joins `thread` once `ended` (set by the thread as its last act) is signalled. A thread that is
// still running after timeout_ms is stuck in the code under test: the test program then fails
// with a message naming `what` and ends at once, since waiting would end only with the test
// entry's time-out and leaving the thread to run on would let it use state that is gone.
void JoinOrEndProgram(std::thread& thread, HANDLE ended, const char* what, DWORD timeout_ms = kThreadEndLimitMs);

}  // namespace terminal_collector::testing
