#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/vendor_library/vendor_fixture.h"
#include "pipe/pipe_client.h"
#include "pipe/pipe_io.h"
#include "pipe/pipe_listener.h"
#include "platform/paths.h"
#include "platform/request_id_generator.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"
#include "service/health_answerer.h"
#include "service/pipe_client_modes.h"
#include "service/pipe_server.h"
#include "service/request_router.h"
#include "service/worker_supervisor.h"
#include "support/case_names.h"
#include "support/listener_thread.h"
#include "support/process_list.h"
#include "support/process_runner.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Frame;
using testing::FrameHeader;

// Long enough for a client of this process to write its request and read its reply, short
// enough that a test whose client does neither need not wait for the service's own limits.
constexpr DWORD kShortLimitMs = 300;

using CollectFunction = std::function<Json(const std::string& request_id, HANDLE stop_event)>;

// One request as the router reported it.
struct ReportedRequest {
    std::string request_id;
    std::string action;
    std::string result_code;
    std::uint32_t windows_error = 0;
    bool operator==(const ReportedRequest&) const = default;
};

void PrintTo(const ReportedRequest& r, std::ostream* out) {
    *out << "{" << r.request_id << ", " << r.action << ", " << r.result_code << ", " << r.windows_error << "}";
}

// The router's reports, kept in the order made; the server reports on its own thread.
class RequestRecorder {
public:
    void Record(const std::string& request_id, const std::string& action, const std::string& result_code,
                std::uint32_t windows_error) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back({request_id, action, result_code, windows_error});
        }
        changed_.notify_all();
    }

    // What has been reported once there are at least `count` reports, or when the time is up.
    std::vector<ReportedRequest> WaitFor(std::size_t count, milliseconds timeout = milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
        return reports_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ReportedRequest> reports_;
};

// No library is installed there: health answers DLL_NOT_FOUND without touching anything.
fs::path MissingLibrary() {
    return testing::BinaryDirectory() / L"no-vendor-library" / L"WinDataCollect.dll";
}

PipeClientVerdict AnyClient(HANDLE) {
    return {true, 0};
}

Json UnexpectedCollect(const std::string& request_id, HANDLE) {
    ADD_FAILURE() << "collect was not expected here";
    return MakeErrorReply(request_id, error_code::kInternalError, "unexpected collect");
}

struct ServerSetup {
    fs::path library_path = MissingLibrary();
    DWORD health_timeout_ms = kHealthTimeoutMs;
    PipeClientCheck client_check = AnyClient;
    DWORD request_read_timeout_ms = kShortLimitMs;
    DWORD reply_write_timeout_ms = kShortLimitMs;
    DWORD refusal_write_timeout_ms = kShortLimitMs;
    CollectFunction collect = UnexpectedCollect;
    std::function<bool(std::uint32_t client_process_id)> turn_away;  // empty: none turned away
    bool report_unserved_apart = false;  // else unserved connections are reported as any other
};

// The service's listener and request router on a thread of this process, on a pipe name of
// its own, with every report recorded.
class RouterServer {
public:
    explicit RouterServer(ServerSetup setup = {}) : health_(setup.library_path, setup.health_timeout_ms) {
        router_.health = [this](const std::string& request_id, HANDLE stop_event) {
            return health_.Answer(request_id, stop_event);
        };
        router_.request_read_timeout_ms = setup.request_read_timeout_ms;
        router_.reply_write_timeout_ms = setup.reply_write_timeout_ms;
        router_.refusal_write_timeout_ms = setup.refusal_write_timeout_ms;
        router_.collect = setup.collect;
        router_.report = [this](const std::string& id, const std::string& action, const std::string& code,
                                std::uint32_t windows_error) { reports_.Record(id, action, code, windows_error); };
        router_.turn_away = setup.turn_away;
        if (setup.report_unserved_apart) {
            router_.report_unserved = [this](const UnservedConnection& c) {
                unserved_processes_.push_back(c.client_process_id);  // read only once recorded below
                unserved_.Record(c.request_id, c.action, c.result_code, c.windows_error);
            };
        }
        PipeListenerOptions listener;
        listener.security_descriptor = kPipeSecurityDescriptor;
        listener.default_timeout_ms = kPipeDefaultTimeoutMs;
        listener.client_check = setup.client_check;
        listener_.emplace(listener, [this](HANDLE pipe, HANDLE stop_event, const PipeClientCheck& client_check) {
            ServeConnection(pipe, stop_event, client_check, router_);
        });
    }

