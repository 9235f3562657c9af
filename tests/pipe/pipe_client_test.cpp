#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_client.h"
#include "platform/unique_handle.h"
#include "protocol/frame_codec.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::FrameHeader;
using testing::ReadRequestFrame;
using testing::StandInPipeServer;
using testing::TrustingClient;
using testing::UniquePipeName;
using testing::WriteRawAndFlush;
using testing::WriteReplyFrame;

constexpr char kRequest[] =
    R"({"action":"health","protocol_version":1,"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
constexpr char kDenial[] =
    R"({"error":{"code":"ORIGIN_DENIED","message":"named pipe client executable is not authorized"},"ok":false,)"
    R"("protocol_version":1,"request_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Holds the stand-in's one instance, as another client would.
UniqueHandle OpenAsAnotherClient(const std::wstring& pipe_name) {
    return UniqueHandle(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
}

TEST(PipeClientTest, MissingServiceIsUnavailableAfterTheGracePeriod) {
    const auto started = Clock::now();
    const PipeExchangeResult exchange = ExchangePipeRequest(kRequest, TrustingClient(UniquePipeName()));
    const milliseconds waited = Since(started);
    EXPECT_FALSE(exchange.ok);
    EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
    EXPECT_EQ(exchange.message, "collector service is unavailable");
    EXPECT_EQ(exchange.windows_error, 2u);
    EXPECT_EQ(exchange.payload, "");
    EXPECT_GE(waited, milliseconds(240));
    EXPECT_LT(waited, milliseconds(1000));
}

TEST(PipeClientTest, BusyPipeIsWaitedForUntilTheServerIsFree) {
    const std::wstring name = UniquePipeName();
    std::atomic<int> served{0};
    std::string received;
    // The first client holds the one instance for two seconds; the second is then answered
    // by a new instance, after the gap in which the name does not exist.
    StandInPipeServer server(
        [&](HANDLE pipe, HANDLE stop) {
            if (served++ == 0) {
                ::WaitForSingleObject(stop, 2000);
                return;
            }
            if (ReadRequestFrame(pipe, stop, received)) {
                WriteReplyFrame(pipe, stop, kDenial);
            }
        },
        2, name);
    ASSERT_TRUE(server.Listening());
    const UniqueHandle first = OpenAsAnotherClient(name);
    ASSERT_TRUE(first);

    const auto started = Clock::now();
    const PipeExchangeResult exchange = ExchangePipeRequest(kRequest, TrustingClient(name));
    const milliseconds waited = Since(started);
    ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
    // A denial is relayed as it came: judging replies is the caller's business.
    EXPECT_EQ(exchange.payload, kDenial);
    EXPECT_EQ(exchange.windows_error, 0u);
    EXPECT_EQ(received, kRequest);
    EXPECT_GE(waited, milliseconds(1500));
    EXPECT_LT(waited, milliseconds(10000));
}

// One deadline for the whole exchange: time spent waiting for a busy pipe is not given back to
// the reply read. A client that restarted its clock once connected would wait 20 + 40 s here.
TEST(PipeClientTest, DeadlineSpansWaitingConnectingAndTheReply) {
    const std::wstring name = UniquePipeName();
    std::atomic<int> served{0};
    StandInPipeServer server(
        [&](HANDLE pipe, HANDLE stop) {
            if (served++ == 0) {
                ::WaitForSingleObject(stop, 20000);  // the pipe is busy for 20 s
                return;
            }
            std::string request;
            ReadRequestFrame(pipe, stop, request);
            ::WaitForSingleObject(stop, 60000);  // then the request is never answered
        },
        2, name);
    ASSERT_TRUE(server.Listening());
    const UniqueHandle first = OpenAsAnotherClient(name);
    ASSERT_TRUE(first);

    const auto started = Clock::now();
    const PipeExchangeResult exchange = ExchangePipeRequest(kRequest, TrustingClient(name));
    const milliseconds waited = Since(started);
    EXPECT_FALSE(exchange.ok);
    EXPECT_EQ(exchange.error_code, "TIMEOUT");
    EXPECT_EQ(exchange.message, "collector service request timed out");
    EXPECT_EQ(served.load(), 2) << "the client never got the pipe";
    EXPECT_GE(waited, milliseconds(39000));
    EXPECT_LT(waited, milliseconds(50000));
}

TEST(PipeClientTest, RequestSizeLimit) {
    const std::wstring name = UniquePipeName();
    std::string received;
    StandInPipeServer server(
        [&](HANDLE pipe, HANDLE stop) {
            if (ReadRequestFrame(pipe, stop, received)) {
                WriteReplyFrame(pipe, stop, kDenial);
            }
        },
        1, name);
    ASSERT_TRUE(server.Listening());

    const std::string too_large(kMaxFramePayload + 1, 'x');
    const PipeExchangeResult refused = ExchangePipeRequest(too_large, TrustingClient(name));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_code, "FRAME_TOO_LARGE");
    EXPECT_EQ(refused.message, "named pipe frame exceeds the maximum size");
    EXPECT_EQ(refused.windows_error, 111u);
    ::Sleep(200);
    EXPECT_EQ(server.Connections(), 0) << "the client connected for a request it cannot send";

    const std::string largest(kMaxFramePayload, 'x');
    const PipeExchangeResult sent = ExchangePipeRequest(largest, TrustingClient(name));
    ASSERT_TRUE(sent.ok) << sent.error_code << " " << sent.windows_error;
    EXPECT_EQ(received, largest);
    EXPECT_EQ(server.Connections(), 1);
}

