#pragma once

#include <string>

namespace terminal_collector::testing {

// The platform test executable also plays the children of the launcher tests when its first
// argument starts with this.
inline constexpr wchar_t kLaunchChildPrefix[] = L"--launch-child=";

// Plays the child role named after the prefix; returns its exit code.
int RunLaunchChild(const std::wstring& role, const std::wstring& argument);

}  // namespace terminal_collector::testing
