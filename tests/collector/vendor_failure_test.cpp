#include <gtest/gtest.h>

#include <windows.h>

#include "fixtures/vendor_library/vendor_fixture.h"
#include "support/case_names.h"
#include "support/process_runner.h"

namespace terminal_collector {
namespace {

using testing::VendorLibraryDirectory;

// A vendor call that never returns or crashes is not caught by the collection: it stalls or
// ends the process that made it, which is what the worker's supervisor is there for.
struct VendorFailureCase {
    const char* name;
    const char* behaviour;
    bool timed_out;
    DWORD exit_code;
};

class VendorFailureTest : public ::testing::TestWithParam<VendorFailureCase> {};

TEST_P(VendorFailureTest, HangStallsAndCrashEndsTheCollectingProcess) {
    const VendorFailureCase& c = GetParam();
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

const VendorFailureCase kVendorFailureCases[] = {
    {"returns", "action=return", false, 0},
    {"returns a failure", "action=return\nresult=1", false, 1},
    {"hangs", "action=hang", true, 0},
    {"crashes", "action=crash", false, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)},
};

INSTANTIATE_TEST_SUITE_P(VendorFailureTest, VendorFailureTest, ::testing::ValuesIn(kVendorFailureCases),
                         testing::RowName());

}  // namespace
}  // namespace terminal_collector
