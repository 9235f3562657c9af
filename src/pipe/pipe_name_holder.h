#pragma once

#include <windows.h>

#include <cstdint>

// Who holds a pipe name, asked the way any client could: for an administrator to act on, when
// the name the service needs is taken.
namespace terminal_collector {

struct PipeNameHolder {
    bool held = false;             // some process serves the name
    std::uint32_t process_id = 0;  // that process; 0 when it could not be asked
};

// Opens the name as an anonymous client (the server can neither impersonate nor identify the
// caller) and asks for the server's process id. Waits at most busy_wait_ms for an instance
// that is busy with another client; sends and reads nothing.
[[nodiscard]] PipeNameHolder FindPipeNameHolder(const wchar_t* name, DWORD busy_wait_ms);

}  // namespace terminal_collector
