// The built program as the browser's native-messaging host: started by the signed stand-in
// browser at its install path, directly or through the system's cmd.exe, relaying to the real
// service installed in the prefix (or to a stand-in on the service's pipe). The host's own
// event-log entries come back through Wine's debug output of the launch; the service's from
// the log its services share (see tests/harness/wine-prefix.sh).
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_host/chrome_stand_in.h"
#include "native_host/native_host_session.h"
#include "pipe/pipe_constants.h"
#include "pipe/pipe_io.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "protocol/frame_codec.h"
#include "protocol/request_id_generator.h"
#include "support/event_log_capture.h"
#include "support/installed_service.h"
#include "support/process_runner.h"
#include "fixtures/vendor_library/vendor_fixture.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::CapturedEvent;
using testing::ChromeCompany;
using testing::ChromeLaunchOptions;
using testing::ChromeSignature;
using testing::PlacedFile;
using testing::ProcessRun;
using testing::RunProcess;
using Wrapper = ChromeLaunchOptions::Wrapper;

using testing::InstallProgramFiles;
using testing::kInstalledProgram;
using testing::RemoveService;
using testing::ServiceRequestEvents;

// WinVerifyTrust's results for a file without a signature and for one changed after signing.
constexpr std::uint32_t kNoSignature = 0x800B0100;
constexpr std::uint32_t kBadDigest = 0x80096010;

const std::wstring kOrigin = kAllowedOrigin;
const std::wstring kHostFailure = L"event=native_host_failure ";

std::string RequestText(const std::string& action, const std::string& request_id) {
    return R"({"action":")" + action + R"(","protocol_version":1,"request_id":")" + request_id + "\"}";
}

std::wstring Wide(const std::string& text) {
    return WidenBytes(text);
}

const char* WrapperName(Wrapper wrapper) {
    return wrapper == Wrapper::kNone ? "direct" : "through cmd.exe";
}

// A member of a document, or null when the document is no object or lacks it: a broken reply
// fails the checks instead of throwing.
Json Member(const Json& document, const char* key) {
    return document.is_object() && document.contains(key) ? document.at(key) : Json();
}

// What the browser saw of one host run.
struct HostRun {
    testing::ChromeLaunch launch;
    bool framed = false;     // the host's output is exactly one frame
    std::string payload;     // that frame's payload
    Json reply;              // the payload parsed
    std::vector<CapturedEvent> events;  // the host's native_host_failure entries

    Json Field(const char* key, const char* inner = nullptr) const {
        return inner == nullptr ? Member(reply, key) : Member(Member(reply, key), inner);
    }
    std::string Id() const {
        const Json id = Field("request_id");
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    std::string Describe() const {
        return "browser report: " + launch.browser_output.substr(0, 400) +
               "\ndebug output (tail): " +
               launch.error_output.substr(launch.error_output.size() > 2000 ? launch.error_output.size() - 2000 : 0);
    }
};

// The host as the browser starts it: from the installed program, with the browser's arguments.
HostRun RunHost(const fs::path& chrome, const std::vector<std::wstring>& arguments, ChromeLaunchOptions options) {
    options.wine_debug = testing::kEventLogWineDebug;
    HostRun run;
    run.launch = testing::LaunchThroughChrome(chrome, kInstalledProgram, arguments, options);
    const std::string& output = run.launch.child_output;
    if (output.size() >= 4) {
        std::uint32_t length = 0;
        for (int index = 3; index >= 0; --index) {
            length = (length << 8) | static_cast<unsigned char>(output[index]);
        }
        run.framed = output.size() - 4 == length;
        if (run.framed) {
            run.payload = output.substr(4);
            run.reply = ParseDocument(run.payload);
        }
    }
    run.events = testing::EventsStartingWith(testing::ParseEventLogLines(run.launch.error_output), kHostFailure);
    return run;
}

HostRun RunHost(const fs::path& chrome, const std::string& input, Wrapper wrapper = Wrapper::kNone) {
    ChromeLaunchOptions options;
    options.wrapper = wrapper;
    options.input = input;
    return RunHost(chrome, testing::ChromeHostArguments(kOrigin), options);
}

// The host's one failure entry: a warning with the program's event id and this text.
void ExpectOneHostFailure(const HostRun& run, const std::wstring& tail) {
    ASSERT_EQ(run.events.size(), 1u) << run.Describe();
    EXPECT_EQ(run.events[0].text, kHostFailure + tail);
    EXPECT_EQ(run.events[0].level, "warn");
    EXPECT_EQ(run.events[0].event_id, 4096u);
}

void ExpectErrorReply(const HostRun& run, const std::string& code, const std::string& message) {
    EXPECT_TRUE(run.launch.child_started) << run.Describe();
    EXPECT_FALSE(run.launch.child_timed_out) << run.Describe();
    EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
    ASSERT_TRUE(run.framed) << run.Describe();
    ASSERT_TRUE(run.reply.is_object()) << run.payload;
    EXPECT_EQ(run.Field("protocol_version"), 1);
    EXPECT_EQ(run.Field("ok"), false);
    EXPECT_EQ(run.Field("error"), (Json{{"code", code}, {"message", message}}));
    EXPECT_FALSE(run.reply.contains("result"));
}

std::size_t ServiceRequestCount() {
    return testing::EventsStartingWith(testing::ServiceEvents(), L"event=request ").size();
}

// The browser builds used here, placed by each test at the genuine install path.
fs::path GenuineChrome() {
    return testing::FakeChromeBuild(ChromeCompany::kGoogleLlc, ChromeSignature::kSigned);
}

class NativeHostTest : public testing::TrustedStandInTest {};

// ---------------------------------------------------------------------------------------------
// With the real service running.

class NativeHostWithServiceTest : public NativeHostTest {
protected:
    static void SetUpTestSuite() {
        NativeHostTest::SetUpTestSuite();
        const std::string install_error = testing::InstallAndStartService();
        ASSERT_EQ(install_error, "");
    }

