/*
 * Builds the request from the protocol version, request id and action, and exchanges it over the
 * pipe. A transport failure, or a reply that fails the console reply check, becomes a local error
 * reply under the same request id, so the caller always gets something printable.
 */
#include "app/console_client.h"

#include "protocol/constants.h"
#include "protocol/error_codes.h"
#include "protocol/reply_checks.h"

namespace terminal_collector {
Json RunConsoleRequest(const std::string& request_id, const std::string& action) {
    // Uses the service's pipe options.
    return RunConsoleRequest(request_id, action, ServicePipeClientOptions());
}

Json RunConsoleRequest(const std::string& request_id, const std::string& action, const PipeClientOptions& pipe) {
    Json request = Json::object();
    request["protocol_version"] = kProtocolVersion;
    request["request_id"] = request_id;
    request["action"] = action;

    const PipeExchangeResult exchange = ExchangePipeRequest(SerializeDocument(request), pipe);
    if (!exchange.ok) {
        return MakeErrorReply(request_id, exchange.error_code, exchange.message);
    }
    Json reply = ParseDocument(exchange.payload);
    if (!PassesConsoleReplyCheck(reply, request_id)) {
        return MakeErrorReply(request_id, error_message::kInvalidServiceResponse);
    }
    return reply;
}

}  // namespace terminal_collector
