#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

// Reading the machine type of a PE image from its DOS and COFF headers. No Windows header:
// the file check supplies reads from the file; tests and the fuzzer read from bytes.
namespace terminal_collector {

// The COFF machine type of an x86-64 image.
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;

// read_at(offset, buffer, count) fills all count bytes read from the file offset, or returns
// false: for a negative offset, and for one whose count bytes reach past the end of the file.
using PeHeaderReader = std::function<bool(std::int64_t offset, unsigned char* buffer, std::size_t count)>;

// The machine field of the COFF header; nullopt when the image is not PE or is cut short.
std::optional<std::uint16_t> ReadPeMachine(const PeHeaderReader& read_at);

// The same over an image held in memory.
std::optional<std::uint16_t> ReadPeMachine(const unsigned char* image, std::size_t size);

}  // namespace terminal_collector