    static void TearDownTestSuite() { RemoveService(); }
};

TEST_F(NativeHostWithServiceTest, HealthAndCollectAreRelayedDirectlyAndThroughSystemCmd) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok()) << chrome.path();
    for (const Wrapper wrapper : {Wrapper::kNone, Wrapper::kSystemCmd}) {
        for (const char* action : {kActionHealth, kActionCollect}) {
            SCOPED_TRACE(std::string(WrapperName(wrapper)) + " " + action);
            const std::string id = GenerateRequestId();
            // The browser keeps standard input open: the host must stop after its one message.
            const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(RequestText(action, id)), wrapper);
            EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
            EXPECT_FALSE(run.launch.child_timed_out);
            ASSERT_TRUE(run.framed) << run.Describe();
            EXPECT_EQ(run.Field("request_id"), id) << run.payload;
            EXPECT_EQ(run.Field("ok"), true) << run.payload;
            if (std::string(action) == kActionHealth) {
                EXPECT_EQ(run.Field("result", "dll_loaded"), true) << run.payload;
                EXPECT_EQ(run.Field("result", "service_version"), "0.1.2") << run.payload;
            } else {
                EXPECT_EQ(run.Field("result", "payload_length"), 16) << run.payload;
                EXPECT_EQ(run.Field("result", "collection_complete"), true) << run.payload;
            }
            EXPECT_TRUE(run.events.empty()) << run.Describe();

            const auto served = ServiceRequestEvents(id);
            ASSERT_EQ(served.size(), 1u);
            EXPECT_EQ(served[0].text, L"event=request request_id=" + Wide(id) + L" action=" + Wide(action) +
                                          L" result_code=OK windows_error=0");
        }
    }
}

// The service's own error replies pass the check and reach the browser as they are, unreported
// by the host: the incomplete collection carries both its error and its result.
TEST_F(NativeHostWithServiceTest, ServiceErrorRepliesAreRelayedUnreported) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    testing::SetInstalledLibraryBehaviour("result=5\nlength=8\n");
    const std::string id = GenerateRequestId();
    const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(RequestText(kActionCollect, id)));
    testing::SetInstalledLibraryBehaviour("result=0\nlength=16\n");

    EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
    ASSERT_TRUE(run.framed) << run.Describe();
    EXPECT_EQ(run.Field("request_id"), id);
    EXPECT_EQ(run.Field("ok"), false);
    EXPECT_EQ(run.Field("error", "code"), "COLLECT_FAILED") << run.payload;
    EXPECT_EQ(run.Field("result", "failure_fields"), (Json{"terminal_type", "ip"})) << run.payload;
    EXPECT_EQ(run.Field("result", "payload_length"), 8) << run.payload;
    EXPECT_TRUE(run.events.empty()) << run.Describe();
}

