/*
 * Generates 500 request ids and checks that each is valid, lower case, version 4 and distinct from
 * the rest; the fallback id must also be valid.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/request_id_generator.h"
#include "protocol/envelope.h"

namespace terminal_collector {
namespace {

TEST(RequestIdTest, GeneratedIdsAreLowerCaseVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int index = 0; index < 500; ++index) {
        const std::string id = GenerateRequestId();
        ASSERT_TRUE(IsValidRequestId(id)) << id;
        // Index 14 holds the version nibble and index 19 the variant nibble, which must be 8, 9, a
        // or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (const char c : id) {
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_TRUE(IsValidRequestId(kFallbackRequestId));
}

}  // namespace
}  // namespace terminal_collector
