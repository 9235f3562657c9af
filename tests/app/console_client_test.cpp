#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>

#include "app/console_client.h"
#include "platform/request_id_generator.h"
#include "protocol/envelope.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::StandInPipeServer;

constexpr char kOtherId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kMalformedId[] = "7c9e6679-7425-40de-944b-e07fc1f90ae";  // one digit short
constexpr char kIdMark[] = "{id}";
constexpr char kUpperCaseIdMark[] = "{ID}";

std::string Replace(std::string text, const std::string& mark, const std::string& value) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, mark.size(), value);
    }
    return text;
}

std::string Uppercase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// What one console health request returned, and what the service stand-in saw of it.
struct ConsoleRun {
    Json printed;            // the document the program prints
    std::string request;     // the request payload the client sent, if any was read
    std::string request_id;  // its request_id
    milliseconds took{0};
};

// Runs the console's health request against a stand-in service, on a pipe of its own and
// trusted as the service would be, whose side of the conversation, after it has read the
// request, is `answer`.
ConsoleRun RunAgainstStandIn(const std::function<void(HANDLE, HANDLE, const std::string&)>& answer) {
    ConsoleRun run;
    const std::wstring name = testing::UniquePipeName();
    {
        StandInPipeServer server(
            [&](HANDLE pipe, HANDLE stop) {
                std::string request;
                if (!testing::ReadRequestFrame(pipe, stop, request)) {
                    return;
                }
                // Read by the test only after the stand-in's thread has been joined.
                run.request = request;
                run.request_id = ParseDocument(request).value("request_id", "");
                answer(pipe, stop, run.request_id);
            },
            1, name);
        EXPECT_TRUE(server.Listening());
        const auto started = Clock::now();
        run.printed = RunConsoleRequest(GenerateRequestId(), "health", testing::TrustingClient(name));
        run.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    }
    return run;
}

// The stand-in answers `reply`, in which {id} stands for the request's id and {ID} for the
// same in upper case.
ConsoleRun RunWithReply(const std::string& reply) {
    return RunAgainstStandIn([reply](HANDLE pipe, HANDLE stop, const std::string& id) {
        testing::WriteReplyFrame(pipe, stop, Replace(Replace(reply, kIdMark, id), kUpperCaseIdMark, Uppercase(id)));
    });
}

// The document as printed, and the exit code it makes: 0 exactly when "ok" is true.
void ExpectPrinted(const Json& printed, const std::string& document, DWORD exit_code) {
    ASSERT_TRUE(printed.is_object());
    EXPECT_EQ(SerializeDocument(printed), document);
    const auto ok = printed.find("ok");
    ASSERT_NE(ok, printed.end());
    EXPECT_EQ(*ok, exit_code == 0);
}

std::string LocalError(const std::string& id, const char* code, const char* message) {
    return SerializeDocument(MakeErrorReply(id, code, message));
}

struct ReplyCase {
    const char* name;
    std::string reply;    // as the service writes it; {id} is the request's id
    std::string printed;  // empty: the local PROTOCOL_ERROR reply under the request's id
    DWORD exit_code;
};

