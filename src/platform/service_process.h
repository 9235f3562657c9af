#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>

#include "platform/unique_resource.h"

namespace terminal_collector {

// Closes a handle of the service control manager or of one of its services.
using UniqueServiceHandle = UniqueResource<NullableResourceTraits<SC_HANDLE, &::CloseServiceHandle>>;

// Process id the service control manager reports for the named service while it has a
// process (starting, running or stopping); 0 otherwise, with windows_error the failed call's
// error, or ERROR_SERVICE_NOT_ACTIVE for a stopped service. Needs no more than an
// interactive user has.
[[nodiscard]] std::uint32_t QueryServiceProcessId(const wchar_t* service_name, std::uint32_t& windows_error);

// Whether the service control manager starts the named service from `canonical_program`: the
// program of its configured command line, canonical, compared ignoring case. Needs no more than
// an interactive user has, where opening a LocalSystem process to read its image is refused to
// a standard user. A configured program off the local volumes is refused unopened
// (ERROR_NETWORK_ACCESS_DENIED); windows_error is 0 when the programs merely differ.
[[nodiscard]] bool IsServiceProgram(const wchar_t* service_name, const std::filesystem::path& canonical_program,
                                    std::uint32_t& windows_error);

}  // namespace terminal_collector
