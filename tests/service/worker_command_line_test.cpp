/*
 * Checks that the command line the service builds for its worker and the parser the worker applies
 * to its arguments agree. CommandLineToArgvW turns a built line back into arguments, and round
 * trips show that any id, even empty or malformed, comes back unchanged. ParseWorkerArguments
 * returns nullopt for every list in the refusal table.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "service/worker_command_line.h"

namespace terminal_collector {
namespace {

constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr wchar_t kProgram[] = L"C:\\Program Files\\Tallowgate\\Tallowgate.exe";
// The program path is quoted because it contains spaces, so it stays one argument when split.
constexpr wchar_t kCommandLine[] =
    L"\"C:\\Program Files\\Tallowgate\\Tallowgate.exe\" "
    L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e --accept-privacy-policy=20250530";

// The arguments after the program name, split as the worker's C runtime splits them.
std::vector<std::wstring> SplitAfterProgram(const std::wstring& command_line) {
    int count = 0;
    // Index 0 of the result is the program path, which the loop skips. The array is allocated by
    // the call and must be released with LocalFree.
    wchar_t** const argv = ::CommandLineToArgvW(command_line.c_str(), &count);
    std::vector<std::wstring> arguments;
    for (int index = 1; index < count; ++index) {
        arguments.emplace_back(argv[index]);
    }
    ::LocalFree(argv);
    return arguments;
}

TEST(WorkerCommandLineTest, CommandLineForm) {
    EXPECT_EQ(BuildWorkerCommandLine(kProgram, kId), kCommandLine);
}

TEST(WorkerCommandLineTest, WhatTheServiceWritesTheWorkerReads) {
    EXPECT_EQ(SplitAfterProgram(kCommandLine),
              (std::vector<std::wstring>{L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e",
                                         L"--accept-privacy-policy=20250530"}));
    // Parsing the split form of the fixed line yields kId, the id after the worker flag's =.
    EXPECT_EQ(ParseWorkerArguments(SplitAfterProgram(kCommandLine)), std::optional<std::string>(kId));
    // Any id the supervisor may be handed goes through unchanged, whatever its form.
    for (const std::string& id : {std::string(kId), std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                                  std::string("not-an-id"), std::string()}) {
        SCOPED_TRACE(id);
        // Build, split and parse in one chain, so quoting and splitting are exercised together for
        // each id.
        EXPECT_EQ(ParseWorkerArguments(SplitAfterProgram(BuildWorkerCommandLine(kProgram, id))),
                  std::optional<std::string>(id));
    }
}

TEST(WorkerCommandLineTest, RefusesEverythingButTheWorkerForm) {
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
    };
    // Refusals cover a missing consent, a different consent value, the right flags in the wrong
    // order, an extra argument, a worker flag without =, and an id with a non-ASCII character.
    const Case cases[] = {
        {"nothing", {}},
        {"no consent", {L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e"}},
        {"other version",
         {L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e", L"--accept-privacy-policy=20240101"}},
        {"consent first",
         {L"--accept-privacy-policy=20250530", L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e"}},
        {"one argument too many",
         {L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e", L"--accept-privacy-policy=20250530",
          L"--accept-privacy-policy=20250530"}},
        {"worker without =", {L"--internal-collect-worker", L"--accept-privacy-policy=20250530"}},
        {"id not ASCII",
         {L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950\x00E9", L"--accept-privacy-policy=20250530"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseWorkerArguments(c.arguments), std::nullopt);
    }
}

}  // namespace
}  // namespace terminal_collector
