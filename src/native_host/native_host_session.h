#pragma once

// One run as the browser's native-messaging host: check the caller, relay one message.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "native_host/caller_verification.h"
#include "pipe/pipe_client.h"
#include "protocol/envelope.h"

namespace terminal_collector {

// The one browser extension served. Its id is fixed at build time; the manifest under
// packaging/ names the same origin.
inline constexpr wchar_t kAllowedOrigin[] = L"chrome-extension://fpoagageglcnnneoojekbmehmfakicle/";

inline constexpr int kNativeHostRepliedExitCode = 0;
inline constexpr int kNativeHostRefusedExitCode = 3;
// Binary mode cannot be set, or a failure escaped the run.
inline constexpr int kNativeHostInternalErrorExitCode = 4;
inline constexpr int kNativeHostReadFailedExitCode = 5;
inline constexpr int kNativeHostWriteFailedExitCode = 6;

// Everything a session talks to: the browser's two streams, the check of who started the host,
// the service's pipe, and where failures are reported.
struct NativeHostOptions {
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
    std::function<CallerVerification()> verify_caller;
    PipeClientOptions service;
    std::function<void(const std::string& result_code, std::uint32_t windows_error,
                       const std::string& validation_stage)>
        report_failure;
};

// Serves one native-messaging message from the browser; returns the exit code. Nothing
// escapes: a failure that would is reported as INTERNAL_ERROR and ends the run with 4. The
// first form uses standard input and output, the real caller verification, the service's pipe
// with its real server check, and the event log.
int RunNativeHostSession(const std::vector<std::wstring>& arguments);
int RunNativeHostSession(const std::vector<std::wstring>& arguments, const NativeHostOptions& options);

// The reply to one browser message: the service's reply when it passes the reply check,
// else an error reply.
Json ForwardToService(const std::string& message_text, const NativeHostOptions& options);

// Writes one framed reply to the stream and flushes it. A failure's windows_error is the error
// of the Windows call that failed under the C runtime, or 0 where the runtime failed without one.
[[nodiscard]] bool WriteNativeMessage(std::FILE* output, const Json& reply, std::uint32_t& windows_error);

}  // namespace terminal_collector