TEST_F(NativeHostWithServiceTest, MessageOfTheLargestSizeIsForwarded) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const std::string id = GenerateRequestId();
    std::string text = RequestText(kActionHealth, id);
    text.append(kMaxFramePayload - text.size(), ' ');
    const std::string frame = testing::FrameForChrome(text);
    ASSERT_EQ(frame.substr(0, 4), std::string("\x00\x00\x01\x00", 4));

    const HostRun run = RunHost(chrome.path(), frame);
    EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
    ASSERT_TRUE(run.framed) << run.Describe();
    EXPECT_EQ(run.Field("request_id"), id);
    EXPECT_EQ(run.Field("ok"), true) << run.payload;
    EXPECT_TRUE(run.events.empty()) << run.Describe();
    EXPECT_EQ(ServiceRequestEvents(id).size(), 1u);
}

// A declared length above the limit is answered at once: the payload is never waited for,
// although the browser keeps its standard input open behind a few bytes of it.
TEST_F(NativeHostWithServiceTest, OversizedMessageIsAnsweredWithoutReadingIt) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const std::size_t requests_before = ServiceRequestCount();
    for (const std::uint32_t declared : {kMaxFramePayload + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(declared);
        std::string input = testing::FrameForChrome("");
        for (int index = 0; index < 4; ++index) {
            input[index] = static_cast<char>((declared >> (8 * index)) & 0xFF);
        }
        ChromeLaunchOptions options;
        options.input = input + RequestText(kActionHealth, GenerateRequestId());
        options.timeout_ms = 20000;
        const HostRun run = RunHost(chrome.path(), testing::ChromeHostArguments(kOrigin), options);
        ExpectErrorReply(run, "FRAME_TOO_LARGE", "native message exceeds the maximum size");
        EXPECT_TRUE(IsValidRequestId(run.Id()));
        ExpectOneHostFailure(run, L"result_code=FRAME_TOO_LARGE windows_error=0");
    }
    EXPECT_EQ(ServiceRequestCount(), requests_before);
}

// Messages the host refuses itself: answered under the message's id when it has the request-id
// form, else under a fresh one, and the service never hears of them.
TEST_F(NativeHostWithServiceTest, InvalidMessagesAreAnsweredWithoutTheService) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const std::string own_id = GenerateRequestId();
    struct Case {
        const char* name;
        std::string payload;
        const char* message;
        bool echoes_id;
    };
    const Case cases[] = {
        {"empty message", "", "request must be a JSON object", false},
        {"array", "[]", "request must be a JSON object", false},
        {"trailing content", RequestText(kActionHealth, own_id) + "{}", "request must be a JSON object", false},
        {"id missing", R"({"action":"health","protocol_version":1})", "request fields are missing or invalid", false},
        {"unknown action", RequestText("erase", own_id), "request version, id, or action is invalid", true},
        {"id not a uuid", RequestText(kActionHealth, "not-a-request-id"), "request version, id, or action is invalid",
         false},
    };
    const std::size_t requests_before = ServiceRequestCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(c.payload));
        ExpectErrorReply(run, "PROTOCOL_ERROR", c.message);
        const std::string id = run.Id();
        EXPECT_TRUE(IsValidRequestId(id)) << id;
        EXPECT_EQ(id == own_id, c.echoes_id) << id;
        ExpectOneHostFailure(run, L"result_code=PROTOCOL_ERROR windows_error=0");
    }
    EXPECT_EQ(ServiceRequestCount(), requests_before);
}

TEST_F(NativeHostWithServiceTest, StandardInputEndingInsideTheMessageWritesNothing) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const std::string frame = testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId()));
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"nothing at all", ""},
        {"two bytes of the prefix", frame.substr(0, 2)},
        {"part of the payload", frame.substr(0, frame.size() - 1)},
    };
    for (const Wrapper wrapper : {Wrapper::kNone, Wrapper::kSystemCmd}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(WrapperName(wrapper)) + ": " + c.name);
            ChromeLaunchOptions options;
            options.wrapper = wrapper;
            options.input = c.input;
            options.close_input = true;
            const HostRun run = RunHost(chrome.path(), testing::ChromeHostArguments(kOrigin), options);
            EXPECT_TRUE(run.launch.child_started) << run.Describe();
            EXPECT_FALSE(run.launch.child_timed_out);
            EXPECT_EQ(run.launch.child_exit_code, 5u) << run.Describe();
            EXPECT_EQ(run.launch.child_output, "");
            ExpectOneHostFailure(run, L"result_code=PROTOCOL_ERROR windows_error=0");
        }
    }
}