TEST(ConsoleClientTest, ServiceRepliesAreCheckedBeforeTheyArePrinted) {
    const std::string success =
        R"({"ok":true,"protocol_version":1,"request_id":"{id}","result":{"service_version":"0.1.2"}})";
    const std::string dll_missing =
        R"({"error":{"code":"DLL_NOT_FOUND","message":"WinDataCollect.dll is not installed"},"ok":false,)"
        R"("protocol_version":1,"request_id":"{id}"})";
    const std::string denial_under = std::string(R"({"error":{"code":"ORIGIN_DENIED","message":"named pipe client )") +
                                     R"(executable is not authorized"},"ok":false,"protocol_version":1,"request_id":")";
    const std::string denied_other = denial_under + kOtherId + "\"}";

    const ReplyCase cases[] = {
        {"ok true", success, success, 0},
        {"ok false", dll_missing, dll_missing, 2},
        {"denial under another id", denied_other, denied_other, 2},
        {"extra members, printed sorted",
         R"({"zeta":[1,2],"request_id":"{id}","ok":true,"alpha":"x","protocol_version":1,"result":{"b":1,"a":2}})",
         R"({"alpha":"x","ok":true,"protocol_version":1,"request_id":"{id}","result":{"a":2,"b":1},"zeta":[1,2]})", 0},
        {"same reply, spaced out",
         " {\n \"ok\" : true , \"protocol_version\":1,\"request_id\":\"{id}\",\"result\":{}}\n",
         R"({"ok":true,"protocol_version":1,"request_id":"{id}","result":{}})", 0},
        {"denial under a malformed id", denial_under + kMalformedId + "\"}", "", 2},
        {"denial with a fractional version",
         Replace(denied_other, "\"protocol_version\":1", "\"protocol_version\":1.0"), "", 2},
        {"other error under another id", Replace(dll_missing, kIdMark, kOtherId), "", 2},
        {"success under another id", Replace(success, kIdMark, kOtherId), "", 2},
        {"success under the id in upper case", Replace(success, kIdMark, kUpperCaseIdMark), "", 2},
        {"fractional version", Replace(success, "\"protocol_version\":1", "\"protocol_version\":1.0"), "", 2},
        {"version as a string", Replace(success, "\"protocol_version\":1", "\"protocol_version\":\"1\""), "", 2},
        {"version 2", Replace(success, "\"protocol_version\":1", "\"protocol_version\":2"), "", 2},
        {"ok as a string", Replace(success, "\"ok\":true", "\"ok\":\"true\""), "", 2},
        {"ok missing", Replace(success, "\"ok\":true,", ""), "", 2},
        {"id missing", R"({"ok":true,"protocol_version":1,"result":{}})", "", 2},
        {"not JSON", "{\"ok\":true,", "", 2},
        {"two documents", success + success, "", 2},
        {"not an object", "[" + success + "]", "", 2},
        {"empty reply", "", "", 2},
        // Hostile texts: printing a reply nested this deep would overflow the stack, and the
        // JSON library alone would stop at the NUL and skip the byte order mark.
        {"nested 32000 levels deep",
         Replace(success, "{\"service_version\":\"0.1.2\"}", std::string(32000, '[') + std::string(32000, ']')), "", 2},
        {"NUL, then garbage", success + std::string(1, '\0') + "garbage", "", 2},
        {"byte order mark", "\xEF\xBB\xBF" + success, "", 2},
        {"ok named twice", Replace(success, "\"ok\":true", "\"ok\":false,\"ok\":true"), "", 2},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleRun run = RunWithReply(c.reply);
        ASSERT_TRUE(IsValidRequestId(run.request_id)) << run.request;
        // The request as sent: three members, serialised in order.
        EXPECT_EQ(run.request, R"({"action":"health","protocol_version":1,"request_id":")" + run.request_id + "\"}");
        const std::string printed = c.printed.empty() ? LocalError(run.request_id, "PROTOCOL_ERROR",
                                                                   "collector service returned an invalid response")
                                                      : Replace(c.printed, kIdMark, run.request_id);
        ExpectPrinted(run.printed, printed, c.exit_code);
    }
}

TEST(ConsoleClientTest, ServiceThatClosesWithoutReplyingIsUnavailable) {
    const ConsoleRun run = RunAgainstStandIn([](HANDLE, HANDLE, const std::string&) {});
    ASSERT_TRUE(IsValidRequestId(run.request_id));
    ExpectPrinted(run.printed, LocalError(run.request_id, "SERVICE_UNAVAILABLE", "collector service is unavailable"),
                  2);
    EXPECT_LT(run.took, milliseconds(10000));
}

TEST(ConsoleClientTest, NoServiceAtAllIsUnavailable) {
    const std::string id = GenerateRequestId();
    const Json printed = RunConsoleRequest(id, "health", testing::TrustingClient(testing::UniquePipeName()));
    ExpectPrinted(printed, LocalError(id, "SERVICE_UNAVAILABLE", "collector service is unavailable"), 2);
}

TEST(ConsoleClientTest, ServiceThatNeverAnswersTimesOutAtTheDeadline) {
    const ConsoleRun run =
        RunAgainstStandIn([](HANDLE, HANDLE stop, const std::string&) { ::WaitForSingleObject(stop, INFINITE); });
    ASSERT_TRUE(IsValidRequestId(run.request_id));
    ExpectPrinted(run.printed, LocalError(run.request_id, "TIMEOUT", "collector service request timed out"), 2);
    EXPECT_GE(run.took, milliseconds(39500));
    EXPECT_LT(run.took, milliseconds(46000));
}

}  // namespace
}  // namespace terminal_collector
