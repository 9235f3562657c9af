#pragma once

// Wide texts of tests shown or compared as the ASCII they are expected to be.

#include <string>

#include "platform/text.h"

namespace terminal_collector::testing {

// `text` as ASCII, or "<not ASCII>" when it is not, so that it cannot pass for an ASCII text.
inline std::string NarrowForTest(const std::wstring& text) {
    std::string narrow;
    return NarrowAscii(text, narrow) ? narrow : "<not ASCII>";
}

}  // namespace terminal_collector::testing
