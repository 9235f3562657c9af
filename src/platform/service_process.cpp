#include "platform/service_process.h"

namespace terminal_collector {

std::uint32_t QueryServiceProcessId(const wchar_t* service_name, std::uint32_t& windows_error) {
    windows_error = 0;
    const UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        windows_error = ::GetLastError();
        return 0;
    }
    const UniqueServiceHandle service(::OpenServiceW(manager.Get(), service_name, SERVICE_QUERY_STATUS));
    if (!service) {
        windows_error = ::GetLastError();
        return 0;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        windows_error = ::GetLastError();
        return 0;
    }
    // Whatever its state, a service with a process is that process; a stopped one has none.
    if (status.dwProcessId == 0) {
        windows_error = ERROR_SERVICE_NOT_ACTIVE;
        return 0;
    }
    return status.dwProcessId;
}

}  // namespace terminal_collector
