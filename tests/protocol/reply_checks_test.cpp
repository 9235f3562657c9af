/*
 * Checks three reply validators against one table of reply texts, each parsed and checked against
 * the request id kId. IsWellFormedReplyTo is the host's check, PassesConsoleReplyCheck is the
 * console's, and IsValidWorkerReply is the worker's. The rows show where the validators part. The
 * worker check alone requires an object result on success and a string code and message on error.
 * The console check alone passes an ORIGIN_DENIED error with ok false under a different
 * well-formed id. All three match ids exactly and case-sensitively, and reject a document whose
 * error object names a member twice.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/reply_checks.h"

namespace terminal_collector {
namespace {

constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherId[] = "00000000-0000-4000-8000-000000000000";

// The three flags are the expected results of the host, console and worker checks, in that order.
struct CheckCase {
    const char* name;
    std::string text;
    bool host;
    bool console;
    bool worker;
};

// Members are appended right after the id's closing quote, so each string must begin with a comma.
// The id defaults to kId, the id the checks expect.
std::string Reply(const std::string& members, const std::string& id = kId) {
    return R"({"protocol_version":1,"request_id":")" + id + "\"" + members + "}";
}

// One table for the three checks, so that where they differ is seen side by side.
TEST(ReplyChecksTest, Table) {
    // An incomplete collection carries both an error and a result, and every check accepts it. An
    // array result passes the host and console checks but fails the worker check.
    const CheckCase cases[] = {
        {"success with result", Reply(R"(,"ok":true,"result":{})"), true, true, true},
        {"success without result", Reply(R"(,"ok":true)"), true, true, false},
        {"success with array result", Reply(R"(,"ok":true,"result":[])"), true, true, false},
        {"error reply", Reply(R"(,"ok":false,"error":{"code":"TIMEOUT","message":"m"})"), true, true, true},
        {"error without message", Reply(R"(,"ok":false,"error":{"code":"TIMEOUT"})"), true, true, false},
        {"error code a number", Reply(R"(,"ok":false,"error":{"code":1,"message":"m"})"), true, true, false},
        {"error without error object", Reply(R"(,"ok":false)"), true, true, false},
        {"incomplete collection", Reply(R"(,"ok":false,"error":{"code":"COLLECT_FAILED","message":"m"},"result":{})"),
         true, true, true},
        {"denial under a fresh id", Reply(R"(,"ok":false,"error":{"code":"ORIGIN_DENIED","message":"m"})", kOtherId),
         false, true, false},
        {"denial under a malformed id", Reply(R"(,"ok":false,"error":{"code":"ORIGIN_DENIED","message":"m"})", "x"),
         false, false, false},
        {"denial with ok true", Reply(R"(,"ok":true,"error":{"code":"ORIGIN_DENIED","message":"m"})", kOtherId), false,
         false, false},
        {"other error under a fresh id", Reply(R"(,"ok":false,"error":{"code":"TIMEOUT","message":"m"})", kOtherId),
         false, false, false},
        {"success under another id", Reply(R"(,"ok":true,"result":{})", kOtherId), false, false, false},
        {"id with a suffix", Reply(R"(,"ok":true,"result":{})", std::string(kId) + "0"), false, false, false},
        {"id in upper case", Reply(R"(,"ok":true,"result":{})", "0F8FAD5B-D9CB-469F-A165-70867728950E"), false, false,
         false},
        {"version 2", R"({"protocol_version":2,"request_id":")" + std::string(kId) + R"(","ok":true,"result":{}})",
         false, false, false},
        {"not an object", "[]", false, false, false},
        {"denial with its code named twice",
         Reply(R"(,"ok":false,"error":{"code":"TIMEOUT","code":"ORIGIN_DENIED","message":"m"})", kOtherId), false,
         false, false},
        {"error with its message named twice",
         Reply(R"(,"ok":false,"error":{"code":"TIMEOUT","message":"m","message":"m"})"), false, false, false},
    };
    // Each reply text is parsed once and then handed to all three checks with the same expected
    // id.
    for (const CheckCase& c : cases) {
        const Json reply = ParseDocument(c.text);
        EXPECT_EQ(IsWellFormedReplyTo(reply, kId), c.host) << c.name;
        EXPECT_EQ(PassesConsoleReplyCheck(reply, kId), c.console) << c.name;
        EXPECT_EQ(IsValidWorkerReply(reply, kId), c.worker) << c.name;
    }
}

}  // namespace
}  // namespace terminal_collector
