#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Reading one frame from a live stream: the header first, then exactly the declared payload.
// A declared length above kMaxFramePayload is refused from the header alone, before any payload
// buffer exists, so a peer cannot make the reader reserve what it claims.
enum class StreamFrameStatus { kOk, kTooLarge, kReadFailed };

struct StreamFrame {
    StreamFrameStatus status = StreamFrameStatus::kReadFailed;
    std::vector<std::uint8_t> payload;
};

// read_exactly(buffer, count) fills all count bytes or returns false. It is never asked for
// more than kMaxFramePayload bytes, nor for anything beyond the frame. Only a failed
// allocation of an allowed payload throws (std::bad_alloc).
StreamFrame ReadStreamFrame(const std::function<bool(std::uint8_t* buffer, std::size_t count)>& read_exactly);

}  // namespace terminal_collector
