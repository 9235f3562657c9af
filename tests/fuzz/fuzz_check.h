#pragma once

#include <cstdio>
#include <string>

// A broken contract ends the run the way a crash does, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                        \
    do {                                                                                             \
        if (!(condition)) {                                                                          \
            std::fprintf(stderr, "contract violated: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            __builtin_trap();                                                                        \
        }                                                                                            \
    } while (false)

namespace fuzz_model {

// The request-id form, written out independently of the code under test: 36 characters,
// hyphens at 8, 13, 18, 23, '4' at 14, one of 8 9 a b (either case) at 19, hex elsewhere.
inline bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline bool IsRequestIdForm(const std::string& id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (i == 14) {
            if (c != '4') return false;
        } else if (i == 19) {
            if (std::string("89abAB").find(c) == std::string::npos) return false;
        } else if (!IsHexDigit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace fuzz_model
