// What the process does before any mode: the DLL search is restricted first, and a process
// whose search cannot be restricted runs no mode at all and says so in the event log.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/program_start.h"

namespace terminal_collector {
namespace {

// Everything the start did, in order.
struct StartRecord {
    std::vector<std::string> steps;
    std::vector<std::uint32_t> reported_errors;
    std::vector<std::wstring> run_arguments;
};

ProgramStart RecordingStart(StartRecord& record, bool restricted, std::uint32_t restriction_error, int run_result) {
    ProgramStart start;
    start.restrict_dll_search = [&record, restricted, restriction_error](std::uint32_t& windows_error) {
        record.steps.push_back("restrict");
        windows_error = restriction_error;
        return restricted;
    };
    start.report_refusal = [&record](std::uint32_t windows_error) {
        record.steps.push_back("report");
        record.reported_errors.push_back(windows_error);
    };
    start.run = [&record, run_result](const std::vector<std::wstring>& arguments) {
        record.steps.push_back("run");
        record.run_arguments = arguments;
        if (run_result < 0) {
            throw std::runtime_error("escaped");
        }
        return run_result;
    };
    return start;
}

TEST(ProgramStartTest, RestrictsTheDllSearchBeforeAnyModeAndRunsNoModeWithoutIt) {
    wchar_t program[] = L"Tallowgate.exe";
    wchar_t service[] = L"--service";
    wchar_t* argv[] = {program, service, nullptr};
    struct Case {
        const char* name;
        bool restricted;
        std::uint32_t restriction_error;
        int run_result;  // negative: the run throws
        int exit_code;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"restricted, the mode's exit code", true, 0, 64, 64, {"restrict", "run"}},
        {"restricted, a failure escapes the mode", true, 0, -1, kUnexpectedFailureExitCode, {"restrict", "run"}},
        {"not restricted: reported, no mode",
         false,
         ERROR_INVALID_PARAMETER,
         0,
         kUnexpectedFailureExitCode,
         {"restrict", "report"}},
        // The failure is what counts, whatever error came with it.
        {"not restricted, no error given", false, 0, 0, kUnexpectedFailureExitCode, {"restrict", "report"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRecord record;
        EXPECT_EQ(RunProgram(2, argv, RecordingStart(record, c.restricted, c.restriction_error, c.run_result)),
                  c.exit_code);
        EXPECT_EQ(record.steps, c.steps);
        if (!c.restricted) {
            EXPECT_EQ(record.reported_errors, std::vector<std::uint32_t>{c.restriction_error});
        } else {
            EXPECT_EQ(record.run_arguments, std::vector<std::wstring>{L"--service"});
        }
    }
}

}  // namespace
}  // namespace terminal_collector
