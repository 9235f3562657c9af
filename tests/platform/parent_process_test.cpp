#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/parent_process.h"
#include "platform/unique_handle.h"

namespace terminal_collector {
namespace {

// A process made now, so certainly younger than this test; ended when the test is done.
class YoungerProcess {
public:
    YoungerProcess() {
        std::wstring command_line = L"C:\\windows\\system32\\cmd.exe /c exit 0";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION created{};
        if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                             &startup, &created)) {
            process_.Reset(created.hProcess);
            thread_.Reset(created.hThread);
            id_ = created.dwProcessId;
        }
    }
    ~YoungerProcess() {
        if (process_) {
            ::TerminateProcess(process_.Get(), 1);
            ::WaitForSingleObject(process_.Get(), 5000);
        }
    }
    HANDLE Get() const { return process_.Get(); }
    DWORD Id() const { return id_; }

private:
    UniqueHandle process_;
    UniqueHandle thread_;
    DWORD id_ = 0;
};

// A recorded parent id may have been given to a process made after the child: that process is
// not the parent, and only the creation times tell.
TEST(ParentProcessTest, AParentIsNeverYoungerThanItsChild) {
    const YoungerProcess younger;
    ASSERT_TRUE(younger.Get() != nullptr) << ::GetLastError();
    struct Case {
        const char* name;
        HANDLE parent;
        HANDLE child;
        bool parent_first;
    };
    const Case cases[] = {
        {"the real order", ::GetCurrentProcess(), younger.Get(), true},
        {"a younger process in the parent's place", younger.Get(), ::GetCurrentProcess(), false},
        {"the same process", ::GetCurrentProcess(), ::GetCurrentProcess(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t windows_error = 1;
        EXPECT_EQ(CreatedNoLaterThan(c.parent, c.child, windows_error), c.parent_first);
        EXPECT_EQ(windows_error, 0u);
    }
    std::uint32_t windows_error = 0;
    EXPECT_EQ(FindParentProcessId(younger.Id(), windows_error), ::GetCurrentProcessId());
}

}  // namespace
}  // namespace terminal_collector
