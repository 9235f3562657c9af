// The native host's session in this process, with the browser's streams, the caller check and
// the service played by the test: what the host makes of the service's replies, of a service
// that fails it, and of failures that would otherwise escape the run. The built program as
// the browser starts it is tested in native_host_session_test.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/event_log_entries.h"
#include "native_host/native_host_session.h"
#include "platform/request_id_generator.h"
#include "protocol/envelope.h"
#include "protocol/frame_codec.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

using testing::Frame;
using testing::StandInPipeServer;

const std::wstring kHostFailure = L"event=native_host_failure ";
constexpr unsigned kStreamBytes = 1u << 18;  // room for the largest message and reply at once

std::string RequestText(const std::string& action, const std::string& request_id) {
    return R"({"action":")" + action + R"(","protocol_version":1,"request_id":")" + request_id + "\"}";
}

Json Member(const Json& document, const char* key) {
    return document.is_object() && document.contains(key) ? document.at(key) : Json();
}

// The browser's ends of the host's standard input and output. The input stays open behind the
// message, as the browser keeps it; the output is read once the session has returned.
class BrowserStreams {
public:
    explicit BrowserStreams(const std::string& input) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (_pipe(in, kStreamBytes, _O_BINARY) != 0 || _pipe(out, kStreamBytes, _O_BINARY) != 0) {
            return;
        }
        input_writer_ = in[1];
        output_reader_ = out[0];
        input_ = _fdopen(in[0], "rb");
        output_ = _fdopen(out[1], "wb");
        ok_ = input_ != nullptr && output_ != nullptr &&
              _write(input_writer_, input.data(), static_cast<unsigned>(input.size())) ==
                  static_cast<int>(input.size());
    }
    ~BrowserStreams() {
        CloseOutput();
        if (input_ != nullptr) {
            std::fclose(input_);
        }
        for (const int descriptor : {input_writer_, output_reader_}) {
            if (descriptor != -1) {
                _close(descriptor);
            }
        }
    }
    BrowserStreams(const BrowserStreams&) = delete;
    BrowserStreams& operator=(const BrowserStreams&) = delete;

    bool ok() const { return ok_; }
    std::FILE* input() const { return input_; }
    std::FILE* output() const { return output_; }

    // Everything the host wrote.
    std::string TakeOutput() {
        CloseOutput();
        std::string bytes;
        char buffer[4096];
        for (int count = 0; (count = _read(output_reader_, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return bytes;
    }

private:
    void CloseOutput() {
        if (output_ != nullptr) {
            std::fclose(output_);
            output_ = nullptr;
        }
    }

    bool ok_ = false;
    int input_writer_ = -1;
    int output_reader_ = -1;
    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
};

// What the browser and the event log saw of one session.
struct SessionRun {
    int exit_code = -1;
    std::string output;
    bool framed = false;
    std::string payload;
    Json reply;
    std::vector<std::wstring> events;  // the host's entries, as the event log would hold them
    std::uint64_t took_ms = 0;

    Json Field(const char* key, const char* inner = nullptr) const {
        return inner == nullptr ? Member(reply, key) : Member(Member(reply, key), inner);
    }
    std::string Id() const {
        const Json id = Field("request_id");
        return id.is_string() ? id.get<std::string>() : std::string();
    }
};

// Options of a session started by a verified browser, whose service is `service`.
NativeHostOptions SessionOptions(const PipeClientOptions& service) {
    NativeHostOptions options;
    options.verify_caller = [] {
        CallerVerification verified;
        verified.verified = true;
        return verified;
    };
    options.service = service;
    return options;
}

SessionRun RunSession(const std::string& input, NativeHostOptions options,
                      const std::vector<std::wstring>& arguments = {kAllowedOrigin, L"--parent-window=0"}) {
    SessionRun run;
    BrowserStreams streams(input);
    EXPECT_TRUE(streams.ok());
    options.input = streams.input();
    options.output = streams.output();
    options.report_failure = [&run](const std::string& code, std::uint32_t windows_error, const std::string& stage) {
        run.events.push_back(BuildNativeHostFailureEntry(code, windows_error, stage).text);
    };
    const std::uint64_t start = ::GetTickCount64();
    run.exit_code = RunNativeHostSession(arguments, options);
    run.took_ms = ::GetTickCount64() - start;
    run.output = streams.TakeOutput();
    if (run.output.size() >= 4) {
        const std::uint32_t length = ReadFrameLength(reinterpret_cast<const std::uint8_t*>(run.output.data()));
        run.framed = run.output.size() - 4 == length;
        if (run.framed) {
            run.payload = run.output.substr(4);
            run.reply = ParseDocument(run.payload);
        }
    }
    return run;
}

// What a stand-in service received, and what the host made of it.
struct RelayRun {
    SessionRun session;
    int connections = 0;
    std::string request;  // the request frame's payload, or every byte sent when `answer` is not set
};

enum class Answer { kBytes, kNever, kNothingRead };

// The session against a one-client stand-in on a pipe of its own, trusted by `check`: the
// stand-in reads one request and writes `reply_bytes` as they are (a frame, part of one, or
// nothing), or keeps the host waiting, or only records what arrives until the host leaves.
RelayRun RunAgainstStandIn(
    const std::string& input, const std::string& reply_bytes, Answer answer = Answer::kBytes,
    PipeServerCheck check = [](HANDLE) { return true; }) {
    RelayRun run;
    const std::wstring name = testing::UniquePipeName();
    {
        StandInPipeServer service(
            [&](HANDLE pipe, HANDLE stop) {
                ++run.connections;
                if (answer == Answer::kNothingRead) {
                    run.request = testing::ReadUntilClientCloses(pipe, stop);
                    return;
                }
                if (!testing::ReadRequestFrame(pipe, stop, run.request, 20000)) {
                    return;
                }
                if (answer == Answer::kNever) {
                    ::WaitForSingleObject(stop, 120000);
                    return;
                }
                testing::WriteRawAndFlush(pipe, stop, reply_bytes, 20000);
            },
            1, name);
        EXPECT_TRUE(service.Listening());
        run.session = RunSession(input, SessionOptions(PipeClientOptions{name, std::move(check)}));
    }
    return run;
}

void ExpectOneHostFailure(const SessionRun& run, const std::wstring& tail) {
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0], kHostFailure + tail);
}

