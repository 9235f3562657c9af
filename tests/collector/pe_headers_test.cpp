/*
 * Checks ReadPeMachine, which takes a pointer and a length and yields the COFF machine field or
 * nullopt. Image builds a 152-byte image with "MZ" and the 32-bit offset at 0x3C. When the offset
 * leaves room for 24 bytes, it also writes "PE" and the machine value, low byte first, at that
 * offset. Each refusal case breaks exactly one of those parts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "collector/pe_headers.h"

namespace terminal_collector {
namespace {

using Bytes = std::vector<unsigned char>;

void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// "MZ", the PE offset at 0x3C, and "PE\0\0" plus a COFF header there.
Bytes Image(std::uint16_t machine, std::int32_t pe_offset = 0x80) {
    Bytes bytes(0x80 + 24, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    Put32(bytes, 0x3C, static_cast<std::uint32_t>(pe_offset));
    // Out-of-range offsets are still stored at 0x3C, but nothing is written at them, so building
    // the image stays inside the vector.
    if (pe_offset >= 0 && static_cast<std::size_t>(pe_offset) + 24 <= bytes.size()) {
        bytes[pe_offset] = 'P';
        bytes[pe_offset + 1] = 'E';
        bytes[pe_offset + 4] = static_cast<unsigned char>(machine);
        bytes[pe_offset + 5] = static_cast<unsigned char>(machine >> 8);
    }
    return bytes;
}

std::optional<std::uint16_t> Machine(const Bytes& bytes) {
    return ReadPeMachine(bytes.data(), bytes.size());
}

TEST(PeHeadersTest, ReadsTheMachineOfTheCoffHeader) {
    EXPECT_EQ(Machine(Image(kMachineAmd64)), kMachineAmd64);
    EXPECT_EQ(Machine(Image(0x014C)), 0x014C);
}

TEST(PeHeadersTest, RefusesWhatIsNotAWholePeHeader) {
    Bytes no_mz = Image(kMachineAmd64);
    no_mz[0] = 'Z';
    EXPECT_EQ(Machine(no_mz), std::nullopt);

    Bytes no_pe = Image(kMachineAmd64);
    // 0x81 is the 'E' of the signature at the default offset 0x80.
    no_pe[0x81] = 'X';
    EXPECT_EQ(Machine(no_pe), std::nullopt);

    Bytes cut = Image(kMachineAmd64);
    cut.pop_back();  // the COFF header one byte short
    EXPECT_EQ(Machine(cut), std::nullopt);

    Bytes short_dos_header = Image(kMachineAmd64);
    // At 63 bytes, the offset field at 0x3C to 0x3F is one byte short.
    short_dos_header.resize(63);
    EXPECT_EQ(Machine(short_dos_header), std::nullopt);
    EXPECT_EQ(Machine(Bytes{}), std::nullopt);
    // The offset is signed: with its top bit set it points before the file.
    EXPECT_EQ(Machine(Image(kMachineAmd64, -4)), std::nullopt);
    EXPECT_EQ(Machine(Image(kMachineAmd64, 0x7FFFFFFF)), std::nullopt);
}

TEST(PeHeadersTest, SignatureMayLieInsideTheDosHeader) {
    Bytes bytes(64, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[4] = 'P';
    bytes[5] = 'E';
    bytes[8] = 0x64;
    bytes[9] = 0x86;
    // Offset 4 puts the signature at bytes 4 to 7 and the machine at 8 and 9, low byte first. The
    // COFF header therefore overlaps the DOS header, yet it still ends well inside the 64 bytes.
    Put32(bytes, 0x3C, 4);
    EXPECT_EQ(Machine(bytes), kMachineAmd64);
}

}  // namespace
}  // namespace terminal_collector
