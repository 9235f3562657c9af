#include "collector/pe_headers.h"

#include <array>
#include <cstring>

#include "protocol/little_endian.h"

namespace terminal_collector {
namespace {

constexpr std::uint16_t kDosSignature = 0x5A4D;     // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::size_t kDosHeaderSize = 64;
// Where the DOS header keeps the signed file offset of the PE signature.
constexpr std::size_t kPeHeaderOffsetField = 0x3C;
constexpr std::size_t kPeSignatureSize = 4;
constexpr std::size_t kCoffHeaderSize = 20;

}  // namespace

std::optional<std::uint16_t> ReadPeMachine(const PeHeaderReader& read_at) {
    std::array<unsigned char, kDosHeaderSize> dos{};
    if (!read_at(0, dos.data(), dos.size()) || ReadLittleEndian16(dos.data()) != kDosSignature) {
        return std::nullopt;
    }
    // The field is signed: an offset with the top bit set points before the start of the file.
    const std::int64_t offset = static_cast<std::int32_t>(ReadLittleEndian32(dos.data() + kPeHeaderOffsetField));
    std::array<unsigned char, kPeSignatureSize> signature{};
    if (!read_at(offset, signature.data(), signature.size()) || ReadLittleEndian32(signature.data()) != kPeSignature) {
        return std::nullopt;
    }
    std::array<unsigned char, kCoffHeaderSize> coff{};
    if (!read_at(offset + static_cast<std::int64_t>(kPeSignatureSize), coff.data(), coff.size())) {
        return std::nullopt;
    }
    return ReadLittleEndian16(coff.data());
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
