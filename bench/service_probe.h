#pragma once

// What a load run watches of the running service from outside: its process, its memory and its
// handles.

#include <windows.h>

#include <cstdint>

namespace bench {

// The service's process id as the service control manager reports it; 0 while it has none.
DWORD ServiceProcessId();

// The process's private committed bytes. Windows reports them as PrivateUsage; Wine leaves that
// 0 for another process and fills PagefileUsage, which is the same commit charge. 0 when the
// process cannot be read.
std::uint64_t PrivateBytes(DWORD process_id);

// Handles the process holds (GetProcessHandleCount, or the system handle table under Wine,
// where that answers 0).
DWORD HandleCount(DWORD process_id);

}  // namespace bench
