/*
 * Checks EncodeBase64 against the RFC 4648 vectors, against a local reference encoder at every
 * length from 0 to 200, and on the largest fixture record. It then checks Sha256Hex against known
 * digests. Both functions take a byte vector: Bytes turns a test string into one byte per char,
 * and testing::FixtureRecord supplies the fixture's records, whose 16- and 32768-byte forms also
 * appear in the result-document tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collector/payload_encoding.h"
#include "fixtures/vendor_library/vendor_fixture.h"

namespace terminal_collector {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// An encoder written from the RFC's table, to compare against for every length.
std::string ReferenceBase64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Missing bytes of a short final group count as zero, and a '=' replaces each output
        // character that would come only from them. For "f" the group is 0x660000, which gives 'Z'
        // and 'g', then "==".
        const std::uint32_t group = (bytes[i] << 16) | ((left > 1 ? bytes[i + 1] : 0) << 8) |
                                    (left > 2 ? bytes[i + 2] : 0);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

TEST(EncodeBase64Test, MatchesTheRfc4648Vectors) {
    // The last two inputs cover the top two alphabet characters and embedded NUL bytes, which is
    // why the second is built with an explicit length.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& [input, expected] : vectors) {
        EXPECT_EQ(EncodeBase64(Bytes(input)), expected) << input;
    }
}

TEST(EncodeBase64Test, AgreesWithTheReferenceForEveryShortLength) {
    for (std::size_t length = 0; length <= 200; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (std::size_t i = 0; i < length; ++i) {
            // The cast keeps the low eight bits, so the values wrap through the whole byte range:
            // 255, 218, 181 and on.
            bytes[i] = static_cast<std::uint8_t>(255 - i * 37);
        }
        EXPECT_EQ(EncodeBase64(bytes), ReferenceBase64(bytes)) << "length " << length;
    }
}

TEST(EncodeBase64Test, LargestRecordIsOneLineOf43692Characters) {
    const std::vector<std::uint8_t> record = testing::FixtureRecord(32768);
    const std::string text = EncodeBase64(record);
    // 32768 bytes are 10922 full groups plus one group of two bytes, so 10923 groups of four
    // characters give 43692, ending in one '='.
    EXPECT_EQ(text.size(), 43692u);
    // The search set is built with length 3 so that it holds the NUL; a plain literal would stop
    // before it.
    EXPECT_EQ(text.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    EXPECT_EQ(text.substr(0, 20), "AQIDBAUGBwgJCgsMDQ4P");
    EXPECT_EQ(text.substr(text.size() - 20), "fX5/gIGCg4SFhoeIiYo=");
    EXPECT_EQ(text, ReferenceBase64(record));
}

TEST(Sha256HexTest, MatchesKnownDigests) {
    const std::pair<std::vector<std::uint8_t>, std::string> vectors[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::vector<std::uint8_t>(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Its first digest byte is below 0x10.
        {Bytes("39"), "0b918943df0962bc7a1824c0555a389347b4febdc7cf9d1254406d80ce44e3f9"},
        {testing::FixtureRecord(16), "5dfbabeedf318bf33c0927c43d7630f51b82f351740301354fa3d7fc51f0132e"},
        {testing::FixtureRecord(32768), "8c3bf8d8d71739adf10c9dcd59fc73864f4500141501845d967c7d03739ea27c"},
    };
    for (const auto& [input, expected] : vectors) {
        EXPECT_EQ(Sha256Hex(input), expected) << "length " << input.size();
    }
}

}  // namespace
}  // namespace terminal_collector