struct EarlyEndCase {
    const char* name;
    std::function<void(HANDLE pipe, HANDLE stop)> server;
    std::vector<std::uint32_t> windows_errors;  // any of these
};

TEST(PipeClientTest, ServerEndingTheConversationWithoutAReplyLeavesTheServiceUnavailable) {
    const EarlyEndCase cases[] = {
        {"closes at once", [](HANDLE, HANDLE) {}, {109, 232, 233}},
        {"reads the request and closes",
         [](HANDLE pipe, HANDLE stop) {
             std::string request;
             ReadRequestFrame(pipe, stop, request);
         },
         {109, 233}},
        {"closes in the middle of a reply",
         [](HANDLE pipe, HANDLE stop) {
             std::string request;
             ReadRequestFrame(pipe, stop, request);
             WriteRawAndFlush(pipe, stop, FrameHeader(100) + "{\"ok\":");
         },
         {109, 233}},
        {"declares a reply of 65537 bytes",
         [](HANDLE pipe, HANDLE stop) {
             std::string request;
             ReadRequestFrame(pipe, stop, request);
             WriteRawAndFlush(pipe, stop, FrameHeader(kMaxFramePayload + 1));
         },
         {111}},
    };
    for (const EarlyEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = UniquePipeName();
        StandInPipeServer server(c.server, 1, name);
        ASSERT_TRUE(server.Listening());
        const auto started = Clock::now();
        const PipeExchangeResult exchange = ExchangePipeRequest(kRequest, TrustingClient(name));
        EXPECT_LT(Since(started), milliseconds(5000));
        EXPECT_FALSE(exchange.ok);
        EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
        EXPECT_EQ(exchange.payload, "");
        bool expected_error = false;
        for (const std::uint32_t error : c.windows_errors) {
            expected_error = expected_error || exchange.windows_error == error;
        }
        EXPECT_TRUE(expected_error) << exchange.windows_error;
        EXPECT_EQ(server.Connections(), 1);
    }
}

