#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/unique_resource.h"

namespace terminal_collector {

// Closes a handle of the service control manager or of one of its services.
using UniqueServiceHandle = UniqueResource<NullableResourceTraits<SC_HANDLE, &::CloseServiceHandle>>;

// Process id of the named service while the service control manager reports it running; 0
// otherwise, with windows_error the failed call's error, or 1062 (ERROR_SERVICE_NOT_ACTIVE)
// when the service is installed but not running. Needs no more than an interactive user has.
std::uint32_t QueryRunningServiceProcessId(const wchar_t* service_name, std::uint32_t& windows_error);

}  // namespace terminal_collector
