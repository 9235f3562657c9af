#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

// Names for the rows of a parameterised table, so that each row is a test of its own name.
namespace terminal_collector::testing {

// A row's description as a test name: letters and digits only, each word capitalised
// ("worker id not ASCII" and "worker_id_not_ASCII" both become "WorkerIdNotASCII").
inline std::string CaseName(std::string_view description) {
    std::string name;
    bool word_start = true;
    for (const char c : description) {
        const auto unit = static_cast<unsigned char>(c);
        if (c == '\'') {
            continue;  // "the service's limit": one word
        }
        if (std::isalnum(unit) == 0) {
            word_start = true;
            continue;
        }
        name.push_back(word_start ? static_cast<char>(std::toupper(unit)) : c);
        word_start = false;
    }
    return name;
}

inline std::string CaseName(std::wstring_view description) {
    std::string narrow;
    for (const wchar_t unit : description) {
        narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : ' ');
    }
    return CaseName(std::string_view(narrow));
}

// Name generator for INSTANTIATE_TEST_SUITE_P over rows that carry their description in `name`.
struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return CaseName(info.param.name);
    }
};

}  // namespace terminal_collector::testing
