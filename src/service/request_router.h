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

// A connection that was not served: refused, or its request not read in full or in time.
struct UnservedConnection {
    std::string request_id;
    std::string action;
    std::string result_code;
    std::uint32_t windows_error = 0;
    std::uint32_t client_process_id = 0;  // 0 when the pipe could not tell
};

struct RequestRouterOptions {
    // Answers one health request; see HealthAnswerer.
    std::function<Json(const std::string& request_id, HANDLE stop_event)> health;
    DWORD request_read_timeout_ms = 0;  // from the moment the client is authorised
    DWORD reply_write_timeout_ms = 0;   // writing and flushing together
    // Writing and flushing the reply to a refused client: a courtesy, which a client that does
    // not read must not turn into a long hold on the one instance.
    DWORD refusal_write_timeout_ms = 0;
    // Runs one collection and returns its reply; never throws.
    std::function<Json(const std::string& request_id, HANDLE stop_event)> collect;
    // Records one served request (request id, action, result code, Windows error).
    std::function<void(const std::string&, const std::string&, const std::string&, std::uint32_t)> report;
    // Asked first, with the client's process id (0 when unknown): true drops the connection at
    // once, with no reply and no report. Empty: every client is taken.
    std::function<bool(std::uint32_t client_process_id)> turn_away;
    // Records a connection that was not served. Empty: `report` records it like any other.
    std::function<void(const UnservedConnection&)> report_unserved;
};

// Serves one connected client completely: authorise, read, answer, report. Throws nothing.
void ServeConnection(HANDLE pipe, HANDLE stop_event, const PipeClientCheck& client_check,
                     const RequestRouterOptions& options);

// Serialises, writes and flushes one reply within timeout_ms.
PipeIoResult WritePipeReply(HANDLE pipe, const Json& reply, HANDLE stop_event, DWORD timeout_ms);

// "OK" for a successful reply, else its error code ("INTERNAL_ERROR" when it has none).
std::string ReplyResultCode(const Json& reply);

}  // namespace terminal_collector
