/*
 * Checks the protocol envelope code: the request id form check, request validation, the reply
 * builders and the reply check. Request validation is tested through a table giving, for each
 * payload, its validity, error message and the id that would be echoed back. Three messages
 * separate documents that do not parse strictly as one object, fields that are missing or of the
 * wrong JSON type, and fields whose values are wrong. The strict parse rejects trailing data, NUL
 * bytes, byte order marks, comments, invalid UTF-8, repeated member names at any depth and nesting
 * beyond kMaxDocumentDepth. Serialisation is expected to be compact with sorted keys, and to throw
 * on invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/envelope.h"

namespace terminal_collector {
namespace {

// A valid lower-case id with version nibble 4 at index 14 and variant nibble a at index 19.
constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct IdCase {
    const char* text;
    bool valid;
};

// The accepted form is 36 characters with hyphens at indexes 8, 13, 18 and 23, hexadecimal digits
// in either case elsewhere, version 4, and a variant of 8, 9, a or b.
TEST(RequestIdTest, FormCheck) {
    const IdCase cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"00000000-0000-4000-8000-000000000000", true},
        {"00000000-0000-4000-9000-000000000000", true},
        {"00000000-0000-4000-B000-000000000000", true},
        {"00000000-0000-4000-c000-000000000000", false},   // variant nibble
        {"00000000-0000-3000-8000-000000000000", false},   // version nibble
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},    // 35 characters
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},  // 37 characters
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5bad9cb-469f-a165-70867728950e", false},  // hyphen replaced
        {"0f8fad5g-d9cb-469f-a165-70867728950e", false},  // not hexadecimal
        {"0f8fad5b-d9cb-469f-a165-70867728950 ", false},
        {"", false},
    };
    for (const IdCase& c : cases) {
        EXPECT_EQ(IsValidRequestId(c.text), c.valid) << c.text;
    }
    // Bytes above 127 must be rejected, not handed to the classifier as negative values.
    std::string high(kId);
    // As a signed char, 0xE9 is negative, which a character classifier may not be given.
    high[0] = static_cast<char>(0xE9);
    EXPECT_FALSE(IsValidRequestId(high));
    high = kId;
    // Index 19 is the variant position, so the variant check must also reject a high byte.
    high[19] = static_cast<char>(0xB8);
    EXPECT_FALSE(IsValidRequestId(high));
}

struct ValidationCase {
    const char* name;
    std::string payload;
    bool valid;
    const char* message;
    // The id the echo rule would use, or "" when the outcome must hold none.
    const char* echoed_id;
};

TEST(ValidateRequestTest, Table) {
    const std::string good_id = kId;
    const std::string upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // A wrong type fails before values are checked: 1.0 and 1e0 are not integers, so they count as
    // invalid fields rather than a wrong version. Once the types are right, the id is echoed only
    // if it is itself valid; version 2 with kId echoes kId, while a braced id echoes nothing.
    // 4294967297 must not wrap to 1.
    const ValidationCase cases[] = {
        {"health", R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health"})", true, "", kId},
        {"collect with spaces",
         " \n{ \"action\" : \"collect\", \"protocol_version\": 1, \"request_id\": \"" + good_id + "\" }\t", true, "",
         kId},
        {"upper-case id", R"({"protocol_version":1,"request_id":")" + upper_id + R"(","action":"health"})", true, "",
         "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"extra members",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health","ok":true,"result":{}})", true,
         "", kId},
        {"empty", "", false, "request must be a JSON object", ""},
        {"array", "[]", false, "request must be a JSON object", ""},
        {"null", "null", false, "request must be a JSON object", ""},
        {"string", "\"health\"", false, "request must be a JSON object", ""},
        {"two values", R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health"} {})", false,
         "request must be a JSON object", ""},
        {"comment", R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health"} /* c */)", false,
         "request must be a JSON object", ""},
        {"invalid UTF-8 in a string",
         "{\"protocol_version\":1,\"request_id\":\"" + good_id + "\",\"action\":\"he\xC3\x28lth\"}", false,
         "request must be a JSON object", ""},
        {"invalid UTF-8 outside strings", "{\xFF}", false, "request must be a JSON object", ""},
        {"fractional version", R"({"protocol_version":1.0,"request_id":")" + good_id + R"(","action":"health"})", false,
         "request fields are missing or invalid", ""},
        {"exponent version", R"({"protocol_version":1e0,"request_id":")" + good_id + R"(","action":"health"})", false,
         "request fields are missing or invalid", ""},
        {"string version", R"({"protocol_version":"1","request_id":")" + good_id + R"(","action":"health"})", false,
         "request fields are missing or invalid", ""},
        {"missing action", R"({"protocol_version":1,"request_id":")" + good_id + R"("})", false,
         "request fields are missing or invalid", ""},
        {"numeric id", R"({"protocol_version":1,"request_id":12,"action":"health"})", false,
         "request fields are missing or invalid", ""},
        {"version 2", R"({"protocol_version":2,"request_id":")" + good_id + R"(","action":"health"})", false,
         "request version, id, or action is invalid", kId},
        {"version -1", R"({"protocol_version":-1,"request_id":")" + good_id + R"(","action":"health"})", false,
         "request version, id, or action is invalid", kId},
        {"version 2^32+1", R"({"protocol_version":4294967297,"request_id":")" + good_id + R"(","action":"health"})",
         false, "request version, id, or action is invalid", kId},
        {"action in upper case", R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"Health"})", false,
         "request version, id, or action is invalid", kId},
        {"unknown action", R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"status"})", false,
         "request version, id, or action is invalid", kId},
        {"braced id", R"({"protocol_version":1,"request_id":"{)" + good_id + R"(}","action":"health"})", false,
         "request version, id, or action is invalid", ""},
        // The JSON library would stop at a NUL byte and skip a byte order mark, so these would
        // pass for the valid request they begin with.
        {"valid request, NUL, garbage",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health"})" + std::string(1, '\0') +
             "garbage",
         false, "request must be a JSON object", ""},
        {"valid request, NUL",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health"})" + std::string(1, '\0'), false,
         "request must be a JSON object", ""},
        {"byte order mark",
         "\xEF\xBB\xBF"
         R"({"protocol_version":1,"request_id":")" +
             good_id + R"(","action":"health"})",
         false, "request must be a JSON object", ""},
        {"nesting at the limit",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health","x":)" +
             std::string(kMaxDocumentDepth - 1, '[') + std::string(kMaxDocumentDepth - 1, ']') + "}",
         true, "", kId},
        {"nesting one above the limit",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health","x":)" +
             std::string(kMaxDocumentDepth, '[') + std::string(kMaxDocumentDepth, ']') + "}",
         false, "request must be a JSON object", ""},
        // A repeated member name leaves the document ambiguous: the library keeps the last one,
        // another reader might keep the first.
        {"action named twice",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"collect","action":"health"})", false,
         "request must be a JSON object", ""},
        {"action named twice, once escaped",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"collect","\u0061ction":"health"})", false,
         "request must be a JSON object", ""},
        {"id named twice with the same value",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","request_id":")" + good_id +
             R"(","action":"health"})",
         false, "request must be a JSON object", ""},
        {"name repeated in a nested object",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health","x":[{"y":{"a":1,"a":1}}]})",
         false, "request must be a JSON object", ""},
        {"same name in sibling objects and at other depths",
         R"({"protocol_version":1,"request_id":")" + good_id +
             R"(","action":"health","x":{"action":1,"x":{"x":2}},"y":[{"action":1},{"action":1}]})",
         true, "", kId},
        {"brackets inside a string do not count",
         R"({"protocol_version":1,"request_id":")" + good_id + R"(","action":"health","x":")" + std::string(100, '[') +
             R"(\"{"})",
         true, "", kId},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestValidation validation = ValidateRequest(c.payload);
        EXPECT_EQ(validation.valid, c.valid);
        EXPECT_EQ(validation.error_message, c.message);
        EXPECT_EQ(validation.error_code, c.valid ? "" : "PROTOCOL_ERROR");
        // An id counts as echoed only if it passes the form check; a document that fails to parse
        // leaves the id empty.
        const std::string echoed = IsValidRequestId(validation.request.request_id) ? validation.request.request_id : "";
        EXPECT_EQ(echoed, c.echoed_id);
        if (c.valid) {
            EXPECT_EQ(validation.request.protocol_version, 1u);
        }
    }
}

