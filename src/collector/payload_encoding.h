#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace terminal_collector {

// Standard Base64 (RFC 4648, "=" padded) on one line; "" for no bytes. Throws
// std::runtime_error with a fixed message when the system encoder fails.
std::string EncodeBase64(std::span<const std::uint8_t> bytes);

// SHA-256 digest as 64 lowercase hexadecimal digits. Throws std::runtime_error with a fixed
// message when a CNG call fails.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace terminal_collector
