// Request validation: the first thing the service and the native host do with a peer's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "protocol/envelope.h"
#include "protocol/error_codes.h"

using namespace terminal_collector;

namespace {

bool IsJsonIntegerOne(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
    return false;
}

void CheckSameRequest(const RequestValidation& a, const RequestValidation& b) {
    FUZZ_CHECK(b.valid);
    FUZZ_CHECK(b.request.protocol_version == a.request.protocol_version);
    FUZZ_CHECK(b.request.request_id == a.request.request_id);
    FUZZ_CHECK(b.request.action == a.request.action);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    RequestValidation validation;
    try {
        validation = ValidateRequest(payload);
    } catch (...) {
        FUZZ_CHECK(!"ValidateRequest threw");
    }
    const Json document = ParseDocument(payload);

    // The id form on its own: on the raw bytes, on an id a character or two away from a good
    // one (where a slip in the form check shows), and on a received id.
    FUZZ_CHECK(IsValidRequestId(payload) == fuzz_model::IsRequestIdForm(payload));
    std::string near_id = "3f2a8c1e-5b7d-4e9f-a0c2-6d1b8e4f7a93";
    for (std::size_t i = 0; i + 1 < size && i < 4; i += 2) {
        near_id[data[i] % near_id.size()] = static_cast<char>(data[i + 1]);
    }
    FUZZ_CHECK(IsValidRequestId(near_id) == fuzz_model::IsRequestIdForm(near_id));
    if (document.is_object() && document.contains("request_id") && document["request_id"].is_string()) {
        const std::string& id = document["request_id"].get_ref<const std::string&>();
        FUZZ_CHECK(IsValidRequestId(id) == fuzz_model::IsRequestIdForm(id));
    }

    if (validation.valid) {
        FUZZ_CHECK(validation.error_code.empty() && validation.error_message.empty());
        FUZZ_CHECK(validation.request.protocol_version == 1);
        FUZZ_CHECK(fuzz_model::IsRequestIdForm(validation.request.request_id));
        FUZZ_CHECK(validation.request.action == "health" || validation.request.action == "collect");
        // What was accepted is what the document says, read here without the code under test.
        FUZZ_CHECK(document.is_object());
        FUZZ_CHECK(IsJsonIntegerOne(document.at("protocol_version")));
        FUZZ_CHECK(document.at("request_id") == validation.request.request_id);
        FUZZ_CHECK(document.at("action") == validation.request.action);
        // Serialised again, the request is still the same valid request; so is the request made
        // of its three members alone (what the console client sends).
        CheckSameRequest(validation, ValidateRequest(SerializeDocument(document)));
        const Json minimal = {{"protocol_version", 1},
                              {"request_id", validation.request.request_id},
                              {"action", validation.request.action}};
        CheckSameRequest(validation, ValidateRequest(SerializeDocument(minimal)));
        return 0;
    }

    // Refused: always PROTOCOL_ERROR with one of the three texts, each for its own reason.
    FUZZ_CHECK(validation.error_code == error_code::kProtocolError);
    const std::string& message = validation.error_message;
    if (message == error_message::kRequestNotObject.text) {
        FUZZ_CHECK(!document.is_object());
    } else if (message == error_message::kRequestFieldsInvalid.text) {
        FUZZ_CHECK(document.is_object());
        const bool typed = document.contains("protocol_version") && document["protocol_version"].is_number_integer() &&
                           document.contains("request_id") && document["request_id"].is_string() &&
                           document.contains("action") && document["action"].is_string();
        FUZZ_CHECK(!typed);
    } else {
        FUZZ_CHECK(message == error_message::kRequestValuesInvalid.text);
        FUZZ_CHECK(document.is_object());
        // The values as received are kept, so that the reply can echo a well-formed id.
        FUZZ_CHECK(document.at("request_id") == validation.request.request_id);
        FUZZ_CHECK(document.at("action") == validation.request.action);
        const bool values_good = IsJsonIntegerOne(document.at("protocol_version")) &&
                                 fuzz_model::IsRequestIdForm(validation.request.request_id) &&
                                 (validation.request.action == "health" || validation.request.action == "collect");
        FUZZ_CHECK(!values_good);
        return 0;
    }
    FUZZ_CHECK(validation.request.protocol_version == 0 && validation.request.request_id.empty() &&
               validation.request.action.empty());
    return 0;
}
