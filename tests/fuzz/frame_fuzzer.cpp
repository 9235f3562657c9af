// Frames: the buffer decoder used on the worker's output, and the stream reader used on the
// browser's standard input. The input is the bytes a peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "protocol/error_codes.h"
#include "protocol/frame_codec.h"

using namespace terminal_collector;

namespace {

std::uint32_t DeclaredLength(const std::uint8_t* data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

void CheckDecode(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> buffer(data, data + size);
    DecodedFrame decoded;
    try {
        decoded = DecodeFrame(buffer);
    } catch (...) {
        FUZZ_CHECK(!"DecodeFrame threw");
    }
    if (size < kFrameHeaderBytes) {
        FUZZ_CHECK(!decoded.ok && decoded.error_code == error_code::kProtocolError);
    } else if (DeclaredLength(data) > kMaxFramePayload) {
        FUZZ_CHECK(!decoded.ok && decoded.error_code == error_code::kFrameTooLarge);
    } else if (size != kFrameHeaderBytes + DeclaredLength(data)) {
        FUZZ_CHECK(!decoded.ok && decoded.error_code == error_code::kProtocolError);
    } else {
        FUZZ_CHECK(decoded.ok && decoded.error_code.empty());
    }
    if (!decoded.ok) {
        FUZZ_CHECK(decoded.payload.empty());
        return;
    }
    // A decoded frame is exactly the frame its payload encodes to.
    FUZZ_CHECK(EncodeFrame(decoded.payload) == buffer);
    FUZZ_CHECK(ReadFrameLength(buffer.data()) == decoded.payload.size());
}

// The bytes as a live stream: every read the reader asks for is noted.
struct Stream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
    std::size_t reads = 0;
    std::size_t largest_request = 0;

    bool ReadExactly(std::uint8_t* buffer, std::size_t count) {
        ++reads;
        largest_request = std::max(largest_request, count);
        // A reader that asked for more than a payload may hold has already allocated it.
        FUZZ_CHECK(count <= kMaxFramePayload);
        const std::size_t available = std::min(count, size - position);
        std::memcpy(buffer, data + position, available);
        position += available;
        return available == count;
    }
};

void CheckStreamRead(const std::uint8_t* data, std::size_t size) {
    Stream stream{data, size};
    const StreamFrame frame = ReadStreamFrame(
        [&stream](std::uint8_t* buffer, std::size_t count) { return stream.ReadExactly(buffer, count); });
    FUZZ_CHECK(stream.reads >= 1);
    if (size < kFrameHeaderBytes) {
        FUZZ_CHECK(frame.status == StreamFrameStatus::kReadFailed && frame.payload.empty());
        return;
    }
    const std::uint32_t length = DeclaredLength(data);
    if (length > kMaxFramePayload) {
        // Refused from the header alone: nothing read or kept beyond it.
        FUZZ_CHECK(frame.status == StreamFrameStatus::kTooLarge);
        FUZZ_CHECK(stream.reads == 1 && stream.position == kFrameHeaderBytes);
        FUZZ_CHECK(frame.payload.empty() && frame.payload.capacity() == 0);
        return;
    }
    if (size - kFrameHeaderBytes < length) {
        FUZZ_CHECK(frame.status == StreamFrameStatus::kReadFailed && frame.payload.empty());
        return;
    }
    FUZZ_CHECK(frame.status == StreamFrameStatus::kOk);
    // Exactly the frame is consumed; what follows it stays in the stream.
    FUZZ_CHECK(stream.position == kFrameHeaderBytes + length);
    FUZZ_CHECK(frame.payload.size() == length);
    FUZZ_CHECK(std::equal(frame.payload.begin(), frame.payload.end(), data + kFrameHeaderBytes));
    // The same bytes cut to that frame decode to the same payload.
    const DecodedFrame decoded = DecodeFrame(std::vector<std::uint8_t>(data, data + kFrameHeaderBytes + length));
    FUZZ_CHECK(decoded.ok && decoded.payload == std::string(frame.payload.begin(), frame.payload.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckDecode(data, size);
    CheckStreamRead(data, size);
    // Encoding holds its limit and round-trips below it.
    const std::string payload(reinterpret_cast<const char*>(data), size);
    if (size > kMaxFramePayload) {
        bool refused = false;
        try {
            EncodeFrame(payload);
        } catch (const std::length_error&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
        return 0;
    }
    const std::vector<std::uint8_t> frame = EncodeFrame(payload);
    FUZZ_CHECK(frame.size() == size + kFrameHeaderBytes);
    const DecodedFrame back = DecodeFrame(frame);
    FUZZ_CHECK(back.ok && back.payload == payload);
    return 0;
}