    bool WaitUntilListening() const { return listener_->WaitUntilListening(); }
    const std::wstring& Name() const { return listener_->Name(); }
    HANDLE StopEvent() const { return listener_->StopEvent(); }
    RequestRecorder& Reports() { return reports_; }
    RequestRecorder& UnservedReports() { return unserved_; }
    // The client process of each unserved report, once UnservedReports has them all.
    const std::vector<std::uint32_t>& UnservedProcesses() const { return unserved_processes_; }
    // What the listener returned once stopped; nullopt when it did not end within ten seconds.
    std::optional<std::uint32_t> Stop() { return listener_->Stop(); }

    // A client of the production pipe client that trusts this server.
    PipeClientOptions Client() const { return testing::TrustingClient(Name()); }
    UniqueHandle Connect() const { return testing::OpenPipeClient(Name()); }

private:
    RequestRecorder reports_;
    RequestRecorder unserved_;
    std::vector<std::uint32_t> unserved_processes_;
    HealthAnswerer health_;
    RequestRouterOptions router_;
    std::optional<testing::ListenerThread> listener_;  // last: it ends before what it uses goes
};

// A request document with the members in the order given, e.g. a valid health request.
std::string RequestText(const std::string& action, const std::string& request_id) {
    return R"({"action":")" + action + R"(","protocol_version":1,"request_id":")" + request_id + R"("})";
}

bool SendRaw(HANDLE pipe, const std::string& bytes) {
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    return TransferPipeBytes(pipe, std::span<std::uint8_t>(buffer), PipeDirection::Write, nullptr,
                             ::GetTickCount64() + 10000)
               .status == PipeIoStatus::Ok;
}

PipeFrameRead ReadReply(HANDLE pipe, DWORD timeout_ms = 10000) {
    return ReadPipeFrame(pipe, nullptr, ::GetTickCount64() + timeout_ms);
}

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(PipeServerTest, HealthRequestIsAnsweredAndReported) {
    testing::VendorLibraryDirectory library;
    library.Install();
    const std::string id = GenerateRequestId();
    ServerSetup setup;
    setup.library_path = library.LibraryPath();
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());

    const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", id), server.Client());
    ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
    const Json reply = ParseDocument(exchange.payload);
    EXPECT_EQ(reply["ok"], true) << exchange.payload;
    EXPECT_EQ(reply["request_id"], id);
    EXPECT_TRUE(reply["result"].is_object()) << exchange.payload;
    EXPECT_EQ(server.Reports().WaitFor(1), (std::vector<ReportedRequest>{{id, "health", "OK", 0}}));
    // The library was loaded for the one answer only, and is gone while the server goes on.
    EXPECT_GE(library.CountCalls("attach"), 1u);
    EXPECT_EQ(library.CountCalls("attach"), library.CountCalls("detach"));
    EXPECT_EQ(server.Stop(), 0u);
}

// Waits up to ten seconds for the stand-in library to have logged a call `count` times.
bool WaitForCalls(const testing::VendorLibraryDirectory& library, const std::string& word, std::size_t count) {
    const auto start = Clock::now();
    while (library.CountCalls(word) < count) {
        if (Since(start) > milliseconds(10000)) {
            return false;
        }
        ::Sleep(20);
    }
    return true;
}

Json HealthReply(const RouterServer& server, const std::string& id) {
    const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", id), server.Client());
    return exchange.ok ? ParseDocument(exchange.payload) : Json(exchange.error_code);
}

