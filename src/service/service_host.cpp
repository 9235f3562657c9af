#include "service/service_host.h"

#include <cstdint>
#include <filesystem>

#include "diagnostics/event_log.h"
#include "pipe/pipe_server.h"
#include "platform/paths.h"

namespace terminal_collector {
namespace {

constexpr wchar_t kLibraryFileName[] = L"WinDataCollect.dll";
constexpr DWORD kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

// Shared by ServiceMain and the control handler without a lock: each report hands the
// whole record to SetServiceStatus, and the stop event outlives every use by the handler.
struct ServiceStatusBlock {
    SERVICE_STATUS_HANDLE status_handle = nullptr;
    SERVICE_STATUS status{};
    HANDLE stop_event = nullptr;
    DWORD next_checkpoint = 1;
};

ServiceStatusBlock g_service;

void ReportStatus(DWORD state, DWORD controls, DWORD exit_code, DWORD checkpoint, DWORD wait_hint) {
    g_service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_service.status.dwCurrentState = state;
    g_service.status.dwControlsAccepted = controls;
    g_service.status.dwWin32ExitCode = exit_code;
    g_service.status.dwServiceSpecificExitCode = 0;
    g_service.status.dwCheckPoint = checkpoint;
    g_service.status.dwWaitHint = wait_hint;
    if (g_service.status_handle != nullptr) {
        ::SetServiceStatus(g_service.status_handle, &g_service.status);
    }
}

void ReportStopped(DWORD exit_code) {
    ReportStatus(SERVICE_STOPPED, 0, exit_code, 0, 0);
}

DWORD TakeCheckpoint() {
    return g_service.next_checkpoint++;
}

}  // namespace

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    const DWORD state = g_service.status.dwCurrentState;
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            if (state == SERVICE_RUNNING) {
                ReportStatus(SERVICE_STOP_PENDING, 0, 0, TakeCheckpoint(), kServiceWaitHintMs);
                if (g_service.stop_event != nullptr) {
                    ::SetEvent(g_service.stop_event);
                }
            }
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE: {
            const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
            ReportStatus(state, state == SERVICE_RUNNING ? kAcceptedControls : 0, g_service.status.dwWin32ExitCode,
                         pending ? TakeCheckpoint() : 0, g_service.status.dwWaitHint);
            return NO_ERROR;
        }
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    g_service.status_handle = ::RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
    if (g_service.status_handle == nullptr) {
        return;
    }
    ReportStatus(SERVICE_START_PENDING, 0, 0, 1, kServiceWaitHintMs);
    g_service.next_checkpoint = 2;

    g_service.stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_service.stop_event == nullptr) {
        const DWORD error = ::GetLastError();
        ReportServiceEvent(false, error);
        ReportStopped(error);
        return;
    }
    const std::filesystem::path library_path = GetExecutableDirectory() / kLibraryFileName;
    ReportStatus(SERVICE_RUNNING, kAcceptedControls, 0, 0, 0);
    ReportServiceEvent(true, 0);

    const std::uint32_t result = RunPipeServer(library_path, g_service.stop_event);

    ReportServiceEvent(false, result);
    ::CloseHandle(g_service.stop_event);
    g_service.stop_event = nullptr;
    ReportStopped(result);
}

int RunServiceDispatcher() {
    wchar_t service_name[] = L"OrlennTallowgate";
    const SERVICE_TABLE_ENTRYW table[] = {{service_name, ServiceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        return static_cast<int>(::GetLastError());
    }
    return 0;
}

}  // namespace terminal_collector
