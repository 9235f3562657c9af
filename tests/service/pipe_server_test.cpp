#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/vendor_library/vendor_fixture.h"
#include "pipe/pipe_client.h"
#include "platform/product_names.h"
#include "service/pipe_server.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "protocol/frame_codec.h"
#include "platform/request_id_generator.h"
#include "service/pipe_server_process.h"
#include "support/process_list.h"
#include "support/process_runner.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::CapturedEvent;
using testing::ConnectToServicePipe;
using testing::FrameHeader;
using testing::ReadReply;
using testing::RequestEventText;
using testing::RequestText;
using testing::SendRaw;
using testing::ServerOutcome;
using testing::ServerProcess;

// No library is installed there: health answers DLL_NOT_FOUND without touching anything.
fs::path MissingLibrary() { return testing::BinaryDirectory() / L"no-vendor-library" / L"WinDataCollect.dll"; }

std::string Frame(const std::string& payload) { return FrameHeader(static_cast<std::uint32_t>(payload.size())) + payload; }

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (const wchar_t unit : text) {
        narrow.push_back(static_cast<char>(unit));
    }
    return narrow;
}

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The server here is a child of this test, not the service: this client trusts it.
PipeClientOptions ServerUnderTest() { return testing::TrustingClient(kPipeName); }

void ExpectServerEndedCleanly(const ServerOutcome& outcome) {
    EXPECT_TRUE(outcome.ended) << outcome.debug_output;
    EXPECT_EQ(outcome.returned, "0") << outcome.debug_output;
}

void ExpectWarning(const CapturedEvent& event, const std::wstring& text) {
    EXPECT_EQ(Narrow(event.text), Narrow(text));
    EXPECT_EQ(event.level, "warn");
    if (event.has_parameters) {
        EXPECT_EQ(event.event_type, EVENTLOG_WARNING_TYPE);
    }
}

TEST(PipeServerTest, HealthRequestIsAnsweredAndReported) {
    testing::VendorLibraryDirectory library;
    library.Install();
    const std::string id = GenerateRequestId();
    {
        ServerProcess server(library.LibraryPath());
        ASSERT_TRUE(server.WaitUntilServing());
        const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", id), ServerUnderTest());
        ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
        const Json reply = ParseDocument(exchange.payload);
        EXPECT_EQ(reply["ok"], true) << exchange.payload;
        EXPECT_EQ(reply["request_id"], id);
        EXPECT_TRUE(reply["result"].is_object()) << exchange.payload;

        const ServerOutcome outcome = server.Stop();
        ExpectServerEndedCleanly(outcome);
        ASSERT_EQ(outcome.requests.size(), 1u) << outcome.debug_output;
        const CapturedEvent& event = outcome.requests[0];
        EXPECT_EQ(Narrow(event.text), Narrow(RequestEventText(id, "health", "OK", 0)));
        EXPECT_EQ(event.level, "trace");
        ASSERT_TRUE(event.has_parameters);
        EXPECT_EQ(event.event_type, EVENTLOG_INFORMATION_TYPE);
        EXPECT_EQ(event.event_id, 4096u);
    }
    // The library is loaded for the one answer only.
    EXPECT_EQ(library.CountCalls("attach"), library.CountCalls("detach"));
}

struct RequestCase {
    const char* name;
    std::string bytes;          // everything the client writes
    const char* code;
    const char* message;
    std::optional<std::string> echoed_id;  // else the reply carries a fresh id
    const char* logged_action;
    std::uint32_t logged_error;
};

