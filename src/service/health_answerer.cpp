#include "service/health_answerer.h"

#include <utility>

#include "collector/collector_library.h"
#include "collector/result_documents.h"
#include "platform/unique_handle.h"
#include "platform/waits.h"
#include "protocol/error_codes.h"

namespace terminal_collector {

// The JSON library's destructor may allocate while it takes nested values apart; memory running
// out there ends the process, as in any destructor.
struct HealthAnswerer::Call {  // NOLINT(bugprone-exception-escape)
    std::filesystem::path library_path;
    std::string request_id;
    UniqueHandle done;  // manual reset; set once reply holds the answer
    Json reply;         // written by the call's thread before done, read only after it
};

namespace {

// Takes a heap-held std::shared_ptr<HealthAnswerer::Call>, so that the call outlives an
// answerer that stopped waiting for it.
DWORD WINAPI MakeHealthCall(LPVOID parameter) {
    const std::unique_ptr<std::shared_ptr<HealthAnswerer::Call>> held(
        static_cast<std::shared_ptr<HealthAnswerer::Call>*>(parameter));
    HealthAnswerer::Call& call = **held;
    try {
        // The vendor library is loaded for this one answer and freed again right after.
        CollectorLibrary library(call.library_path);
        call.reply = BuildHealthDocument(call.request_id, library);
    } catch (...) {
        // Memory ran out building the answer; the service's own failure is answered instead.
        call.reply = Json();
    }
    ::SetEvent(call.done.Get());
    return 0;
}

}  // namespace

HealthAnswerer::HealthAnswerer(std::filesystem::path library_path, DWORD timeout_ms)
    : library_path_(std::move(library_path)), timeout_ms_(timeout_ms) {}

Json HealthAnswerer::Answer(const std::string& request_id, HANDLE stop_event) {
    if (unfinished_) {
        if (!IsSignalled(unfinished_->done.Get())) {
            return MakeErrorReply(request_id, error_message::kSdkTimedOut);
        }
        unfinished_.reset();
    }
    auto call = std::make_shared<Call>();
    call->library_path = library_path_;
    call->request_id = request_id;
    call->done.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!call->done) {
        return MakeErrorReply(request_id, error_message::kServiceFailed);
    }
    auto parameter = std::make_unique<std::shared_ptr<Call>>(call);
    const UniqueHandle thread(::CreateThread(nullptr, 0, MakeHealthCall, parameter.get(), 0, nullptr));
    if (!thread) {
        return MakeErrorReply(request_id, error_message::kServiceFailed);
    }
    static_cast<void>(parameter.release());  // the thread owns it now

    const HANDLE waits[] = {call->done.Get(), stop_event};
    const DWORD count = stop_event != nullptr ? 2 : 1;
    if (::WaitForMultipleObjects(count, waits, FALSE, timeout_ms_) != WAIT_OBJECT_0) {
        unfinished_ = std::move(call);
        return MakeErrorReply(request_id, error_message::kSdkTimedOut);
    }
    if (call->reply.is_null()) {
        return MakeErrorReply(request_id, error_message::kServiceFailed);
    }
    return std::move(call->reply);
}

}  // namespace terminal_collector
