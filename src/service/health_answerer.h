#pragma once

// Health answered inside the service, without ever waiting on the vendor library for longer
// than a limit or past the stop event.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "protocol/envelope.h"

namespace terminal_collector {

// As long as a worker's collection may take: the client's own deadline leaves room for both.
inline constexpr DWORD kHealthTimeoutMs = 30000;

// Loads the vendor library for each health answer on a thread of its own and waits for it at
// most timeout_ms, or until the stop event (which may be null). A library that hangs while
// loading or reporting its version then costs a TIMEOUT reply and one thread, which is left to
// finish on its own; until it has, every further health request is answered TIMEOUT at once
// instead of starting another. One answerer serves one thread of requests at a time.
class HealthAnswerer {
public:
    HealthAnswerer(std::filesystem::path library_path, DWORD timeout_ms);

    // The health reply for request_id. Only an allocation failure escapes, which the request
    // router answers as the service's own failure.
    Json Answer(const std::string& request_id, HANDLE stop_event);

    struct Call;  // shared by the answerer and the thread that makes the call

private:
    std::filesystem::path library_path_;
    DWORD timeout_ms_;
    std::shared_ptr<Call> unfinished_;  // a call that outlived its wait and has not yet returned
};

}  // namespace terminal_collector