// Values of the right type are kept as received even when wrong, but once a field is missing, no
// value is kept: version 2 and id "x" come back as 0 and "".
TEST(ValidateRequestTest, KeepsReceivedValuesWhenOnlyValuesAreWrong) {
    const RequestValidation validation =
        ValidateRequest(R"({"protocol_version":2,"request_id":"not-an-id","action":"Collect"})");
    EXPECT_FALSE(validation.valid);
    EXPECT_EQ(validation.request.protocol_version, 2u);
    EXPECT_EQ(validation.request.request_id, "not-an-id");
    EXPECT_EQ(validation.request.action, "Collect");

    const RequestValidation missing = ValidateRequest(R"({"protocol_version":2,"request_id":"x"})");
    EXPECT_EQ(missing.request.protocol_version, 0u);
    EXPECT_EQ(missing.request.request_id, "");
}

// Keys are expected in alphabetical order at every level with no whitespace, and non-ASCII UTF-8
// is written as raw bytes rather than as escapes.
TEST(EnvelopeTest, ErrorReplySerialisesCompactAndSorted) {
    const Json reply =
        MakeErrorReply("00000000-0000-4000-8000-000000000000", "PROTOCOL_ERROR", "request must be a JSON object");
    EXPECT_EQ(SerializeDocument(reply),
              R"({"error":{"code":"PROTOCOL_ERROR","message":"request must be a JSON object"},"ok":false,)"
              R"("protocol_version":1,"request_id":"00000000-0000-4000-8000-000000000000"})");

    // A member added to the envelope afterwards still takes its sorted place, after request_id.
    Json success = MakeReplyEnvelope(kId, true);
    success["result"] = Json{{"zeta", 1}, {"alpha", "\xC3\xA9"}};
    EXPECT_EQ(SerializeDocument(success), std::string(R"({"ok":true,"protocol_version":1,"request_id":")") + kId +
                                              "\",\"result\":{\"alpha\":\"\xC3\xA9\",\"zeta\":1}}");
}

