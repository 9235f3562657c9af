/*
 * Runs CollectorLibrary::Collect against a fixture vendor library whose behaviour each test sets
 * through a text string, and checks every field of the CollectionResult. Each case builds a fresh
 * fixture directory, a counting address provider and a library object. Collect loads the library
 * on first use, makes one vendor call with a zeroed 32768-byte buffer, and asks the provider only
 * when the reported payload length is valid. Later tests pin the UTC timestamp format, the mapping
 * from failure bits to field names, and that failures of the provider or the load stay contained.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/client_mac_address.h"
#include "collector/collection_time.h"
#include "collector/collector_library.h"
#include "collector/failure_fields.h"
#include "collector/interface_snapshots.h"
#include "fixtures/vendor_library/vendor_fixture.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

using testing::FixtureImage;
using testing::FixtureRecord;
using testing::VendorLibraryDirectory;
using Fields = std::vector<std::string>;

// The names are in failure-mask bit order: bit 0 is terminal_type and bit 9 is system_partition.
const Fields kAllFields = {"terminal_type", "collection_time", "ip",         "mac",  "device_name",
                           "os_version",    "disk_serial",     "cpu_serial", "bios", "system_partition"};

// A provider that answers a fixed address and counts how often it was asked.
struct CountingProvider {
    int calls = 0;
    // The lambda captures this, so the provider must outlive every library that holds it. Tests
    // declare it before the library, so the library is destroyed first.
    ClientMacProvider Get() {
        return [this]() -> std::optional<std::string> {
            ++calls;
            return std::string("001A2B3C4D5E");
        };
    }
};

// This builds the expected payload when the vendor reports a longer length than it wrote: the
// written record, then zeros left from the buffer, which starts zeroed.
std::vector<std::uint8_t> WithZeros(std::vector<std::uint8_t> bytes, std::size_t total) {
    bytes.resize(total, 0);
    return bytes;
}

TEST(CollectTest, FollowsTheVendorResultAndLength) {
    struct Case {
        const char* behaviour;
        bool ok;
        const char* code;
        const char* message;
        std::int32_t return_code;
        Fields failure_fields;
        bool payload_available;
        std::vector<std::uint8_t> payload;
        bool mac_asked;
    };
    // Lengths 0 to 32768 are accepted and give exactly that many bytes. A length of 32769 or a
    // negative length refuses the payload and skips the address lookup. With both a bad length and
    // result 5, the length message wins, yet return_code 5 still names bits 0 and 2
    // (terminal_type, ip). 0x400 is bit 10, past the named fields, so it is incomplete with no
    // names; -1 sets every bit and names all ten.
    const Case cases[] = {
        {"length=0", true, "", "", 0, {}, true, {}, true},
        {"length=16", true, "", "", 0, {}, true, FixtureRecord(16), true},
        {"length=32768", true, "", "", 0, {}, true, FixtureRecord(32768), true},
        {"length=100\nwritten=10", true, "", "", 0, {}, true, WithZeros(FixtureRecord(10), 100), true},
        {"length=32769",
         false,
         error_code::kCollectFailed,
         error_message::kInvalidPayloadLength.text,
         0,
         {},
         false,
         {},
         false},
        {"length=-1\nwritten=32768\nresult=5",
         false,
         error_code::kCollectFailed,
         error_message::kInvalidPayloadLength.text,
         5,
         {"terminal_type", "ip"},
         false,
         {},
         false},
        {"result=0x005",
         false,
         error_code::kCollectFailed,
         error_message::kIncompleteCollection.text,
         5,
         {"terminal_type", "ip"},
         true,
         FixtureRecord(16),
         true},
        {"result=0x400",
         false,
         error_code::kCollectFailed,
         error_message::kIncompleteCollection.text,
         0x400,
         {},
         true,
         FixtureRecord(16),
         true},
        {"result=-1", false, error_code::kCollectFailed, error_message::kIncompleteCollection.text, -1, kAllFields,
         true, FixtureRecord(16), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        VendorLibraryDirectory directory;
        directory.Install();
        directory.SetBehaviour(c.behaviour);
        CountingProvider provider;
        CollectorLibrary library(directory.LibraryPath(), provider.Get());

        const CollectionResult result = library.Collect();

        EXPECT_EQ(result.status.ok, c.ok);
        EXPECT_EQ(result.status.code, c.code);
        EXPECT_EQ(result.status.message, c.message);
        EXPECT_EQ(result.return_code, c.return_code);
        EXPECT_EQ(result.failure_fields, c.failure_fields);
        EXPECT_EQ(result.payload_available, c.payload_available);
        EXPECT_EQ(result.payload, c.payload);
        // 24 characters is the length of YYYY-MM-DDTHH:MM:SS.mmmZ.
        EXPECT_EQ(result.collected_at.size(), 24u);
        EXPECT_EQ(provider.calls, c.mac_asked ? 1 : 0);
        EXPECT_EQ(result.client_mac_address, c.mac_asked ? std::optional<std::string>("001A2B3C4D5E") : std::nullopt);
        // One call, with an empty buffer of the full size.
        EXPECT_EQ(directory.CallLog(),
                  (std::vector<std::string>{"attach", "version", "system_info length=32768 zeroed=yes"}));
    }
}

TEST(CollectTest, FailedLoadReportsOnlyTheLoadStatus) {
    struct Case {
        const char* name;
        FixtureImage image;
        bool install;
        const char* code;
    };
    const Case cases[] = {
        {"nothing installed", FixtureImage::kVendorLibrary, false, error_code::kDllNotFound},
        {"plain export names", FixtureImage::kUndecoratedExports, true, error_code::kDllExportMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VendorLibraryDirectory directory;
        if (c.install) {
            directory.Install(c.image);
        }
        CountingProvider provider;
        CollectorLibrary library(directory.LibraryPath(), provider.Get());

        // A failed load ends Collect before the clock is read, the provider is asked or the vendor
        // is called, so only the load status is filled.
        const CollectionResult result = library.Collect();

        EXPECT_FALSE(result.status.ok);
        EXPECT_EQ(result.status.code, c.code);
        EXPECT_FALSE(result.payload_available);
        EXPECT_EQ(result.return_code, 0);
        EXPECT_TRUE(result.failure_fields.empty());
        EXPECT_TRUE(result.payload.empty());
        EXPECT_EQ(result.collected_at, "");
        EXPECT_FALSE(result.client_mac_address.has_value());
        EXPECT_EQ(provider.calls, 0);
        EXPECT_EQ(directory.CountCalls("system_info"), 0u);
    }
}

TEST(CollectTest, MacProviderFailureOnlyLosesTheAddress) {
    // Both a std exception and a non-std throw (an int) must be caught. A provider that finds
    // nothing is treated the same way: the payload still arrives, and only the address is missing.
    const std::vector<ClientMacProvider> providers = {
        []() -> std::optional<std::string> { throw std::runtime_error("interface table exploded"); },
        []() -> std::optional<std::string> { throw 42; },
        []() -> std::optional<std::string> { return std::nullopt; },
    };
    for (const ClientMacProvider& provider : providers) {
        VendorLibraryDirectory directory;
        directory.Install();
        CollectorLibrary library(directory.LibraryPath(), provider);

        CollectionResult result;
        ASSERT_NO_THROW(result = library.Collect());

        EXPECT_TRUE(result.status.ok);
        EXPECT_TRUE(result.payload_available);
        EXPECT_EQ(result.payload, FixtureRecord(16));
        EXPECT_FALSE(result.client_mac_address.has_value());
    }
}

TEST(CollectTest, DefaultProviderReportsTheLiveDiscovery) {
    VendorLibraryDirectory directory;
    directory.Install();
    // With no provider given, the library uses live discovery, so the test compares against its
    // own read of the interface table.
    CollectorLibrary library(directory.LibraryPath());

    const CollectionResult result = library.Collect();

    EXPECT_TRUE(result.status.ok);
    // What the choice makes of the live interface table, read here independently.
    const auto snapshots = EnumerateInterfaceSnapshots();
    ASSERT_TRUE(snapshots.has_value());
    EXPECT_EQ(result.client_mac_address, SelectClientMacAddress(*snapshots));
}

TEST(CollectTest, EveryCollectionCallsTheVendorOnceOnOneLoad) {
    VendorLibraryDirectory directory;
    directory.Install();
    CountingProvider provider;
    CollectorLibrary library(directory.LibraryPath(), provider.Get());

    EXPECT_TRUE(library.Collect().status.ok);
    // The fixture reads its behaviour again at each call, so the second Collect sees result=8.
    // That is bit 3, which names mac, while the library stays loaded.
    directory.SetBehaviour("result=8");
    EXPECT_EQ(library.Collect().failure_fields, Fields{"mac"});

    // One attach and one version call over two collections show the load happens once; the
    // provider is still asked every time.
    EXPECT_EQ(directory.CountCalls("attach"), 1u);
    EXPECT_EQ(directory.CountCalls("version"), 1u);
    EXPECT_EQ(directory.CountCalls("system_info"), 2u);
    EXPECT_EQ(provider.calls, 2);
}

// Milliseconds since 1601 of a UTC time.
std::uint64_t Milliseconds(const SYSTEMTIME& time) {
    FILETIME file_time{};
    EXPECT_TRUE(::SystemTimeToFileTime(&time, &file_time));
    // FILETIME counts 100-nanosecond intervals, so dividing by 10000 gives milliseconds.
    return ((static_cast<std::uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime) / 10000;
}

TEST(CollectTest, CollectedAtIsTheUtcTimeOfTheCall) {
    VendorLibraryDirectory directory;
    directory.Install();
    CollectorLibrary library(directory.LibraryPath(), [] { return std::optional<std::string>(); });
    // Loading first keeps the load time out of the window measured around Collect.
    ASSERT_TRUE(library.Load().ok);

    SYSTEMTIME before{};
    ::GetSystemTime(&before);
    const CollectionResult result = library.Collect();
    SYSTEMTIME after{};
    ::GetSystemTime(&after);

    ASSERT_TRUE(std::regex_match(result.collected_at, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
        << result.collected_at;
    SYSTEMTIME parsed{};
    std::sscanf(result.collected_at.c_str(), "%4hu-%2hu-%2huT%2hu:%2hu:%2hu.%3hu", &parsed.wYear, &parsed.wMonth,
                &parsed.wDay, &parsed.wHour, &parsed.wMinute, &parsed.wSecond, &parsed.wMilliseconds);
    // The timestamp must lie between two clock readings taken around the call. The comparison is
    // at millisecond resolution, the finest unit the string holds.
    EXPECT_LE(Milliseconds(before), Milliseconds(parsed));
    EXPECT_LE(Milliseconds(parsed), Milliseconds(after));
}

TEST(FormatCollectionTimeTest, ZeroFillsEveryPart) {
    struct Case {
        SYSTEMTIME time;
        const char* expected;
    };
    // The day-of-week field never reaches the output. Year 987 shows that each part is
    // zero-filled, to four digits for the year and three for milliseconds.
    const Case cases[] = {
        // year, month, day of week, day, hour, minute, second, milliseconds
        {{2026, 2, 0, 1, 9, 5, 3, 7}, "2026-02-01T09:05:03.007Z"},
        {{2025, 5, 5, 30, 7, 4, 5, 9}, "2025-05-30T07:04:05.009Z"},
        {{1999, 12, 5, 31, 23, 59, 59, 999}, "1999-12-31T23:59:59.999Z"},
        {{987, 1, 0, 1, 0, 0, 0, 0}, "0987-01-01T00:00:00.000Z"},
        {{2024, 10, 0, 10, 10, 10, 10, 10}, "2024-10-10T10:10:10.010Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatCollectionTime(c.time), c.expected);
    }
}

TEST(FailureFieldNamesTest, NamesBitsZeroToNineInBitOrder) {
    // Bit n maps to kAllFields[n], so 0x201 gives bits 0 and 9.
    for (int bit = 0; bit < 10; ++bit) {
        EXPECT_EQ(FailureFieldNames(1 << bit), Fields{kAllFields[bit]}) << "bit " << bit;
    }
    EXPECT_EQ(FailureFieldNames(0x3FF), kAllFields);
    EXPECT_EQ(FailureFieldNames(0x201), (Fields{"terminal_type", "system_partition"}));
    EXPECT_TRUE(FailureFieldNames(0).empty());
    // Bits 10 to 30 name nothing. With INT32_MIN the sign bit is ignored too, which leaves bit 4,
    // device_name.
    EXPECT_TRUE(FailureFieldNames(0x7FFFFC00).empty());
    EXPECT_EQ(FailureFieldNames(INT32_MIN | 0x10), Fields{"device_name"});
}

}  // namespace
}  // namespace terminal_collector
