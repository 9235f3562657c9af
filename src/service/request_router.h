#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "pipe/pipe_io.h"
#include "pipe/pipe_listener.h"
#include "protocol/envelope.h"

// What the service does with one client of its pipe: authorise, read, validate, route (health
// to the bounded health answer, collect to a worker), reply, report.
namespace terminal_collector {

struct RequestRouterOptions {
    // Answers one health request; see HealthAnswerer.
    std::function<Json(const std::string& request_id, HANDLE stop_event)> health;
    DWORD request_read_timeout_ms = 0;  // from the moment the client is authorised
    DWORD reply_write_timeout_ms = 0;   // writing and flushing together
    // Runs one collection and returns its reply; never throws.
    std::function<Json(const std::string& request_id, HANDLE stop_event)> collect;
    // Records one served request (request id, action, result code, Windows error).
    std::function<void(const std::string&, const std::string&, const std::string&, std::uint32_t)> report;
};

// Serves one connected client completely: authorise, read, answer, report. Throws nothing.
void ServeConnection(HANDLE pipe, HANDLE stop_event, const PipeClientCheck& client_check,
                     const RequestRouterOptions& options);

// Serialises, writes and flushes one reply within timeout_ms.
PipeIoResult WritePipeReply(HANDLE pipe, const Json& reply, HANDLE stop_event, DWORD timeout_ms);

// "OK" for a successful reply, else its error code ("INTERNAL_ERROR" when it has none).
std::string ReplyResultCode(const Json& reply);

}  // namespace terminal_collector
