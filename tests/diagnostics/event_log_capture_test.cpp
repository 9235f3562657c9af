/*
 * Checks that ParseEventLogLines pulls event-log entries out of Wine debug output written to
 * standard error. It keeps only eventlog-channel ReportEventW lines and decodes their quoted wide
 * text. It then joins each one to an advapi ReportEventW parameter line from the same thread,
 * matched by the leading thread id. EventsStartingWith then filters the parsed entries by a text
 * prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/event_log_capture.h"

namespace terminal_collector {
namespace {

using testing::CapturedEvent;
using testing::ParseEventLogLines;

// Standard error as Wine writes it: other channels, two threads interleaved, Wine's escapes,
// a shortened text, and an entry whose parameter line was not enabled.
TEST(EventLogCaptureTest, ReadsEntriesOutOfWineDebugOutput) {
    const std::string standard_error =
        "it looks like wine32 is missing, you should install it.\n"
        "0024:fixme:advapi:RegisterEventSourceW ((null),L\"OrlennTallowgate\"): stub\n"
        "0024:fixme:advapi:ReportEventW (00000000CAFE4242,0x0001,0x0000,0x00001000,0000000000000000,0x0001,"
        "0x00000000,000000000021FC08,0000000000000000): stub\n"
        "0030:fixme:advapi:ReportEventW (00000000CAFE4242,0x0002,0x0003,0x00000007,0000000000000000,0x0002,"
        "0x00000010,000000000021FC08,0000000000000000): stub\r\n"
        "0024:err:eventlog:ReportEventW L\"a \\\"quoted\\\" \\\\ path\\ttab\\00e9\\n\"\n"
        "0030:warn:eventlog:ReportEventW L\"first\"\r\n"
        "0030:warn:eventlog:ReportEventW L\"second :err: inside\"...\n"
        "0024:trace:seh:dispatch_exception unrelated\n"
        "0040:trace:eventlog:ReportEventW L\"no parameters\"\n";
    // Four entries remain. The missing-package notice, the RegisterEventSourceW stub and the seh
    // trace are ignored, and CRLF line endings are accepted.
    const auto events = ParseEventLogLines(standard_error);
    ASSERT_EQ(events.size(), 4u);

    EXPECT_EQ(events[0].level, "err");
    EXPECT_EQ(events[0].text, L"a \"quoted\" \\ path\ttab\x00e9\n");
    EXPECT_TRUE(events[0].has_parameters);
    // Thread 0024's parameters follow ReportEventW's argument order: type 0x0001, category 0,
    // event id 0x1000 (which is 4096), and one string.
    EXPECT_EQ(events[0].event_type, 1u);
    EXPECT_EQ(events[0].event_id, 4096u);
    EXPECT_EQ(events[0].string_count, 1u);

    // Both strings of one call carry that call's parameters.
    for (int index : {1, 2}) {
        EXPECT_EQ(events[index].level, "warn");
        EXPECT_EQ(events[index].event_type, 2u);
        EXPECT_EQ(events[index].category, 3u);
        EXPECT_EQ(events[index].event_id, 7u);
        EXPECT_EQ(events[index].string_count, 2u);
        // From thread 0030's parameter line: 0x00000010 bytes of data give 16.
        EXPECT_EQ(events[index].data_size, 16u);
    }
    EXPECT_EQ(events[1].text, L"first");
    EXPECT_FALSE(events[1].truncated);
    EXPECT_EQ(events[2].text, L"second :err: inside");
    // A trailing "..." after the closing quote marks Wine's shortened text, and ":err:" inside the
    // quotes does not change the level.
    EXPECT_TRUE(events[2].truncated);

    EXPECT_EQ(events[3].level, "trace");
    EXPECT_EQ(events[3].text, L"no parameters");
    EXPECT_FALSE(events[3].has_parameters);

    const auto warnings = testing::EventsStartingWith(events, L"second");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, L"second :err: inside");
}

}  // namespace
}  // namespace terminal_collector
