/*
 * Joins a worker thread only after its end event fires; otherwise it fails the test and ends the
 * program.
 */
#include "support/thread_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace terminal_collector::testing {

void JoinOrEndProgram(std::thread& thread, HANDLE ended, const char* what, DWORD timeout_ms) {
    if (::WaitForSingleObject(ended, timeout_ms) != WAIT_OBJECT_0) {
        ADD_FAILURE() << what << " did not end within " << timeout_ms
                      << " ms of being stopped; the test program ends here";
        // std::_Exit skips exit handlers and need not flush streams, so the failure text is
        // flushed first.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    thread.join();
}

}  // namespace terminal_collector::testing
