#include "app/program_start.h"

#include <windows.h>

#include "app/command_line.h"
#include "diagnostics/event_log.h"

namespace terminal_collector {
namespace {

// No DLL is ever looked for in the current directory or on PATH, where any user may plant one
// that the service would load as LocalSystem. The system directory and the executable's own
// directory remain.
bool RestrictDllSearchToSystemAndOwnDirectory(std::uint32_t& windows_error) {
    const bool restricted =
        ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR) != FALSE;
    windows_error = restricted ? 0 : ::GetLastError();
    return restricted;
}

}  // namespace

ProgramStart StandardProgramStart() {
    ProgramStart start;
    start.restrict_dll_search = &RestrictDllSearchToSystemAndOwnDirectory;
    start.report_refusal = &ReportStartRefused;
    start.run = &RunCommandLine;
    return start;
}

int RunProgram(int argc, wchar_t** argv, const ProgramStart& start) {
    // First of all, in every mode: a mode that ran with the default search could load a planted
    // library, and the service runs as LocalSystem.
    std::uint32_t restriction_error = 0;
    if (!start.restrict_dll_search(restriction_error)) {
        start.report_refusal(restriction_error);
        return kUnexpectedFailureExitCode;
    }
    try {
        std::vector<std::wstring> arguments;
        for (int index = 1; index < argc; ++index) {
            arguments.emplace_back(argv[index]);
        }
        return start.run(arguments);
    } catch (...) {
        // Every mode answers its own failures; what still escapes (memory exhausted while
        // reading the command line) ends the run as a failure rather than as a crash.
        return kUnexpectedFailureExitCode;
    }
}

}  // namespace terminal_collector
