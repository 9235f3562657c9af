#pragma once

#include <string>
#include <vector>

#include "protocol/envelope.h"

namespace terminal_collector {

// Exit code of every command-line error found by the entry.
inline constexpr int kUsageExitCode = 64;
// Exit code of a run that a failure escaped from, or that refused to start any mode; the
// console's failure code.
inline constexpr int kUnexpectedFailureExitCode = 2;

// Picks the mode from the arguments after the program name and returns the exit code. The
// console output code page is UTF-8 during the run and what it was before once it returns.
int RunCommandLine(const std::vector<std::wstring>& arguments);

// Whether any argument is exactly "--accept-privacy-policy=20250530".
bool HasPrivacyConsent(const std::vector<std::wstring>& arguments);

// Prints one reply as a compact JSON line on standard output; 0 when its "ok" is true, else 2.
int PrintReplyAndGetExitCode(const Json& reply);

}  // namespace terminal_collector
