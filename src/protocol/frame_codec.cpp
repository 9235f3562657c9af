/*
 * Builds and reads length-prefixed frames. EncodeFrame writes the little-endian header and then
 * the payload. DecodeFrame checks one whole buffer, and ReadStreamFrame pulls a header and then
 * exactly the declared payload through the caller's reader. All three share ReadFrameLength and
 * the kMaxFramePayload limit, which is checked before any payload is copied or allocated.
 */
#include "protocol/frame_codec.h"

#include <stdexcept>

#include "protocol/error_codes.h"
#include "protocol/little_endian.h"

namespace terminal_collector {

std::uint32_t ReadFrameLength(const std::uint8_t* header) {
    return ReadLittleEndian32(header);
}

std::vector<std::uint8_t> EncodeFrame(const std::string& payload) {
    if (payload.size() > kMaxFramePayload) {
        throw std::length_error("frame payload exceeds the maximum size");
    }
    // The cast cannot lose bits once size is at most kMaxFramePayload; a 300-byte payload gives
    // the header bytes 2C 01 00 00.
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderBytes + payload.size());
    std::uint8_t header[kFrameHeaderBytes] = {};
    WriteLittleEndian32(length, header);
    frame.insert(frame.end(), header, header + kFrameHeaderBytes);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

DecodedFrame DecodeFrame(const std::vector<std::uint8_t>& buffer) {
    DecodedFrame decoded;
    // Any buffer shorter than a header, an empty one included, is a protocol error.
    if (buffer.size() < kFrameHeaderBytes) {
        decoded.error_code = error_code::kProtocolError;
        return decoded;
    }
    // Decided from the header alone, before the buffer length is looked at.
    const std::uint32_t length = ReadFrameLength(buffer.data());
    if (length > kMaxFramePayload) {
        decoded.error_code = error_code::kFrameTooLarge;
        return decoded;
    }
    // The match must be exact: a header declaring 10 needs a buffer of exactly 14 bytes, so
    // trailing bytes and a short payload are both refused.
    if (buffer.size() != kFrameHeaderBytes + length) {
        decoded.error_code = error_code::kProtocolError;
        return decoded;
    }
    try {
        decoded.payload.assign(buffer.begin() + kFrameHeaderBytes, buffer.end());
    } catch (...) {
        // Allocation failure: report the buffer as unusable rather than throw.
        decoded.error_code = error_code::kProtocolError;
        return decoded;
    }
    decoded.ok = true;
    return decoded;
}

StreamFrame ReadStreamFrame(const std::function<bool(std::uint8_t* buffer, std::size_t count)>& read_exactly) {
    StreamFrame frame;
    std::uint8_t header[kFrameHeaderBytes] = {};
    // A failed header read returns the default status kReadFailed with an empty payload.
    if (!read_exactly(header, kFrameHeaderBytes)) {
        return frame;
    }
    const std::uint32_t length = ReadFrameLength(header);
    if (length > kMaxFramePayload) {
        frame.status = StreamFrameStatus::kTooLarge;
        return frame;
    }
    frame.payload.resize(length);
    // An empty payload is complete as it is: nothing more is read.
    if (length != 0 && !read_exactly(frame.payload.data(), length)) {
        // Cleared so that a failed read never hands back a partly filled payload; the status stays
        // kReadFailed.
        frame.payload.clear();
        return frame;
    }
    frame.status = StreamFrameStatus::kOk;
    return frame;
}

}  // namespace terminal_collector
