#pragma once

#include <string>

#include "pipe/pipe_client.h"
#include "protocol/envelope.h"

namespace terminal_collector {

// Sends one request to the service and returns the document to print: the service's reply
// when it passes the reply check, else a local error reply under request_id. Always an
// object with a boolean "ok".
Json RunConsoleRequest(const std::string& request_id, const std::string& action);

// The same exchange with the server given by `pipe`.
Json RunConsoleRequest(const std::string& request_id, const std::string& action, const PipeClientOptions& pipe);

}  // namespace terminal_collector
