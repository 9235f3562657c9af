#pragma once

#include <windows.h>

namespace terminal_collector {

// The console output code page is UTF-8 while the object lives, and what it was before on every
// way out of the run: when the object goes, and when Ctrl+C, Ctrl+Break or closing the console
// ends the process through the default handling, which does not unwind. A process without a
// console has no code page (0) and nothing to put back.
class Utf8ConsoleOutput {
public:
    Utf8ConsoleOutput();
    ~Utf8ConsoleOutput();
    Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
    Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

private:
    const UINT original_;
    bool handler_installed_ = false;
};

}  // namespace terminal_collector