void ExpectErrorReply(const SessionRun& run, const std::string& code, const std::string& message) {
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_TRUE(run.framed) << run.output;
    ASSERT_TRUE(run.reply.is_object()) << run.payload;
    EXPECT_EQ(run.Field("protocol_version"), 1);
    EXPECT_EQ(run.Field("ok"), false);
    EXPECT_EQ(run.Field("error"), (Json{{"code", code}, {"message", message}}));
    EXPECT_FALSE(run.reply.contains("result"));
}

std::string UpperCase(std::string text) {
    for (char& unit : text) {
        unit = static_cast<char>(std::toupper(static_cast<unsigned char>(unit)));
    }
    return text;
}

// A request id with at least one letter in it, so that its upper-case form differs.
std::string RequestIdWithLetters() {
    for (;;) {
        const std::string id = GenerateRequestId();
        if (UpperCase(id) != id) {
            return id;
        }
    }
}

// Chrome passes its window handle as a signed decimal number, so a handle with its top bit set
// comes with a minus sign. Any other form is refused before the caller is even looked at.
TEST(NativeHostRelayTest, ParentWindowArgumentIsASignedDecimalNumber) {
    struct Case {
        const char* name;
        std::wstring window;
        bool accepted;
    };
    const Case cases[] = {
        {"zero", L"0", true},
        {"above 32 bits", L"4294967296", true},
        {"negative", L"-1", true},
        {"the most negative handle", L"-9223372036854775808", true},
        {"no digits", L"", false},
        {"minus sign alone", L"-", false},
        {"two minus signs", L"--1", false},
        {"plus sign", L"+1", false},
        {"minus then plus", L"-+1", false},
        {"minus after the digits", L"1-", false},
        {"minus between digits", L"1-2", false},
        {"space after the minus", L"- 1", false},
        {"minus then a letter", L"-a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No service: an accepted run gets as far as being told so.
        NativeHostOptions options = SessionOptions(testing::TrustingClient(testing::UniquePipeName()));
        int caller_checks = 0;
        options.verify_caller = [&caller_checks] {
            ++caller_checks;
            CallerVerification verified;
            verified.verified = true;
            return verified;
        };
        const std::string id = GenerateRequestId();
        const SessionRun run =
            RunSession(Frame(RequestText("health", id)), options, {kAllowedOrigin, L"--parent-window=" + c.window});
        if (c.accepted) {
            ExpectErrorReply(run, "SERVICE_UNAVAILABLE", "collector service is unavailable");
            EXPECT_EQ(run.Id(), id);
            EXPECT_EQ(caller_checks, 1);
        } else {
            EXPECT_EQ(run.exit_code, 3);
            EXPECT_EQ(run.output, "");
            ExpectOneHostFailure(run, L"result_code=ORIGIN_DENIED windows_error=5 validation_stage=arguments");
            EXPECT_EQ(caller_checks, 0);
        }
    }
}

// What the service says is only passed on when it is an envelope answering this very request.
TEST(NativeHostRelayTest, ServiceRepliesAreCheckedAgainstTheRequest) {
    const std::string id = RequestIdWithLetters();
    struct Case {
        const char* name;
        std::string reply;
        bool relayed;
    };
    const Case cases[] = {
        {"another request's id", R"({"ok":true,"protocol_version":1,"request_id":")" + GenerateRequestId() + "\"}",
         false},
        {"the id in upper case", R"({"ok":true,"protocol_version":1,"request_id":")" + UpperCase(id) + "\"}", false},
        {"no id", R"({"ok":true,"protocol_version":1})", false},
        {"version as text", R"({"ok":true,"protocol_version":"1","request_id":")" + id + "\"}", false},
        {"version as a fraction", R"({"ok":true,"protocol_version":1.0,"request_id":")" + id + "\"}", false},
        {"ok as text", R"({"ok":"true","protocol_version":1,"request_id":")" + id + "\"}", false},
        {"not an object", "[]", false},
        {"not JSON", "collector says hello", false},
        {"empty", "", false},
        {"the service's own refusal",
         R"({"error":{"code":"DLL_NOT_FOUND","message":"WinDataCollect.dll is not installed"},"ok":false,"protocol_version":1,"request_id":")" +
             id + "\"}",
         true},
        {"a success", R"({"ok":true,"protocol_version":1,"request_id":")" + id + R"(","result":{"anything":[1,2]}})",
         true},
    };
    // Spaced and ordered unlike the serialiser would: the service gets the browser's bytes.
    const std::string request = "{ \"request_id\" : \"" + id + "\",\n \"protocol_version\":1, \"action\":\"health\" }";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RelayRun relay = RunAgainstStandIn(Frame(request), Frame(c.reply));
        const SessionRun& run = relay.session;
        EXPECT_EQ(relay.connections, 1);
        EXPECT_EQ(relay.request, request);
        if (c.relayed) {
            EXPECT_EQ(run.exit_code, 0);
            ASSERT_TRUE(run.framed) << run.output;
            EXPECT_EQ(run.payload, c.reply);
            EXPECT_TRUE(run.events.empty());
        } else {
            ExpectErrorReply(run, "PROTOCOL_ERROR", "collector service returned an invalid response");
            EXPECT_EQ(run.Field("request_id"), id);
            ExpectOneHostFailure(run, L"result_code=PROTOCOL_ERROR windows_error=0");
        }
    }
}

