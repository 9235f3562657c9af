#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace terminal_collector {

// What happens before any mode runs. The program uses StandardProgramStart(); tests stand in
// for a failure that Windows does not produce on demand.
struct ProgramStart {
    // Restricts where DLLs are looked for; false with the Windows error when it cannot.
    std::function<bool(std::uint32_t& windows_error)> restrict_dll_search;
    // Records that the program refused to run, with that error.
    std::function<void(std::uint32_t windows_error)> report_refusal;
    // The run itself, given the arguments after the program name.
    std::function<int(const std::vector<std::wstring>& arguments)> run;
};

// The system directory and the executable's own directory only, the event log, the modes.
ProgramStart StandardProgramStart();

// The whole process: restricts the DLL search first of all and runs no mode at all when it
// cannot, then runs the command line. Returns the process exit code.
int RunProgram(int argc, wchar_t** argv, const ProgramStart& start);

}  // namespace terminal_collector
