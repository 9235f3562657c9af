/*
 * Tests the frame format used on the pipe, which is a four-byte little-endian length followed by
 * that many payload bytes, with payloads up to 65536 bytes. Encoding, the raw little-endian
 * helpers, whole-buffer decoding and incremental stream reading are each checked. The decode table
 * fixes which inputs give PROTOCOL_ERROR and which give FRAME_TOO_LARGE. ScriptedStream drives
 * ReadStreamFrame from a byte vector and records every read size, so the stream tests can assert
 * that a reader asks only for the header and then exactly the declared payload.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frame_codec.h"
#include "protocol/little_endian.h"

namespace terminal_collector {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FrameCodecTest, EncodesLengthLittleEndianThenPayload) {
    EXPECT_EQ(EncodeFrame(""), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(EncodeFrame("abc"), (Bytes{3, 0, 0, 0, 'a', 'b', 'c'}));

    // 65536 is the largest accepted payload, so the frame is 4 + 65536 = 65540 bytes.
    const Bytes largest = EncodeFrame(std::string(65536, 'x'));
    ASSERT_EQ(largest.size(), 65540u);
    // 65536 is 0x00010000; written least significant byte first, that gives 00 00 01 00.
    EXPECT_EQ((Bytes{largest[0], largest[1], largest[2], largest[3]}), (Bytes{0x00, 0x00, 0x01, 0x00}));
    // Capacity equal to size shows the frame buffer is sized once for header plus payload, with no
    // spare room left by growth.
    EXPECT_EQ(largest.capacity(), 65540u);
}

// High bytes must not sign-extend when the buffer is of plain (signed) char.
TEST(LittleEndianTest, ReadsAndWritesLeastSignificantByteFirst) {
    struct Case {
        Bytes bytes;
        std::uint32_t value;
    };
    // The second row reads 0x04 + 0x01 * 65536 = 65540. The rows with 0x80 and 0xFF bytes are the
    // ones a sign-extending read would get wrong.
    const Case cases[] = {
        {{0x78, 0x56, 0x34, 0x12}, 0x12345678u}, {{0x04, 0x00, 0x01, 0x00}, 65540u},
        {{0xFF, 0x00, 0x00, 0x00}, 0xFFu},       {{0x00, 0x00, 0x00, 0x80}, 0x80000000u},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ReadLittleEndian32(c.bytes.data()), c.value);
        // The same bytes held as plain char exercise the char-pointer overloads, where values of
        // 0x80 and above are negative.
        const std::string text(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(ReadLittleEndian32(text.data()), c.value);
        std::string written(4, '\0');
        WriteLittleEndian32(c.value, written.data());
        EXPECT_EQ(written, text);
        // The 16-bit read takes only the first two bytes; for example, 0x12345678 gives 0x5678.
        EXPECT_EQ(ReadLittleEndian16(text.data()), static_cast<std::uint16_t>(c.value & 0xFFFF));
    }
}

TEST(FrameCodecTest, RefusesPayloadAboveLimit) {
    try {
        // 65537 is one byte over the limit; FAIL is reached only when no length_error is thrown.
        EncodeFrame(std::string(65537, 'x'));
        FAIL() << "no exception";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(error.what(), "frame payload exceeds the maximum size");
    }
}

TEST(FrameCodecTest, DecodeTable) {
    struct DecodeCase {
        const char* name;
        Bytes buffer;
        bool ok;
        std::string payload;
        const char* error_code;
    };
    // Appending one byte to the largest valid frame checks that the buffer must hold exactly 4 +
    // the declared length, with nothing left over.
    Bytes largest = EncodeFrame(std::string(65536, 'y'));
    Bytes largest_plus_one = largest;
    largest_plus_one.push_back('z');
    // The oversize rows carry little or no payload, so FRAME_TOO_LARGE must come from the header
    // alone, before any length comparison. With 0xFFFFFFFF, adding 4 to the length would also wrap
    // a 32-bit sum.
    const DecodeCase cases[] = {
        {"no bytes", {}, false, "", "PROTOCOL_ERROR"},
        {"one byte", {0}, false, "", "PROTOCOL_ERROR"},
        {"two bytes", {0, 0}, false, "", "PROTOCOL_ERROR"},
        {"three bytes", {0, 0, 0}, false, "", "PROTOCOL_ERROR"},
        {"empty payload", {0, 0, 0, 0}, true, "", ""},
        {"five bytes", {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}, true, "hello", ""},
        {"one byte short", {5, 0, 0, 0, 'h', 'e', 'l', 'l'}, false, "", "PROTOCOL_ERROR"},
        {"one byte extra", {5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', '!'}, false, "", "PROTOCOL_ERROR"},
        {"two frames", {1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b'}, false, "", "PROTOCOL_ERROR"},
        {"65537 from header alone", {0x01, 0x00, 0x01, 0x00}, false, "", "FRAME_TOO_LARGE"},
        {"4294967295", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, "", "FRAME_TOO_LARGE"},
        {"largest frame", largest, true, std::string(65536, 'y'), ""},
        {"largest frame and a byte", largest_plus_one, false, "", "PROTOCOL_ERROR"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The table expects an empty payload on every failure and an empty error code on every
        // success.
        const DecodedFrame decoded = DecodeFrame(c.buffer);
        EXPECT_EQ(decoded.ok, c.ok);
        EXPECT_EQ(decoded.payload, c.payload);
        EXPECT_EQ(decoded.error_code, c.error_code);
    }
}

TEST(FrameCodecTest, RoundTripKeepsArbitraryBytes) {
    std::string payload;
    // All 256 byte values, including NUL and the high ones, must survive a round trip unchanged.
    for (int value = 0; value < 256; ++value) {
        payload.push_back(static_cast<char>(value));
    }
    const DecodedFrame decoded = DecodeFrame(EncodeFrame(payload));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.payload, payload);
}

// The bytes of a stream, and every read a reader asks of it.
struct ScriptedStream {
    // Reads are served from position onward; requests logs each asked count, whether the read
    // succeeds or not.
    explicit ScriptedStream(Bytes content) : bytes(std::move(content)) {}

    Bytes bytes;
    std::size_t position = 0;
    std::vector<std::size_t> requests;

    StreamFrame Read() {
        return ReadStreamFrame([this](std::uint8_t* buffer, std::size_t count) {
            requests.push_back(count);
            // A read that asks for more than remains consumes the rest and fails, like a stream
            // closing early. Position never passes size, so the subtraction cannot wrap.
            if (bytes.size() - position < count) {
                position = bytes.size();
                return false;
            }
            std::copy(bytes.begin() + position, bytes.begin() + position + count, buffer);
            position += count;
            return true;
        });
    }
};

TEST(StreamFrameTest, ReadsHeaderThenExactlyThePayload) {
    ScriptedStream stream{Bytes{3, 0, 0, 0, 'a', 'b', 'c', 'n', 'e', 'x', 't'}};
    const StreamFrame frame = stream.Read();
    EXPECT_EQ(frame.status, StreamFrameStatus::kOk);
    EXPECT_EQ(frame.payload, (Bytes{'a', 'b', 'c'}));
    // The header read comes first, then one read of exactly the declared 3 bytes; the trailing
    // "next" stays unread at position 7.
    EXPECT_EQ(stream.requests, (std::vector<std::size_t>{4, 3}));
    EXPECT_EQ(stream.position, 7u);  // what follows the frame stays unread
}

TEST(StreamFrameTest, EmptyPayloadReadsNothingMore) {
    ScriptedStream stream{Bytes{0, 0, 0, 0}};
    const StreamFrame frame = stream.Read();
    EXPECT_EQ(frame.status, StreamFrameStatus::kOk);
    EXPECT_TRUE(frame.payload.empty());
    // A zero length triggers no second read at all, not even one of size zero.
    EXPECT_EQ(stream.requests, (std::vector<std::size_t>{4}));
}

TEST(StreamFrameTest, OversizeIsRefusedFromTheHeaderAlone) {
    for (const Bytes& header : {Bytes{0x01, 0x00, 0x01, 0x00}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}}) {
        ScriptedStream stream{header};
        stream.bytes.resize(8, 'x');
        const StreamFrame frame = stream.Read();
        EXPECT_EQ(frame.status, StreamFrameStatus::kTooLarge);
        // Zero capacity shows the oversize refusal allocates nothing for the declared payload.
        EXPECT_EQ(frame.payload.capacity(), 0u);
        EXPECT_EQ(stream.requests, (std::vector<std::size_t>{4}));
    }
    // The boundary size 65536 is still accepted by the stream reader.
    ScriptedStream largest{Bytes{0x00, 0x00, 0x01, 0x00}};
    largest.bytes.resize(4 + 65536, 'x');
    EXPECT_EQ(largest.Read().status, StreamFrameStatus::kOk);
}

TEST(StreamFrameTest, StreamEndingEarlyFails) {
    // These cases end inside the header (empty, 3 bytes) and inside the payload (4 of 5 declared
    // bytes).
    const Bytes cases[] = {{}, {5, 0, 0}, {5, 0, 0, 0, 'a', 'b', 'c', 'd'}};
    for (const Bytes& bytes : cases) {
        ScriptedStream stream{bytes};
        const StreamFrame frame = stream.Read();
        EXPECT_EQ(frame.status, StreamFrameStatus::kReadFailed) << bytes.size();
        EXPECT_TRUE(frame.payload.empty());
    }
}

}  // namespace
}  // namespace terminal_collector
