/*
 * Checks a reply against a request on top of IsWellFormedReplyTo. The console check also accepts
 * an origin denial sent under another valid request id. The worker check also demands a result
 * object on success, or an error object with string code and message on failure.
 */
#include "protocol/reply_checks.h"

#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

bool IsOriginDenial(const Json& reply) {
    if (!reply.is_object()) {
        return false;
    }
    const auto ok = reply.find("ok");
    const auto error = reply.find("error");
    // ok must be literally false; a missing, non-boolean or true ok means this is not a denial.
    if (ok == reply.end() || !ok->is_boolean() || ok->get<bool>() || error == reply.end() || !error->is_object()) {
        return false;
    }
    const auto code = error->find("code");
    return code != error->end() && code->is_string() &&
           code->get_ref<const std::string&>() == error_code::kOriginDenied;
}

bool HasStringMember(const Json& object, const char* key) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string();
}

}  // namespace

bool PassesConsoleReplyCheck(const Json& reply, const std::string& request_id) {
    if (IsWellFormedReplyTo(reply, request_id)) {
        return true;
    }
    if (!IsOriginDenial(reply) || !HasProtocolVersionOne(reply)) {
        return false;
    }
    const auto id = reply.find("request_id");
    // Any valid version-4 id passes here, not only request_id, because such a denial comes under
    // an id of the service's own.
    return id != reply.end() && id->is_string() && IsValidRequestId(id->get<std::string>());
}

bool IsValidWorkerReply(const Json& document, const std::string& request_id) {
    if (!IsWellFormedReplyTo(document, request_id)) {
        return false;
    }
    // IsWellFormedReplyTo has already shown that ok exists and is a boolean, so it is read here
    // without a further check.
    if (document["ok"].get<bool>()) {
        const auto result = document.find("result");
        return result != document.end() && result->is_object();
    }
    const auto error = document.find("error");
    return error != document.end() && error->is_object() && HasStringMember(*error, "code") &&
           HasStringMember(*error, "message");
}

}  // namespace terminal_collector
