#include "native_host/native_host_session.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <new>

#include "diagnostics/event_log.h"
#include "platform/request_id_generator.h"
#include "platform/whole_transfer.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"

namespace terminal_collector {
namespace {

constexpr wchar_t kParentWindowPrefix[] = L"--parent-window=";
constexpr char kNoStage[] = "";
constexpr std::uint32_t kBinaryModeError = 1;

// "--parent-window=" and the window handle in decimal. Chrome writes the handle as a signed
// pointer-sized number, so a handle with its top bit set arrives with a leading minus sign.
bool IsParentWindowArgument(const std::wstring& argument) {
    const std::wstring prefix = kParentWindowPrefix;
    if (argument.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::size_t digits = prefix.size();
    if (digits < argument.size() && argument[digits] == L'-') {
        ++digits;
    }
    if (digits == argument.size()) {
        return false;
    }
    for (std::size_t index = digits; index < argument.size(); ++index) {
        if (!std::iswdigit(argument[index])) {
            return false;
        }
    }
    return true;
}

// Whether the arguments are the allowed origin, optionally followed by the parent window.
bool AreNativeHostArgumentsAllowed(const std::vector<std::wstring>& arguments) {
    if (arguments.empty() || arguments.size() > 2 || arguments[0] != kAllowedOrigin) {
        return false;
    }
    return arguments.size() == 1 || IsParentWindowArgument(arguments[1]);
}

// Fills the buffer from the stream; false when the stream ends or fails first.
bool ReadInputExactly(std::FILE* input, std::uint8_t* buffer, std::size_t size) {
    return MoveWholeBuffer(size, [input, buffer](std::size_t offset, std::size_t count) {
        return std::fread(buffer + offset, 1, count, input);
    });
}

}  // namespace

bool WriteNativeMessage(std::FILE* output, const Json& reply, std::uint32_t& windows_error) {
    windows_error = 0;
    std::vector<std::uint8_t> frame;
    try {
        frame = EncodeFrame(SerializeDocument(reply));
    } catch (...) {
        // Every reply here is built locally or came in a checked frame; should one still not
        // encode, the browser gets nothing rather than the host crashing.
        return false;
    }
    // The C runtime keeps the error of a Windows call that failed under it here; GetLastError
    // would give whatever call came last, and nothing where the runtime refused on its own.
    _doserrno = 0;
    const bool written = MoveWholeBuffer(frame.size(), [output, &frame](std::size_t offset, std::size_t count) {
        return std::fwrite(frame.data() + offset, 1, count, output);
    });
    if (!written || std::fflush(output) != 0) {
        windows_error = static_cast<std::uint32_t>(_doserrno);
        return false;
    }
    return true;
}

Json ForwardToService(const std::string& message_text, const NativeHostOptions& options) {
    const RequestValidation validation = ValidateRequest(message_text);
    const std::string request_id = IsValidRequestId(validation.request.request_id) ? validation.request.request_id
                                                                                   : GenerateRequestId();
    if (!validation.valid) {
        options.report_failure(validation.error_code, 0, kNoStage);
        return MakeErrorReply(request_id, validation.error_code, validation.error_message);
    }
    // The browser's text goes to the service byte for byte, not re-serialised.
    const PipeExchangeResult exchange = ExchangePipeRequest(message_text, options.service);
    if (!exchange.ok) {
        options.report_failure(exchange.error_code, exchange.windows_error, kNoStage);
        return MakeErrorReply(request_id, exchange.error_code, exchange.message);
    }
    Json reply = ParseDocument(exchange.payload);
    if (!IsWellFormedReplyTo(reply, request_id)) {
        options.report_failure(error_code::kProtocolError, 0, kNoStage);
        return MakeErrorReply(request_id, error_message::kInvalidServiceResponse);
    }
    return reply;
}

namespace {

// Called inside a catch block: the Windows error that best names the failure in flight.
std::uint32_t WindowsErrorOfEscapedFailure() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return 0;
    }
}

int ServeOneMessage(const std::vector<std::wstring>& arguments, const NativeHostOptions& options) {
    if (!AreNativeHostArgumentsAllowed(arguments)) {
        options.report_failure(error_code::kOriginDenied, ERROR_ACCESS_DENIED, "arguments");
        return kNativeHostRefusedExitCode;
    }
    const CallerVerification caller = options.verify_caller();
    if (!caller.verified) {
        options.report_failure(error_code::kOriginDenied, caller.windows_error, caller.validation_stage);
        return kNativeHostRefusedExitCode;
    }
    if (_setmode(_fileno(options.input), _O_BINARY) == -1 || _setmode(_fileno(options.output), _O_BINARY) == -1) {
        options.report_failure(error_code::kInternalError, kBinaryModeError, kNoStage);
        return kNativeHostInternalErrorExitCode;
    }

    const StreamFrame message = ReadStreamFrame(
        [&options](std::uint8_t* buffer, std::size_t count) { return ReadInputExactly(options.input, buffer, count); });
    if (message.status == StreamFrameStatus::kTooLarge) {
        // Answered without reading the payload: the browser learns why, the host allocates nothing.
        const Json reply = MakeErrorReply(GenerateRequestId(), error_message::kNativeMessageTooLarge);
        options.report_failure(error_code::kFrameTooLarge, 0, kNoStage);
        std::uint32_t ignored_error = 0;
        return WriteNativeMessage(options.output, reply, ignored_error) ? kNativeHostRepliedExitCode
                                                                        : kNativeHostWriteFailedExitCode;
    }
    if (message.status != StreamFrameStatus::kOk) {
        options.report_failure(error_code::kProtocolError, 0, kNoStage);
        return kNativeHostReadFailedExitCode;
    }

    const Json reply = ForwardToService(std::string(message.payload.begin(), message.payload.end()), options);
    std::uint32_t write_error = 0;
    if (!WriteNativeMessage(options.output, reply, write_error)) {
        options.report_failure(error_code::kInternalError, write_error, kNoStage);
        return kNativeHostWriteFailedExitCode;
    }
    return kNativeHostRepliedExitCode;
}

// Standard input and output, the real caller verification, the service's pipe with its real
// server check, and the event log. The program's host uses nothing else.
NativeHostOptions StandardNativeHostOptions() {
    NativeHostOptions options;
    options.input = stdin;
    options.output = stdout;
    options.verify_caller = [] { return VerifyCaller(); };
    options.service = ServicePipeClientOptions();
    options.report_failure = &ReportNativeHostFailure;
    return options;
}

}  // namespace

int RunNativeHostSession(const std::vector<std::wstring>& arguments) {
    try {
        return RunNativeHostSession(arguments, StandardNativeHostOptions());
    } catch (...) {
        // Only making the options can get here; the session catches everything else.
        ReportNativeHostFailure(error_code::kInternalError, WindowsErrorOfEscapedFailure(), kNoStage);
        return kNativeHostInternalErrorExitCode;
    }
}

int RunNativeHostSession(const std::vector<std::wstring>& arguments, const NativeHostOptions& options) {
    // An exception leaving the host would end it through abort, whose exit code 3 would tell
    // the browser that its caller was refused.
    try {
        return ServeOneMessage(arguments, options);
    } catch (...) {
        if (options.report_failure) {
            options.report_failure(error_code::kInternalError, WindowsErrorOfEscapedFailure(), kNoStage);
        }
        return kNativeHostInternalErrorExitCode;
    }
}

}  // namespace terminal_collector
