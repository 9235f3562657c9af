#include "platform/thread_cancellation.h"

namespace terminal_collector {
namespace {

// Short enough not to delay a thread that ends at once, long enough not to spin.
constexpr DWORD kCancelRetryMs = 10;

}  // namespace

bool CancelAndJoinThread(HANDLE thread) noexcept {
    for (;;) {
        // Fails with ERROR_NOT_FOUND while the thread is not inside a cancellable call; that is
        // exactly the case the next pass is for.
        ::CancelSynchronousIo(thread);
        switch (::WaitForSingleObject(thread, kCancelRetryMs)) {
            case WAIT_OBJECT_0:
                return true;
            case WAIT_TIMEOUT:
                continue;
            default:
                return false;
        }
    }
}

}  // namespace terminal_collector
