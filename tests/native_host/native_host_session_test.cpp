// The built program as the browser's native-messaging host: started by the signed stand-in
// browser at its install path, directly or through the system's cmd.exe, relaying to the real
// service installed in the prefix, or facing a missing service or a squatter on its pipe name.
// The host's own event-log entries come back through Wine's debug output of the launch; the
// service's from the log its services share (see tests/harness/wine-prefix.sh). What the host
// makes of the service's replies is tested in process, in native_host_relay_test.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/vendor_library/vendor_fixture.h"
#include "native_host/chrome_stand_in.h"
#include "native_host/native_host_session.h"
#include "platform/request_id_generator.h"
#include "platform/text.h"
#include "protocol/envelope.h"
#include "protocol/frame_codec.h"
#include "protocol/little_endian.h"
#include "support/case_names.h"
#include "support/event_log_capture.h"
#include "support/installed_service.h"
#include "support/process_runner.h"
#include "support/stand_in_pipe_server.h"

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
    bool framed = false;                // the host's output is exactly one frame
    std::string payload;                // that frame's payload
    Json reply;                         // the payload parsed
    std::vector<CapturedEvent> events;  // the host's native_host_failure entries

    Json Field(const char* key, const char* inner = nullptr) const {
        return inner == nullptr ? Member(reply, key) : Member(Member(reply, key), inner);
    }
    std::string Id() const {
        const Json id = Field("request_id");
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    std::string Describe() const {
        return "browser report: " + launch.browser_output.substr(0, 400) + "\ndebug output (tail): " +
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
        const std::uint32_t length = ReadLittleEndian32(output.data());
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

// One table of the tests above: the service is installed once per table.
template <typename Case>
class NativeHostWithServiceTable : public NativeHostWithServiceTest, public ::testing::WithParamInterface<Case> {};

std::string WrapperAndTextName(const std::tuple<Wrapper, std::string>& row) {
    return testing::CaseName(std::string(WrapperName(std::get<0>(row))) + " " + std::get<1>(row));
}

using HealthAndCollectTest = NativeHostWithServiceTable<std::tuple<Wrapper, std::string>>;

TEST_P(HealthAndCollectTest, AreRelayedDirectlyAndThroughSystemCmd) {
    const auto& [wrapper, action] = GetParam();
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok()) << chrome.path();
    const std::string id = GenerateRequestId();
    // The browser keeps standard input open: the host must stop after its one message.
    const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(RequestText(action, id)), wrapper);
    EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
    EXPECT_FALSE(run.launch.child_timed_out);
    ASSERT_TRUE(run.framed) << run.Describe();
    EXPECT_EQ(run.Field("request_id"), id) << run.payload;
    EXPECT_EQ(run.Field("ok"), true) << run.payload;
    if (action == kActionHealth) {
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

INSTANTIATE_TEST_SUITE_P(NativeHostWithServiceTest, HealthAndCollectTest,
                         ::testing::Combine(::testing::Values(Wrapper::kNone, Wrapper::kSystemCmd),
                                            ::testing::Values(std::string(kActionHealth), std::string(kActionCollect))),
                         [](const auto& info) { return WrapperAndTextName(info.param); });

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
        WriteLittleEndian32(declared, input.data());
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
struct InvalidMessageCase {
    const char* name;
    std::string payload;  // {id} stands for a fresh request id
    const char* message;
    bool echoes_id;
};

using InvalidMessageTest = NativeHostWithServiceTable<InvalidMessageCase>;

TEST_P(InvalidMessageTest, IsAnsweredWithoutTheService) {
    const InvalidMessageCase& c = GetParam();
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const std::string own_id = GenerateRequestId();
    std::string payload = c.payload;
    if (const std::size_t mark = payload.find("{id}"); mark != std::string::npos) {
        payload.replace(mark, 4, own_id);
    }
    const std::size_t requests_before = ServiceRequestCount();
    const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(payload));
    ExpectErrorReply(run, "PROTOCOL_ERROR", c.message);
    const std::string id = run.Id();
    EXPECT_TRUE(IsValidRequestId(id)) << id;
    EXPECT_EQ(id == own_id, c.echoes_id) << id;
    ExpectOneHostFailure(run, L"result_code=PROTOCOL_ERROR windows_error=0");
    EXPECT_EQ(ServiceRequestCount(), requests_before);
}

const InvalidMessageCase kInvalidMessageCases[] = {
    {"empty message", "", "request must be a JSON object", false},
    {"array", "[]", "request must be a JSON object", false},
    {"trailing content", RequestText(kActionHealth, "{id}") + "{}", "request must be a JSON object", false},
    {"id missing", R"({"action":"health","protocol_version":1})", "request fields are missing or invalid", false},
    {"unknown action", RequestText("erase", "{id}"), "request version, id, or action is invalid", true},
    {"id not a uuid", RequestText(kActionHealth, "not-a-request-id"), "request version, id, or action is invalid",
     false},
};

INSTANTIATE_TEST_SUITE_P(NativeHostWithServiceTest, InvalidMessageTest, ::testing::ValuesIn(kInvalidMessageCases),
                         testing::RowName());

struct InputEndCase {
    const char* name;
    std::string (*input)(const std::string& frame);  // what of the frame arrives
};

using InputEndingInsideTheMessageTest = NativeHostWithServiceTable<std::tuple<Wrapper, InputEndCase>>;

TEST_P(InputEndingInsideTheMessageTest, WritesNothing) {
    const auto& [wrapper, c] = GetParam();
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const std::string frame = testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId()));
    ChromeLaunchOptions options;
    options.wrapper = wrapper;
    options.input = c.input(frame);
    options.close_input = true;
    const HostRun run = RunHost(chrome.path(), testing::ChromeHostArguments(kOrigin), options);
    EXPECT_TRUE(run.launch.child_started) << run.Describe();
    EXPECT_FALSE(run.launch.child_timed_out);
    EXPECT_EQ(run.launch.child_exit_code, 5u) << run.Describe();
    EXPECT_EQ(run.launch.child_output, "");
    ExpectOneHostFailure(run, L"result_code=PROTOCOL_ERROR windows_error=0");
}

