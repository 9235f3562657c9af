#include "app/console_client.h"

#include "protocol/constants.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

// The service answers a refused client under a fresh id of its own; such a denial is shown
// to the user as it came.
bool IsOriginDenial(const Json& reply) {
    if (!reply.is_object()) {
        return false;
    }
    const auto ok = reply.find("ok");
    const auto error = reply.find("error");
    if (ok == reply.end() || !ok->is_boolean() || ok->get<bool>() || error == reply.end() || !error->is_object()) {
        return false;
    }
    const auto code = error->find("code");
    return code != error->end() && code->is_string() && code->get_ref<const std::string&>() == error_code::kOriginDenied;
}

bool PassesConsoleReplyCheck(const Json& reply, const std::string& request_id) {
    if (IsWellFormedReplyTo(reply, request_id)) {
        return true;
    }
    if (!IsOriginDenial(reply) || !HasProtocolVersionOne(reply)) {
        return false;
    }
    const auto id = reply.find("request_id");
    return id != reply.end() && id->is_string() && IsValidRequestId(id->get<std::string>());
}

}  // namespace

Json RunConsoleRequest(const std::string& request_id, const std::string& action) {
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
        return MakeErrorReply(request_id, error_code::kProtocolError, error_message::kInvalidServiceResponse);
    }
    return reply;
}

}  // namespace terminal_collector
