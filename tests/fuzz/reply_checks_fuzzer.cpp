// The checks a client makes on the reply to its own request: the console client's, the native
// host's and the service's check of its worker. The first byte picks the id the request was
// sent under; the rest is the reply's payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "protocol/envelope.h"
#include "protocol/reply_checks.h"

using namespace terminal_collector;

namespace {

const std::string kSentIds[] = {
    "3f2a8c1e-5b7d-4e9f-a0c2-6d1b8e4f7a93",  // as this system makes them
    "3F2A8C1E-5B7D-4E9F-A0C2-6D1B8E4F7A93",  // the same in upper case: a different id
    "00000000-0000-4000-8000-000000000000",
    "0f1e2d3c-4b5a-4978-b695-a4b3c2d1e0f9",
};

bool IsIntegerOne(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
    return false;
}

const Json* Member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool IsStringMember(const Json& object, const char* key) {
    const Json* member = Member(object, key);
    return member != nullptr && member->is_string();
}

// The envelope every receiver insists on, with the id compared byte for byte.
bool ModelWellFormed(const Json& reply, const std::string& id) {
    const Json* version = Member(reply, "protocol_version");
    const Json* reply_id = Member(reply, "request_id");
    const Json* ok = Member(reply, "ok");
    return version != nullptr && IsIntegerOne(*version) && reply_id != nullptr && reply_id->is_string() &&
           reply_id->get<std::string>() == id && ok != nullptr && ok->is_boolean();
}

bool ModelOriginDenial(const Json& reply) {
    const Json* version = Member(reply, "protocol_version");
    const Json* reply_id = Member(reply, "request_id");
    const Json* ok = Member(reply, "ok");
    const Json* error = Member(reply, "error");
    if (version == nullptr || !IsIntegerOne(*version) || reply_id == nullptr || !reply_id->is_string() ||
        !fuzz_model::IsRequestIdForm(reply_id->get<std::string>()) || ok == nullptr || *ok != Json(false) ||
        error == nullptr || !error->is_object()) {
        return false;
    }
    const Json* code = Member(*error, "code");
    return code != nullptr && *code == Json("ORIGIN_DENIED");
}

bool ModelWorkerReply(const Json& reply, const std::string& id) {
    if (!ModelWellFormed(reply, id)) return false;
    if (*Member(reply, "ok") == Json(true)) {
        const Json* result = Member(reply, "result");
        return result != nullptr && result->is_object();
    }
    const Json* error = Member(reply, "error");
    return error != nullptr && IsStringMember(*error, "code") && IsStringMember(*error, "message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string& sent_id = kSentIds[data[0] % std::size(kSentIds)];
    const Json reply = ParseDocument(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

    const bool host = IsWellFormedReplyTo(reply, sent_id);
    const bool console = PassesConsoleReplyCheck(reply, sent_id);
    const bool worker = IsValidWorkerReply(reply, sent_id);

    FUZZ_CHECK(host == ModelWellFormed(reply, sent_id));
    FUZZ_CHECK(console == (ModelWellFormed(reply, sent_id) || ModelOriginDenial(reply)));
    FUZZ_CHECK(worker == ModelWorkerReply(reply, sent_id));

    // A reply under another id is never taken for the answer, except by the console, and by it
    // only as a denial of the client.
    if (host || worker) {
        FUZZ_CHECK(reply.at("request_id").get<std::string>() == sent_id);
    }
    for (const std::string& other : kSentIds) {
        if (other != sent_id) {
            FUZZ_CHECK(!IsWellFormedReplyTo(reply, other) || !host);
            FUZZ_CHECK(!IsValidWorkerReply(reply, other) || !worker);
        }
    }
    return 0;
}
