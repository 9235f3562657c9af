#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace terminal_collector {

// Names of the record fields whose bits (0 to 9) are set in a vendor result code, in
// ascending bit order. Higher bits have no names.
std::vector<std::string> FailureFieldNames(std::int32_t return_code);

}  // namespace terminal_collector