// The command line is checked before anything else: even the genuine browser with a good
// message gets nothing for a wrong origin or a malformed window argument.
TEST_F(NativeHostWithServiceTest, MalformedCommandLinesAreRefused) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    std::wstring upper_id = kOrigin;
    for (std::size_t index = 19; index < upper_id.size() - 1; ++index) {
        upper_id[index] = static_cast<wchar_t>(std::toupper(upper_id[index]));
    }
    std::wstring one_letter_changed = kOrigin;
    one_letter_changed[19] = one_letter_changed[19] == L'a' ? L'b' : L'a';
    const std::wstring without_slash = kOrigin.substr(0, kOrigin.size() - 1);
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
    };
    const Case cases[] = {
        {"extension id in upper case", {upper_id, L"--parent-window=0"}},
        {"trailing slash missing", {without_slash, L"--parent-window=0"}},
        {"trailing slash missing, no window argument", {without_slash}},
        {"another extension", {one_letter_changed}},
        {"origin with more after it", {kOrigin + L"x"}},
        {"window argument without digits", {kOrigin, L"--parent-window="}},
        {"window argument with a minus sign", {kOrigin, L"--parent-window=-1"}},
        {"window argument with a plus sign", {kOrigin, L"--parent-window=+1"}},
        {"window argument with a letter", {kOrigin, L"--parent-window=12a"}},
        {"window argument in another case", {kOrigin, L"--Parent-Window=1"}},
        {"window argument with a space", {kOrigin, L"--parent-window=1 2"}},
        {"third argument", {kOrigin, L"--parent-window=0", L"--parent-window=0"}},
        {"empty third argument", {kOrigin, L"--parent-window=0", L""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChromeLaunchOptions options;
        options.input = testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId()));
        const HostRun run = RunHost(chrome.path(), c.arguments, options);
        EXPECT_TRUE(run.launch.child_started) << run.Describe();
        EXPECT_EQ(run.launch.child_exit_code, 3u) << run.Describe();
        EXPECT_EQ(run.launch.child_output, "");
        ExpectOneHostFailure(run, L"result_code=ORIGIN_DENIED windows_error=5 validation_stage=arguments");
    }

    // The same browser with the origin alone, or with a window argument, is served.
    for (const auto& arguments : {std::vector<std::wstring>{kOrigin}, testing::ChromeHostArguments(kOrigin),
                                  std::vector<std::wstring>{kOrigin, L"--parent-window=4294967296"}}) {
        ChromeLaunchOptions options;
        options.input = testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId()));
        const HostRun run = RunHost(chrome.path(), arguments, options);
        EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
        EXPECT_EQ(run.Field("ok"), true) << run.payload;
    }
}

// A browser that fails its checks gets nothing, whatever it sends; the entry names the check.
TEST_F(NativeHostWithServiceTest, BrowserThatFailsItsChecksIsRefused) {
    struct Case {
        const char* name;
        ChromeSignature signature;
        Wrapper wrapper;
        std::wstring entry;
    };
    const Case cases[] = {
        {"unsigned, direct", ChromeSignature::kUnsigned, Wrapper::kNone,
         L"windows_error=" + std::to_wstring(kNoSignature) + L" validation_stage=parent_not_chrome_or_system_wrapper"},
        {"altered, direct", ChromeSignature::kAlteredAfterSigning, Wrapper::kNone,
         L"windows_error=" + std::to_wstring(kBadDigest) + L" validation_stage=parent_not_chrome_or_system_wrapper"},
        {"unsigned, through cmd.exe", ChromeSignature::kUnsigned, Wrapper::kSystemCmd,
         L"windows_error=" + std::to_wstring(kNoSignature) + L" validation_stage=chrome_ancestor_parent_authenticode"},
        {"altered, through cmd.exe", ChromeSignature::kAlteredAfterSigning, Wrapper::kSystemCmd,
         L"windows_error=" + std::to_wstring(kBadDigest) + L" validation_stage=chrome_ancestor_parent_authenticode"},
    };
    const std::size_t requests_before = ServiceRequestCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlacedFile chrome(testing::FakeChromeBuild(ChromeCompany::kGoogleLlc, c.signature),
                                testing::ProgramFilesChromePath());
        ASSERT_TRUE(chrome.ok());
        const HostRun run =
            RunHost(chrome.path(), testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId())), c.wrapper);
        EXPECT_TRUE(run.launch.child_started) << run.Describe();
        EXPECT_EQ(run.launch.child_exit_code, 3u) << run.Describe();
        EXPECT_EQ(run.launch.child_output, "");
        ExpectOneHostFailure(run, L"result_code=ORIGIN_DENIED " + c.entry);
    }
    EXPECT_EQ(ServiceRequestCount(), requests_before);
}