// A vendor library that hangs while health loads it is waited for no longer than the health
// limit. The client hears TIMEOUT and the server goes on; while that call is still out, health
// is answered TIMEOUT at once without touching the library again; once it has returned, health
// is answered as before.
TEST(PipeServerTest, HealthThatHangsInTheLibraryTimesOutAndTheServerGoesOn) {
    testing::VendorLibraryDirectory library;
    library.Install();
    library.SetBehaviour("version_action=sleep:4000\n");
    ServerSetup setup;
    setup.library_path = library.LibraryPath();
    setup.health_timeout_ms = kShortLimitMs;
    setup.collect = [](const std::string& id, HANDLE) {
        Json reply = MakeReplyEnvelope(id, true);
        reply["result"] = Json::object();
        return reply;
    };
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    const std::string first = GenerateRequestId();
    const std::string second = GenerateRequestId();
    const std::string collect = GenerateRequestId();
    const std::string third = GenerateRequestId();

    const auto started = Clock::now();
    EXPECT_EQ(HealthReply(server, first), MakeErrorReply(first, "TIMEOUT", "collector SDK request timed out"));
    EXPECT_LT(Since(started), milliseconds(3000));
    EXPECT_EQ(HealthReply(server, second), MakeErrorReply(second, "TIMEOUT", "collector SDK request timed out"));
    EXPECT_EQ(library.CountCalls("version"), 1u) << "a second call went into a library that is still busy";
    const PipeExchangeResult collected = ExchangePipeRequest(RequestText("collect", collect), server.Client());
    EXPECT_TRUE(collected.ok) << collected.error_code;

    ASSERT_TRUE(WaitForCalls(library, "detach", 1)) << "the first call never returned";
    library.SetBehaviour("");
    const Json answered = HealthReply(server, third);
    EXPECT_EQ(answered["ok"], true) << answered.dump();
    EXPECT_EQ(server.Reports().WaitFor(4), (std::vector<ReportedRequest>{{first, "health", "TIMEOUT", 0},
                                                                         {second, "health", "TIMEOUT", 0},
                                                                         {collect, "collect", "OK", 0},
                                                                         {third, "health", "OK", 0}}));
    EXPECT_EQ(server.Stop(), 0u);
}

// The stop event ends the wait for a health call at once, as it ends a collection.
TEST(PipeServerTest, StopDuringAHealthCallEndsTheServerAtOnce) {
    testing::VendorLibraryDirectory library;
    library.Install();
    library.SetBehaviour("version_action=sleep:4000\n");
    ServerSetup setup;
    setup.library_path = library.LibraryPath();
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    const std::string id = GenerateRequestId();
    const UniqueHandle pipe = server.Connect();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(SendRaw(pipe.Get(), Frame(RequestText("health", id))));
    ASSERT_TRUE(WaitForCalls(library, "version", 1));

    const auto stopped = Clock::now();
    EXPECT_EQ(server.Stop(), 0u);
    EXPECT_LT(Since(stopped), milliseconds(2000));
    EXPECT_EQ(server.Reports().WaitFor(1, milliseconds(0)),
              (std::vector<ReportedRequest>{{id, "health", "TIMEOUT", 995}}));
    // The library is left alone until its call returns; only then may its directory go.
    EXPECT_TRUE(WaitForCalls(library, "detach", 1));
}

// One server answers a run of clients; each reply and its report are checked in turn.
TEST(PipeServerTest, RequestFramesAreAnsweredAndReported) {
    struct RequestCase {
        const char* name;
        std::string bytes;  // everything the client writes
        const char* code;
        const char* message;
        std::optional<std::string> echoed_id;  // else the reply carries a fresh id
        const char* logged_action;
        std::uint32_t logged_error;
    };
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
        {"action named twice",
         Frame(R"({"action":"collect","action":"health","protocol_version":1,"request_id":")" + id + "\"}"),
         "PROTOCOL_ERROR", "request must be a JSON object", std::nullopt, "invalid", 0},
        {"action in other case", Frame(RequestText("Health", id)), "PROTOCOL_ERROR",
         "request version, id, or action is invalid", id, "invalid", 0},
        {"malformed id", Frame(RequestText("health", malformed_id)), "PROTOCOL_ERROR",
         "request version, id, or action is invalid", std::nullopt, "health", 0},
        {"collect with version 2", Frame(R"({"action":"collect","protocol_version":2,"request_id":")" + id + "\"}"),
         "PROTOCOL_ERROR", "request version, id, or action is invalid", id, "collect", 0},
        // One deadline covers the prefix and the payload together.
        {"payload cut short", FrameHeader(40) + "{\"action\":", "TIMEOUT", "named pipe operation timed out",
         std::nullopt, "invalid", 121},
    };
    ASSERT_EQ(largest.size(), kMaxFramePayload);

    RouterServer server;
    ASSERT_TRUE(server.WaitUntilListening());
    std::vector<ReportedRequest> expected;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueHandle pipe = server.Connect();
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
        // Reported under the id the reply carried, fresh ones included.
        expected.push_back({reply_id, c.logged_action, c.code, c.logged_error});
    }
    EXPECT_EQ(server.Reports().WaitFor(expected.size()), expected);
    EXPECT_EQ(server.Stop(), 0u);
}

