#pragma once

#include <string>

#include "protocol/envelope.h"

// The checks a party makes on a reply to its own request before it trusts it. All of them
// start from IsWellFormedReplyTo (envelope.h), which is the native host's check as it stands.
namespace terminal_collector {

// The console client's check: a well-formed reply to request_id, or an ORIGIN_DENIED error
// reply with protocol_version 1 under any well-formed request id (the service answers a
// refused client under a fresh id of its own, and such a denial is shown as it came).
bool PassesConsoleReplyCheck(const Json& reply, const std::string& request_id);

// The supervisor's check of the worker's reply: a well-formed reply to request_id with an
// object "result" when ok, or an object "error" with string "code" and "message" when not.
bool IsValidWorkerReply(const Json& document, const std::string& request_id);

}  // namespace terminal_collector
