// Mutated and random inputs for the code that faces untrusted bytes. Run natively under
// AddressSanitizer and UndefinedBehaviorSanitizer too (scripts/check-protocol-natively.sh),
// where any out-of-bounds read or overflow on the way fails the run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/frame_codec.h"

namespace terminal_collector {
namespace {

const std::string kSeedRequest =
    R"({"action":"collect","protocol_version":1,"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})";

// One small random edit: replace, insert or delete a byte, or cut the text.
std::string Mutate(const std::string& text, std::mt19937& random) {
    std::string mutated = text;
    std::uniform_int_distribution<int> byte(0, 255);
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int edit = 0; edit < edits; ++edit) {
        const std::size_t position = mutated.empty() ? 0 : random() % mutated.size();
        switch (random() % 4) {
            case 0:
                if (!mutated.empty()) mutated[position] = static_cast<char>(byte(random));
                break;
            case 1:
                mutated.insert(mutated.begin() + static_cast<std::ptrdiff_t>(position),
                               static_cast<char>(byte(random)));
                break;
            case 2:
                if (!mutated.empty()) mutated.erase(position, 1);
                break;
            default:
                mutated.resize(position);
                break;
        }
    }
    return mutated;
}

TEST(ProtocolRobustnessTest, ValidationOfMutatedRequestsKeepsItsPromises) {
    const std::set<std::string> messages = {"request must be a JSON object", "request fields are missing or invalid",
                                            "request version, id, or action is invalid"};
    std::mt19937 random(20250530);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string payload = Mutate(kSeedRequest, random);
        RequestValidation validation;
        ASSERT_NO_THROW(validation = ValidateRequest(payload)) << payload;
        if (validation.valid) {
            ++accepted;
            EXPECT_TRUE(validation.error_code.empty());
            EXPECT_TRUE(IsValidRequestId(validation.request.request_id)) << payload;
            EXPECT_TRUE(validation.request.action == "health" || validation.request.action == "collect") << payload;
            EXPECT_EQ(validation.request.protocol_version, 1u);
        } else {
            EXPECT_EQ(validation.error_code, "PROTOCOL_ERROR");
            EXPECT_EQ(messages.count(validation.error_message), 1u) << validation.error_message;
        }
    }
    // The mutations stay close enough to the seed for some to survive: the checks above saw both sides.
    EXPECT_GT(accepted, 0);
}

TEST(ProtocolRobustnessTest, RandomBuffersDecodeToExactlyOneFrameOrAnError) {
    std::mt19937 random(65540);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> buffer(random() % 16);
        for (auto& byte : buffer) {
            byte = static_cast<std::uint8_t>(random());
        }
        // Often declare a length that matches what follows, so whole frames come up too.
        if (buffer.size() >= 4 && random() % 2 == 0) {
            const auto length = static_cast<std::uint32_t>(buffer.size() - 4);
            for (int index = 0; index < 4; ++index) {
                buffer[index] = static_cast<std::uint8_t>(length >> (8 * index));
            }
        }
        DecodedFrame decoded;
        ASSERT_NO_THROW(decoded = DecodeFrame(buffer));
        if (decoded.ok) {
            EXPECT_EQ(decoded.payload.size() + 4, buffer.size());
            EXPECT_EQ(EncodeFrame(decoded.payload), buffer);
        } else {
            EXPECT_TRUE(decoded.error_code == "PROTOCOL_ERROR" || decoded.error_code == "FRAME_TOO_LARGE");
            EXPECT_TRUE(decoded.payload.empty());
        }
    }
}

TEST(ProtocolRobustnessTest, SerialisationRoundTripsOrRefusesWithTheLibrarysError) {
    std::mt19937 random(7);
    int refused = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 12, '\0');
        for (char& c : text) {
            c = static_cast<char>(random());
        }
        const Json document = MakeErrorReply("00000000-0000-4000-8000-000000000000", "PROTOCOL_ERROR", text);
        try {
            EXPECT_EQ(ParseDocument(SerializeDocument(document)), document);
        } catch (const nlohmann::json::type_error&) {
            ++refused;  // invalid UTF-8 is refused, never replaced
        }
    }
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace terminal_collector
