#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>

// The service's pipe server as it runs: the fixed name, security descriptor, client check and
// deadlines wired to the listener and the request router in one place.
namespace terminal_collector {

// Generic all for LocalSystem and Administrators, read and write for interactive users.
inline constexpr wchar_t kPipeSecurityDescriptor[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
inline constexpr DWORD kPipeDefaultTimeoutMs = 30000;
inline constexpr DWORD kRequestReadTimeoutMs = 30000;
inline constexpr DWORD kReplyWriteTimeoutMs = 5000;
// A refused client's reply is a courtesy; one that does not read it holds the instance no longer.
inline constexpr DWORD kRefusalWriteTimeoutMs = 200;
// How long a failed start waits for the holder of the pipe name to take a question.
inline constexpr DWORD kNameHolderWaitMs = 1000;

// Serves the service's pipe until the stop event is signalled (0) or the instance fails (its
// Windows error; a name already held by another process fails at once, after a warning entry
// that names the holder).
std::uint32_t RunPipeServer(const std::filesystem::path& library_path, HANDLE stop_event);

}  // namespace terminal_collector
