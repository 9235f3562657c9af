/*
 * Runs the built program as a child process with fixed argument lists and checks its exit code and
 * both output streams. One table covers forms refused with exit 64, or with exit 3 for a native
 * host origin. A second covers console collects refused for consent or extra arguments, which
 * print one JSON error reply and exit 2. A last test checks that two runs get different request
 * ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "support/case_names.h"
#include "support/process_runner.h"

namespace terminal_collector {
namespace {

using testing::ProcessRun;
using testing::ProgramPath;
using testing::RunProcess;

// Expected only when no argument is given at all; every other unrecognised form expects
// kUnsupported.
constexpr char kUsage[] =
    "usage: Tallowgate --console-health | --console-collect --accept-privacy-policy=20250530 | --service\n";
constexpr char kUnsupported[] = "unsupported command\n";
constexpr wchar_t kConsent[] = L"--accept-privacy-policy=20250530";
constexpr wchar_t kWorkerId[] = L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e";

// stderr is a text stream: its newline reaches the pipe as CR LF.
std::string AsWindowsText(const std::string& text) {
    // Puts a CR before each LF, so "bad\n" becomes "bad\r\n", and text without a newline is
    // returned unchanged.
    std::string converted;
    for (const char c : text) {
        if (c == '\n') {
            converted += '\r';
        }
        converted += c;
    }
    return converted;
}

struct CommandCase {
    const char* name;
    std::vector<std::wstring> arguments;
    DWORD exit_code;
    const char* standard_error;
};

class CommandLineFormTest : public ::testing::TestWithParam<CommandCase> {};

// Each row runs the program once; standard output must always be empty, and an empty
// standard_error in a row means nothing may be written there either.
TEST_P(CommandLineFormTest, ExitCodeAndErrorOutputAsTheTableSays) {
    const CommandCase& c = GetParam();
    const ProcessRun run = RunProcess(ProgramPath(), c.arguments);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.standard_error, AsWindowsText(c.standard_error));
    EXPECT_EQ(run.standard_output, "");
}

// Exit 64 marks every form that is not accepted, and case and extra arguments count for --service
// and --console-health; rows that start with the worker argument expect silence rather than
// kUnsupported.
const CommandCase kCommandCases[] = {
    {"no arguments", {}, 64, kUsage},
    {"unknown", {L"--help"}, 64, kUnsupported},
    {"service in other case", {L"--Service"}, 64, kUnsupported},
    {"service with more", {L"--service", L"x"}, 64, kUnsupported},
    {"service with consent", {L"--service", kConsent}, 64, kUnsupported},
    {"health with more", {L"--console-health", kConsent}, 64, kUnsupported},
    {"health in other case", {L"--CONSOLE-HEALTH"}, 64, kUnsupported},
    {"worker without =", {L"--internal-collect-worker"}, 64, kUnsupported},
    {"consent alone", {kConsent}, 64, kUnsupported},
    {"empty argument", {L""}, 64, kUnsupported},
    {"extension prefix short", {L"chrome-extension:/"}, 64, kUnsupported},
    // The native host refuses an origin other than its own with exit 3 and writes nothing.
    {"native host, other origin", {L"chrome-extension://abc/"}, 3, ""},
    {"native host, consent ignored", {L"chrome-extension://abc/", kConsent}, 3, ""},
    // The worker form's own refusals are silent.
    {"worker alone", {kWorkerId}, 64, ""},
    {"worker with another argument", {kWorkerId, L"--accept-privacy-policy=20240101"}, 64, ""},
    {"worker with three arguments", {kWorkerId, kConsent, kConsent}, 64, ""},
    {"worker consent first", {kWorkerId, L"x"}, 64, ""},
    {"worker id not ASCII", {L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950\x00E9", kConsent}, 64, ""},
    {"worker prefix only", {L"--internal-collect-worker=\x4E2D", kConsent}, 64, ""},
};

INSTANTIATE_TEST_SUITE_P(CommandLineTest, CommandLineFormTest, ::testing::ValuesIn(kCommandCases), testing::RowName());

struct RefusedCollectCase {
    const char* name;
    std::vector<std::wstring> arguments;
    const char* code;
    const char* message;
};

class RefusedConsoleCollectTest : public ::testing::TestWithParam<RefusedCollectCase> {};

TEST_P(RefusedConsoleCollectTest, PrintsOneErrorReply) {
    const RefusedCollectCase& c = GetParam();
    const ProcessRun run = RunProcess(ProgramPath(), c.arguments);
    ASSERT_TRUE(run.started);
    // Exit 2 is a refused collect, unlike the 64 of a form that is not recognised.
    EXPECT_EQ(run.exit_code, 2u);
    EXPECT_EQ(run.standard_error, "");
    // One compact line; standard output is a text stream, so the newline is CR LF.
    ASSERT_GE(run.standard_output.size(), 2u);
    EXPECT_EQ(run.standard_output.substr(run.standard_output.size() - 2), "\r\n");
    const std::string line = run.standard_output.substr(0, run.standard_output.size() - 2);
    // The reply is one line, so any LF before the final CR LF fails.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const Json reply = ParseDocument(line);
    ASSERT_TRUE(reply.is_object()) << line;
    // Serialising the parsed reply again must give the same bytes, so the printed line is already
    // in SerializeDocument's form.
    EXPECT_EQ(SerializeDocument(reply), line);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["protocol_version"], 1);
    // No id was passed in, so the one shown was made by the program and must still be well formed.
    EXPECT_TRUE(IsValidRequestId(reply["request_id"].get<std::string>()));
    EXPECT_EQ(reply["error"], (Json{{"code", c.code}, {"message", c.message}}));
    // Exactly ok, protocol_version, request_id and error, with no result or other member.
    EXPECT_EQ(reply.size(), 4u);
}

// A missing, other or differently cased consent version gives CONSENT_REQUIRED; a third argument
// anywhere, even a second consent, gives PROTOCOL_ERROR.
const RefusedCollectCase kRefusedCollectCases[] = {
    {"alone", {L"--console-collect"}, "CONSENT_REQUIRED", "privacy policy version 20250530 must be accepted"},
    {"other version",
     {L"--console-collect", L"--accept-privacy-policy=20250529"},
     "CONSENT_REQUIRED",
     "privacy policy version 20250530 must be accepted"},
    {"consent in other case",
     {L"--console-collect", L"--ACCEPT-privacy-policy=20250530"},
     "CONSENT_REQUIRED",
     "privacy policy version 20250530 must be accepted"},
    {"third argument after",
     {L"--console-collect", kConsent, L"--verbose"},
     "PROTOCOL_ERROR",
     "console collect arguments are invalid"},
    {"third argument before",
     {L"--console-collect", L"--verbose", kConsent},
     "PROTOCOL_ERROR",
     "console collect arguments are invalid"},
    {"consent twice",
     {L"--console-collect", kConsent, kConsent},
     "PROTOCOL_ERROR",
     "console collect arguments are invalid"},
};

INSTANTIATE_TEST_SUITE_P(CommandLineTest, RefusedConsoleCollectTest, ::testing::ValuesIn(kRefusedCollectCases),
                         testing::RowName());

// Two runs made back to back must still not share a request id.
TEST(CommandLineTest, EachRunHasItsOwnRequestId) {
    const ProcessRun first = RunProcess(ProgramPath(), {L"--console-collect"});
    const ProcessRun second = RunProcess(ProgramPath(), {L"--console-collect"});
    const Json a = ParseDocument(first.standard_output);
    const Json b = ParseDocument(second.standard_output);
    ASSERT_TRUE(a.is_object() && b.is_object());
    EXPECT_NE(a["request_id"], b["request_id"]);
}

}  // namespace
}  // namespace terminal_collector
