#pragma once

// Running a console program from inside Wine the way a caller of a console command does, timed
// from CreateProcessW until its output is read to the end and it has exited.

#include <windows.h>

#include <string>

#include "platform/unique_handle.h"

namespace bench {

// Milliseconds of the performance counter.
double NowMs();

struct ChildRun {
    bool started = false;
    DWORD exit_code = 0;
    std::string output;
    double ms = 0;
};

std::wstring Quote(const std::wstring& path);

// An output pipe whose read end stays here, and an inheritable NUL device for the child's
// other standard handles.
bool MakeChildStdio(terminal_collector::UniqueHandle& reader, terminal_collector::UniqueHandle& writer,
                    terminal_collector::UniqueHandle& nul);

// Standard output through an anonymous pipe read to its end, the other standard handles on NUL.
ChildRun RunCommand(const std::wstring& application, const std::wstring& arguments);

}  // namespace bench
