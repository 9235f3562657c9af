// The header check of the vendor library file: the input is the file's bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "collector/pe_headers.h"
#include "fuzz_check.h"

using namespace terminal_collector;

namespace {

std::uint32_t Little(const std::uint8_t* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

// "MZ" at 0; a signed 32-bit offset at 0x3C; "PE\0\0" there; the machine in the two bytes
// after it, which must be followed by the rest of a 20-byte COFF header.
std::optional<std::uint16_t> ModelMachine(const std::uint8_t* data, std::size_t size) {
    if (size < 64 || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
    const std::int64_t offset = static_cast<std::int32_t>(Little(data + 0x3C, 4));
    if (offset < 0 || static_cast<std::uint64_t>(offset) + 24 > size) return std::nullopt;
    const std::uint8_t* pe = data + offset;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0) return std::nullopt;
    return static_cast<std::uint16_t>(Little(pe + 4, 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(ReadPeMachine(data, size) == ModelMachine(data, size));

    // Through a reader that behaves like a file: the reads asked for stay where a file has bytes,
    // and an offset before the start is refused as a seek would be.
    bool wild_read = false;
    const auto machine = ReadPeMachine([&](std::int64_t offset, unsigned char* buffer, std::size_t count) {
        if (offset < 0) return false;
        if (static_cast<std::uint64_t>(offset) > size) {
            return false;
        }
        const std::size_t available = size - static_cast<std::size_t>(offset);
        if (count > 64) wild_read = true;
        for (std::size_t i = 0; i < count && i < available; ++i) buffer[i] = data[offset + i];
        return count <= available;
    });
    FUZZ_CHECK(!wild_read);
    FUZZ_CHECK(machine == ModelMachine(data, size));
    return 0;
}
