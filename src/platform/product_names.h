#pragma once

// The names by which the parts of the product find each other, each named once here.
namespace terminal_collector {

// The service, and the event-log source its entries and the native host's are written under.
inline constexpr wchar_t kServiceName[] = L"OrlennTallowgate";
inline constexpr wchar_t kEventSourceName[] = L"OrlennTallowgate";

// The service's one named pipe; the server creates it, console and native host connect to it.
inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\OrlennTech.Tallowgate.v1";

// The vendor library, looked for only beside the executable.
inline constexpr wchar_t kLibraryFileName[] = L"WinDataCollect.dll";

}  // namespace terminal_collector
