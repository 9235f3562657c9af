/*
 * Checks CancelAndJoinThread against a thread that sleeps first and only then blocks in
 * FlushFileBuffers, on a pipe whose peer has unread data. The fixture writes six bytes that the
 * client reads only in ReleaseFlush, so the flush stays blocked until it is cancelled or those
 * bytes are drained. A single CancelSynchronousIo sent during the sleep leaves the thread blocked,
 * while CancelAndJoinThread is expected to end it quickly with ERROR_OPERATION_ABORTED.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>

#include "pipe_pair.h"
#include "platform/thread_cancellation.h"
#include "platform/unique_handle.h"

namespace terminal_collector {
namespace {

using testing::MakePipePair;
using testing::PipePair;
using testing::ReadRaw;
using testing::WriteRaw;

// A thread that blocks in FlushFileBuffers only after a delay, the window in which a cancel
// finds nothing to cancel.
struct LateFlush {
    HANDLE pipe = nullptr;
    DWORD delay_ms = 0;
    BOOL flushed = FALSE;
    DWORD error = 0;

    // The thread writes these fields, and the test reads them only after the thread has been
    // joined.
    static DWORD WINAPI Run(void* parameter) {
        auto* const flush = static_cast<LateFlush*>(parameter);
        ::Sleep(flush->delay_ms);
        flush->flushed = ::FlushFileBuffers(flush->pipe);
        flush->error = flush->flushed ? 0 : ::GetLastError();
        return 0;
    }
};

class ThreadCancellationTest : public ::testing::Test {
protected:
    void SetUp() override {
        pipes_ = MakePipePair();
        ASSERT_TRUE(pipes_.server.IsValid());
        // Unread data makes the flush block until the peer reads it.
        ASSERT_TRUE(WriteRaw(pipes_.server.Get(), "unread"));
    }

    UniqueHandle StartLateFlush(DWORD delay_ms) {
        flush_.pipe = pipes_.server.Get();
        flush_.delay_ms = delay_ms;
        // The thread gets a pointer to the fixture's flush_, so the fixture must outlive the
        // thread; the tests wait for the thread before they end.
        return UniqueHandle(::CreateThread(nullptr, 0, LateFlush::Run, &flush_, 0, nullptr));
    }

    // Lets a flush that is still blocked complete, so that a failing test ends instead of hanging.
    void ReleaseFlush() { ReadRaw(pipes_.client.Get(), 6); }

    PipePair pipes_;
    LateFlush flush_;
};

TEST_F(ThreadCancellationTest, OneEarlyCancelLeavesTheThreadBlocked) {
    const UniqueHandle thread = StartLateFlush(200);
    ASSERT_TRUE(thread.IsValid());
    ::CancelSynchronousIo(thread.Get());
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    ReleaseFlush();
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), 5000), WAIT_OBJECT_0);
}

TEST_F(ThreadCancellationTest, RepeatedCancelEndsAThreadThatBlocksLate) {
    const UniqueHandle thread = StartLateFlush(200);
    ASSERT_TRUE(thread.IsValid());
    const auto started = std::chrono::steady_clock::now();
    auto joining = std::async(std::launch::async, [&] { return CancelAndJoinThread(thread.Get()); });
    if (joining.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // On a hang the bytes are drained so the flush can return. The future is then waited for,
        // because its lambda refers to the thread handle on this stack.
        ReleaseFlush();
        joining.wait();
        FAIL() << "the thread was not cancelled";
    }
    EXPECT_TRUE(joining.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The flush failed with ERROR_OPERATION_ABORTED instead of completing, which shows that the
    // cancel ended it, not a read.
    EXPECT_FALSE(flush_.flushed);
    EXPECT_EQ(flush_.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(ThreadCancellationTest, ThreadThatEndsByItselfIsJoined) {
    // Draining first leaves the flush nothing to wait for, so it returns at once and only the join
    // path is exercised.
    ReleaseFlush();
    const UniqueHandle thread = StartLateFlush(0);
    ASSERT_TRUE(thread.IsValid());
    EXPECT_TRUE(CancelAndJoinThread(thread.Get()));
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace terminal_collector