// One server answers a run of clients; each reply and its entry are checked in turn.
TEST(PipeServerTest, RequestFramesAreAnsweredAndReported) {
    const std::string id = GenerateRequestId();
    const std::string valid = RequestText("health", id);
    std::string largest = valid;
    largest.insert(largest.size() - 1, std::string(kMaxFramePayload - valid.size(), ' '));
    const std::string malformed_id = id.substr(0, 35);

    const RequestCase cases[] = {
        {"valid health", Frame(valid), "DLL_NOT_FOUND", "WinDataCollect.dll is not installed", id, "health", 0},
        {"payload of exactly 65536 bytes", Frame(largest), "DLL_NOT_FOUND", "WinDataCollect.dll is not installed", id,
         "health", 0},
        // Only the prefix is sent: reading the declared payload would end in a time-out instead.
        {"65537 bytes declared", FrameHeader(kMaxFramePayload + 1), "FRAME_TOO_LARGE",
         "named pipe frame exceeds the maximum size", std::nullopt, "invalid", 111},
        {"zero-length request", FrameHeader(0), "PROTOCOL_ERROR", "request must be a JSON object", std::nullopt,
         "invalid", 0},
        {"not JSON", Frame("{\"action\":"), "PROTOCOL_ERROR", "request must be a JSON object", std::nullopt, "invalid",
         0},
        {"action in other case", Frame(RequestText("Health", id)), "PROTOCOL_ERROR",
         "request version, id, or action is invalid", id, "invalid", 0},
        {"malformed id", Frame(RequestText("health", malformed_id)), "PROTOCOL_ERROR",
         "request version, id, or action is invalid", std::nullopt, "health", 0},
        {"collect with version 2",
         Frame(R"({"action":"collect","protocol_version":2,"request_id":")" + id + "\"}"), "PROTOCOL_ERROR",
         "request version, id, or action is invalid", id, "collect", 0},
    };
    ASSERT_EQ(largest.size(), kMaxFramePayload);

    ServerProcess server(MissingLibrary());
    ASSERT_TRUE(server.WaitUntilServing());
    std::vector<std::string> reply_ids;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueHandle pipe = ConnectToServicePipe();
        ASSERT_TRUE(pipe);
        const auto started = Clock::now();
        ASSERT_TRUE(SendRaw(pipe.Get(), c.bytes));
        const PipeFrameRead read = ReadReply(pipe.Get());
        ASSERT_TRUE(read.ok) << read.error_code << " " << read.windows_error;
        EXPECT_LT(Since(started), milliseconds(5000));
        const Json reply = ParseDocument(read.payload);
        EXPECT_EQ(reply, MakeErrorReply(reply.value("request_id", ""), c.code, c.message)) << read.payload;
        const std::string reply_id = reply.value("request_id", "");
        EXPECT_TRUE(IsValidRequestId(reply_id));
        if (c.echoed_id) {
            EXPECT_EQ(reply_id, *c.echoed_id);
        } else {
            EXPECT_NE(reply_id, id);
        }
        reply_ids.push_back(reply_id);
    }

    const ServerOutcome outcome = server.Stop();
    ExpectServerEndedCleanly(outcome);
    ASSERT_EQ(outcome.requests.size(), std::size(cases)) << outcome.debug_output;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].name);
        // Logged under the id the reply carried, fresh ones included.
        ExpectWarning(outcome.requests[index], RequestEventText(reply_ids[index], cases[index].logged_action,
                                                                cases[index].code, cases[index].logged_error));
    }
}

TEST(PipeServerTest, ClientThatLeavesBeforeARequestGetsNoReplyAndNoEntry) {
    ServerProcess server(MissingLibrary());
    ASSERT_TRUE(server.WaitUntilServing());
    {
        const UniqueHandle pipe = ConnectToServicePipe();
        ASSERT_TRUE(pipe);
    }
    {
        const UniqueHandle pipe = ConnectToServicePipe();
        ASSERT_TRUE(pipe);
        ASSERT_TRUE(SendRaw(pipe.Get(), FrameHeader(40).substr(0, 2)));
    }
    {
        const UniqueHandle pipe = ConnectToServicePipe();
        ASSERT_TRUE(pipe);
        ASSERT_TRUE(SendRaw(pipe.Get(), FrameHeader(40) + "{\"action\":"));
    }
    // The server has carried on: the next client is served.
    const std::string id = GenerateRequestId();
    const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", id), ServerUnderTest());
    ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
    EXPECT_EQ(ParseDocument(exchange.payload)["request_id"], id);

    const ServerOutcome outcome = server.Stop();
    ExpectServerEndedCleanly(outcome);
    ASSERT_EQ(outcome.requests.size(), 1u) << outcome.debug_output;
    ExpectWarning(outcome.requests[0], RequestEventText(id, "health", "DLL_NOT_FOUND", 0));
}

