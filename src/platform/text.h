#pragma once

#include <string>

namespace terminal_collector {

// Narrow copy of a wide text that is pure ASCII; false when any unit is above 127.
[[nodiscard]] bool NarrowAscii(const std::wstring& text, std::string& narrow);

// Wide copy with one UTF-16 unit per byte; meant for texts that are ASCII by construction.
std::wstring WidenBytes(const std::string& text);

}  // namespace terminal_collector