TEST(PipeServerTest, ClientThatLeavesBeforeARequestGetsNoReplyAndNoReport) {
    RouterServer server;
    ASSERT_TRUE(server.WaitUntilListening());
    {
        const UniqueHandle pipe = server.Connect();
        ASSERT_TRUE(pipe);
    }
    {
        const UniqueHandle pipe = server.Connect();
        ASSERT_TRUE(pipe);
        ASSERT_TRUE(SendRaw(pipe.Get(), FrameHeader(40).substr(0, 2)));
    }
    {
        const UniqueHandle pipe = server.Connect();
        ASSERT_TRUE(pipe);
        ASSERT_TRUE(SendRaw(pipe.Get(), FrameHeader(40) + "{\"action\":"));
    }
    // The server has carried on: the next client is served, and is the first one reported.
    const std::string id = GenerateRequestId();
    const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", id), server.Client());
    ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
    EXPECT_EQ(ParseDocument(exchange.payload)["request_id"], id);
    EXPECT_EQ(server.Reports().WaitFor(1), (std::vector<ReportedRequest>{{id, "health", "DLL_NOT_FOUND", 0}}));
    EXPECT_EQ(server.Stop(), 0u);
    EXPECT_EQ(server.Reports().WaitFor(2, milliseconds(0)).size(), 1u);
}

// Every way a client can break off, over and over: a handle left behind on any error path (an
// event of a transfer, the flush thread) shows after a few dozen rounds.
TEST(PipeServerTest, BrokenClientsLeaveNoHandleBehind) {
    RouterServer server;
    ASSERT_TRUE(server.WaitUntilListening());
    const auto broken_clients = [&] {
        server.Connect();  // leaves at once
        {
            const UniqueHandle pipe = server.Connect();
            SendRaw(pipe.Get(), FrameHeader(40).substr(0, 2));  // leaves inside the header
        }
        {
            const UniqueHandle pipe = server.Connect();
            SendRaw(pipe.Get(), FrameHeader(40) + "{\"action\":");  // leaves inside the payload
        }
        for (const std::string& bytes : {Frame("{\"action\":"), FrameHeader(kMaxFramePayload + 1), std::string()}) {
            // A bad frame, an oversize one, and nothing at all (answered when the read times out).
            const UniqueHandle pipe = server.Connect();
            SendRaw(pipe.Get(), bytes);
            ReadReply(pipe.Get());
        }
        {
            // A client that does not read its reply until the write has timed out.
            const UniqueHandle pipe = server.Connect();
            SendRaw(pipe.Get(), Frame(RequestText("health", GenerateRequestId())));
            ::WaitForSingleObject(pipe.Get(), kShortLimitMs * 3);
        }
    };
    const DWORD own_process = ::GetCurrentProcessId();
    broken_clients();
    const DWORD before = testing::CountProcessHandles(own_process);
    ASSERT_GT(before, 0u);
    for (int round = 0; round < 15; ++round) {
        broken_clients();
    }
    EXPECT_LE(testing::CountProcessHandles(own_process), before + 3) << "before: " << before;
    EXPECT_EQ(server.Stop(), 0u);
}

// The limits as the service runs them, and a short one showing the same behaviour quickly.
struct LimitCase {
    const char* name;
    DWORD limit_ms;
    milliseconds at_least;
    milliseconds below;
};

class SilentClientTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SilentClientTest, IsAnsweredWithATimeOut) {
    const LimitCase& c = GetParam();
    ServerSetup setup;
    setup.request_read_timeout_ms = c.limit_ms;
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    const UniqueHandle pipe = server.Connect();
    ASSERT_TRUE(pipe);
    const auto started = Clock::now();
    const PipeFrameRead read = ReadReply(pipe.Get(), c.limit_ms + 15000);
    const milliseconds waited = Since(started);
    ASSERT_TRUE(read.ok) << read.error_code << " " << read.windows_error;
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.below);
    const Json reply = ParseDocument(read.payload);
    const std::string reply_id = reply.value("request_id", "");
    EXPECT_TRUE(IsValidRequestId(reply_id));
    EXPECT_EQ(reply, MakeErrorReply(reply_id, "TIMEOUT", "named pipe operation timed out"));
    EXPECT_EQ(server.Reports().WaitFor(1), (std::vector<ReportedRequest>{{reply_id, "invalid", "TIMEOUT", 121}}));
    EXPECT_EQ(server.Stop(), 0u);
}

