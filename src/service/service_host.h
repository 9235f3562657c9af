#pragma once

#include <windows.h>

namespace terminal_collector {

// Connects the process to the service control manager; 0 after the service stopped, else
// the dispatcher's Windows error (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when run from a console).
int RunServiceDispatcher();

// Service entry run by the dispatcher on its own thread; the arguments are ignored.
void WINAPI ServiceMain(DWORD argument_count, LPWSTR* arguments);

// Turns stop and shutdown into the stop event; answers interrogate.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace terminal_collector
