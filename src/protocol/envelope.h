#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/error_codes.h"

// Request and reply documents. Standard C++ only: this is what faces untrusted input.
namespace terminal_collector {

using Json = nlohmann::json;

inline constexpr char kActionHealth[] = "health";
inline constexpr char kActionCollect[] = "collect";

struct Request {
    std::uint32_t protocol_version = 0;
    std::string request_id;
    std::string action;
};

struct RequestValidation {
    bool valid = false;
    // The request when valid; the values as received when only their values were wrong
    // (so the reply can echo the id); otherwise empty.
    Request request;
    std::string error_code;
    std::string error_message;
};

// A version-4 UUID without braces, in either letter case.
bool IsValidRequestId(const std::string& text);

// Parses and checks one request payload. Never throws.
RequestValidation ValidateRequest(const std::string& payload);

// {"ok", "protocol_version", "request_id"}.
Json MakeReplyEnvelope(const std::string& request_id, bool ok);

// An envelope with ok false and {"code", "message"} under "error".
Json MakeErrorReply(const std::string& request_id, const std::string& code, const std::string& message);
Json MakeErrorReply(const std::string& request_id, const ErrorMessage& error);

// Compact, members sorted by key, raw UTF-8. Throws nlohmann::json::type_error on a string
// that is not valid UTF-8.
std::string SerializeDocument(const Json& document);

// The deepest nesting of arrays and objects a document may have. The documents of this system
// are three levels deep; a deeper one is refused before it is parsed, since writing it out again
// recurses once per level.
inline constexpr std::size_t kMaxDocumentDepth = 64;

// Parses one complete JSON text without throwing; anything malformed gives a discarded value,
// and so does a text with a NUL byte anywhere (the parser would stop reading there), one that
// begins with a byte order mark (the parser would skip it), one nested deeper than
// kMaxDocumentDepth, or one in which an object, at any depth, names a member twice (the parser
// would keep the last).
Json ParseDocument(const std::string& text);

// The reply check of a party that sent a request: an object with integer protocol_version 1,
// a string request_id equal byte for byte to the expected id, and a boolean ok.
bool IsWellFormedReplyTo(const Json& reply, const std::string& request_id);

// Whether "protocol_version" is a JSON integer equal to 1 (a fraction or a string is not).
bool HasProtocolVersionOne(const Json& document);

}  // namespace terminal_collector
