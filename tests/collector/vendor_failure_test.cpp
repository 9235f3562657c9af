#include <gtest/gtest.h>

#include <windows.h>

#include "fixtures/vendor_library/vendor_fixture.h"
#include "support/process_runner.h"

namespace terminal_collector {
namespace {

using testing::VendorLibraryDirectory;

// A vendor call that never returns or crashes is not caught by the collection: it stalls or
// ends the process that made it, which is what the worker's supervisor is there for.
TEST(VendorFailureTest, HangStallsAndCrashEndsTheCollectingProcess) {
    struct Case {
        const char* behaviour;
        bool timed_out;
        DWORD exit_code;
    };
    const Case cases[] = {
        {"action=return", false, 0},
        {"action=return\nresult=1", false, 1},
        {"action=hang", true, 0},
        {"action=crash", false, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        VendorLibraryDirectory directory;
        directory.Install();
        directory.SetBehaviour(c.behaviour);

        const testing::ProcessRun run = testing::RunProcess(testing::BinaryDirectory() / L"collect_probe.exe",
                                                            {directory.LibraryPath().wstring()}, {}, 3000);

        ASSERT_TRUE(run.started);
        EXPECT_EQ(run.timed_out, c.timed_out);
        if (!c.timed_out) {
            EXPECT_EQ(run.exit_code, c.exit_code);
        }
        EXPECT_EQ(directory.CountCalls("system_info"), 1u);
    }
}

}  // namespace
}  // namespace terminal_collector
