#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process_runner.h"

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

// The same kind of run, left going while the caller acts on the program (as its pipe client,
// say); Wait collects it. The program is killed once timeout_ms have passed since the start.
class StartedWineDebugRun {
public:
    StartedWineDebugRun(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                        const std::wstring& wine_debug, DWORD timeout_ms = 120000);
    ~StartedWineDebugRun();
    StartedWineDebugRun(const StartedWineDebugRun&) = delete;
    StartedWineDebugRun& operator=(const StartedWineDebugRun&) = delete;

    // Waits for the end of the run, at most until its timeout (plus a margin); started is
    // false when it never reported back.
    WineDebugRun Wait();

private:
    std::vector<std::wstring> names_;  // scratch files: input, output, error, done
    std::uint64_t give_up_ = 0;
};

}  // namespace terminal_collector::testing
