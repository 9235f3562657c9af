#include "platform/service_process.h"

#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/unique_handle.h"

namespace terminal_collector {
namespace {

// Opens the service through the service control manager, which may close right after.
UniqueServiceHandle OpenServiceForQuery(const wchar_t* service_name, DWORD access, std::uint32_t& windows_error) {
    const UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        windows_error = ::GetLastError();
        return UniqueServiceHandle();
    }
    UniqueServiceHandle service(::OpenServiceW(manager.Get(), service_name, access));
    if (!service) {
        windows_error = ::GetLastError();
    }
    return service;
}

// The configured command line of a service ("binary path"), or empty with windows_error set.
std::wstring QueryServiceCommandLine(const wchar_t* service_name, std::uint32_t& windows_error) {
    const UniqueServiceHandle service = OpenServiceForQuery(service_name, SERVICE_QUERY_CONFIG, windows_error);
    if (!service) {
        return {};
    }
    DWORD needed = 0;
    if (::QueryServiceConfigW(service.Get(), nullptr, 0, &needed) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        windows_error = ::GetLastError() != 0 ? ::GetLastError() : ERROR_INVALID_DATA;
        return {};
    }
    // 8-byte units keep the record's pointers aligned.
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.Get(), config, static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)),
                               &needed)) {
        windows_error = ::GetLastError();
        return {};
    }
    if (config->lpBinaryPathName == nullptr || config->lpBinaryPathName[0] == L'\0') {
        windows_error = ERROR_INVALID_DATA;
        return {};
    }
    return config->lpBinaryPathName;
}

// The program of a configured command line: the quoted path, or the text before the first space.
// An unquoted path with spaces, which Windows resolves by trying each prefix in turn, is not
// resolved here: the check then fails, as it should for such an installation.
std::wstring ProgramOf(const std::wstring& command_line, std::uint32_t& windows_error) {
    int count = 0;
    const LocalMemoryHolder arguments(::CommandLineToArgvW(command_line.c_str(), &count));
    if (!arguments) {
        windows_error = ::GetLastError();
        return {};
    }
    return count > 0 ? static_cast<wchar_t**>(arguments.Get())[0] : std::wstring();
}

}  // namespace

std::uint32_t QueryServiceProcessId(const wchar_t* service_name, std::uint32_t& windows_error) {
    windows_error = 0;
    const UniqueServiceHandle service = OpenServiceForQuery(service_name, SERVICE_QUERY_STATUS, windows_error);
    if (!service) {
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

bool IsServiceProgram(const wchar_t* service_name, const std::filesystem::path& canonical_program,
                      std::uint32_t& windows_error) {
    windows_error = 0;
    const std::wstring command_line = QueryServiceCommandLine(service_name, windows_error);
    if (command_line.empty()) {
        return false;
    }
    const std::wstring program = ProgramOf(command_line, windows_error);
    if (program.empty()) {
        windows_error = windows_error != 0 ? windows_error : ERROR_INVALID_DATA;
        return false;
    }
    // Checked before it is opened, so that no other machine is ever contacted for it.
    if (!IsOnLocalVolume(program)) {
        windows_error = ERROR_NETWORK_ACCESS_DENIED;
        return false;
    }
    std::filesystem::path configured;
    if (!GetCanonicalFilePath(program, configured, windows_error)) {
        return false;
    }
    return PathsEqualIgnoringCase(configured, canonical_program, windows_error);
}

}  // namespace terminal_collector