// ---------------------------------------------------------------------------------------------
// Without the service: nothing on the pipe, or a stand-in on it saying what a test needs.

class NativeHostWithoutServiceTest : public NativeHostTest {
protected:
    static void SetUpTestSuite() {
        NativeHostTest::SetUpTestSuite();
        RemoveService();
        InstallProgramFiles();
    }
    static void TearDownTestSuite() { RemoveService(); }
};

TEST_F(NativeHostWithoutServiceTest, ServiceNotRunningIsAnsweredUnderTheRequestsId) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    for (const Wrapper wrapper : {Wrapper::kNone, Wrapper::kSystemCmd}) {
        SCOPED_TRACE(WrapperName(wrapper));
        const std::string id = GenerateRequestId();
        const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(RequestText(kActionCollect, id)), wrapper);
        ExpectErrorReply(run, "SERVICE_UNAVAILABLE", "collector service is unavailable");
        EXPECT_EQ(run.Field("request_id"), id);
        ExpectOneHostFailure(run, L"result_code=SERVICE_UNAVAILABLE windows_error=2");
    }
}

// The two ends the browser owns: without a standard input the host cannot switch it to binary
// mode (exit 4); with its standard output closed the reply cannot be written (exit 6). Each
// leaves one entry and nothing readable.
TEST_F(NativeHostWithoutServiceTest, BrokenStandardStreamsEndTheRunWithTheirExitCodes) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());

    ChromeLaunchOptions no_input;
    no_input.no_input = true;
    const HostRun without_input = RunHost(chrome.path(), testing::ChromeHostArguments(kOrigin), no_input);
    EXPECT_EQ(without_input.launch.child_exit_code, 4u) << without_input.Describe();
    EXPECT_EQ(without_input.launch.child_output, "");
    ExpectOneHostFailure(without_input, L"result_code=INTERNAL_ERROR windows_error=1");

    ChromeLaunchOptions closed_output;
    closed_output.close_output = true;
    closed_output.input = testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId()));
    const HostRun without_output = RunHost(chrome.path(), testing::ChromeHostArguments(kOrigin), closed_output);
    EXPECT_EQ(without_output.launch.child_exit_code, 6u) << without_output.Describe();
    // The reply is made first (the service is absent here), then its write fails.
    ASSERT_EQ(without_output.events.size(), 2u) << without_output.Describe();
    EXPECT_EQ(without_output.events[0].text, kHostFailure + L"result_code=SERVICE_UNAVAILABLE windows_error=2");
    const std::wstring write_failure = kHostFailure + L"result_code=INTERNAL_ERROR windows_error=";
    EXPECT_EQ(without_output.events[1].text.rfind(write_failure, 0), 0u) << without_output.Describe();
    EXPECT_NE(without_output.events[1].text, write_failure + L"0");
}

