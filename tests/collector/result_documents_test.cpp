/*
 * Checks the JSON replies that BuildHealthDocument and BuildCollectDocument make from a
 * CollectorLibrary, which takes its library path from a VendorLibraryDirectory and its MAC address
 * from a provider function. Each test installs a fixture image, or none, and sets its behaviour
 * text. It then builds a reply for kId and compares either SerializeDocument's text or single
 * fields. Replies carry ok, protocol_version and request_id, plus a result, an error object with
 * code and message, or both when collection was incomplete. Keys appear in alphabetical order in
 * every expected text, so Envelope and CollectResult write them in that order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "collector/result_documents.h"
#include "fixtures/vendor_library/vendor_fixture.h"

namespace terminal_collector {
namespace {

using testing::FixtureImage;
using testing::VendorLibraryDirectory;

constexpr char kId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kRecord16Base64[] = "AQIDBAUGBwgJCgsMDQ4PEA==";
constexpr char kRecord16Sha256[] = "5dfbabeedf318bf33c0927c43d7630f51b82f351740301354fa3d7fc51f0132e";
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Used as the MAC provider where a reply should carry client_mac_address as this string; NoMac
// makes that field null instead.
std::optional<std::string> FixedMac() {
    return std::string("001A2B3C4D5E");
}

std::optional<std::string> NoMac() {
    return std::nullopt;
}

TEST(HealthDocumentTest, LoadedLibraryGivesTheFullResult) {
    VendorLibraryDirectory directory;
    directory.Install();
    CollectorLibrary library(directory.LibraryPath(), NoMac);

    const Json reply = BuildHealthDocument(kId, library);

    EXPECT_EQ(SerializeDocument(reply),
              std::string("{\"ok\":true,\"protocol_version\":1,\"request_id\":\"") + kId +
                  "\",\"result\":{\"architecture\":\"x64\",\"dll_loaded\":true,\"package_variant\":\"formal\","
                  "\"protocol_version\":1,\"sdk_version\":\"fixture 1.0\",\"service_version\":\"0.1.2\"}}");
    // The library stays loaded until its owner lets it go.
    EXPECT_TRUE(library.IsLoaded());
}

TEST(HealthDocumentTest, VersionTextIsPassedOnUnchanged) {
    struct Case {
        const char* behaviour;
        std::string expected;
    };
    // The hex case writes its expected value as two literals because "\xFFB" would be read as one
    // hex escape. The bytes 41 FF 42 come back as 'A', 0xFF and 'B' with no checking.
    const Case cases[] = {
        {"version=text:", ""},
        {"version=text:4.2.0-\xC3\xA9", "4.2.0-\xC3\xA9"},
        {"version=hex:41 FF 42",
         "A\xFF"
         "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        VendorLibraryDirectory directory;
        directory.Install();
        directory.SetBehaviour(c.behaviour);
        CollectorLibrary library(directory.LibraryPath(), NoMac);

        const Json reply = BuildHealthDocument(kId, library);

        ASSERT_TRUE(reply.at("ok").get<bool>());
        EXPECT_EQ(reply.at("result").at("sdk_version").get<std::string>(), c.expected);
    }
}

TEST(HealthDocumentTest, InvalidUtf8VersionFailsOnlyAtSerialisation) {
    VendorLibraryDirectory directory;
    directory.Install();
    // C3 followed by 28 is not valid UTF-8. The reply holds those bytes as they are, and only
    // serialisation throws, as the JSON library does for invalid UTF-8 in a string.
    directory.SetBehaviour("version=hex:C3 28");
    CollectorLibrary library(directory.LibraryPath(), NoMac);

    Json reply;
    ASSERT_NO_THROW(reply = BuildHealthDocument(kId, library));
    EXPECT_EQ(reply.at("result").at("sdk_version").get<std::string>(), "\xC3\x28");
    EXPECT_THROW(SerializeDocument(reply), Json::type_error);
}

TEST(HealthDocumentTest, FailedLoadIsAnErrorReplyWithoutResult) {
    struct Case {
        const char* name;
        std::optional<FixtureImage> image;
        const char* behaviour;
        const char* code;
        const char* message;
    };
    // A missing file and missing exports give different codes. A library that loads but returns a
    // null version shares the export code and differs only in its message. None of these replies
    // has a result.
    const Case cases[] = {
        {"nothing installed", std::nullopt, "", "DLL_NOT_FOUND", "WinDataCollect.dll is not installed"},
        {"plain export names", FixtureImage::kUndecoratedExports, "", "DLL_EXPORT_MISSING",
         "WinDataCollect.dll does not expose the required API"},
        {"null version", FixtureImage::kVendorLibrary, "version=null", "DLL_EXPORT_MISSING",
         "WinDataCollect.dll returned an invalid version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorLibraryDirectory directory;
        // With no image nothing is installed, yet the behaviour is still set, in that case to an
        // empty text.
        if (c.image) {
            directory.Install(*c.image);
        }
        directory.SetBehaviour(c.behaviour);
        CollectorLibrary library(directory.LibraryPath(), NoMac);

        const Json reply = BuildHealthDocument(kId, library);

        EXPECT_EQ(SerializeDocument(reply),
                  std::string("{\"error\":{\"code\":\"") + c.code + "\",\"message\":\"" + c.message +
                      "\"},\"ok\":false,\"protocol_version\":1,\"request_id\":\"" + kId + "\"}");
    }
}

// The collect result with collected_at checked for its form and then fixed, so the rest can
// be compared as text.
std::string SerialisedWithFixedTime(Json reply) {
    // Error replies without a result pass through unchanged.
    if (reply.contains("result")) {
        Json& collected_at = reply["result"].at("collected_at");
        EXPECT_TRUE(std::regex_match(collected_at.get<std::string>(),
                                     std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
            << collected_at;
        // Replacing the time with "T" matches the placeholder that CollectResult writes.
        collected_at = "T";
    }
    return SerializeDocument(reply);
}

std::string Envelope(const std::string& error, bool ok, const std::string& result) {
    std::string text = "{";
    // An empty error or result text leaves that key out, so the same helper builds success, error
    // and incomplete replies.
    if (!error.empty()) {
        text += "\"error\":" + error + ",";
    }
    text += std::string("\"ok\":") + (ok ? "true" : "false") + ",\"protocol_version\":1,\"request_id\":\"" + kId + "\"";
    if (!result.empty()) {
        text += ",\"result\":" + result;
    }
    return text + "}";
}

std::string CollectResult(const std::string& mac, bool complete, const std::string& fields, const std::string& base64,
                          std::size_t length, const std::string& sha256, const std::string& return_code) {
    return "{\"client_mac_address\":" + mac +
           ",\"collected_at\":\"T\",\"collection_complete\":" + (complete ? "true" : "false") +
           ",\"failure_fields\":" + fields + ",\"payload_base64\":\"" + base64 +
           "\",\"payload_length\":" + std::to_string(length) + ",\"payload_sha256\":\"" + sha256 +
           "\",\"return_code\":" + return_code + "}";
}

constexpr char kIncomplete[] =
    "{\"code\":\"COLLECT_FAILED\",\"message\":\"WinDataCollect.dll reported incomplete terminal information\"}";

TEST(CollectDocumentTest, ReplyFormFollowsTheCollection) {
    struct Case {
        const char* name;
        bool install;
        const char* behaviour;
        bool with_mac;
        std::string expected;
    };
    // In the incomplete cases, each set bit of return_code names one failure field, bit 0 first,
    // in the order the every-bit case lists them. For example, 0x005 sets bits 0 and 2, which
    // gives terminal_type and ip. 0x400 is bit 10, past the ten names, so its list stays empty
    // though the code is 1024. In every incomplete case the record, its hash and the MAC are still
    // reported.
    const Case cases[] = {
        {"complete", true, "", true,
         Envelope("", true, CollectResult("\"001A2B3C4D5E\"", true, "[]", kRecord16Base64, 16, kRecord16Sha256, "0"))},
        {"complete, empty record, no MAC address", true, "length=0", false,
         Envelope("", true, CollectResult("null", true, "[]", "", 0, kEmptySha256, "0"))},
        {"incomplete, named bits", true, "result=0x005", true,
         Envelope(kIncomplete, false,
                  CollectResult("\"001A2B3C4D5E\"", false, "[\"terminal_type\",\"ip\"]", kRecord16Base64, 16,
                                kRecord16Sha256, "5"))},
        {"incomplete, unnamed bit only", true, "result=0x400", true,
         Envelope(kIncomplete, false,
                  CollectResult("\"001A2B3C4D5E\"", false, "[]", kRecord16Base64, 16, kRecord16Sha256, "1024"))},
        {"incomplete, every bit", true, "result=-1", false,
         Envelope(kIncomplete, false,
                  CollectResult("null", false,
                                "[\"terminal_type\",\"collection_time\",\"ip\",\"mac\",\"device_name\",\"os_version\","
                                "\"disk_serial\",\"cpu_serial\",\"bios\",\"system_partition\"]",
                                kRecord16Base64, 16, kRecord16Sha256, "-1"))},
        {"invalid length", true, "length=32769\nresult=3", true,
         Envelope("{\"code\":\"COLLECT_FAILED\",\"message\":\"WinDataCollect.dll returned an invalid payload length\"}",
                  false, "")},
        {"load failed", false, "", true,
         Envelope("{\"code\":\"DLL_NOT_FOUND\",\"message\":\"WinDataCollect.dll is not installed\"}", false, "")},
    };
    // A length of 32769, one above the largest record carried, gives an error with no result at
    // all, even though a return code is set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorLibraryDirectory directory;
        if (c.install) {
            directory.Install();
        }
        directory.SetBehaviour(c.behaviour);
        CollectorLibrary library(directory.LibraryPath(), c.with_mac ? ClientMacProvider(FixedMac) : NoMac);

        EXPECT_EQ(SerialisedWithFixedTime(BuildCollectDocument(kId, library)), c.expected);
    }
}

TEST(CollectDocumentTest, LargestRecordIsCarriedWhole) {
    VendorLibraryDirectory directory;
    directory.Install();
    directory.SetBehaviour("length=32768");
    CollectorLibrary library(directory.LibraryPath(), NoMac);

    const Json reply = BuildCollectDocument(kId, library);

    ASSERT_TRUE(reply.at("ok").get<bool>());
    const Json& result = reply.at("result");
    // The length must be stored as an unsigned JSON number, not merely compare equal to 32768.
    EXPECT_TRUE(result.at("payload_length").is_number_unsigned());
    EXPECT_EQ(result.at("payload_length").get<std::uint64_t>(), 32768u);
    // 43692 is the Base64 length of 32768 bytes, as in the payload encoding test.
    EXPECT_EQ(result.at("payload_base64").get<std::string>().size(), 43692u);
    EXPECT_EQ(result.at("payload_sha256").get<std::string>(),
              "8c3bf8d8d71739adf10c9dcd59fc73864f4500141501845d967c7d03739ea27c");
    EXPECT_TRUE(result.at("client_mac_address").is_null());
}

}  // namespace
}  // namespace terminal_collector
