#pragma once

namespace terminal_collector {

// The service's one named pipe; the server creates it, console and native host connect to it.
inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\OrlennTech.Tallowgate.v1";

}  // namespace terminal_collector