// Plays the service for one client on the service's pipe name, from a thread of this process:
// reads one request frame, records it, writes the given bytes as they are (a frame, part of one,
// or nothing) and closes the connection once the client has read them. Without an answer it
// keeps the client waiting until Finish.
class OneReplyPipe {
public:
    explicit OneReplyPipe(std::string reply_bytes, bool answer = true)
        : reply_(std::move(reply_bytes)),
          answer_(answer),
          stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          pipe_(::CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65540, 65540, 0, nullptr)) {
        create_error_ = pipe_ ? 0 : ::GetLastError();
        if (pipe_) {
            thread_ = std::thread([this] { Serve(); });
        }
    }
    ~OneReplyPipe() {
        ::SetEvent(stop_.Get());
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    OneReplyPipe(const OneReplyPipe&) = delete;
    OneReplyPipe& operator=(const OneReplyPipe&) = delete;

    DWORD CreateError() const { return create_error_; }
    // Only read after the client's run has ended (the thread is done by then, or never will be).
    void Finish() {
        ::SetEvent(stop_.Get());
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Served() const { return served_; }
    const std::string& Request() const { return request_; }

private:
    void Serve() {
        const UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected.Get();
        if (!::ConnectNamedPipe(pipe_.Get(), &overlapped)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_IO_PENDING) {
                const HANDLE waits[] = {connected.Get(), stop_.Get()};
                if (::WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0) {
                    DWORD ignored = 0;
                    ::CancelIoEx(pipe_.Get(), &overlapped);
                    ::GetOverlappedResult(pipe_.Get(), &overlapped, &ignored, TRUE);
                    return;
                }
            } else if (error != ERROR_PIPE_CONNECTED) {
                return;
            }
        }
        const std::uint64_t deadline = ::GetTickCount64() + 20000;
        const PipeFrameRead request = ReadPipeFrame(pipe_.Get(), stop_.Get(), deadline);
        request_ = request.payload;
        if (!answer_) {
            served_ = request.ok;
            ::WaitForSingleObject(stop_.Get(), 120000);
            ::DisconnectNamedPipe(pipe_.Get());
            return;
        }
        std::vector<std::uint8_t> bytes(reply_.begin(), reply_.end());
        served_ = request.ok &&
                  TransferPipeBytes(pipe_.Get(), bytes, PipeDirection::Write, stop_.Get(), deadline).status ==
                      PipeIoStatus::Ok &&
                  FlushPipeWithDeadline(pipe_.Get(), stop_.Get(), deadline).status == PipeIoStatus::Ok;
        ::DisconnectNamedPipe(pipe_.Get());
    }

    std::string reply_;
    bool answer_ = true;
    UniqueHandle stop_;
    UniqueHandle pipe_;
    DWORD create_error_ = 0;
    bool served_ = false;
    std::string request_;
    std::thread thread_;
};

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

// What the service says is only passed on when it is an envelope answering this very request.
TEST_F(NativeHostWithoutServiceTest, ServiceRepliesAreCheckedAgainstTheRequest) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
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
        {"the service's own refusal", R"({"error":{"code":"DLL_NOT_FOUND","message":"WinDataCollect.dll is not installed"},"ok":false,"protocol_version":1,"request_id":")" + id + "\"}",
         true},
        {"a success", R"({"ok":true,"protocol_version":1,"request_id":")" + id + R"(","result":{"anything":[1,2]}})",
         true},
    };
    // Spaced and ordered unlike the serialiser would: the service gets the browser's bytes.
    const std::string request = "{ \"request_id\" : \"" + id + "\",\n \"protocol_version\":1, \"action\":\"health\" }";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneReplyPipe service(testing::FrameForChrome(c.reply));
        ASSERT_EQ(service.CreateError(), 0u);
        const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(request));
        service.Finish();
        EXPECT_TRUE(service.Served());
        EXPECT_EQ(service.Request(), request);
        if (c.relayed) {
            EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
            ASSERT_TRUE(run.framed) << run.Describe();
            EXPECT_EQ(run.payload, c.reply);
            EXPECT_TRUE(run.events.empty()) << run.Describe();
        } else {
            ExpectErrorReply(run, "PROTOCOL_ERROR", "collector service returned an invalid response");
            EXPECT_EQ(run.Field("request_id"), id);
            ExpectOneHostFailure(run, L"result_code=PROTOCOL_ERROR windows_error=0");
        }
    }
}

