#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

#include "platform/paths.h"
#include "service/collect_worker.h"
#include "support/suspended_process.h"

namespace terminal_collector {
namespace {

// The worker trusts its parent only for running the same file. A recorded parent id may since
// have passed to a younger process, even one running that same file: it is not the parent.
TEST(WorkerParentTest, OnlyAnOlderProcessRunningTheSameFileIsTheParent) {
    const testing::SuspendedProcess younger_same_file(GetExecutablePath());
    ASSERT_TRUE(younger_same_file.started()) << younger_same_file.start_error();
    const testing::SuspendedProcess younger_other_file(L"C:\\windows\\system32\\cmd.exe");
    ASSERT_TRUE(younger_other_file.started()) << younger_other_file.start_error();
    struct Case {
        const char* name;
        std::uint32_t recorded_parent;
        bool accepted;
        std::uint32_t windows_error;
    };
    const Case cases[] = {
        {"an older process running the same file", ::GetCurrentProcessId(), true, 0},
        {"a younger process running the same file", younger_same_file.id(), false, ERROR_INVALID_PARAMETER},
        {"a younger process running another file", younger_other_file.id(), false, ERROR_INVALID_PARAMETER},
        {"no parent recorded", 0, false, ERROR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recorded = [&c](std::uint32_t process_id, std::uint32_t& windows_error) {
            EXPECT_EQ(process_id, ::GetCurrentProcessId());
            windows_error = 0;
            return c.recorded_parent;
        };
        std::uint32_t windows_error = 1;
        EXPECT_EQ(VerifyParentIsSameExecutable(recorded, windows_error), c.accepted);
        EXPECT_EQ(windows_error, c.windows_error);
    }
}

}  // namespace
}  // namespace terminal_collector
