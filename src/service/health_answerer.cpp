#include "service/health_answerer.h"

#include <utility>

#include "collector/collector_library.h"
#include "collector/result_documents.h"
#include "platform/unique_handle.h"
#include "platform/waits.h"
#include "protocol/error_codes.h"

namespace terminal_collector {

// The answerer posts one request at a time: it writes request_id, resets done and sets work;
// the thread writes reply and sets done. Each side reads the other's fields only after the
// event that hands them over. The JSON library's destructor may allocate while it takes nested
// values apart; memory running out there ends the process, as in any destructor.
struct HealthAnswerer::Station {  // NOLINT(bugprone-exception-escape)
    std::filesystem::path library_path;
    UniqueHandle work;  // auto reset: a request is waiting
    UniqueHandle done;  // manual reset: reply holds the answer, and the thread is free again
    UniqueHandle quit;  // manual reset: the answerer is gone
    std::string request_id;
    Json reply;
};

namespace {

void AnswerOne(HealthAnswerer::Station& station) {
    try {
        // The vendor library is loaded for this one answer and freed again right after.
        CollectorLibrary library(station.library_path);
        station.reply = BuildHealthDocument(station.request_id, library);
    } catch (...) {
        // Memory ran out building the answer; the service's own failure is answered instead.
        station.reply = Json();
    }
}

// Takes a heap-held std::shared_ptr<HealthAnswerer::Station>, so that the station outlives an
// answerer that stopped waiting for a call.
DWORD WINAPI ServeHealthCalls(LPVOID parameter) {
    const std::unique_ptr<std::shared_ptr<HealthAnswerer::Station>> held(
        static_cast<std::shared_ptr<HealthAnswerer::Station>*>(parameter));
    HealthAnswerer::Station& station = **held;
    const HANDLE waits[] = {station.quit.Get(), station.work.Get()};
    while (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        AnswerOne(station);
        ::SetEvent(station.done.Get());
    }
    return 0;
}

UniqueHandle NewEvent(bool manual_reset, bool signalled) {
    return UniqueHandle(::CreateEventW(nullptr, manual_reset, signalled, nullptr));
}

}  // namespace

HealthAnswerer::HealthAnswerer(std::filesystem::path library_path, DWORD timeout_ms)
    : library_path_(std::move(library_path)), timeout_ms_(timeout_ms) {}

HealthAnswerer::~HealthAnswerer() {
    if (!station_) {
        return;
    }
    ::SetEvent(station_->quit.Get());
    // An idle thread ends at once; one still inside the library is not waited for.
    if (thread_ && IsSignalled(station_->done.Get())) {
        ::WaitForSingleObject(thread_.Get(), 1000);
    }
}

bool HealthAnswerer::StartThread() {
    auto station = std::make_shared<Station>();
    station->library_path = library_path_;
    station->work = NewEvent(false, false);
    station->done = NewEvent(true, true);
    station->quit = NewEvent(true, false);
    if (!station->work || !station->done || !station->quit) {
        return false;
    }
    auto parameter = std::make_unique<std::shared_ptr<Station>>(station);
    UniqueHandle thread(::CreateThread(nullptr, 0, ServeHealthCalls, parameter.get(), 0, nullptr));
    if (!thread) {
        return false;
    }
    static_cast<void>(parameter.release());  // the thread owns it now
    station_ = std::move(station);
    thread_ = std::move(thread);
    return true;
}

Json HealthAnswerer::Answer(const std::string& request_id, HANDLE stop_event) {
    if (!station_ && !StartThread()) {
        return MakeErrorReply(request_id, error_message::kServiceFailed);
    }
    Station& station = *station_;
    if (!IsSignalled(station.done.Get())) {
        // The last call has not returned from the library yet.
        return MakeErrorReply(request_id, error_message::kSdkTimedOut);
    }
    station.request_id = request_id;
    station.reply = Json();
    ::ResetEvent(station.done.Get());
    ::SetEvent(station.work.Get());

    const HANDLE waits[] = {station.done.Get(), stop_event};
    const DWORD count = stop_event != nullptr ? 2 : 1;
    if (::WaitForMultipleObjects(count, waits, FALSE, timeout_ms_) != WAIT_OBJECT_0) {
        return MakeErrorReply(request_id, error_message::kSdkTimedOut);
    }
    if (station.reply.is_null()) {
        return MakeErrorReply(request_id, error_message::kServiceFailed);
    }
    return std::move(station.reply);
}

}  // namespace terminal_collector