const InputEndCase kInputEndCases[] = {
    {"nothing at all", [](const std::string&) { return std::string(); }},
    {"two bytes of the prefix", [](const std::string& frame) { return frame.substr(0, 2); }},
    {"part of the payload", [](const std::string& frame) { return frame.substr(0, frame.size() - 1); }},
};

INSTANTIATE_TEST_SUITE_P(NativeHostWithServiceTest, InputEndingInsideTheMessageTest,
                         ::testing::Combine(::testing::Values(Wrapper::kNone, Wrapper::kSystemCmd),
                                            ::testing::ValuesIn(kInputEndCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Wrapper, InputEndCase>>& info) {
                             return testing::CaseName(std::string(WrapperName(std::get<0>(info.param))) + " " +
                                                      std::get<1>(info.param).name);
                         });

// The command line is checked before anything else: even the genuine browser with a good
// message gets nothing for a wrong origin or a malformed window argument.
struct CommandLineCase {
    const char* name;
    std::vector<std::wstring> arguments;
};

std::wstring OriginWithUpperCaseExtensionId() {
    std::wstring upper_id = kOrigin;
    for (std::size_t index = 19; index < upper_id.size() - 1; ++index) {
        upper_id[index] = static_cast<wchar_t>(std::toupper(upper_id[index]));
    }
    return upper_id;
}

std::wstring OriginWithOneLetterChanged() {
    std::wstring one_letter_changed = kOrigin;
    one_letter_changed[19] = one_letter_changed[19] == L'a' ? L'b' : L'a';
    return one_letter_changed;
}

const std::wstring kOriginWithoutSlash = kOrigin.substr(0, kOrigin.size() - 1);

using MalformedCommandLineTest = NativeHostWithServiceTable<CommandLineCase>;

TEST_P(MalformedCommandLineTest, IsRefused) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    ChromeLaunchOptions options;
    options.input = testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId()));
    const HostRun run = RunHost(chrome.path(), GetParam().arguments, options);
    EXPECT_TRUE(run.launch.child_started) << run.Describe();
    EXPECT_EQ(run.launch.child_exit_code, 3u) << run.Describe();
    EXPECT_EQ(run.launch.child_output, "");
    ExpectOneHostFailure(run, L"result_code=ORIGIN_DENIED windows_error=5 validation_stage=arguments");
}

