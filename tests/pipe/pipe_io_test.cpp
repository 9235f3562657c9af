/*
 * Tests the pipe I/O layer over a connected pair of pipe ends from MakePipePair: raw byte
 * transfers, length-prefixed frames and flushes, each bounded by an optional stop event and an
 * absolute deadline in GetTickCount64 milliseconds. A frame is a 4-byte little-endian length
 * followed by up to 65536 payload bytes. Each outcome pairs a status with a Windows error value:
 * Stopped with 995, TimedOut with 121, oversize with 111, and a closed peer with 109, 232 or 233.
 * Most tests run on the fixture's fresh pair; disconnect tests build their own pair so they can
 * close one end.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_io.h"
#include "pipe_pair.h"
#include "platform/unique_handle.h"
#include "protocol/little_endian.h"

namespace terminal_collector {
namespace {

using testing::BytesWaiting;
using testing::DeadlineIn;
using testing::MakePipePair;
using testing::PipePair;
using testing::ReadRaw;
using testing::WriteRaw;

// A deadline far enough off that only the stop event or the data decides how these transfers end.
constexpr std::uint64_t kLongDeadlineMs = 30000;

// A view over the string's own storage, so reads land in the string in place; the string must
// outlive the call and keep its size.
std::span<std::uint8_t> Bytes(std::string& text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// The 4-byte length prefix of a frame; for example, Header(5) + "reply" is the 9 bytes the peer
// reads in FlushReturnsOnceThePeerHasRead.
std::string Header(std::uint32_t length) {
    std::string header(4, '\0');
    WriteLittleEndian32(length, header.data());
    return header;
}

// Manual-reset, so once set the event stays signalled for every later wait, instead of being
// cleared by the first one.
UniqueHandle ManualEvent(bool signalled) {
    return UniqueHandle(::CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr));
}

// Gives each test a new, connected server and client end; SetUp fails the test if either end is
// invalid.
class PipeIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        pipes_ = MakePipePair();
        ASSERT_TRUE(pipes_.server.IsValid());
        ASSERT_TRUE(pipes_.client.IsValid());
    }
    HANDLE server() const { return pipes_.server.Get(); }
    HANDLE client() const { return pipes_.client.Get(); }

    // A flush that must end by itself. Should it still run after ten seconds, the peer reads the
    // `unread` bytes so that the hang fails the test instead of blocking it. The calling thread
    // is joined before returning.
    PipeIoResult FlushWatched(HANDLE stop_event, std::uint64_t deadline, std::size_t unread) {
        PipeIoResult result;
        const UniqueHandle done = ManualEvent(false);
        // The thread writes `result` by reference, and it is read only after the join below.
        std::thread flusher([&] {
            result = FlushPipeWithDeadline(server(), stop_event, deadline);
            ::SetEvent(done.Get());
        });
        if (::WaitForSingleObject(done.Get(), 10000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the flush did not end by itself";
            // Reading the unread bytes lets the stuck flush finish, so the join that follows can
            // return.
            ReadRaw(client(), unread);
        }
        flusher.join();
        return result;
    }

    PipePair pipes_;
};

// An empty buffer comes back Ok with error 0, even with the stop event already set and a deadline
// of 0, which has long passed.
TEST_F(PipeIoTest, EmptyTransferIsOkWhateverTheDeadlineOrStopEvent) {
    const UniqueHandle stop = ManualEvent(true);
    std::string empty;
    for (const PipeDirection direction : {PipeDirection::Read, PipeDirection::Write}) {
        for (const HANDLE stop_event : {static_cast<HANDLE>(nullptr), stop.Get()}) {
            const PipeIoResult result = TransferPipeBytes(server(), Bytes(empty), direction, stop_event, 0);
            EXPECT_EQ(result.status, PipeIoStatus::Ok);
            EXPECT_EQ(result.windows_error, 0u);
        }
    }
}

// Nothing may move once the stop event is set or the deadline has passed; the stop event is
// looked at first.
TEST_F(PipeIoTest, StopOrDeadlineBeforeTheFirstByteMovesNothing) {
    struct Case {
        const char* name;
        PipeDirection direction;
        bool stop_set;
        bool deadline_passed;
        PipeIoStatus status;
        std::uint32_t windows_error;
    };
    const Case cases[] = {
        {"write, stopped", PipeDirection::Write, true, false, PipeIoStatus::Stopped, 995},
        {"read, stopped", PipeDirection::Read, true, false, PipeIoStatus::Stopped, 995},
        {"write, deadline passed", PipeDirection::Write, false, true, PipeIoStatus::TimedOut, 121},
        {"read, deadline passed", PipeDirection::Read, false, true, PipeIoStatus::TimedOut, 121},
        {"read, both", PipeDirection::Read, true, true, PipeIoStatus::Stopped, 995},
    };
    // Data ready to be read, so that a read that ignored the checks would succeed at once.
    ASSERT_TRUE(WriteRaw(client(), "ready"));
    // The five "ready" bytes stay in the pipe across all cases: BytesWaiting(server()) of 5 shows
    // no read took them, and 0 on the client shows no write sent anything.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueHandle stop = ManualEvent(c.stop_set);
        std::string buffer = "12345";
        // A deadline equal to the current tick counts as passed.
        const std::uint64_t deadline = c.deadline_passed ? ::GetTickCount64() : DeadlineIn(kLongDeadlineMs);
        const PipeIoResult result = TransferPipeBytes(server(), Bytes(buffer), c.direction, stop.Get(), deadline);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.windows_error, c.windows_error);
        EXPECT_EQ(BytesWaiting(server()), 5);
        EXPECT_EQ(BytesWaiting(client()), 0);
        EXPECT_EQ(buffer, "12345");
    }
}

TEST_F(PipeIoTest, DeadlineDuringAPendingReadTimesOutAndLeavesThePipeUsable) {
    std::string buffer(8, '\0');
    const std::uint64_t started = ::GetTickCount64();
    // The deadline is absolute, 300 ms after `started`, not a duration.
    const PipeIoResult result = TransferPipeBytes(server(), Bytes(buffer), PipeDirection::Read, nullptr, started + 300);
    const std::uint64_t elapsed = ::GetTickCount64() - started;
    EXPECT_EQ(result.status, PipeIoStatus::TimedOut);
    EXPECT_EQ(result.windows_error, 121u);
    EXPECT_GE(elapsed, 300u);
    EXPECT_LT(elapsed, 3000u);

    // The timed-out read was cancelled and drained: it takes none of the bytes written later.
    ASSERT_TRUE(WriteRaw(client(), "after"));
    EXPECT_EQ(ReadRaw(server(), 5), "after");
}

TEST_F(PipeIoTest, DeadlineCountsAcrossPartialTransfers) {
    // Three bytes arrive, the other five never do: the one deadline ends the whole transfer.
    ASSERT_TRUE(WriteRaw(client(), "abc"));
    std::string buffer(8, '\0');
    const std::uint64_t started = ::GetTickCount64();
    const PipeIoResult result = TransferPipeBytes(server(), Bytes(buffer), PipeDirection::Read, nullptr, started + 300);
    EXPECT_EQ(result.status, PipeIoStatus::TimedOut);
    EXPECT_LT(::GetTickCount64() - started, 3000u);
    // The three bytes that did arrive stay in the buffer; a TimedOut status does not undo partial
    // progress.
    EXPECT_EQ(buffer.substr(0, 3), "abc");
}

TEST_F(PipeIoTest, StopEventDuringAPendingReadStopsPromptly) {
    const UniqueHandle stop = ManualEvent(false);
    // Sets the stop event 200 ms into a read that would otherwise wait out the 30 s deadline.
    std::thread stopper([&] {
        ::Sleep(200);
        ::SetEvent(stop.Get());
    });
    std::string buffer(4, '\0');
    const std::uint64_t started = ::GetTickCount64();
    const PipeIoResult result =
        TransferPipeBytes(server(), Bytes(buffer), PipeDirection::Read, stop.Get(), DeadlineIn(kLongDeadlineMs));
    const std::uint64_t elapsed = ::GetTickCount64() - started;
    stopper.join();
    EXPECT_EQ(result.status, PipeIoStatus::Stopped);
    EXPECT_EQ(result.windows_error, 995u);
    EXPECT_LT(elapsed, 2000u);

    // After a stop, the pipe still carries later data whole, so the stopped read was not left
    // pending.
    ASSERT_TRUE(WriteRaw(client(), "next"));
    EXPECT_EQ(ReadRaw(server(), 4), "next");
}

TEST(PipeIoDisconnectTest, PeerClosingMidFrameIsAProtocolErrorWithoutReply) {
    struct Case {
        const char* name;
        std::string sent_before_close;
    };
    // The cases stop before the header, after 2 of its 4 bytes, and after 3 of a declared 10
    // payload bytes.
    const Case cases[] = {
        {"nothing sent", ""},
        {"half a header", std::string("\x0A\x00", 2)},
        {"header and part of the payload", Header(10) + "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pipes = MakePipePair();
        ASSERT_TRUE(pipes.client.IsValid());
        if (!c.sent_before_close.empty()) {
            ASSERT_TRUE(WriteRaw(pipes.client.Get(), c.sent_before_close));
        }
        // Closes the client after its bytes are written, so the server reads them and then finds
        // the peer gone; reply_expected is false since no one is left to answer.
        pipes.client.Reset();
        const PipeFrameRead frame = ReadPipeFrame(pipes.server.Get(), nullptr, DeadlineIn(kLongDeadlineMs));
        EXPECT_FALSE(frame.ok);
        EXPECT_FALSE(frame.reply_expected);
        EXPECT_EQ(frame.error_code, "PROTOCOL_ERROR");
        EXPECT_TRUE(frame.payload.empty());
        EXPECT_TRUE(frame.windows_error == 109 || frame.windows_error == 232 || frame.windows_error == 233)
            << frame.windows_error;
    }
}

TEST(PipeIoDisconnectTest, TransferToAClosedPeerIsDisconnected) {
    for (const PipeDirection direction : {PipeDirection::Read, PipeDirection::Write}) {
        PipePair pipes = MakePipePair();
        ASSERT_TRUE(pipes.server.IsValid());
        // Only the server end is closed, so both a read and a write on the client must report
        // Disconnected.
        pipes.server.Reset();
        std::string buffer = "data";
        const PipeIoResult result =
            TransferPipeBytes(pipes.client.Get(), Bytes(buffer), direction, nullptr, DeadlineIn(kLongDeadlineMs));
        EXPECT_EQ(result.status, PipeIoStatus::Disconnected);
        EXPECT_TRUE(result.windows_error == 109 || result.windows_error == 232 || result.windows_error == 233)
            << result.windows_error;
    }
}

TEST_F(PipeIoTest, OversizeHeaderIsRefusedAfterExactlyFourBytes) {
    // 65537 is one byte over the largest frame that FramesUpToTheLimitTravelWhole accepts;
    // 4294967295 is the largest value a 32-bit header can hold.
    for (const std::uint32_t declared : {65537u, 4294967295u}) {
        SCOPED_TRACE(declared);
        ASSERT_TRUE(WriteRaw(client(), Header(declared) + "trailing"));
        const PipeFrameRead frame = ReadPipeFrame(server(), nullptr, DeadlineIn(kLongDeadlineMs));
        EXPECT_FALSE(frame.ok);
        EXPECT_TRUE(frame.reply_expected);
        EXPECT_EQ(frame.error_code, "FRAME_TOO_LARGE");
        EXPECT_EQ(frame.windows_error, 111u);
        EXPECT_TRUE(frame.payload.empty());
        // Only the 4 header bytes were consumed: the eight "trailing" bytes stay, and
        // reply_expected is true so the peer can still be told why.
        EXPECT_EQ(BytesWaiting(server()), 8);
        EXPECT_EQ(ReadRaw(server(), 8), "trailing");
    }
}

TEST_F(PipeIoTest, FramesUpToTheLimitTravelWhole) {
    // Covers the empty frame, one byte, and the limit of 65536 along with one below it; index %
    // 251 gives the payload varied bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        std::string payload(size, '\0');
        for (std::size_t index = 0; index < size; ++index) {
            payload[index] = static_cast<char>(index % 251);
        }
        // Read concurrently: a full frame need not fit the pipe's buffer in one piece.
        auto reading = std::async(std::launch::async,
                                  [&] { return ReadPipeFrame(server(), nullptr, DeadlineIn(kLongDeadlineMs)); });
        // The write runs on this thread while the async read drains the other end.
        const PipeIoResult written = WritePipeFrame(client(), payload, nullptr, DeadlineIn(kLongDeadlineMs));
        const PipeFrameRead frame = reading.get();
        EXPECT_EQ(written.status, PipeIoStatus::Ok);
        EXPECT_EQ(written.windows_error, 0u);
        EXPECT_TRUE(frame.ok);
        EXPECT_TRUE(frame.reply_expected);
        EXPECT_EQ(frame.error_code, "");
        EXPECT_EQ(frame.windows_error, 0u);
        EXPECT_TRUE(frame.payload == payload);
    }
}

TEST_F(PipeIoTest, ReadOfAFrameTimesOutAsAnsweredTimeout) {
    // The header arrives, the payload does not: the deadline covers both.
    ASSERT_TRUE(WriteRaw(client(), Header(100) + "part"));
    const PipeFrameRead frame = ReadPipeFrame(server(), nullptr, DeadlineIn(300));
    EXPECT_FALSE(frame.ok);
    EXPECT_TRUE(frame.reply_expected);
    EXPECT_EQ(frame.error_code, "TIMEOUT");
    EXPECT_EQ(frame.windows_error, 121u);
    EXPECT_TRUE(frame.payload.empty());

    // The stop event is already set, so this read ends with STOPPED and no reply expected.
    const UniqueHandle stop = ManualEvent(true);
    const PipeFrameRead stopped = ReadPipeFrame(server(), stop.Get(), DeadlineIn(kLongDeadlineMs));
    EXPECT_FALSE(stopped.reply_expected);
    EXPECT_EQ(stopped.error_code, "STOPPED");
    EXPECT_EQ(stopped.windows_error, 995u);
}

TEST_F(PipeIoTest, OversizePayloadIsNotWritten) {
    // One byte over the limit, so the write fails with 111 before any byte reaches the peer.
    const PipeIoResult result = WritePipeFrame(client(), std::string(65537, 'x'), nullptr, DeadlineIn(kLongDeadlineMs));
    EXPECT_EQ(result.status, PipeIoStatus::Failed);
    EXPECT_EQ(result.windows_error, 111u);
    EXPECT_EQ(BytesWaiting(server()), 0);
}

TEST_F(PipeIoTest, FlushReturnsOnceThePeerHasRead) {
    ASSERT_EQ(WritePipeFrame(server(), "reply", nullptr, DeadlineIn(kLongDeadlineMs)).status, PipeIoStatus::Ok);
    // The reader waits 100 ms, so the flush has to wait until all 9 bytes are consumed.
    std::thread reader([&] {
        ::Sleep(100);
        EXPECT_EQ(ReadRaw(client(), 9), Header(5) + "reply");
    });
    const PipeIoResult result = FlushPipeWithDeadline(server(), nullptr, DeadlineIn(kLongDeadlineMs));
    reader.join();
    EXPECT_EQ(result.status, PipeIoStatus::Ok);
    EXPECT_EQ(result.windows_error, 0u);
}

// A deadline that comes while the peer never reads, or that has passed before the flush starts:
// TimedOut at the deadline, the flush thread joined, the reply left whole in the pipe.
TEST_F(PipeIoTest, FlushToAPeerThatNeverReadsTimesOutAtTheDeadlineWithItsThreadJoined) {
    // With 0, the deadline has passed before the flush starts; the 300 ms case expires while the
    // flush waits.
    for (const std::uint64_t deadline_in_ms : {std::uint64_t{300}, std::uint64_t{0}}) {
        SCOPED_TRACE(deadline_in_ms);
        ASSERT_EQ(WritePipeFrame(server(), "unread", nullptr, DeadlineIn(kLongDeadlineMs)).status, PipeIoStatus::Ok);
        const std::size_t threads_before = testing::ThreadCount();
        const std::uint64_t started = ::GetTickCount64();
        const PipeIoResult result = FlushWatched(nullptr, started + deadline_in_ms, 10);
        const std::uint64_t elapsed = ::GetTickCount64() - started;
        EXPECT_EQ(result.status, PipeIoStatus::TimedOut);
        EXPECT_EQ(result.windows_error, 121u);
        EXPECT_GE(elapsed, deadline_in_ms);
        EXPECT_LT(elapsed, deadline_in_ms + 3000);
        // An equal thread count shows that the flush has left no thread of its own behind.
        EXPECT_EQ(testing::ThreadCount(), threads_before);
        // The reply is still whole: 4 header bytes plus the 6 bytes of "unread".
        EXPECT_EQ(ReadRaw(client(), 10), Header(6) + "unread");
    }
}

TEST_F(PipeIoTest, FlushEndsOnTheStopEvent) {
    // Written once, before the loop; neither case reads it, so both flushes face the same unread
    // frame.
    ASSERT_EQ(WritePipeFrame(server(), "unread", nullptr, DeadlineIn(kLongDeadlineMs)).status, PipeIoStatus::Ok);
    for (const DWORD stop_after_ms : {DWORD{0}, DWORD{200}}) {
        SCOPED_TRACE(stop_after_ms);
        // With a delay of 0, the event starts out set, and the stopper setting it again changes
        // nothing.
        const UniqueHandle stop = ManualEvent(stop_after_ms == 0);
        std::thread stopper([&] {
            ::Sleep(stop_after_ms);
            ::SetEvent(stop.Get());
        });
        const std::size_t threads_before = testing::ThreadCount();
        const std::uint64_t started = ::GetTickCount64();
        const PipeIoResult result = FlushWatched(stop.Get(), DeadlineIn(kLongDeadlineMs), 10);
        const std::uint64_t elapsed = ::GetTickCount64() - started;
        stopper.join();
        EXPECT_EQ(result.status, PipeIoStatus::Stopped);
        EXPECT_EQ(result.windows_error, 995u);
        EXPECT_LT(elapsed, 2000u);
        // The stopper thread is running when threads_before is taken and may have ended by the
        // second count, so the count is only checked not to rise.
        EXPECT_LE(testing::ThreadCount(), threads_before);
    }
}

}  // namespace
}  // namespace terminal_collector
