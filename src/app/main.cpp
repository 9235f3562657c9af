#include <windows.h>

#include <string>
#include <vector>

#include "app/command_line.h"

int wmain(int argc, wchar_t** argv) {
    // First of all: no DLL is ever looked for in the current directory or on PATH, where any
    // user may plant one that the service would load as LocalSystem. The system directory and
    // the executable's own directory remain.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    try {
        std::vector<std::wstring> arguments;
        for (int index = 1; index < argc; ++index) {
            arguments.emplace_back(argv[index]);
        }
        return terminal_collector::RunCommandLine(arguments);
    } catch (...) {
        // Every mode answers its own failures; what still escapes (memory exhausted while
        // reading the command line) ends the run as a failure rather than as a crash.
        return terminal_collector::kUnexpectedFailureExitCode;
    }
}
