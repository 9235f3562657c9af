#include "native_host/native_host_session.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwctype>

#include "diagnostics/event_log.h"
#include "native_host/caller_verification.h"
#include "pipe/pipe_client.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"
#include "protocol/request_id_generator.h"

namespace terminal_collector {
namespace {

constexpr wchar_t kParentWindowPrefix[] = L"--parent-window=";
constexpr char kNoStage[] = "";
constexpr std::uint32_t kBinaryModeError = 1;

bool IsParentWindowArgument(const std::wstring& argument) {
    const std::wstring prefix = kParentWindowPrefix;
    if (argument.size() <= prefix.size() || argument.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (std::size_t index = prefix.size(); index < argument.size(); ++index) {
        if (!std::iswdigit(argument[index])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool AreNativeHostArgumentsAllowed(const std::vector<std::wstring>& arguments) {
    if (arguments.empty() || arguments.size() > 2 || arguments[0] != kAllowedOrigin) {
        return false;
    }
    return arguments.size() == 1 || IsParentWindowArgument(arguments[1]);
}

bool ReadStdinExactly(std::vector<std::uint8_t>& buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::size_t count = std::fread(buffer.data() + filled, 1, buffer.size() - filled, stdin);
        if (count == 0) {
            return false;
        }
        filled += count;
    }
    return true;
}

bool WriteNativeMessage(const Json& reply) {
    std::vector<std::uint8_t> frame;
    try {
        frame = EncodeFrame(SerializeDocument(reply));
    } catch (...) {
        // Every reply here is built locally or came in a checked frame; should one still not
        // encode, the browser gets nothing rather than the host crashing.
        return false;
    }
    std::size_t written = 0;
    while (written < frame.size()) {
        const std::size_t count = std::fwrite(frame.data() + written, 1, frame.size() - written, stdout);
        if (count == 0) {
            return false;
        }
        written += count;
    }
    return std::fflush(stdout) == 0;
}

Json ForwardToService(const std::string& message_text) {
    const RequestValidation validation = ValidateRequest(message_text);
    const std::string request_id =
        IsValidRequestId(validation.request.request_id) ? validation.request.request_id : GenerateRequestId();
    if (!validation.valid) {
        ReportNativeHostFailure(validation.error_code, 0, kNoStage);
        return MakeErrorReply(request_id, validation.error_code, validation.error_message);
    }
    // The browser's text goes to the service byte for byte, not re-serialised.
    const PipeExchangeResult exchange = ExchangePipeRequest(message_text);
    if (!exchange.ok) {
        ReportNativeHostFailure(exchange.error_code, exchange.windows_error, kNoStage);
        const char* message = exchange.error_code == error_code::kTimeout ? error_message::kServiceTimedOut
                                                                          : error_message::kServiceUnavailable;
        return MakeErrorReply(request_id, exchange.error_code, message);
    }
    Json reply = ParseDocument(exchange.payload);
    if (!IsWellFormedReplyTo(reply, request_id)) {
        ReportNativeHostFailure(error_code::kProtocolError, 0, kNoStage);
        return MakeErrorReply(request_id, error_code::kProtocolError, error_message::kInvalidServiceResponse);
    }
    return reply;
}

int RunNativeHostSession(const std::vector<std::wstring>& arguments) {
    if (!AreNativeHostArgumentsAllowed(arguments)) {
        ReportNativeHostFailure(error_code::kOriginDenied, ERROR_ACCESS_DENIED, "arguments");
        return kNativeHostRefusedExitCode;
    }
    const CallerVerification caller = VerifyCaller();
    if (!caller.verified) {
        ReportNativeHostFailure(error_code::kOriginDenied, caller.windows_error, caller.validation_stage);
        return kNativeHostRefusedExitCode;
    }
    if (_setmode(_fileno(stdin), _O_BINARY) == -1 || _setmode(_fileno(stdout), _O_BINARY) == -1) {
        ReportNativeHostFailure(error_code::kInternalError, kBinaryModeError, kNoStage);
        return kNativeHostBinaryModeExitCode;
    }

    std::vector<std::uint8_t> header(kFrameHeaderBytes);
    if (!ReadStdinExactly(header)) {
        ReportNativeHostFailure(error_code::kProtocolError, 0, kNoStage);
        return kNativeHostReadFailedExitCode;
    }
    const std::uint32_t length = ReadFrameLength(header.data());
    if (length > kMaxFramePayload) {
        // Answered without reading the payload: the browser learns why, the host allocates nothing.
        const Json reply =
            MakeErrorReply(GenerateRequestId(), error_code::kFrameTooLarge, error_message::kNativeMessageTooLarge);
        ReportNativeHostFailure(error_code::kFrameTooLarge, 0, kNoStage);
        return WriteNativeMessage(reply) ? kNativeHostRepliedExitCode : kNativeHostWriteFailedExitCode;
    }
    std::vector<std::uint8_t> payload(length);
    if (!ReadStdinExactly(payload)) {
        ReportNativeHostFailure(error_code::kProtocolError, 0, kNoStage);
        return kNativeHostReadFailedExitCode;
    }

    const Json reply = ForwardToService(std::string(payload.begin(), payload.end()));
    if (!WriteNativeMessage(reply)) {
        ReportNativeHostFailure(error_code::kInternalError, ::GetLastError(), kNoStage);
        return kNativeHostWriteFailedExitCode;
    }
    return kNativeHostRepliedExitCode;
}

}  // namespace terminal_collector