const CommandLineCase kMalformedCommandLineCases[] = {
    {"extension id in upper case", {OriginWithUpperCaseExtensionId(), L"--parent-window=0"}},
    {"trailing slash missing", {kOriginWithoutSlash, L"--parent-window=0"}},
    {"trailing slash missing, no window argument", {kOriginWithoutSlash}},
    {"another extension", {OriginWithOneLetterChanged()}},
    {"origin with more after it", {kOrigin + L"x"}},
    {"window argument without digits", {kOrigin, L"--parent-window="}},
    {"window argument with two minus signs", {kOrigin, L"--parent-window=--1"}},
    {"window argument with a plus sign", {kOrigin, L"--parent-window=+1"}},
    {"window argument with a letter", {kOrigin, L"--parent-window=12a"}},
    {"window argument in another case", {kOrigin, L"--Parent-Window=1"}},
    {"window argument with a space", {kOrigin, L"--parent-window=1 2"}},
    {"third argument", {kOrigin, L"--parent-window=0", L"--parent-window=0"}},
    {"empty third argument", {kOrigin, L"--parent-window=0", L""}},
};

INSTANTIATE_TEST_SUITE_P(NativeHostWithServiceTest, MalformedCommandLineTest,
                         ::testing::ValuesIn(kMalformedCommandLineCases), testing::RowName());

// The same browser with the origin alone, or with a window argument, is served.
using WellFormedCommandLineTest = NativeHostWithServiceTable<CommandLineCase>;

TEST_P(WellFormedCommandLineTest, IsServed) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    ChromeLaunchOptions options;
    options.input = testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId()));
    const HostRun run = RunHost(chrome.path(), GetParam().arguments, options);
    EXPECT_EQ(run.launch.child_exit_code, 0u) << run.Describe();
    EXPECT_EQ(run.Field("ok"), true) << run.payload;
}

const CommandLineCase kWellFormedCommandLineCases[] = {
    {"origin alone", {kOrigin}},
    {"window argument", testing::ChromeHostArguments(kOrigin)},
    {"window argument above 32 bits", {kOrigin, L"--parent-window=4294967296"}},
    {"window argument with its top bit set", {kOrigin, L"--parent-window=-9223372036854775807"}},
};

INSTANTIATE_TEST_SUITE_P(NativeHostWithServiceTest, WellFormedCommandLineTest,
                         ::testing::ValuesIn(kWellFormedCommandLineCases), testing::RowName());

// A browser that fails its checks gets nothing, whatever it sends; the entry names the check.
struct FailedBrowserCase {
    const char* name;
    ChromeSignature signature;
    Wrapper wrapper;
    std::wstring entry;
};

using BrowserThatFailsItsChecksTest = NativeHostWithServiceTable<FailedBrowserCase>;

TEST_P(BrowserThatFailsItsChecksTest, IsRefused) {
    const FailedBrowserCase& c = GetParam();
    const std::size_t requests_before = ServiceRequestCount();
    const PlacedFile chrome(testing::FakeChromeBuild(ChromeCompany::kGoogleLlc, c.signature),
                            testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const HostRun run =
        RunHost(chrome.path(), testing::FrameForChrome(RequestText(kActionHealth, GenerateRequestId())), c.wrapper);
    EXPECT_TRUE(run.launch.child_started) << run.Describe();
    EXPECT_EQ(run.launch.child_exit_code, 3u) << run.Describe();
    EXPECT_EQ(run.launch.child_output, "");
    ExpectOneHostFailure(run, L"result_code=ORIGIN_DENIED " + c.entry);
    EXPECT_EQ(ServiceRequestCount(), requests_before);
}

const FailedBrowserCase kFailedBrowserCases[] = {
    {"unsigned, direct", ChromeSignature::kUnsigned, Wrapper::kNone,
     L"windows_error=" + std::to_wstring(kNoSignature) + L" validation_stage=parent_not_chrome_or_system_wrapper"},
    {"altered, direct", ChromeSignature::kAlteredAfterSigning, Wrapper::kNone,
     L"windows_error=" + std::to_wstring(kBadDigest) + L" validation_stage=parent_not_chrome_or_system_wrapper"},
    {"unsigned, through cmd.exe", ChromeSignature::kUnsigned, Wrapper::kSystemCmd,
     L"windows_error=" + std::to_wstring(kNoSignature) + L" validation_stage=chrome_ancestor_parent_authenticode"},
    {"altered, through cmd.exe", ChromeSignature::kAlteredAfterSigning, Wrapper::kSystemCmd,
     L"windows_error=" + std::to_wstring(kBadDigest) + L" validation_stage=chrome_ancestor_parent_authenticode"},
};

INSTANTIATE_TEST_SUITE_P(NativeHostWithServiceTest, BrowserThatFailsItsChecksTest,
                         ::testing::ValuesIn(kFailedBrowserCases), testing::RowName());

// ---------------------------------------------------------------------------------------------
// Without the service: nothing on the pipe, or a squatter on it.

class NativeHostWithoutServiceTest : public NativeHostTest {
protected:
    static void SetUpTestSuite() {
        NativeHostTest::SetUpTestSuite();
        RemoveService();
        InstallProgramFiles();
    }
    static void TearDownTestSuite() { RemoveService(); }
};

class ServiceNotRunningTest : public NativeHostWithoutServiceTest, public ::testing::WithParamInterface<Wrapper> {};

TEST_P(ServiceNotRunningTest, IsAnsweredUnderTheRequestsId) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const std::string id = GenerateRequestId();
    const HostRun run = RunHost(chrome.path(), testing::FrameForChrome(RequestText(kActionCollect, id)), GetParam());
    ExpectErrorReply(run, "SERVICE_UNAVAILABLE", "collector service is unavailable");
    EXPECT_EQ(run.Field("request_id"), id);
    ExpectOneHostFailure(run, L"result_code=SERVICE_UNAVAILABLE windows_error=2");
}

