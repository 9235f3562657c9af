#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "pipe/pipe_io.h"
#include "protocol/envelope.h"

namespace terminal_collector {

// Generic all for LocalSystem and Administrators, read and write for interactive users.
inline constexpr wchar_t kPipeSecurityDescriptor[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";
// One largest frame each way.
inline constexpr DWORD kPipeBufferBytes = 65540;
inline constexpr DWORD kPipeDefaultTimeoutMs = 30000;
inline constexpr DWORD kRequestReadTimeoutMs = 30000;
inline constexpr DWORD kReplyWriteTimeoutMs = 5000;

// Serves clients one at a time on one instance kept for the server's life, until the stop
// event is signalled (0) or the instance itself fails (its Windows error; a name already held
// by another process fails at once). A client that fails only ends its own connection.
std::uint32_t RunPipeServer(const std::filesystem::path& library_path, HANDLE stop_event);

// Waits, without a time limit, for a client or for the stop event.
PipeIoResult ConnectPipeClient(HANDLE pipe, HANDLE stop_event);

// Serves one connected client completely: authorise, read, answer, report.
void ServeConnection(HANDLE pipe, HANDLE stop_event, const std::filesystem::path& library_path);

// Whether the client process runs this very executable file.
bool IsAuthorizedPipeClient(HANDLE pipe, std::uint32_t& windows_error);

// Serialises, writes and flushes one reply within kReplyWriteTimeoutMs.
PipeIoResult WritePipeReply(HANDLE pipe, const Json& reply, HANDLE stop_event);

// "OK" for a successful reply, else its error code ("INTERNAL_ERROR" when it has none).
std::string ReplyResultCode(const Json& reply);

}  // namespace terminal_collector
