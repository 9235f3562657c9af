/*
 * Runs the event log probe under a Wine debug channel, parses the entries it logged out of that
 * debug output, and checks each entry's text, level and report parameters against an expected
 * table. WriteThroughProbe is the shared path: it starts the run, checks that the run ended
 * normally, and returns the parsed entries in the order the probe wrote them. The probe's
 * arguments form groups: "service" takes two values, "request" four and "native" three.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/event_log_capture.h"
#include "support/process_runner.h"
#include "support/wine_debug_runner.h"

namespace terminal_collector {
namespace {

using testing::BinaryDirectory;
using testing::CapturedEvent;
using testing::kEventLogWineDebug;
using testing::ParseEventLogLines;
using testing::RunWithWineDebug;

// Runs the probe, which writes the entries its arguments name, and reads them back from its
// standard error.
std::vector<CapturedEvent> WriteThroughProbe(const std::vector<std::wstring>& arguments) {
    const testing::WineDebugRun run =
        RunWithWineDebug(BinaryDirectory() / L"event_log_probe.exe", arguments, kEventLogWineDebug);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    // On a non-zero exit, the debug output is printed so the probe's own trace can be read.
    EXPECT_EQ(run.exit_code, 0u) << run.debug_output;
    return ParseEventLogLines(run.debug_output);
}

TEST(EventLogTest, EveryKindOfEntryReachesTheEventLog) {
    struct Expected {
        const wchar_t* text;
        const char* level;
        std::uint16_t event_type;
    };
    // Levels pair with event types throughout: trace with 4, warn with 2 and err with 1. The group
    // "service 0 1067" becomes a stop with error 1067 at err, while "service 0 0" is a plain stop
    // at trace. "request ... ok" differs from "OK" only in case, yet it is logged at warn. An
    // empty last value in a "native" group leaves validation_stage out of the text.
    const Expected expected[] = {
        {L"event=service_start service_version=0.1.2 windows_error=0", "trace", 4},
        {L"event=service_stop service_version=0.1.2 windows_error=1067", "err", 1},
        {L"event=service_stop service_version=0.1.2 windows_error=0", "trace", 4},
        {L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=health result_code=OK "
         L"windows_error=0",
         "trace", 4},
        {L"event=request request_id=0f8fad5b-d9cb-469f-a165-70867728950e action=collect result_code=ok "
         L"windows_error=0",
         "warn", 2},
        {L"event=request request_id= action=invalid result_code=TIMEOUT windows_error=121", "warn", 2},
        {L"event=native_host_failure result_code=ORIGIN_DENIED windows_error=4294967295", "warn", 2},
        {L"event=native_host_failure result_code=ORIGIN_DENIED windows_error=5 validation_stage=parent_authenticode",
         "warn", 2},
    };
    const std::vector<CapturedEvent> events = WriteThroughProbe({
        L"service",
        L"1",
        L"0",
        L"service",
        L"0",
        L"1067",
        L"service",
        L"0",
        L"0",
        L"request",
        L"0f8fad5b-d9cb-469f-a165-70867728950e",
        L"health",
        L"OK",
        L"0",
        L"request",
        L"0f8fad5b-d9cb-469f-a165-70867728950e",
        L"collect",
        L"ok",
        L"0",
        L"request",
        L"",
        L"invalid",
        L"TIMEOUT",
        L"121",
        L"native",
        L"ORIGIN_DENIED",
        L"4294967295",
        L"",
        L"native",
        L"ORIGIN_DENIED",
        L"5",
        L"parent_authenticode",
    });
    // This is asserted so that the loop below never indexes past the expected table.
    ASSERT_EQ(events.size(), std::size(expected));
    for (std::size_t index = 0; index < events.size(); ++index) {
        const CapturedEvent& event = events[index];
        // Failures inside the loop are labelled with the entry's position.
        SCOPED_TRACE(::testing::Message() << "entry " << index);
        EXPECT_EQ(event.text, expected[index].text);
        EXPECT_FALSE(event.truncated);
        EXPECT_EQ(event.level, expected[index].level);
        // This check is fatal because the remaining fields are read from the captured parameters.
        ASSERT_TRUE(event.has_parameters);
        EXPECT_EQ(event.event_type, expected[index].event_type);
        // Every entry shares one event id, category 0, a single insertion string and no binary
        // data.
        EXPECT_EQ(event.event_id, 4096u);
        EXPECT_EQ(event.category, 0u);
        EXPECT_EQ(event.string_count, 1u);
        EXPECT_EQ(event.data_size, 0u);
    }
}

// The capture reports the run itself faithfully: an exit code, and no entry where none was written.
TEST(EventLogTest, ProbeThatWritesNothingShowsNoEntries) {
    const testing::WineDebugRun run =
        RunWithWineDebug(BinaryDirectory() / L"event_log_probe.exe", {L"unknown"}, kEventLogWineDebug);
    EXPECT_TRUE(run.started);
    // An unknown group name makes the probe exit with 64 before it writes any entry.
    EXPECT_EQ(run.exit_code, 64u);
    EXPECT_TRUE(ParseEventLogLines(run.debug_output).empty()) << run.debug_output;
}

}  // namespace
}  // namespace terminal_collector
