#pragma once

// Reading and writing the little-endian integers of frame headers and file formats.

#include <cstddef>
#include <cstdint>

namespace terminal_collector {

// The 16-bit value stored least significant byte first at bytes (two bytes of any 8-bit type).
template <typename Byte>
constexpr std::uint16_t ReadLittleEndian16(const Byte* bytes) {
    static_assert(sizeof(Byte) == 1, "a byte buffer is needed");
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[0]) | (static_cast<std::uint8_t>(bytes[1]) << 8));
}

// The 32-bit value stored least significant byte first at bytes (four bytes of any 8-bit type).
template <typename Byte>
constexpr std::uint32_t ReadLittleEndian32(const Byte* bytes) {
    static_assert(sizeof(Byte) == 1, "a byte buffer is needed");
    std::uint32_t value = 0;
    for (std::size_t index = 4; index-- > 0;) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[index]);
    }
    return value;
}

// Stores value least significant byte first in the four bytes at bytes.
template <typename Byte>
constexpr void WriteLittleEndian32(std::uint32_t value, Byte* bytes) {
    static_assert(sizeof(Byte) == 1, "a byte buffer is needed");
    for (std::size_t index = 0; index < 4; ++index) {
        bytes[index] = static_cast<Byte>((value >> (8 * index)) & 0xFF);
    }
}

}  // namespace terminal_collector
