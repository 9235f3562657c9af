#include "service/request_router.h"

#include "platform/request_id_generator.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

constexpr char kActionInvalid[] = "invalid";

// What is known of the request being served, as far as it has been read.
struct RequestRecord {
    std::string request_id;
    std::string action = kActionInvalid;
    std::uint32_t windows_error = 0;
    std::uint32_t client_process_id = 0;
};

std::uint32_t ClientProcessId(HANDLE pipe) {
    ULONG client_process_id = 0;
    return ::GetNamedPipeClientProcessId(pipe, &client_process_id) ? client_process_id : 0;
}

// What became of a connection: it decides how long its reply may take and how it is reported.
enum class Disposition { Served, Unreadable, Refused };

void Report(const RequestRecord& record, const std::string& result_code, Disposition disposition,
            const RequestRouterOptions& options) {
    if (disposition != Disposition::Served && options.report_unserved) {
        options.report_unserved(
            {record.request_id, record.action, result_code, record.windows_error, record.client_process_id});
        return;
    }
    options.report(record.request_id, record.action, result_code, record.windows_error);
}

// The reply to a request that was read: health by the health answer, collect by a worker.
Json AnswerRequest(const RequestValidation& validation, const RequestRecord& record, HANDLE stop_event,
                   const RequestRouterOptions& options) {
    if (!validation.valid) {
        return MakeErrorReply(record.request_id, validation.error_code, validation.error_message);
    }
    if (record.action == kActionHealth) {
        return options.health(record.request_id, stop_event);
    }
    return options.collect(record.request_id, stop_event);
}

// Writes a reply and reports it; a failed write's error is the one reported.
void ReplyAndReport(HANDLE pipe, HANDLE stop_event, const Json& reply, const std::string& result_code,
                    RequestRecord& record, Disposition disposition, const RequestRouterOptions& options) {
    const DWORD write_timeout_ms = disposition == Disposition::Refused ? options.refusal_write_timeout_ms
                                                                       : options.reply_write_timeout_ms;
    const PipeIoResult written = WritePipeReply(pipe, reply, stop_event, write_timeout_ms);
    if (written.status != PipeIoStatus::Ok) {
        record.windows_error = written.windows_error;
    }
    Report(record, result_code, disposition, options);
}

void ReplyWithError(HANDLE pipe, HANDLE stop_event, const ErrorMessage& error, RequestRecord& record,
                    Disposition disposition, const RequestRouterOptions& options) {
    ReplyAndReport(pipe, stop_event, MakeErrorReply(record.request_id, error), error.code_text(), record, disposition,
                   options);
}

void ServeConnectionSteps(HANDLE pipe, HANDLE stop_event, const PipeClientCheck& client_check,
                          const RequestRouterOptions& options, RequestRecord& record) {
    const PipeClientVerdict verdict = client_check(pipe);
    if (!verdict.authorized) {
        record.windows_error = verdict.windows_error;
        ReplyWithError(pipe, stop_event, error_message::kPipeClientNotAuthorized, record, Disposition::Refused,
                       options);
        return;
    }

    const PipeFrameRead frame = ReadPipeFrame(pipe, stop_event, ::GetTickCount64() + options.request_read_timeout_ms);
    if (!frame.ok) {
        if (!frame.reply_expected) {
            return;  // client gone, stopping, or broken I/O: nobody to answer
        }
        record.windows_error = frame.windows_error;
        ReplyWithError(pipe, stop_event,
                       frame.error_code == error_code::kTimeout ? error_message::kPipeTimedOut
                                                                : error_message::kPipeFrameTooLarge,
                       record, Disposition::Unreadable, options);
        return;
    }

    const RequestValidation validation = ValidateRequest(frame.payload);
    if (IsValidRequestId(validation.request.request_id)) {
        record.request_id = validation.request.request_id;
    }
    if (validation.request.action == kActionHealth || validation.request.action == kActionCollect) {
        record.action = validation.request.action;
    }
    const Json reply = AnswerRequest(validation, record, stop_event, options);
    ReplyAndReport(pipe, stop_event, reply, ReplyResultCode(reply), record, Disposition::Served, options);
}

}  // namespace

std::string ReplyResultCode(const Json& reply) {
    const auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
        return error_code::kOk;
    }
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) {
        const auto code = error->find("code");
        if (code != error->end() && code->is_string()) {
            return code->get<std::string>();
        }
    }
    return error_code::kInternalError;
}

PipeIoResult WritePipeReply(HANDLE pipe, const Json& reply, HANDLE stop_event, DWORD timeout_ms) {
    const std::uint64_t deadline = ::GetTickCount64() + timeout_ms;
    const std::string text = SerializeDocument(reply);
    const PipeIoResult written = WritePipeFrame(pipe, text, stop_event, deadline);
    if (written.status != PipeIoStatus::Ok) {
        return written;
    }
    return FlushPipeWithDeadline(pipe, stop_event, deadline);
}

void ServeConnection(HANDLE pipe, HANDLE stop_event, const PipeClientCheck& client_check,
                     const RequestRouterOptions& options) {
    RequestRecord record;
    record.client_process_id = ClientProcessId(pipe);
    if (options.turn_away && options.turn_away(record.client_process_id)) {
        return;
    }
    try {
        record.request_id = GenerateRequestId();
    } catch (...) {
        // Without even an id nothing can be answered or logged: this client sees the pipe
        // close, and the server goes on with the next one.
        return;
    }
    try {
        ServeConnectionSteps(pipe, stop_event, client_check, options, record);
    } catch (...) {
        // Whatever failed while serving (allocation, a reply that cannot be serialised) is
        // answered as the service's own failure, under the id and action of that moment.
        try {
            ReplyWithError(pipe, stop_event, error_message::kServiceFailed, record, Disposition::Served, options);
        } catch (...) {
            // Out of memory even for the fallback reply: the client sees the pipe close.
        }
    }
}

}  // namespace terminal_collector
