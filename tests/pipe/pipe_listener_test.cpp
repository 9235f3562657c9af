#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "pipe/pipe_io.h"
#include "pipe/pipe_listener.h"
#include "platform/unique_handle.h"
#include "protocol/frame_codec.h"
#include "support/listener_thread.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

using testing::ListenerThread;
using testing::OpenPipeClient;

constexpr char kServed[] = "served";

PipeListenerOptions Options(std::wstring name = {}) {
    PipeListenerOptions options;
    options.name = std::move(name);
    options.security_descriptor = L"D:P(A;;GA;;;WD)";
    options.default_timeout_ms = 1000;
    options.client_check = [](HANDLE) { return PipeClientVerdict{true, 0}; };
    return options;
}

// Answers every client with one frame; one that has already gone simply is not answered.
PipeConnectionHandler AnswerEveryClient(std::atomic<int>& connections) {
    return [&connections](HANDLE pipe, HANDLE stop_event, const PipeClientCheck&) {
        ++connections;
        testing::WriteReplyFrame(pipe, stop_event, kServed, 5000);
    };
}

UniqueHandle CreateOneInstancePipe(const std::wstring& name) {
    constexpr auto kFrameBuffer = static_cast<DWORD>(kMaxFrameBytes);
    return UniqueHandle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, kFrameBuffer,
                                           kFrameBuffer, 0, nullptr));
}

// A client served to the end: it is connected, answered and the listener is still there.
void ExpectServed(const std::wstring& name) {
    const UniqueHandle client = OpenPipeClient(name);
    ASSERT_TRUE(client) << ::GetLastError();
    const PipeFrameRead reply = ReadPipeFrame(client.Get(), nullptr, ::GetTickCount64() + 10000);
    ASSERT_TRUE(reply.ok) << reply.error_code << " " << reply.windows_error;
    EXPECT_EQ(reply.payload, kServed);
}

// Opens the pipe as soon as it exists and closes it again at once; false if the listener ended
// before the name ever appeared.
bool OpenAndCloseAsSoonAsListening(const ListenerThread& listener) {
    for (;;) {
        if (UniqueHandle(::CreateFileW(listener.Name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr))) {
            return true;
        }
        if (listener.WaitForEnd(0).has_value()) {
            return false;
        }
    }
}

TEST(PipeListenerTest, ClientsThatCloseAtOnceNeverEndTheListener) {
    // A client can come and go before the listener has asked for a connect only while the
    // instance is new, so each round starts a listener with such a client already knocking;
    // then more clients leave as fast as they can. Each must end only its own connection.
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> connections{0};
        ListenerThread listener(Options(), AnswerEveryClient(connections));
        bool all_opened = OpenAndCloseAsSoonAsListening(listener);
        for (int client = 0; client < 5 && all_opened; ++client) {
            all_opened = static_cast<bool>(OpenPipeClient(listener.Name(), 5000));
        }
        // A client that could not open may have found the name gone with the listener.
        const std::optional<std::uint32_t> ended = listener.WaitForEnd(all_opened ? 0 : 5000);
        ASSERT_FALSE(ended.has_value()) << "the listener ended with " << *ended;
        ASSERT_TRUE(all_opened) << ::GetLastError();
        ExpectServed(listener.Name());
        ASSERT_EQ(listener.Stop(), 0u);
    }
}

// Stopped while it waits for a client, with none ever come, the listener ends. The other cases
// stop it right after their last client, usually before it is back waiting, which hides a wait
// that ignores the stop event.
TEST(PipeListenerTest, StopEndsTheWaitForAClient) {
    std::atomic<int> connections{0};
    ListenerThread listener(Options(), AnswerEveryClient(connections));
    ASSERT_TRUE(listener.WaitUntilListening());
    EXPECT_EQ(listener.Stop(), 0u);
    EXPECT_EQ(connections.load(), 0);
}

TEST(PipeListenerTest, InstanceIsHeldForTheListenersWholeLife) {
    std::atomic<int> connections{0};
    ListenerThread listener(Options(), AnswerEveryClient(connections));
    ASSERT_TRUE(listener.WaitUntilListening());

    // Another server tries to take the name all the while clients come and go: a listener
    // that let its instance go between two clients would lose the name to it.
    std::atomic<bool> done{false};
    std::atomic<int> attempts{0};
    std::atomic<int> taken{0};
    std::thread squatter([&] {
        while (!done.load()) {
            ++attempts;
            if (CreateOneInstancePipe(listener.Name())) {
                ++taken;
            }
        }
    });
    for (int client = 0; client < 30; ++client) {
        SCOPED_TRACE(client);
        ExpectServed(listener.Name());
    }
    done = true;
    squatter.join();
    EXPECT_EQ(taken.load(), 0);
    EXPECT_GT(attempts.load(), 0);
    EXPECT_EQ(connections.load(), 30);

    ASSERT_EQ(listener.Stop(), 0u);
    // Stopped, the listener has let the name go: the refusals above were its doing.
    EXPECT_TRUE(CreateOneInstancePipe(listener.Name()));
}

TEST(PipeListenerTest, StartThatCannotHaveTheInstanceFailsAtOnce) {
    struct Case {
        const char* name;
        bool name_already_held;
        const wchar_t* security_descriptor;
    };
    const Case cases[] = {
        {"name held by another server", true, L"D:P(A;;GA;;;WD)"},
        {"descriptor that is no SDDL", false, L"no descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = testing::UniquePipeName();
        UniqueHandle holder;
        if (c.name_already_held) {
            holder = CreateOneInstancePipe(name);
            ASSERT_TRUE(holder);
        }
        PipeListenerOptions options = Options(name);
        options.security_descriptor = c.security_descriptor;
        std::atomic<int> connections{0};
        ListenerThread listener(options, AnswerEveryClient(connections));
        const std::optional<std::uint32_t> returned = listener.WaitForEnd(5000);
        ASSERT_TRUE(returned.has_value()) << "the listener did not fail";
        EXPECT_NE(*returned, 0u);
        EXPECT_EQ(connections.load(), 0);
        if (!c.name_already_held) {
            EXPECT_TRUE(CreateOneInstancePipe(name)) << "the name is taken after a failed start";
        }
    }
}

}  // namespace
}  // namespace terminal_collector
