#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/event_log_entries.h"
#include "diagnostics/refusal_log.h"

namespace terminal_collector {
namespace {

// A refusal log on a clock the test moves, writing into a list.
class RefusalLogTest : public ::testing::Test {
protected:
    RefusalLog log_{[this] { return now_; }, [this](const EventLogEntry& entry) { written_.push_back(entry.text); }};
    std::uint64_t now_ = 1000;
    std::vector<std::wstring> written_;

    static EventLogEntry Entry(int index) { return {EventType::Warning, L"refused " + std::to_wstring(index)}; }
    // Reports `count` entries numbered from `first`, all from one client, at the present time.
    void ReportEntries(int first, int count, std::uint32_t client = 77) {
        for (int index = first; index < first + count; ++index) {
            log_.Report(Entry(index), client);
        }
    }
};

TEST_F(RefusalLogTest, TenEntriesAMinuteAndTheRestSummedUpBeforeTheNextOne) {
    ReportEntries(0, 25);
    ASSERT_EQ(written_.size(), kRefusalEntriesPerWindow);
    EXPECT_EQ(written_.back(), L"refused 9");

    now_ += kRefusalEntryWindowMs - 1;
    ReportEntries(25, 1, 78);
    EXPECT_EQ(written_.size(), kRefusalEntriesPerWindow) << "a minute has not passed yet";

    now_ += 1;
    ReportEntries(26, 1, 79);
    ASSERT_EQ(written_.size(), kRefusalEntriesPerWindow + 2);
    EXPECT_EQ(written_[10], L"event=refusals_suppressed count=16 last_client_process_id=78");
    EXPECT_EQ(written_[11], L"refused 26");
}

// A token comes back a minute after it was spent, not all at once: entries spread over the
// minute come back spread the same way.
TEST_F(RefusalLogTest, EachEntryFreesItsPlaceAMinuteAfterIt) {
    for (int index = 0; index < 10; ++index) {
        ReportEntries(index, 1);
        now_ += 1000;
    }
    now_ = 1000 + kRefusalEntryWindowMs + 500;  // past the first entry's minute only
    ReportEntries(10, 2);
    EXPECT_EQ(written_, (std::vector<std::wstring>{L"refused 0", L"refused 1", L"refused 2", L"refused 3", L"refused 4",
                                                   L"refused 5", L"refused 6", L"refused 7", L"refused 8", L"refused 9",
                                                   L"refused 10"}));
}

TEST_F(RefusalLogTest, ConnectionsDroppedWithoutAnEntryAreCountedAsLeftOut) {
    ReportEntries(0, 1);
    log_.LeaveOut(5);
    log_.LeaveOut(6);
    ReportEntries(1, 1);
    ReportEntries(2, 1);
    EXPECT_EQ(written_,
              (std::vector<std::wstring>{L"refused 0", L"event=refusals_suppressed count=2 last_client_process_id=6",
                                         L"refused 1", L"refused 2"}));
}

TEST_F(RefusalLogTest, WhatIsLeftOutAtTheEndIsSummedUpOnce) {
    log_.ReportLeftOut();
    EXPECT_TRUE(written_.empty()) << "nothing was left out";
    ReportEntries(0, 12);
    log_.LeaveOut(9);
    log_.ReportLeftOut();
    log_.ReportLeftOut();
    ASSERT_EQ(written_.size(), 11u);
    EXPECT_EQ(written_.back(), L"event=refusals_suppressed count=3 last_client_process_id=9");
}

// A flood from one client that is refused once a second, and dropped at once in between, for
// ten seconds: at most ten refusals and their summaries reach the log.
TEST_F(RefusalLogTest, TenSecondsOfFloodWriteAtMostTwentyEntries) {
    const std::uint64_t start = now_;
    for (int connection = 0; now_ < start + 10000; ++connection) {
        if (connection % 500 == 0) {
            ReportEntries(connection, 1);
        } else {
            log_.LeaveOut(77);
        }
        now_ += 2;
    }
    EXPECT_LE(written_.size(), 20u);
    EXPECT_EQ(written_[1], L"event=refusals_suppressed count=499 last_client_process_id=77");
}

// A sink that throws loses its entry; the caller never sees it.
TEST(RefusalLogSinkTest, FailingSinkDoesNotFailTheCaller) {
    int calls = 0;
    RefusalLog log([] { return std::uint64_t{5}; },
                   [&calls](const EventLogEntry&) {
                       ++calls;
                       throw std::bad_alloc();
                   });
    EXPECT_NO_THROW(log.Report({EventType::Warning, L"x"}, 1));
    EXPECT_NO_THROW(log.LeaveOut(1));
    EXPECT_NO_THROW(log.ReportLeftOut());
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace terminal_collector