INSTANTIATE_TEST_SUITE_P(NativeHostWithoutServiceTest, ServiceNotRunningTest,
                         ::testing::Values(Wrapper::kNone, Wrapper::kSystemCmd),
                         [](const ::testing::TestParamInfo<Wrapper>& info) {
                             return testing::CaseName(WrapperName(info.param));
                         });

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

// A program that takes the service's pipe name while the service is away is not the service:
// the host writes nothing to it, answers the browser that the service is unavailable, and
// reports access denied.
TEST_F(NativeHostWithoutServiceTest, SquatterOnThePipeNameHearsNothing) {
    const PlacedFile chrome(GenuineChrome(), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const Wrapper wrappers[] = {Wrapper::kNone, Wrapper::kSystemCmd};
    std::vector<std::string> received;  // by the squatter's thread; read once it has been joined
    std::vector<std::pair<std::string, HostRun>> runs;
    {
        testing::StandInPipeServer squatter(
            [&](HANDLE pipe, HANDLE stop) { received.push_back(testing::ReadUntilClientCloses(pipe, stop)); },
            static_cast<int>(std::size(wrappers)));
        ASSERT_TRUE(squatter.Listening());
        for (const Wrapper wrapper : wrappers) {
            const std::string id = GenerateRequestId();
            runs.emplace_back(id,
                              RunHost(chrome.path(), testing::FrameForChrome(RequestText(kActionHealth, id)), wrapper));
        }
    }
    for (std::size_t index = 0; index < runs.size(); ++index) {
        SCOPED_TRACE(WrapperName(wrappers[index]));
        const HostRun& run = runs[index].second;
        ExpectErrorReply(run, "SERVICE_UNAVAILABLE", "collector service is unavailable");
        EXPECT_EQ(run.Id(), runs[index].first);
        ExpectOneHostFailure(run, L"result_code=SERVICE_UNAVAILABLE windows_error=5");
    }
    // Each host connected, looked, and left without writing.
    EXPECT_EQ(received, std::vector<std::string>(std::size(wrappers))) << "the squatter was sent bytes";
}

// ---------------------------------------------------------------------------------------------
// The manifest that tells the browser where the host is and whom it serves.

TEST(NativeHostManifestTest, NamesTheProgramBesideItAndTheOneAllowedOrigin) {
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
    // Relative to the manifest's own folder: the Program Files folder need not be on drive C:.
    EXPECT_EQ(Member(manifest, "path"), "Tallowgate.exe");
    EXPECT_TRUE(Member(manifest, "description").is_string() &&
                !Member(manifest, "description").get<std::string>().empty());

    // The browser's rule for host names: lower-case letters, digits, "_" and single inner dots.
    const std::string name = Member(manifest, "name").is_string() ? Member(manifest, "name").get<std::string>()
                                                                  : std::string();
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
