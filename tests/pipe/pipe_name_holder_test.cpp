#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "pipe/pipe_name_holder.h"
#include "platform/unique_handle.h"
#include "support/case_names.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

UniqueHandle CreateOneInstance(const std::wstring& name, DWORD open_mode) {
    return UniqueHandle(
        ::CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
}

struct HeldCase {
    const char* name;
    DWORD open_mode;  // of the holder's one instance
};

class HeldPipeNameTest : public ::testing::TestWithParam<HeldCase> {};

// Whatever way the holder lets clients in, it is found and named.
TEST_P(HeldPipeNameTest, NamesTheHoldingProcess) {
    const std::wstring name = testing::UniquePipeName();
    const UniqueHandle held = CreateOneInstance(name, GetParam().open_mode);
    ASSERT_TRUE(held) << ::GetLastError();
    const PipeNameHolder holder = FindPipeNameHolder(name.c_str(), 1000);
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.process_id, ::GetCurrentProcessId());
}

INSTANTIATE_TEST_SUITE_P(PipeNameHolderTest, HeldPipeNameTest,
                         ::testing::Values(HeldCase{"duplex", PIPE_ACCESS_DUPLEX},
                                           HeldCase{"clients only read", PIPE_ACCESS_OUTBOUND},
                                           HeldCase{"clients only write", PIPE_ACCESS_INBOUND}),
                         testing::RowName());

TEST(PipeNameHolderTest, FreeNameHasNoHolder) {
    const std::wstring name = testing::UniquePipeName();
    const PipeNameHolder holder = FindPipeNameHolder(name.c_str(), 1000);
    EXPECT_FALSE(holder.held);
    EXPECT_EQ(holder.process_id, 0u);
}

// An instance busy with another client cannot be asked: the name is held all the same, by a
// process that stays unnamed once the wait is over.
TEST(PipeNameHolderTest, BusyInstanceIsHeldByAnUnnamedProcess) {
    const std::wstring name = testing::UniquePipeName();
    const UniqueHandle held = CreateOneInstance(name, PIPE_ACCESS_DUPLEX);
    ASSERT_TRUE(held);
    const UniqueHandle other_client(
        ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other_client) << ::GetLastError();
    const PipeNameHolder holder = FindPipeNameHolder(name.c_str(), 200);
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.process_id, 0u);
}

}  // namespace
}  // namespace terminal_collector
