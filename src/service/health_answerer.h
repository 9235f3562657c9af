#pragma once

// Health answered inside the service, without ever waiting on the vendor library for longer
// than a limit or past the stop event.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/unique_handle.h"
#include "protocol/envelope.h"

namespace terminal_collector {

// As long as a worker's collection may take: the client's own deadline leaves room for both.
inline constexpr DWORD kHealthTimeoutMs = 30000;

// Loads the vendor library for each health answer on a thread of its own and waits for it at
// most timeout_ms, or until the stop event (which may be null). The thread is made once and
// serves one answer after another, so a request costs no thread of its own and leaves nothing
// behind. A library that hangs while loading or reporting its version costs a TIMEOUT reply;
// until that call has returned, every further health request is answered TIMEOUT at once
// instead of going into the library again. One answerer serves one thread of requests at a
// time.
class HealthAnswerer {
public:
    HealthAnswerer(std::filesystem::path library_path, DWORD timeout_ms);
    ~HealthAnswerer();  // lets an idle thread end; one still in the library ends when it returns

    HealthAnswerer(const HealthAnswerer&) = delete;
    HealthAnswerer& operator=(const HealthAnswerer&) = delete;

    // The health reply for request_id. Only an allocation failure escapes, which the request
    // router answers as the service's own failure.
    Json Answer(const std::string& request_id, HANDLE stop_event);

    struct Station;  // shared by the answerer and its thread

private:
    bool StartThread();

    std::filesystem::path library_path_;
    DWORD timeout_ms_;
    std::shared_ptr<Station> station_;  // null until the first answer
    UniqueHandle thread_;
};

}  // namespace terminal_collector
