#include "collector/pe_headers.h"

#include <array>
#include <cstring>

namespace terminal_collector {
namespace {

std::uint16_t Little16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t Little32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

std::optional<std::uint16_t> ReadPeMachine(const PeHeaderReader& read_at) {
    std::array<unsigned char, kDosHeaderSize> dos{};
    if (!read_at(0, dos.data(), dos.size()) || Little16(dos.data()) != kDosSignature) {
        return std::nullopt;
    }
    // The field is signed: an offset with the top bit set points before the start of the file.
    const std::int64_t offset = static_cast<std::int32_t>(Little32(dos.data() + kPeHeaderOffsetField));
    std::array<unsigned char, kPeSignatureSize> signature{};
    if (!read_at(offset, signature.data(), signature.size()) || Little32(signature.data()) != kPeSignature) {
        return std::nullopt;
    }
    std::array<unsigned char, kCoffHeaderSize> coff{};
    if (!read_at(offset + static_cast<std::int64_t>(kPeSignatureSize), coff.data(), coff.size())) {
        return std::nullopt;
    }
    return Little16(coff.data());
}

std::optional<std::uint16_t> ReadPeMachine(const unsigned char* image, std::size_t size) {
    return ReadPeMachine([image, size](std::int64_t offset, unsigned char* buffer, std::size_t count) {
        if (offset < 0 || static_cast<std::uint64_t>(offset) > size ||
            count > size - static_cast<std::size_t>(offset)) {
            return false;
        }
        std::memcpy(buffer, image + offset, count);
        return true;
    });
}

}  // namespace terminal_collector
