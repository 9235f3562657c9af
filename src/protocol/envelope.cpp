#include "protocol/envelope.h"

#include <cctype>
#include <set>
#include <vector>

#include "protocol/constants.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// No NUL byte, no leading byte order mark, and no deeper nesting than allowed. Brackets inside
// strings do not count; for a text that is not JSON at all the count may be off, but such a
// text is refused by the parser anyway.
bool IsPlainJsonText(const std::string& text) {
    if (text.rfind(kByteOrderMark, 0) == 0) {
        return false;
    }
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\0') {
            return false;
        }
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDocumentDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Parses with the JSON library and notes whether any object names a member twice. The library
// keeps only the last of them, so a document such as {"action":"collect","action":"health"}
// would mean one thing here and another to a reader that keeps the first: it is refused.
Json ParseRefusingDuplicateNames(const std::string& text) {
    // One set of member names per open container; arrays get one too, left empty, so that the
    // top of the stack is always the innermost container.
    std::vector<std::set<std::string>> open_names;
    bool duplicate = false;
    const Json::parser_callback_t note_names = [&open_names, &duplicate](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                open_names.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!open_names.empty()) {
                    open_names.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                if (open_names.empty() || !open_names.back().insert(parsed.get<std::string>()).second) {
                    duplicate = true;
                }
                break;
            case Json::parse_event_t::value:
                break;
        }
        return true;
    };
    Json document = Json::parse(text, note_names, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (duplicate) {
        return Json(Json::value_t::discarded);
    }
    return document;
}

constexpr std::size_t kRequestIdLength = 36;

bool IsHyphenPosition(std::size_t position) {
    return position == 8 || position == 13 || position == 18 || position == 23;
}

RequestValidation Rejected(const ErrorMessage& error) {
    RequestValidation validation;
    validation.error_code = error.code_text();
    validation.error_message = error.text;
    return validation;
}

// The integer value of a JSON integer, as an unsigned 64-bit pattern.
std::uint64_t IntegerValue(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

bool IsIntegerOne(const Json& value) {
    if (!value.is_number_integer()) {
        return false;
    }
    return value.is_number_unsigned() ? value.get<std::uint64_t>() == 1 : value.get<std::int64_t>() == 1;
}

}  // namespace

bool IsValidRequestId(const std::string& text) {
    if (text.size() != kRequestIdLength) {
        return false;
    }
    for (std::size_t position = 0; position < kRequestIdLength; ++position) {
        if (IsHyphenPosition(position) && text[position] != '-') {
            return false;
        }
    }
    if (text[14] != '4') {
        return false;
    }
    const int variant = std::tolower(static_cast<unsigned char>(text[19]));
    if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') {
        return false;
    }
    for (std::size_t position = 0; position < kRequestIdLength; ++position) {
        if (!IsHyphenPosition(position) && !std::isxdigit(static_cast<unsigned char>(text[position]))) {
            return false;
        }
    }
    return true;
}

Json ParseDocument(const std::string& text) {
    if (!IsPlainJsonText(text)) {
        return Json(Json::value_t::discarded);
    }
    return ParseRefusingDuplicateNames(text);
}

RequestValidation ValidateRequest(const std::string& payload) {
    try {
        const Json document = ParseDocument(payload);
        if (!document.is_object()) {
            return Rejected(error_message::kRequestNotObject);
        }
        const auto version = document.find("protocol_version");
        const auto request_id = document.find("request_id");
        const auto action = document.find("action");
        if (version == document.end() || !version->is_number_integer() || request_id == document.end() ||
            !request_id->is_string() || action == document.end() || !action->is_string()) {
            return Rejected(error_message::kRequestFieldsInvalid);
        }

        RequestValidation validation;
        validation.request.protocol_version = static_cast<std::uint32_t>(IntegerValue(*version));
        validation.request.request_id = request_id->get<std::string>();
        validation.request.action = action->get<std::string>();
        const bool action_known = validation.request.action == kActionHealth ||
                                  validation.request.action == kActionCollect;
        if (!IsIntegerOne(*version) || !IsValidRequestId(validation.request.request_id) || !action_known) {
            validation.error_code = error_message::kRequestValuesInvalid.code_text();
            validation.error_message = error_message::kRequestValuesInvalid.text;
            return validation;
        }
        validation.valid = true;
        return validation;
    } catch (...) {
        // Only an exhausted allocation can get here; the request is refused like any other.
        return Rejected(error_message::kRequestNotObject);
    }
}

Json MakeReplyEnvelope(const std::string& request_id, bool ok) {
    Json envelope = Json::object();
    envelope["protocol_version"] = kProtocolVersion;
    envelope["request_id"] = request_id;
    envelope["ok"] = ok;
    return envelope;
}

Json MakeErrorReply(const std::string& request_id, const std::string& code, const std::string& message) {
    Json reply = MakeReplyEnvelope(request_id, false);
    reply["error"] = Json{{"code", code}, {"message", message}};
    return reply;
}

Json MakeErrorReply(const std::string& request_id, const ErrorMessage& error) {
    return MakeErrorReply(request_id, error.code_text(), error.text);
}

std::string SerializeDocument(const Json& document) {
    return document.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

bool HasProtocolVersionOne(const Json& document) {
    const auto version = document.find("protocol_version");
    return version != document.end() && IsIntegerOne(*version);
}

bool IsWellFormedReplyTo(const Json& reply, const std::string& request_id) {
    if (!reply.is_object() || !HasProtocolVersionOne(reply)) {
        return false;
    }
    const auto id = reply.find("request_id");
    if (id == reply.end() || !id->is_string() || id->get_ref<const std::string&>() != request_id) {
        return false;
    }
    const auto ok = reply.find("ok");
    return ok != reply.end() && ok->is_boolean();
}

}  // namespace terminal_collector