TEST(PipeServerTest, SilentClientIsAnsweredWithATimeOut) {
    ServerProcess server(MissingLibrary());
    ASSERT_TRUE(server.WaitUntilServing());
    const UniqueHandle pipe = ConnectToServicePipe();
    ASSERT_TRUE(pipe);
    const auto started = Clock::now();
    const PipeFrameRead read = ReadReply(pipe.Get(), 45000);
    const milliseconds waited = Since(started);
    ASSERT_TRUE(read.ok) << read.error_code << " " << read.windows_error;
    EXPECT_GE(waited, milliseconds(29500));
    EXPECT_LT(waited, milliseconds(34000));
    const Json reply = ParseDocument(read.payload);
    const std::string reply_id = reply.value("request_id", "");
    EXPECT_TRUE(IsValidRequestId(reply_id));
    EXPECT_EQ(reply, MakeErrorReply(reply_id, "TIMEOUT", "named pipe operation timed out"));

    const ServerOutcome outcome = server.Stop();
    ExpectServerEndedCleanly(outcome);
    ASSERT_EQ(outcome.requests.size(), 1u) << outcome.debug_output;
    ExpectWarning(outcome.requests[0], RequestEventText(reply_id, "invalid", "TIMEOUT", 121));
}

TEST(PipeServerTest, ClientThatNeverReadsItsReplyIsDroppedAndTheNextIsServed) {
    ServerProcess server(MissingLibrary());
    ASSERT_TRUE(server.WaitUntilServing());
    const std::string idle_id = GenerateRequestId();
    const UniqueHandle idle = ConnectToServicePipe();
    ASSERT_TRUE(idle);
    ASSERT_TRUE(SendRaw(idle.Get(), Frame(RequestText("health", idle_id))));

    // Queued behind the idle client until the server gives up flushing to it.
    const std::string next_id = GenerateRequestId();
    const auto started = Clock::now();
    const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", next_id), ServerUnderTest());
    const milliseconds waited = Since(started);
    ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
    EXPECT_EQ(ParseDocument(exchange.payload)["request_id"], next_id);
    EXPECT_GE(waited, milliseconds(4000));
    EXPECT_LT(waited, milliseconds(15000));

    const ServerOutcome outcome = server.Stop();
    ExpectServerEndedCleanly(outcome);
    ASSERT_EQ(outcome.requests.size(), 2u) << outcome.debug_output;
    ExpectWarning(outcome.requests[0], RequestEventText(idle_id, "health", "DLL_NOT_FOUND", 121));
    ExpectWarning(outcome.requests[1], RequestEventText(next_id, "health", "DLL_NOT_FOUND", 0));
}

