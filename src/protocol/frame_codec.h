#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Length-prefixed frames: 4-byte little-endian payload length, then the payload.
// Standard C++ only: this is what faces untrusted input.
namespace terminal_collector {

inline constexpr std::uint32_t kMaxFramePayload = 65536;
inline constexpr std::size_t kFrameHeaderBytes = 4;
inline constexpr std::size_t kMaxFrameBytes = kFrameHeaderBytes + kMaxFramePayload;

struct DecodedFrame {
    bool ok = false;
    std::string payload;
    std::string error_code;
};

// Throws std::length_error("frame payload exceeds the maximum size") above kMaxFramePayload.
std::vector<std::uint8_t> EncodeFrame(const std::string& payload);

// Accepts exactly one complete frame. Never throws.
DecodedFrame DecodeFrame(const std::vector<std::uint8_t>& buffer);

// The declared payload length of a 4-byte header.
std::uint32_t ReadFrameLength(const std::uint8_t* header);

}  // namespace terminal_collector