// The server may learn who the client is, never act as the client. Wine ignores these flags
// (any client can be impersonated there), so they are checked where the exchange opens the pipe.
TEST(PipeClientTest, OpensThePipeForIdentificationOnly) {
    const std::wstring name = UniquePipeName();
    StandInPipeServer server(
        [](HANDLE pipe, HANDLE stop) {
            std::string request;
            if (ReadRequestFrame(pipe, stop, request)) {
                WriteReplyFrame(pipe, stop, kDenial);
            }
        },
        1, name);
    ASSERT_TRUE(server.Listening());
    std::vector<std::wstring> opened_names;
    std::vector<PipeOpenParameters> opened_with;
    PipeClientOptions options = TrustingClient(name);
    options.open_pipe = [&](const std::wstring& pipe_name, const PipeOpenParameters& parameters,
                            std::uint32_t& windows_error) {
        opened_names.push_back(pipe_name);
        opened_with.push_back(parameters);
        return OpenClientPipe(pipe_name, parameters, windows_error);
    };
    const PipeExchangeResult exchange = ExchangePipeRequest(kRequest, options);
    ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
    ASSERT_EQ(opened_with.size(), 1u);
    EXPECT_EQ(opened_names[0], name);
    const PipeOpenParameters& open = opened_with[0];
    EXPECT_EQ(open.desired_access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(open.share_mode, 0u);
    EXPECT_EQ(open.creation_disposition, static_cast<DWORD>(OPEN_EXISTING));
    // Overlapped I/O for the deadlines; without SECURITY_SQOS_PRESENT the level bits are
    // ignored and the server may impersonate the client.
    EXPECT_EQ(open.flags_and_attributes,
              static_cast<DWORD>(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
    EXPECT_NE(open.flags_and_attributes & SECURITY_SQOS_PRESENT, 0u);
    EXPECT_EQ(open.flags_and_attributes &
                  (SECURITY_IMPERSONATION | SECURITY_DELEGATION | SECURITY_CONTEXT_TRACKING | SECURITY_EFFECTIVE_ONLY),
              static_cast<DWORD>(SECURITY_IDENTIFICATION));
}

// The server keeps its one instance for life, so a name that vanishes under a client waiting
// for its turn means the server stopped: the client says so after a short grace, not at its
// deadline.
TEST(PipeClientTest, QueuedClientOfAServerThatStopsIsToldItIsUnavailable) {
    const std::wstring name = UniquePipeName();
    auto server =
        std::make_unique<StandInPipeServer>([](HANDLE, HANDLE stop) { ::WaitForSingleObject(stop, 60000); }, 1, name);
    ASSERT_TRUE(server->Listening());
    const UniqueHandle first = OpenAsAnotherClient(name);
    ASSERT_TRUE(first);
    PipeExchangeResult exchange;
    std::thread queued([&] { exchange = ExchangePipeRequest(kRequest, TrustingClient(name)); });
    ::Sleep(1000);  // the client is waiting for the busy pipe
    const auto stopped = Clock::now();
    server.reset();  // the one instance is closed and not made again
    queued.join();
    const milliseconds waited = Since(stopped);
    EXPECT_FALSE(exchange.ok);
    EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
    EXPECT_EQ(exchange.message, "collector service is unavailable");
    EXPECT_EQ(exchange.windows_error, 2u);
    // The grace given to a server that might come back at once, and far less than the deadline.
    EXPECT_GE(waited, milliseconds(kVanishedPipeGraceMs - 100));
    EXPECT_LT(waited, milliseconds(15000));
}

// The server check sees the connected pipe before the request is written; a server it refuses
// hears nothing, and the service counts as unavailable.
TEST(PipeClientTest, ServerIsCheckedBeforeAnyByteIsWritten) {
    struct Case {
        const char* name;
        bool check_given;
        bool trusted;
    };
    const Case cases[] = {
        {"server refused", true, false},
        {"no check at all", false, false},
        {"server trusted", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring name = UniquePipeName();
        std::string received;  // by the stand-in's thread, as is the count; read once it has been joined
        int connections = 0;
        DWORD checked_server = 0;
        PipeExchangeResult exchange;
        {
            StandInPipeServer server(
                [&](HANDLE pipe, HANDLE stop) {
                    ++connections;
                    if (!c.trusted) {
                        received = testing::ReadUntilClientCloses(pipe, stop);
                    } else if (ReadRequestFrame(pipe, stop, received)) {
                        WriteReplyFrame(pipe, stop, kDenial);
                    }
                },
                1, name);
            ASSERT_TRUE(server.Listening());
            PipeClientOptions options{name, nullptr};
            if (c.check_given) {
                options.server_check = [&](HANDLE pipe) {
                    ULONG server_process = 0;
                    if (::GetNamedPipeServerProcessId(pipe, &server_process)) {
                        checked_server = server_process;
                    }
                    return c.trusted;
                };
            }
            exchange = ExchangePipeRequest(kRequest, options);
        }
        EXPECT_EQ(connections, 1);
        if (c.trusted) {
            EXPECT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
            EXPECT_EQ(exchange.payload, kDenial);
            EXPECT_EQ(received, kRequest);
        } else {
            EXPECT_FALSE(exchange.ok);
            EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
            EXPECT_EQ(exchange.windows_error, 5u);
            EXPECT_EQ(exchange.payload, "");
            EXPECT_EQ(received, "") << "the refused server was sent " << received.size() << " bytes";
        }
        if (c.check_given) {
            EXPECT_EQ(checked_server, ::GetCurrentProcessId()) << "the check was not given the connected pipe";
        }
    }
}

}  // namespace
}  // namespace terminal_collector