TEST(EnvelopeTest, SerialisingInvalidUtf8Throws) {
    Json reply = MakeReplyEnvelope(kId, true);
    // 0xFF cannot appear in UTF-8, and the JSON library's dump throws type_error for it.
    reply["result"] = Json{{"sdk_version", std::string("v\xFF")}};
    EXPECT_THROW(SerializeDocument(reply), nlohmann::json::type_error);
}

// A reply is accepted only if it parses strictly, has a boolean ok and an integer version, and
// carries exactly the sent id, with case counting; an error reply may also carry a result.
TEST(EnvelopeTest, ReplyCheck) {
    struct ReplyCase {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::string id = kId;
    const ReplyCase cases[] = {
        {"success", R"({"ok":true,"protocol_version":1,"request_id":")" + id + R"(","result":{}})", true},
        {"error reply with result",
         R"({"error":{"code":"COLLECT_FAILED","message":"m"},"ok":false,"protocol_version":1,"request_id":")" + id +
             R"(","result":{}})",
         true},
        {"other id", R"({"ok":true,"protocol_version":1,"request_id":"00000000-0000-4000-8000-000000000000"})", false},
        {"id in other case", R"({"ok":true,"protocol_version":1,"request_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
         false},
        {"fractional version", R"({"ok":true,"protocol_version":1.0,"request_id":")" + id + R"("})", false},
        {"string ok", R"({"ok":"true","protocol_version":1,"request_id":")" + id + R"("})", false},
        {"missing ok", R"({"protocol_version":1,"request_id":")" + id + R"("})", false},
        {"not JSON", "garbage", false},
        {"array", "[1]", false},
        {"NUL after the reply",
         R"({"ok":true,"protocol_version":1,"request_id":")" + id + R"(","result":{}})" + std::string(1, '\0') + "x",
         false},
        {"byte order mark",
         "\xEF\xBB\xBF"
         R"({"ok":true,"protocol_version":1,"request_id":")" +
             id + R"(","result":{}})",
         false},
        {"ok named twice", R"({"ok":false,"ok":true,"protocol_version":1,"request_id":")" + id + R"(","result":{}})",
         false},
        {"name repeated inside the result",
         R"({"ok":true,"protocol_version":1,"request_id":")" + id +
             R"(","result":{"sdk_version":"1","sdk_version":"2"}})",
         false},
        {"result nested 32000 deep",
         R"({"ok":true,"protocol_version":1,"request_id":")" + id + R"(","result":{"x":)" + std::string(32000, '[') +
             std::string(32000, ']') + "}}",
         false},
    };
    for (const ReplyCase& c : cases) {
        // Each reply goes through the same strict ParseDocument, so trailing NULs, byte order
        // marks, repeated names and 32000-deep nesting all fail.
        EXPECT_EQ(IsWellFormedReplyTo(ParseDocument(c.text), id), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace terminal_collector
