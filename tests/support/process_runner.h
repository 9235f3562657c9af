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

// One variable set (or replaced) in a child's environment.
struct EnvironmentVariable {
    std::wstring name;
    std::wstring value;
};

// Quotes one argument by the rules CommandLineToArgvW undoes.
std::wstring QuoteArgument(const std::wstring& argument);

// Runs a program to its end with the given arguments and standard input, collecting both
// output streams. The program runs in a kill-on-close job of its own (platform/process_launcher.h)
// and gets only its three standard handles: whatever it started and left running is ended with
// the run. That never touches a service it had started (net start, msiexec): the service control
// manager starts services, outside the job. A run that outlives the timeout is terminated and
// marked timed_out. The child inherits this process's environment with the given variables set
// on top; they are Wine's (WINEDEBUG), the program has none of its own. Wine's debug output does
// not arrive in standard_error: Wine writes it to the Unix standard error, which the child shares
// with this process. To read it, use RunWithWineDebug (wine_debug_runner.h).
ProcessRun RunProcess(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                      const std::string& standard_input = {}, DWORD timeout_ms = 60000,
                      const std::vector<EnvironmentVariable>& environment = {});

// This process's environment with the given variables set on top, as a block for
// CreateProcessW with CREATE_UNICODE_ENVIRONMENT.
std::vector<wchar_t> BuildEnvironmentBlock(const std::vector<EnvironmentVariable>& environment);

// Directory that holds the test executables and the program under test.
std::filesystem::path BinaryDirectory();

// The built Tallowgate.exe.
std::filesystem::path ProgramPath();

}  // namespace terminal_collector::testing