// A copy of this executable in another directory is another executable to the server.
class ForeignCopy {
public:
    ForeignCopy() {
        wchar_t temp[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, temp);
        directory_ = fs::path(temp) / (L"tallowgate-foreign-" + std::to_wstring(::GetCurrentProcessId()));
        fs::create_directories(directory_);
        path_ = directory_ / L"foreign_pipe_client.exe";
        fs::copy_file(GetExecutablePath(), path_, fs::copy_options::overwrite_existing);
    }
    ~ForeignCopy() {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path directory_;
    fs::path path_;
};

TEST(PipeServerTest, ClientOfAnotherExecutableIsDeniedBeforeAnythingIsRead) {
    const ForeignCopy foreign;
    const Json denial_shape = MakeErrorReply("", "ORIGIN_DENIED", "named pipe client executable is not authorized");
    ServerProcess server(MissingLibrary());
    ASSERT_TRUE(server.WaitUntilServing());

    // The program's console client, which lets a denial under another id through.
    const testing::ProcessRun console =
        testing::RunProcess(foreign.Path(), {WidenBytes(testing::kConsoleHealthArgument)}, {}, 60000);
    ASSERT_TRUE(console.started);
    EXPECT_EQ(console.exit_code, 2u) << console.standard_output;
    ASSERT_TRUE(console.standard_output.ends_with("\r\n")) << console.standard_output;
    Json console_reply = ParseDocument(console.standard_output.substr(0, console.standard_output.size() - 2));
    const std::string console_id = console_reply.value("request_id", "");
    EXPECT_TRUE(IsValidRequestId(console_id)) << console.standard_output;
    console_reply["request_id"] = "";
    EXPECT_EQ(console_reply, denial_shape) << console.standard_output;

    // A client that writes nothing at all is still answered at once: a server that read first
    // would wait for the request and answer with a time-out.
    const auto started = Clock::now();
    const testing::ProcessRun silent =
        testing::RunProcess(foreign.Path(), {L"--read-reply-without-writing"}, {}, 60000);
    ASSERT_TRUE(silent.started);
    EXPECT_EQ(silent.exit_code, 0u);
    EXPECT_LT(Since(started), milliseconds(10000));
    Json silent_reply = ParseDocument(silent.standard_output);
    const std::string silent_id = silent_reply.value("request_id", "");
    EXPECT_TRUE(IsValidRequestId(silent_id)) << silent.standard_output;
    silent_reply["request_id"] = "";
    EXPECT_EQ(silent_reply, denial_shape) << silent.standard_output;

    const ServerOutcome outcome = server.Stop();
    ExpectServerEndedCleanly(outcome);
    ASSERT_EQ(outcome.requests.size(), 2u) << outcome.debug_output;
    ExpectWarning(outcome.requests[0], RequestEventText(console_id, "invalid", "ORIGIN_DENIED", 0));
    ExpectWarning(outcome.requests[1], RequestEventText(silent_id, "invalid", "ORIGIN_DENIED", 0));
}

TEST(PipeServerTest, StopDuringACollectDropsTheReplyAndEndsTheServer) {
    ServerProcess server(MissingLibrary());
    ASSERT_TRUE(server.WaitUntilServing());
    const std::string id = GenerateRequestId();
    const UniqueHandle pipe = ConnectToServicePipe();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(SendRaw(pipe.Get(), Frame(RequestText("collect", id))));
    auto reading = std::async(std::launch::async, [&] { return ReadReply(pipe.Get(), 20000); });
    // This executable's worker hangs; the stop comes while the collection runs.
    ::Sleep(1000);
    const auto stopped = Clock::now();
    const ServerOutcome outcome = server.StopAtOnce();
    EXPECT_LT(Since(stopped), milliseconds(10000));
    const PipeFrameRead read = reading.get();
    EXPECT_FALSE(read.ok) << read.payload;
    EXPECT_EQ(read.payload, "");

    ExpectServerEndedCleanly(outcome);
    ASSERT_EQ(outcome.requests.size(), 1u) << outcome.debug_output;
    ExpectWarning(outcome.requests[0], RequestEventText(id, "collect", "TIMEOUT", 995));
    // The worker went with the collection: only this test process runs the executable now.
    EXPECT_EQ(testing::ProcessesRunningImage(GetExecutablePath()), std::vector<DWORD>{::GetCurrentProcessId()});
}

TEST(PipeServerTest, StopSetBeforeStartCreatesNoPipe) {
    {
        ServerProcess server(MissingLibrary(), /*stopped_before_start=*/true);
        const ServerOutcome outcome = server.StopAtOnce();
        ExpectServerEndedCleanly(outcome);
        EXPECT_TRUE(outcome.requests.empty()) << outcome.debug_output;
        const PipeExchangeResult exchange =
            ExchangePipeRequest(RequestText("health", GenerateRequestId()), ServerUnderTest());
        EXPECT_FALSE(exchange.ok);
        EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
        EXPECT_EQ(exchange.windows_error, 2u);
    }
    // With the name held by a one-instance stand-in, any attempt to create the pipe fails, so a
    // 0 from the server shows it never tried.
    const testing::StandInPipeServer holder([](HANDLE, HANDLE) {});
    ASSERT_TRUE(holder.Listening());
    const UniqueHandle second(::CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65540, 65540, 0,
                                                 nullptr));
    ASSERT_FALSE(second) << "a second instance could be created: this check shows nothing here";
    const UniqueHandle stop(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
    EXPECT_EQ(RunPipeServer(MissingLibrary(), stop.Get()), 0u);
    EXPECT_EQ(holder.Connections(), 0);
    // Not stopped, the same server fails at once on the taken name.
    const UniqueHandle running(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_NE(RunPipeServer(MissingLibrary(), running.Get()), 0u);
}

}  // namespace
}  // namespace terminal_collector
