#pragma once

#include <string>
#include <vector>

#include "protocol/envelope.h"

namespace terminal_collector {

// The one browser extension served. Its id is fixed at build time; the manifest under
// packaging/ names the same origin.
inline constexpr wchar_t kAllowedOrigin[] = L"chrome-extension://fpoagageglcnnneoojekbmehmfakicle/";

inline constexpr int kNativeHostRepliedExitCode = 0;
inline constexpr int kNativeHostRefusedExitCode = 3;
inline constexpr int kNativeHostBinaryModeExitCode = 4;
inline constexpr int kNativeHostReadFailedExitCode = 5;
inline constexpr int kNativeHostWriteFailedExitCode = 6;

// Serves one native-messaging message from the browser; returns the exit code.
int RunNativeHostSession(const std::vector<std::wstring>& arguments);

// The reply to one browser message: the service's reply when it passes the reply check,
// else an error reply. Never fails.
Json ForwardToService(const std::string& message_text);

// Fills the buffer from standard input; false when the stream ends or fails first.
bool ReadStdinExactly(std::vector<std::uint8_t>& buffer);

// Writes one framed reply to standard output and flushes it.
bool WriteNativeMessage(const Json& reply);

// Whether the arguments are the allowed origin, optionally followed by
// "--parent-window=" and digits.
bool AreNativeHostArgumentsAllowed(const std::vector<std::wstring>& arguments);

}  // namespace terminal_collector
