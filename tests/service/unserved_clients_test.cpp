#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/refusal_log.h"
#include "service/unserved_clients.h"

namespace terminal_collector {
namespace {

constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Unserved clients on a clock the test moves, their entries written into a list.
class UnservedClientsTest : public ::testing::Test {
protected:
    std::uint64_t now_ = 5000;
    std::vector<std::wstring> written_;
    RefusalLog log_{[this] { return now_; }, [this](const EventLogEntry& entry) { written_.push_back(entry.text); }};
    UnservedClients clients_{log_, [this] { return now_; }};

    void Report(const char* result_code, std::uint32_t client, std::uint32_t windows_error = 0) {
        clients_.Report({kId, "invalid", result_code, windows_error, client});
    }
};

// Which outcomes make a client's next connection within the second be dropped.
TEST_F(UnservedClientsTest, RefusedAndTimedOutClientsAreTurnedAwayForASecond) {
    struct Case {
        const char* result_code;
        bool turned_away;
    };
    const Case cases[] = {
        {"ORIGIN_DENIED", true},
        {"TIMEOUT", true},
        // It spoke, if too much: it is answered again next time.
        {"FRAME_TOO_LARGE", false},
    };
    std::uint32_t client = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result_code);
        ++client;
        EXPECT_FALSE(clients_.TurnAway(client)) << "not seen before";
        Report(c.result_code, client);
        EXPECT_EQ(clients_.TurnAway(client), c.turned_away);
        EXPECT_FALSE(clients_.TurnAway(client + 1000)) << "another process";
        now_ += kTurnAwayWindowMs - 1;
        EXPECT_EQ(clients_.TurnAway(client), c.turned_away);
        now_ += 1;
        EXPECT_FALSE(clients_.TurnAway(client)) << "the second is over";
    }
}

// Being turned away does not extend the second: the client is asked again once it is over.
TEST_F(UnservedClientsTest, TurningAwayDoesNotRenewTheSecond) {
    Report("ORIGIN_DENIED", 7);
    for (int attempt = 0; attempt < 10; ++attempt) {
        now_ += kTurnAwayWindowMs / 10 - 1;
        EXPECT_TRUE(clients_.TurnAway(7)) << attempt;
    }
    now_ += 10;
    EXPECT_FALSE(clients_.TurnAway(7));
}

// A client whose process id the pipe could not tell is never turned away for another's sake.
TEST_F(UnservedClientsTest, UnknownProcessIsNeverTurnedAway) {
    Report("ORIGIN_DENIED", 0);
    EXPECT_FALSE(clients_.TurnAway(0));
}

// More distinct processes within a second than are remembered: the newest are remembered.
TEST_F(UnservedClientsTest, ManyProcessesForgetTheOldestFirst) {
    for (std::uint32_t client = 1; client <= 100; ++client) {
        Report("ORIGIN_DENIED", client);
        now_ += 1;
    }
    EXPECT_TRUE(clients_.TurnAway(100));
    EXPECT_TRUE(clients_.TurnAway(80));
    EXPECT_FALSE(clients_.TurnAway(1));
}

// Entries go through the refusal log: each as the request entry it always was; connections
// turned away count as left out, under the process id of the last of them.
TEST_F(UnservedClientsTest, EntriesAndDroppedConnectionsGoThroughTheLog) {
    Report("ORIGIN_DENIED", 42, 232);
    EXPECT_TRUE(clients_.TurnAway(42));
    EXPECT_TRUE(clients_.TurnAway(42));
    now_ += kTurnAwayWindowMs;
    Report("TIMEOUT", 43, 121);
    EXPECT_EQ(written_,
              (std::vector<std::wstring>{
                  L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=invalid "
                  L"result_code=ORIGIN_DENIED windows_error=232",
                  L"event=refusals_suppressed count=2 last_client_process_id=42",
                  L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=invalid result_code=TIMEOUT "
                  L"windows_error=121",
              }));
}

}  // namespace
}  // namespace terminal_collector