INSTANTIATE_TEST_SUITE_P(PipeServerTest, SilentClientTest,
                         ::testing::Values(LimitCase{"short limit", kShortLimitMs, milliseconds(kShortLimitMs - 50),
                                                     milliseconds(5000)},
                                           LimitCase{"the service's limit", kRequestReadTimeoutMs, milliseconds(29500),
                                                     milliseconds(34000)}),
                         testing::RowName());

class ClientThatNeverReadsItsReplyTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ClientThatNeverReadsItsReplyTest, IsDroppedAndTheNextIsServed) {
    const LimitCase& c = GetParam();
    ServerSetup setup;
    setup.reply_write_timeout_ms = c.limit_ms;
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    const std::string idle_id = GenerateRequestId();
    const UniqueHandle idle = server.Connect();
    ASSERT_TRUE(idle);
    ASSERT_TRUE(SendRaw(idle.Get(), Frame(RequestText("health", idle_id))));

    // Queued behind the idle client until the server gives up flushing to it.
    const std::string next_id = GenerateRequestId();
    const auto started = Clock::now();
    const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", next_id), server.Client());
    const milliseconds waited = Since(started);
    ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
    EXPECT_EQ(ParseDocument(exchange.payload)["request_id"], next_id);
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.below);
    EXPECT_EQ(server.Reports().WaitFor(2), (std::vector<ReportedRequest>{
                                               {idle_id, "health", "DLL_NOT_FOUND", 121},
                                               {next_id, "health", "DLL_NOT_FOUND", 0},
                                           }));
    EXPECT_EQ(server.Stop(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PipeServerTest, ClientThatNeverReadsItsReplyTest,
    ::testing::Values(LimitCase{"short limit", kShortLimitMs, milliseconds(kShortLimitMs - 50), milliseconds(5000)},
                      LimitCase{"the service's limit", kReplyWriteTimeoutMs, milliseconds(4000), milliseconds(15000)}),
    testing::RowName());

const Json& DenialShape() {
    static const Json shape = MakeErrorReply("", "ORIGIN_DENIED", "named pipe client executable is not authorized");
    return shape;
}

// The reply's id, once the reply has been checked to be a denial under a fresh id.
std::string ExpectDenial(Json reply, const std::string& text) {
    const std::string reply_id = reply.value("request_id", "");
    EXPECT_TRUE(IsValidRequestId(reply_id)) << text;
    reply["request_id"] = "";
    EXPECT_EQ(reply, DenialShape()) << text;
    return reply_id;
}

TEST(PipeServerTest, RefusedClientIsDeniedBeforeAnythingIsRead) {
    struct Case {
        const char* name;
        PipeClientVerdict verdict;
        bool sends_request;
    };
    const Case cases[] = {
        {"someone else", {false, 0}, true},
        {"identity not established", {false, ERROR_ACCESS_DENIED}, true},
        // Answered at once: a server that read first would answer with a time-out.
        {"client that writes nothing", {false, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerSetup setup;
        setup.client_check = [verdict = c.verdict](HANDLE) { return verdict; };
        RouterServer server(setup);
        ASSERT_TRUE(server.WaitUntilListening());
        const std::string id = GenerateRequestId();
        const UniqueHandle pipe = server.Connect();
        ASSERT_TRUE(pipe);
        if (c.sends_request) {
            ASSERT_TRUE(SendRaw(pipe.Get(), Frame(RequestText("health", id))));
        }
        const PipeFrameRead read = ReadReply(pipe.Get());
        ASSERT_TRUE(read.ok) << read.error_code << " " << read.windows_error;
        const std::string reply_id = ExpectDenial(ParseDocument(read.payload), read.payload);
        EXPECT_NE(reply_id, id);
        EXPECT_EQ(server.Reports().WaitFor(1), (std::vector<ReportedRequest>{
                                                   {reply_id, "invalid", "ORIGIN_DENIED", c.verdict.windows_error},
                                               }));
        EXPECT_EQ(server.Stop(), 0u);
    }
}

// Refused and unreadable connections are reported apart, with the client's process, where the
// service asks for it; the requests it serves are reported as ever.
TEST(PipeServerTest, UnservedConnectionsAreReportedApartWithTheirClient) {
    struct Case {
        const char* name;
        bool authorized;
        std::string bytes;  // what the client writes
        const char* code;
        std::uint32_t windows_error;
    };
    const Case cases[] = {
        {"refused", false, "", "ORIGIN_DENIED", 0},
        {"nothing sent", true, "", "TIMEOUT", 121},
        {"65537 bytes declared", true, FrameHeader(kMaxFramePayload + 1), "FRAME_TOO_LARGE", 111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerSetup setup;
        setup.report_unserved_apart = true;
        setup.client_check = [authorized = c.authorized](HANDLE) { return PipeClientVerdict{authorized, 0}; };
        RouterServer server(setup);
        ASSERT_TRUE(server.WaitUntilListening());
        {
            const UniqueHandle pipe = server.Connect();
            ASSERT_TRUE(pipe);
            ASSERT_TRUE(SendRaw(pipe.Get(), c.bytes));
            const PipeFrameRead read = ReadReply(pipe.Get());
            ASSERT_TRUE(read.ok) << read.error_code;
            EXPECT_EQ(ParseDocument(read.payload)["error"]["code"], c.code);
        }
        const std::vector<ReportedRequest> unserved = server.UnservedReports().WaitFor(1);
        ASSERT_EQ(unserved.size(), 1u);
        EXPECT_EQ(unserved[0], (ReportedRequest{unserved[0].request_id, "invalid", c.code, c.windows_error}));
        EXPECT_EQ(server.UnservedProcesses(), std::vector<std::uint32_t>{::GetCurrentProcessId()});

        if (c.authorized) {
            const std::string id = GenerateRequestId();
            ASSERT_TRUE(ExchangePipeRequest(RequestText("health", id), server.Client()).ok);
            EXPECT_EQ(server.Reports().WaitFor(1), (std::vector<ReportedRequest>{{id, "health", "DLL_NOT_FOUND", 0}}));
        }
        EXPECT_EQ(server.Stop(), 0u);
        EXPECT_EQ(server.UnservedReports().WaitFor(2, milliseconds(0)).size(), 1u);
        EXPECT_EQ(server.Reports().WaitFor(2, milliseconds(0)).size(), c.authorized ? 1u : 0u);
    }
}

// A client turned away is disconnected before anything else: no check, no reply, no report.
TEST(PipeServerTest, TurnedAwayClientIsDroppedWithoutAWord) {
    std::vector<std::uint32_t> asked;  // read once the server has stopped
    int checks = 0;
    ServerSetup setup;
    setup.report_unserved_apart = true;
    setup.turn_away = [&asked](std::uint32_t client_process_id) {
        asked.push_back(client_process_id);
        return asked.size() == 1;
    };
    setup.client_check = [&checks](HANDLE) {
        ++checks;
        return PipeClientVerdict{true, 0};
    };
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    {
        const UniqueHandle pipe = server.Connect();
        ASSERT_TRUE(pipe);
        const PipeFrameRead read = ReadReply(pipe.Get());
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.payload, "");
    }
    const std::string id = GenerateRequestId();
    ASSERT_TRUE(ExchangePipeRequest(RequestText("health", id), server.Client()).ok);
    EXPECT_EQ(server.Reports().WaitFor(1), (std::vector<ReportedRequest>{{id, "health", "DLL_NOT_FOUND", 0}}));
    EXPECT_EQ(server.Stop(), 0u);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{::GetCurrentProcessId(), ::GetCurrentProcessId()}));
    EXPECT_TRUE(server.UnservedReports().WaitFor(1, milliseconds(0)).empty());
}

// A refused client that never reads its denial holds the one instance for the refusal's short
// limit, not for the limit of a served reply.
TEST(PipeServerTest, RefusedClientThatNeverReadsHoldsTheServerBriefly) {
    std::atomic<int> checks{0};
    ServerSetup setup;
    setup.reply_write_timeout_ms = 20000;
    setup.refusal_write_timeout_ms = kShortLimitMs;
    setup.client_check = [&checks](HANDLE) { return PipeClientVerdict{++checks > 1, 0}; };
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    const UniqueHandle idle = server.Connect();
    ASSERT_TRUE(idle);

    const std::string id = GenerateRequestId();
    const auto started = Clock::now();
    const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("health", id), server.Client());
    ASSERT_TRUE(exchange.ok) << exchange.error_code;
    EXPECT_LT(Since(started), milliseconds(10000));
    const std::vector<ReportedRequest> reports = server.Reports().WaitFor(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (ReportedRequest{reports[0].request_id, "invalid", "ORIGIN_DENIED", ERROR_SEM_TIMEOUT}));
    EXPECT_EQ(reports[1], (ReportedRequest{id, "health", "DLL_NOT_FOUND", 0}));
    EXPECT_EQ(server.Stop(), 0u);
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

TEST(PipeServerTest, ServiceClientCheckServesThisExecutableAndDeniesACopyElsewhere) {
    const ForeignCopy foreign;
    ServerSetup setup;
    setup.client_check = IsAuthorizedPipeClient;
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    const std::wstring name_argument = server.Name();

    // This process runs the server's own executable.
    const std::string own_id = GenerateRequestId();
    const PipeExchangeResult own = ExchangePipeRequest(RequestText("health", own_id), server.Client());
    ASSERT_TRUE(own.ok) << own.error_code << " " << own.windows_error;
    EXPECT_EQ(ParseDocument(own.payload)["request_id"], own_id);

    // The program's console client, which lets a denial under another id through.
    const testing::ProcessRun console =
        testing::RunProcess(foreign.Path(), {WidenBytes(testing::kConsoleHealthArgument), name_argument}, {}, 60000);
    ASSERT_TRUE(console.started);
    EXPECT_EQ(console.exit_code, 2u) << console.standard_output;
    ASSERT_TRUE(console.standard_output.ends_with("\r\n")) << console.standard_output;
    const std::string console_id = ExpectDenial(
        ParseDocument(console.standard_output.substr(0, console.standard_output.size() - 2)), console.standard_output);

    // A client that writes nothing at all is still answered at once: a server that read first
    // would answer it with a time-out.
    const auto started = Clock::now();
    const testing::ProcessRun silent = testing::RunProcess(
        foreign.Path(), {WidenBytes(testing::kReadReplyWithoutWritingArgument), name_argument}, {}, 60000);
    ASSERT_TRUE(silent.started);
    EXPECT_EQ(silent.exit_code, 0u);
    EXPECT_LT(Since(started), milliseconds(10000));
    const std::string silent_id = ExpectDenial(ParseDocument(silent.standard_output), silent.standard_output);

    EXPECT_EQ(server.Reports().WaitFor(3), (std::vector<ReportedRequest>{
                                               {own_id, "health", "DLL_NOT_FOUND", 0},
                                               {console_id, "invalid", "ORIGIN_DENIED", 0},
                                               {silent_id, "invalid", "ORIGIN_DENIED", 0},
                                           }));
    EXPECT_EQ(server.Stop(), 0u);
}

TEST(PipeServerTest, CollectIsHandedToTheCollectionAndItsReplyPassedOn) {
    struct Case {
        const char* name;
        std::function<Json(const std::string& id)> reply;  // what the collection answers
        bool passed_on;                                    // else the service's own failure reply
        const char* logged_code;
    };
    const Case cases[] = {
        {"complete collection",
         [](const std::string& id) {
             Json reply = MakeReplyEnvelope(id, true);
             reply["result"] = Json::object({{"payload_length", 3}});
             return reply;
         },
         true, "OK"},
        {"incomplete collection",
         [](const std::string& id) {
             Json reply =
                 MakeErrorReply(id, "COLLECT_FAILED", "WinDataCollect.dll reported incomplete terminal information");
             reply["result"] = Json::object({{"failed_fields", Json::array({"mac"})}});
             return reply;
         },
         true, "COLLECT_FAILED"},
        {"error without a code",
         [](const std::string& id) {
             Json reply = MakeReplyEnvelope(id, false);
             reply["error"] = Json::object({{"message", "no code"}});
             return reply;
         },
         true, "INTERNAL_ERROR"},
        {"reply that is not UTF-8",
         [](const std::string& id) {
             Json reply = MakeReplyEnvelope(id, true);
             reply["result"] = Json::object({{"device", "\xFF"}});
             return reply;
         },
         false, "INTERNAL_ERROR"},
        {"collection that throws", [](const std::string&) -> Json { throw std::runtime_error("collection failed"); },
         false, "INTERNAL_ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string collected_id;
        HANDLE collected_stop = nullptr;
        ServerSetup setup;
        setup.collect = [&](const std::string& request_id, HANDLE stop_event) {
            collected_id = request_id;
            collected_stop = stop_event;
            return c.reply(request_id);
        };
        RouterServer server(setup);
        ASSERT_TRUE(server.WaitUntilListening());
        const std::string id = GenerateRequestId();
        const PipeExchangeResult exchange = ExchangePipeRequest(RequestText("collect", id), server.Client());
        ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
        const Json reply = ParseDocument(exchange.payload);
        if (c.passed_on) {
            EXPECT_EQ(reply, c.reply(id)) << exchange.payload;
        } else {
            EXPECT_EQ(reply, MakeErrorReply(id, "INTERNAL_ERROR", "collector service failed")) << exchange.payload;
        }
        EXPECT_EQ(server.Reports().WaitFor(1), (std::vector<ReportedRequest>{{id, "collect", c.logged_code, 0}}));
        EXPECT_EQ(server.Stop(), 0u);
        EXPECT_EQ(collected_id, id);
        EXPECT_EQ(collected_stop, server.StopEvent());
    }
}

struct StopDuringCollectCase {
    const char* name;
    Json (*collect)(const std::string& request_id, HANDLE stop_event);
};

class StopDuringACollectTest : public ::testing::TestWithParam<StopDuringCollectCase> {};

TEST_P(StopDuringACollectTest, DropsTheReplyAndEndsTheServer) {
    const StopDuringCollectCase& c = GetParam();
    const UniqueHandle collecting(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ServerSetup setup;
    setup.collect = [&](const std::string& request_id, HANDLE stop_event) {
        ::SetEvent(collecting.Get());
        return c.collect(request_id, stop_event);
    };
    RouterServer server(setup);
    ASSERT_TRUE(server.WaitUntilListening());
    const std::string id = GenerateRequestId();
    const UniqueHandle pipe = server.Connect();
    ASSERT_TRUE(pipe);
    ASSERT_TRUE(SendRaw(pipe.Get(), Frame(RequestText("collect", id))));
    auto reading = std::async(std::launch::async, [&] { return ReadReply(pipe.Get(), 20000); });
    ASSERT_EQ(::WaitForSingleObject(collecting.Get(), 10000), WAIT_OBJECT_0);

    const auto stopped = Clock::now();
    EXPECT_EQ(server.Stop(), 0u);
    EXPECT_LT(Since(stopped), milliseconds(10000));
    const PipeFrameRead read = reading.get();
    EXPECT_FALSE(read.ok) << read.payload;
    EXPECT_EQ(read.payload, "");
    EXPECT_EQ(server.Reports().WaitFor(1, milliseconds(0)),
              (std::vector<ReportedRequest>{{id, "collect", "TIMEOUT", 995}}));
    // No worker outlives the collection: only this test process runs the executable now.
    EXPECT_EQ(testing::ProcessesRunningImage(GetExecutablePath()), std::vector<DWORD>{::GetCurrentProcessId()});
}

const StopDuringCollectCase kStopDuringCollectCases[] = {
    // What the worker supervisor answers when stopped, without a worker.
    {"collection that waits for the stop",
     [](const std::string& request_id, HANDLE stop_event) {
         ::WaitForSingleObject(stop_event, 60000);
         return MakeErrorReply(request_id, error_message::kSdkTimedOut);
     }},
    // This executable's worker never finishes by itself.
    {"real worker",
     [](const std::string& request_id, HANDLE stop_event) { return RunCollectInWorker(request_id, stop_event); }},
};

INSTANTIATE_TEST_SUITE_P(PipeServerTest, StopDuringACollectTest, ::testing::ValuesIn(kStopDuringCollectCases),
                         testing::RowName());

}  // namespace
}  // namespace terminal_collector