// A service that goes away before its reply is complete: the browser hears that the service is
// unavailable, under its request's id, and the entry keeps the pipe's error.
TEST_F(NativeHostWithoutServiceTest, ReplyCutShortIsServiceUnavailable) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    // A server that disconnects under a waiting read: Wine says 233, Windows may say 109.
    const std::vector<std::uint32_t> pipe_closed = {ERROR_PIPE_NOT_CONNECTED, ERROR_BROKEN_PIPE};
    struct Case {
        const char* name;
        std::string reply_bytes;
        std::vector<std::uint32_t> windows_errors;
    };
    const std::string frame = testing::FrameForChrome(R"({"ok":true,"protocol_version":1})");
    const Case cases[] = {
        {"closed without a reply", "", pipe_closed},
        {"closed inside the length prefix", frame.substr(0, 3), pipe_closed},
        {"closed inside the payload", frame.substr(0, 10), pipe_closed},
        {"declared above the frame limit", std::string("\x01\x00\x01\x00", 4), {ERROR_BUFFER_OVERFLOW}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneReplyPipe service(c.reply_bytes);
        ASSERT_EQ(service.CreateError(), 0u);
        const std::string id = GenerateRequestId();
        const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(RequestText(kActionHealth, id)));
        service.Finish();
        EXPECT_TRUE(service.Served());
        ExpectErrorReply(run, "SERVICE_UNAVAILABLE", "collector service is unavailable");
        EXPECT_EQ(run.Id(), id);
        ASSERT_EQ(run.events.size(), 1u) << run.Describe();
        bool known_error = false;
        for (const std::uint32_t error : c.windows_errors) {
            known_error = known_error || run.events[0].text == kHostFailure + L"result_code=SERVICE_UNAVAILABLE windows_error=" +
                                                                   std::to_wstring(error);
        }
        EXPECT_TRUE(known_error) << std::string(run.events[0].text.begin(), run.events[0].text.end());
        EXPECT_EQ(run.events[0].level, "warn");
    }
}

// A service that takes the request and never answers is given up at the exchange's deadline.
TEST_F(NativeHostWithoutServiceTest, ServiceThatNeverAnswersTimesOut) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    OneReplyPipe service("", /*answer=*/false);
    ASSERT_EQ(service.CreateError(), 0u);
    const std::string id = GenerateRequestId();
    ChromeLaunchOptions options;
    options.input = testing::FrameForChrome(RequestText(kActionCollect, id));
    options.timeout_ms = 80000;
    const ULONGLONG start = ::GetTickCount64();
    const HostRun run = RunHost(chrome.path(), testing::ChromeHostArguments(kOrigin), options);
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    service.Finish();
    EXPECT_TRUE(service.Served());
    ExpectErrorReply(run, "TIMEOUT", "collector service request timed out");
    EXPECT_EQ(run.Id(), id);
    ExpectOneHostFailure(run, L"result_code=TIMEOUT windows_error=121");
    EXPECT_GE(elapsed, 39000u);
    EXPECT_LT(elapsed, 70000u);
}

// ---------------------------------------------------------------------------------------------
// The manifest that tells the browser where the host is and whom it serves.

TEST(NativeHostManifestTest, NamesTheInstalledProgramAndTheOneAllowedOrigin) {
    std::ifstream file(TALLOWGATE_HOST_MANIFEST, std::ios::binary);
    ASSERT_TRUE(file) << TALLOWGATE_HOST_MANIFEST;
    std::stringstream text;
    text << file.rdbuf();
    const Json manifest = ParseDocument(text.str());
    ASSERT_TRUE(manifest.is_object()) << text.str();

    std::string origin;
    ASSERT_TRUE(NarrowAscii(kOrigin, origin));
    EXPECT_EQ(Member(manifest, "allowed_origins"), Json::array({origin}));
    EXPECT_EQ(Member(manifest, "type"), "stdio");
    EXPECT_EQ(Member(manifest, "path"), "C:\\Program Files\\Tallowgate\\Tallowgate.exe");
    EXPECT_TRUE(Member(manifest, "description").is_string() && !Member(manifest, "description").get<std::string>().empty());

    // The browser's rule for host names: lower-case letters, digits, "_" and single inner dots.
    const std::string name = Member(manifest, "name").is_string() ? Member(manifest, "name").get<std::string>() : std::string();
    ASSERT_FALSE(name.empty());
    EXPECT_NE(name.front(), '.');
    EXPECT_NE(name.back(), '.');
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    for (const char unit : name) {
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(unit)) || std::isdigit(static_cast<unsigned char>(unit)) ||
                    unit == '_' || unit == '.')
            << name;
    }

    // A browser extension id: 32 letters from "a" to "p", between the scheme and one "/".
    const std::string scheme = "chrome-extension://";
    ASSERT_EQ(origin.size(), scheme.size() + 33) << origin;
    EXPECT_EQ(origin.substr(0, scheme.size()), scheme);
    EXPECT_EQ(origin.back(), '/');
    for (std::size_t index = scheme.size(); index < origin.size() - 1; ++index) {
        EXPECT_TRUE(origin[index] >= 'a' && origin[index] <= 'p') << origin;
    }
}

}  // namespace
}  // namespace terminal_collector
