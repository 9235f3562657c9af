#include "service/service_host.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "diagnostics/event_log.h"
#include "platform/paths.h"
#include "platform/product_names.h"
#include "platform/unique_handle.h"
#include "service/pipe_server.h"
#include "service/service_status.h"

namespace terminal_collector {
namespace {

// Set once by ServiceMain before the first report; read by every report after it.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;

void ReportToServiceControlManager(const SERVICE_STATUS& status) {
    if (g_status_handle != nullptr) {
        SERVICE_STATUS copy = status;
        ::SetServiceStatus(g_status_handle, &copy);
    }
}

ServiceStatusBlock g_service(ReportToServiceControlManager);

// The pipe server's run; a failure that escapes it still ends in an orderly stop.
std::uint32_t ServeUntilStopped(HANDLE stop_event) {
    try {
        return RunPipeServer(GetExecutableDirectory() / kLibraryFileName, stop_event);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;  // the only failure that can escape: an allocation
    }
}

}  // namespace

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    return g_service.HandleControl(control);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    g_status_handle = ::RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
    if (g_status_handle == nullptr) {
        return;
    }
    g_service.ReportStartPending();

    // Outlives every use by the control handler: closed only after the stopped report.
    const UniqueHandle stop_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_event) {
        const DWORD error = ::GetLastError();
        ReportServiceEvent(false, error);
        g_service.ReportStopped(error);
        return;
    }
    g_service.ReportRunning(stop_event.Get());
    ReportServiceEvent(true, 0);

    const std::uint32_t result = ServeUntilStopped(stop_event.Get());

    ReportServiceEvent(false, result);
    g_service.ReportStopped(result);
}

int RunServiceDispatcher() {
    // The table wants a writable name.
    std::wstring service_name = kServiceName;
    const SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        return static_cast<int>(::GetLastError());
    }
    return 0;
}

}  // namespace terminal_collector
