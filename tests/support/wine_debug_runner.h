#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

// Wine writes a process's debug output (and with it every event-log entry, see
// event_log_capture.h) to the Unix standard error the process inherited, not to its Windows
// standard error: a child started with CreateProcessW writes into its parent's. This runner
// starts the program through a Unix shell and its own `wine` loader instead, with the output
// streams going to files, so the debug output of exactly that run can be read.
namespace terminal_collector::testing {

struct WineDebugRun {
    bool started = false;    // the shell ran and reported back
    bool timed_out = false;  // killed at the timeout
    DWORD exit_code = 0;     // as the Unix shell saw it: the Windows exit code modulo 256
    std::string standard_output;
    std::string debug_output;  // the Unix standard error: Wine's debug lines and the program's own
};

// Runs a Windows program of this prefix with the given WINEDEBUG value, arguments and
// standard input, to its end or the timeout.
WineDebugRun RunWithWineDebug(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                              const std::wstring& wine_debug, const std::string& standard_input = {},
                              DWORD timeout_ms = 60000);

}  // namespace terminal_collector::testing
