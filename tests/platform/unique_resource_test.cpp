/*
 * Tests the UniqueResource ownership wrapper through a traits type over plain integers whose Close
 * records each released value, and UniqueHandle over real Windows handles. The cases cover Put
 * releasing the old value before handing out writable storage, Reset to the held value, moves
 * including self-move, and that no release path alters the thread's last error.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <utility>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/unique_resource.h"

namespace terminal_collector {
namespace {

// A resource made of small integers; every release is recorded, and a release clobbers the
// thread's last error as a failing CloseHandle would.
std::vector<int> released;

// Global because the traits' Close is static; each fixture test clears it in SetUp.
struct CountedTraits {
    using Value = int;
    // Zero is the empty value, so default and moved-from objects hold 0 and are never closed.
    static inline const Value kEmpty = 0;
    static bool IsValid(Value value) noexcept { return value != 0; }
    static void Close(Value value) noexcept {
        released.push_back(value);
        ::SetLastError(ERROR_INVALID_HANDLE);
    }
};
using Counted = UniqueResource<CountedTraits>;

class UniqueResourceTest : public ::testing::Test {
protected:
    void SetUp() override { released.clear(); }
};

TEST_F(UniqueResourceTest, PutReleasesTheOldValueAndOwnsWhatIsWritten) {
    {
        Counted owner(7);
        // Put releases the held value at once, before anything is written into the storage.
        int* storage = owner.Put();
        EXPECT_EQ(released, std::vector<int>{7});
        EXPECT_EQ(*storage, 0);
        EXPECT_FALSE(owner);
        *storage = 8;  // as a Windows call fills its out-parameter
        EXPECT_EQ(owner.Get(), 8);
    }
    EXPECT_EQ(released, (std::vector<int>{7, 8}));
}

TEST_F(UniqueResourceTest, ResetToTheHeldValueReleasesNothing) {
    {
        Counted owner(5);
        // Resetting to the value already held must not close it, or the owner would be left
        // holding a released value.
        owner.Reset(5);
        EXPECT_TRUE(released.empty());
        EXPECT_EQ(owner.Get(), 5);
        owner.Reset(6);
        EXPECT_EQ(released, std::vector<int>{5});
    }
    EXPECT_EQ(released, (std::vector<int>{5, 6}));
}

TEST_F(UniqueResourceTest, ReleaseKeepsTheLastError) {
    struct Case {
        const char* name;
        void (*release)(Counted&);
    };
    const Case cases[] = {
        {"reset", [](Counted& owner) { owner.Reset(); }},
        {"reset to another", [](Counted& owner) { owner.Reset(2); }},
        {"put", [](Counted& owner) { owner.Put(); }},
        {"move-assign over", [](Counted& owner) { owner = Counted(3); }},
        {"destruction", [](Counted& owner) { Counted gone(std::move(owner)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        released.clear();
        Counted owner(1);
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        c.release(owner);
        // Close sets ERROR_INVALID_HANDLE, so this holds only if each release path keeps the last
        // error around the call to Close.
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        // In every case the original value 1 is released first.
        EXPECT_EQ(released.front(), 1);
    }
}

TEST_F(UniqueResourceTest, MoveHandsOverWithoutReleasing) {
    {
        Counted first(4);
        Counted second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.Get(), 4);
        Counted third(9);
        third = std::move(second);
        EXPECT_EQ(released, std::vector<int>{9});
        EXPECT_FALSE(second);
        auto& alias = third;
        // A self-move through an alias must keep the value and release nothing.
        third = std::move(alias);
        EXPECT_EQ(third.Get(), 4);
        EXPECT_EQ(released, std::vector<int>{9});
    }
    // At the end of the scope only third still holds a value, 4, so it is the one released.
    EXPECT_EQ(released, (std::vector<int>{9, 4}));
}

TEST(UniqueHandleTest, EmptyValuesAreNeverClosed) {
    // Null and INVALID_HANDLE_VALUE both count as empty, and Reset must not pass either to
    // CloseHandle, which would change the last error.
    for (const HANDLE empty : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        UniqueHandle owner(empty);
        EXPECT_FALSE(owner);
        ::SetLastError(ERROR_SUCCESS);
        owner.Reset();
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
}

TEST(UniqueHandleTest, PutServesAnOutParameterOfAWindowsCall) {
    // read_end starts by owning an event, so Put must close that event before CreatePipe fills the
    // slot.
    UniqueHandle read_end(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle write_end;
    ASSERT_TRUE(::CreatePipe(read_end.Put(), write_end.Put(), nullptr, 0));
    ASSERT_TRUE(read_end);
    ASSERT_TRUE(write_end);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(write_end.Get(), "x", 1, &written, nullptr));
    char byte = 0;
    DWORD read = 0;
    ASSERT_TRUE(::ReadFile(read_end.Get(), &byte, 1, &read, nullptr));
    EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace terminal_collector
