#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace terminal_collector::testing {

struct ProcessRun {
    bool started = false;
    bool timed_out = false;
    DWORD exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// Quotes one argument by the rules CommandLineToArgvW undoes.
std::wstring QuoteArgument(const std::wstring& argument);

// Runs a program to its end with the given arguments and standard input, collecting both
// output streams. A run that outlives the timeout is terminated and marked timed_out.
ProcessRun RunProcess(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                      const std::string& standard_input = {}, DWORD timeout_ms = 60000);

// Directory that holds the test executables and the program under test.
std::filesystem::path BinaryDirectory();

// The built Tallowgate.exe.
std::filesystem::path ProgramPath();

}  // namespace terminal_collector::testing
