/*
 * Turns a vendor result code into the names of the record fields whose bits are set.
 */
#include "collector/failure_fields.h"

#include <array>

namespace terminal_collector {
namespace {

// Indexed by bit number.
constexpr std::array<const char*, 10> kFieldNames = {
    "terminal_type", "collection_time", "ip",         "mac",  "device_name",
    "os_version",    "disk_serial",     "cpu_serial", "bios", "system_partition",
};

}  // namespace

std::vector<std::string> FailureFieldNames(std::int32_t return_code) {
    // The code is read as unsigned, so even a negative code is tested bit by bit. Example: code 5
    // sets bits 0 and 2, giving "terminal_type" and "ip".
    const auto bits = static_cast<std::uint32_t>(return_code);
    std::vector<std::string> names;
    for (std::size_t bit = 0; bit < kFieldNames.size(); ++bit) {
        if ((bits & (1u << bit)) != 0) {
            names.emplace_back(kFieldNames[bit]);
        }
    }
    return names;
}

}  // namespace terminal_collector
