/*
 * Runs the tests, unless the first argument begins with the launch-child prefix; then the rest of
 * that argument names a child role, which runs with the optional second argument.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "launch_child.h"

int wmain(int argc, wchar_t** argv) {
    using terminal_collector::testing::kLaunchChildPrefix;
    const std::size_t prefix_length = std::wcslen(kLaunchChildPrefix);
    if (argc >= 2 && std::wcsncmp(argv[1], kLaunchChildPrefix, prefix_length) == 0) {
        return terminal_collector::testing::RunLaunchChild(argv[1] + prefix_length, argc >= 3 ? argv[2] : L"");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