// A service that goes away before its reply is complete: the browser hears that the service is
// unavailable, under its request's id, and the entry keeps the pipe's error.
TEST(NativeHostRelayTest, ReplyCutShortIsServiceUnavailable) {
    // A server that disconnects under a waiting read: Wine says 233, Windows may say 109.
    const std::vector<std::uint32_t> pipe_closed = {ERROR_PIPE_NOT_CONNECTED, ERROR_BROKEN_PIPE};
    struct Case {
        const char* name;
        std::string reply_bytes;
        std::vector<std::uint32_t> windows_errors;
    };
    const std::string frame = Frame(R"({"ok":true,"protocol_version":1})");
    const Case cases[] = {
        {"closed without a reply", "", pipe_closed},
        {"closed inside the length prefix", frame.substr(0, 3), pipe_closed},
        {"closed inside the payload", frame.substr(0, 10), pipe_closed},
        {"declared above the frame limit", std::string("\x01\x00\x01\x00", 4), {ERROR_BUFFER_OVERFLOW}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = GenerateRequestId();
        const RelayRun relay = RunAgainstStandIn(Frame(RequestText("health", id)), c.reply_bytes);
        const SessionRun& run = relay.session;
        EXPECT_EQ(relay.request, RequestText("health", id));
        ExpectErrorReply(run, "SERVICE_UNAVAILABLE", "collector service is unavailable");
        EXPECT_EQ(run.Id(), id);
        ASSERT_EQ(run.events.size(), 1u);
        bool known_error = false;
        for (const std::uint32_t error : c.windows_errors) {
            known_error = known_error || run.events[0] == kHostFailure +
                                                              L"result_code=SERVICE_UNAVAILABLE windows_error=" +
                                                              std::to_wstring(error);
        }
        EXPECT_TRUE(known_error) << std::string(run.events[0].begin(), run.events[0].end());
    }
}

// A service that takes the request and never answers is given up at the exchange's deadline.
TEST(NativeHostRelayTest, ServiceThatNeverAnswersTimesOut) {
    const std::string id = GenerateRequestId();
    const RelayRun relay = RunAgainstStandIn(Frame(RequestText("collect", id)), "", Answer::kNever);
    const SessionRun& run = relay.session;
    EXPECT_EQ(relay.request, RequestText("collect", id));
    ExpectErrorReply(run, "TIMEOUT", "collector service request timed out");
    EXPECT_EQ(run.Id(), id);
    ExpectOneHostFailure(run, L"result_code=TIMEOUT windows_error=121");
    EXPECT_GE(run.took_ms, 39000u);
    EXPECT_LT(run.took_ms, 70000u);
}

// A server the check refuses hears nothing; the browser is told the service is unavailable, and
// the entry says access was denied.
TEST(NativeHostRelayTest, ServerThatFailsTheCheckHearsNothing) {
    const std::string id = GenerateRequestId();
    const RelayRun relay =
        RunAgainstStandIn(Frame(RequestText("health", id)), "", Answer::kNothingRead, [](HANDLE) { return false; });
    const SessionRun& run = relay.session;
    EXPECT_EQ(relay.connections, 1);
    EXPECT_EQ(relay.request, "") << "the refused server was sent " << relay.request.size() << " bytes";
    ExpectErrorReply(run, "SERVICE_UNAVAILABLE", "collector service is unavailable");
    EXPECT_EQ(run.Id(), id);
    ExpectOneHostFailure(run, L"result_code=SERVICE_UNAVAILABLE windows_error=5");
}

// A failure that would leave the session ends it with 4 and one INTERNAL_ERROR entry, not with
// the abort's 3, which means a refused caller; the browser gets nothing.
TEST(NativeHostRelayTest, FailuresThatWouldEscapeEndTheRunWithFour) {
    struct Case {
        const char* name;
        bool caller_throws;  // else the server check throws
        bool out_of_memory;
        std::uint32_t windows_error;
    };
    const Case cases[] = {
        {"caller check throws", true, false, 0},
        {"caller check runs out of memory", true, true, ERROR_NOT_ENOUGH_MEMORY},
        {"server check throws", false, false, 0},
        {"server check runs out of memory", false, true, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fail = [out_of_memory = c.out_of_memory] {
            if (out_of_memory) {
                throw std::bad_alloc();
            }
            throw std::runtime_error("failed");
        };
        NativeHostOptions options = SessionOptions(testing::TrustingClient(testing::UniquePipeName()));
        std::string received;
        int connections = 0;
        SessionRun run;
        {
            StandInPipeServer service(
                [&](HANDLE pipe, HANDLE stop) {
                    ++connections;
                    received = testing::ReadUntilClientCloses(pipe, stop);
                },
                1, options.service.pipe_name);
            ASSERT_TRUE(service.Listening());
            if (c.caller_throws) {
                options.verify_caller = [fail]() -> CallerVerification {
                    fail();
                    return {};
                };
            } else {
                options.service.server_check = [fail](HANDLE) -> bool {
                    fail();
                    return true;
                };
            }
            run = RunSession(Frame(RequestText("health", GenerateRequestId())), options);
        }
        EXPECT_EQ(run.exit_code, 4);
        EXPECT_EQ(run.output, "");
        ExpectOneHostFailure(run, L"result_code=INTERNAL_ERROR windows_error=" + std::to_wstring(c.windows_error));
        EXPECT_EQ(connections, c.caller_throws ? 0 : 1);
        EXPECT_EQ(received, "");
    }
}

// A reply that cannot be written ends the run with 6, and the entry carries the error of the
// Windows write that failed, or 0 where the C runtime refused without asking Windows: never
// the leftover of some earlier call.
TEST(NativeHostRelayTest, UnwritableReplyIsReportedWithTheWriteError) {
    struct Case {
        const char* name;
        bool reader_gone;                           // else the stream was opened for reading only
        std::vector<std::uint32_t> windows_errors;  // any of these
    };
    const Case cases[] = {
        {"browser stopped reading", true, {ERROR_NO_DATA, ERROR_BROKEN_PIPE}},
        {"stream not open for writing", false, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserStreams streams(Frame(RequestText("health", GenerateRequestId())));
        ASSERT_TRUE(streams.ok());
        std::FILE* output = nullptr;
        if (c.reader_gone) {
            int pipe_ends[2] = {-1, -1};
            ASSERT_EQ(_pipe(pipe_ends, 4096, _O_BINARY), 0);
            _close(pipe_ends[0]);
            output = _fdopen(pipe_ends[1], "wb");
        } else {
            output = std::fopen("NUL", "rb");
        }
        ASSERT_NE(output, nullptr);
        // No service: the reply to write is the host's own, after a failed pipe open has left
        // its error behind.
        NativeHostOptions options = SessionOptions(testing::TrustingClient(testing::UniquePipeName()));
        std::vector<std::wstring> events;
        options.input = streams.input();
        options.output = output;
        options.report_failure = [&events](const std::string& code, std::uint32_t windows_error,
                                           const std::string& stage) {
            events.push_back(BuildNativeHostFailureEntry(code, windows_error, stage).text);
        };
        const int exit_code = RunNativeHostSession({kAllowedOrigin}, options);
        std::fclose(output);
        EXPECT_EQ(exit_code, 6);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], kHostFailure + L"result_code=SERVICE_UNAVAILABLE windows_error=2");
        bool expected_error = false;
        for (const std::uint32_t error : c.windows_errors) {
            expected_error = expected_error || events[1] == kHostFailure +
                                                                L"result_code=INTERNAL_ERROR windows_error=" +
                                                                std::to_wstring(error);
        }
        EXPECT_TRUE(expected_error) << std::string(events[1].begin(), events[1].end());
    }
}

}  // namespace
}  // namespace terminal_collector
