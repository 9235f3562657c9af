#include <gtest/gtest.h>

#include <windows.h>

#include "platform/parent_process.h"
#include "support/suspended_process.h"

namespace terminal_collector {
namespace {

// A recorded parent id may have been given to a process made after the child: that process is
// not the parent, and only the creation times tell.
TEST(ParentProcessTest, AParentIsNeverYoungerThanItsChild) {
    // Made now, so certainly younger than this test.
    const testing::SuspendedProcess younger(L"C:\\windows\\system32\\cmd.exe");
    ASSERT_TRUE(younger.started()) << younger.start_error();
    struct Case {
        const char* name;
        HANDLE parent;
        HANDLE child;
        bool parent_first;
    };
    const Case cases[] = {
        {"the real order", ::GetCurrentProcess(), younger.handle(), true},
        {"a younger process in the parent's place", younger.handle(), ::GetCurrentProcess(), false},
        {"the same process", ::GetCurrentProcess(), ::GetCurrentProcess(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t windows_error = 1;
        EXPECT_EQ(CreatedNoLaterThan(c.parent, c.child, windows_error), c.parent_first);
        EXPECT_EQ(windows_error, 0u);
    }
    std::uint32_t windows_error = 0;
    EXPECT_EQ(FindParentProcessId(younger.id(), windows_error), ::GetCurrentProcessId());
}

}  // namespace
}  // namespace terminal_collector
