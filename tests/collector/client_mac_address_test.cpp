/*
 * Checks how a client MAC address is picked from interface snapshots and turned into text. Small
 * helpers build a physical Ethernet snapshot and then change one field to make loopback, tunnel,
 * virtual or loopback-access rows. A case table feeds SelectClientMacAddress in every possible row
 * order. Separate tests pin that ParseUnicastMac accepts only six-byte individual addresses, that
 * FormatMacAddress gives twelve uppercase hex digits, and that DiscoverClientMacAddress asks its
 * provider once. The last tests convert real GUIDs and MIB_IF_ROW2 rows, then compare discovery
 * with selection on the live interface table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "collector/client_mac_address.h"
#include "collector/interface_snapshots.h"

namespace terminal_collector {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Snapshots = std::vector<ClientMacInterfaceSnapshot>;

constexpr std::uint32_t kEthernet = 6;
constexpr std::uint32_t kWireless = 71;
constexpr std::uint32_t kSoftwareLoopback = 24;

// In the first byte, kUniversal, kOtherUniversal and kHighUniversal have both low bits clear,
// while kLocal's 0x02 sets the locally administered bit. kOtherUniversal differs from kUniversal
// only in its last byte (0x01 < 0x5E), and kHighUniversal sorts above both.
const Bytes kUniversal = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const Bytes kOtherUniversal = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x01};
const Bytes kLocal = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const Bytes kHighUniversal = {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
// All-zero bytes have the right length but are never usable, so a zero permanent address makes
// selection fall back to the current one.
const Bytes kZero(6, 0x00);

// A physical Ethernet adapter whose GUID starts with the given byte.
ClientMacInterfaceSnapshot Adapter(std::uint8_t guid_first_byte, Bytes permanent, Bytes current) {
    // Every GUID byte is 0x11 except the first, so two adapters compare by that first byte alone.
    ClientMacInterfaceSnapshot snapshot;
    snapshot.interface_guid.fill(0x11);
    snapshot.interface_guid[0] = guid_first_byte;
    snapshot.permanent_address = std::move(permanent);
    snapshot.current_address = std::move(current);
    snapshot.interface_type = kEthernet;
    snapshot.hardware_interface = true;
    return snapshot;
}

ClientMacInterfaceSnapshot Loopback(Bytes address) {
    // Each excluded kind starts as a fully usable physical adapter and changes exactly one field,
    // so a nullopt result can only come from that field.
    ClientMacInterfaceSnapshot snapshot = Adapter(0x00, address, address);
    snapshot.interface_type = kSoftwareLoopback;
    return snapshot;
}

ClientMacInterfaceSnapshot Tunnel(Bytes address) {
    ClientMacInterfaceSnapshot snapshot = Adapter(0x00, address, address);
    snapshot.tunnel_type = 14;  // IPHTTPS
    return snapshot;
}

ClientMacInterfaceSnapshot Virtual(Bytes address) {
    ClientMacInterfaceSnapshot snapshot = Adapter(0x00, address, address);
    snapshot.hardware_interface = false;
    return snapshot;
}

ClientMacInterfaceSnapshot LoopbackAccess(Bytes address) {
    ClientMacInterfaceSnapshot snapshot = Adapter(0x00, address, address);
    snapshot.access_type = 1;
    return snapshot;
}

struct SelectionCase {
    const char* name;
    Snapshots snapshots;
    std::optional<std::string> expected;
};

std::vector<SelectionCase> SelectionCases() {
    // Only interface_type differs from an Ethernet adapter, and its one address is locally
    // administered.
    ClientMacInterfaceSnapshot wireless = Adapter(0x05, kLocal, kLocal);
    wireless.interface_type = kWireless;
    // Read together, the cases fix the order of choice. A usable permanent address of either kind
    // beats any current address. After that the lower GUID wins, with bytes compared unsigned
    // (0x7F before 0x80), and then the lower address. For example, GUID 0x10 holding FC..FE beats
    // GUID 0x20 holding 00..01, because the GUID is compared first.
    return {
        {"one adapter, same permanent and current", {Adapter(0x10, kUniversal, kUniversal)}, "001A2B3C4D5E"},
        {"locally overridden current loses to permanent", {Adapter(0x10, kUniversal, kLocal)}, "001A2B3C4D5E"},
        {"zero permanent, current chosen", {Adapter(0x10, kZero, kUniversal)}, "001A2B3C4D5E"},
        {"only a locally administered current", {Adapter(0x10, {}, kLocal)}, "020000000001"},
        {"lower GUID wins between permanent addresses",
         {Adapter(0x20, kOtherUniversal, kOtherUniversal), Adapter(0x10, kUniversal, kUniversal)},
         "001A2B3C4D5E"},
        {"GUID bytes compare unsigned",
         {Adapter(0x80, kOtherUniversal, kOtherUniversal), Adapter(0x7F, kUniversal, kUniversal)},
         "001A2B3C4D5E"},
        {"GUID decides before the address",
         {Adapter(0x10, kHighUniversal, kHighUniversal), Adapter(0x20, kOtherUniversal, kOtherUniversal)},
         "FCFFFFFFFFFE"},
        {"same GUID, lower address wins",
         {Adapter(0x10, kUniversal, kUniversal), Adapter(0x10, kOtherUniversal, kOtherUniversal)},
         "001A2B3C4D01"},
        {"permanent local beats current universal",
         {Adapter(0x10, kZero, kOtherUniversal), Adapter(0x20, kLocal, kLocal)},
         "020000000001"},
        {"preference decides before the GUID",
         {Adapter(0x01, {}, kOtherUniversal), Adapter(0x02, kUniversal, kUniversal)},
         "001A2B3C4D5E"},
        {"wireless adapters are physical too", {wireless}, "020000000001"},
        {"software loopback never chosen", {Loopback(kUniversal)}, std::nullopt},
        {"tunnel never chosen", {Tunnel(kUniversal)}, std::nullopt},
        {"virtual never chosen", {Virtual(kUniversal)}, std::nullopt},
        {"loopback access type never chosen", {LoopbackAccess(kUniversal)}, std::nullopt},
        {"excluded interfaces do not outrank a worse physical address",
         {Loopback(kUniversal), Tunnel(kUniversal), Virtual(kUniversal), LoopbackAccess(kUniversal),
          Adapter(0x30, {}, kLocal)},
         "020000000001"},
        {"eight-byte addresses give nothing",
         {Adapter(0x10, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70},
                  {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x70})},
         std::nullopt},
        {"group and broadcast addresses are not usable",
         {Adapter(0x10, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, Bytes(6, 0xFF))},
         std::nullopt},
        {"no addresses at all", {Adapter(0x10, {}, {})}, std::nullopt},
        {"empty table", {}, std::nullopt},
    };
}

TEST(SelectClientMacAddressTest, ChoosesByPreferenceThenGuidThenAddressInAnyRowOrder) {
    for (const SelectionCase& c : SelectionCases()) {
        SCOPED_TRACE(c.name);
        // The indices start sorted, so next_permutation walks all n! arrangements before it
        // returns false; five rows give 120 runs. For the empty table the do-while still runs once
        // with no rows.
        std::vector<std::size_t> order(c.snapshots.size());
        std::iota(order.begin(), order.end(), 0);
        do {
            Snapshots arranged;
            for (const std::size_t index : order) {
                arranged.push_back(c.snapshots[index]);
            }
            // One expected answer for every arrangement proves the choice never depends on row
            // order, for instance on which of two rows comes first.
            EXPECT_EQ(SelectClientMacAddress(arranged), c.expected);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(ParseUnicastMacTest, AcceptsOnlySixByteIndividualAddresses) {
    struct Case {
        Bytes bytes;
        bool usable;
    };
    // Usable means exactly six bytes, not all zero, with the group bit (0x01 of the first byte)
    // clear. So FE.. passes, while broadcast FF.., 01.. and 33.. fail, and five, seven or zero
    // bytes fail on length.
    const Case cases[] = {
        {kUniversal, true},
        {kLocal, true},
        {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, true},
        {kZero, false},
        {Bytes(6, 0xFF), false},
        {{0x01, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, false},
        {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, false},
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D}, false},
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        const std::optional<MacAddress> parsed = ParseUnicastMac(c.bytes);
        ASSERT_EQ(parsed.has_value(), c.usable) << ::testing::PrintToString(c.bytes);
        if (parsed) {
            // An accepted address keeps the input bytes in their order and length.
            EXPECT_TRUE(std::equal(parsed->begin(), parsed->end(), c.bytes.begin(), c.bytes.end()));
        }
    }
}

TEST(FormatMacAddressTest, TwelveUppercaseDigitsWithLeadingZeros) {
    // Each byte becomes two uppercase digits, so 0x00 gives "00" and 0x0A gives "0A"; six bytes
    // always give twelve characters.
    EXPECT_EQ(FormatMacAddress({0x00, 0xAB, 0x12, 0xCD, 0x34, 0xEF}), "00AB12CD34EF");
    EXPECT_EQ(FormatMacAddress({0x0A, 0x01, 0xF0, 0x0F, 0x00, 0xFF}), "0A01F00F00FF");
}

TEST(DiscoverClientMacAddressTest, AsksTheProviderOnceAndSelectsFromItsSnapshots) {
    struct Case {
        const char* name;
        std::optional<Snapshots> snapshots;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"table unreadable", std::nullopt, std::nullopt},
        {"table empty", Snapshots{}, std::nullopt},
        {"one adapter", Snapshots{Adapter(0x10, kZero, kUniversal)}, "001A2B3C4D5E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // The lambda counts its calls. An unreadable table (nullopt) and an empty table both give
        // no address, yet each still costs exactly one call.
        const std::optional<std::string> answer = DiscoverClientMacAddress([&] {
            ++calls;
            return c.snapshots;
        });
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(calls, 1);
    }
}

// An asymmetric GUID pins every part's byte order: a swap anywhere moves a byte.
TEST(InterfaceSnapshotTest, GuidBytesFollowTheTextForm) {
    struct Case {
        const wchar_t* text;
        std::array<std::uint8_t, 16> bytes;
    };
    const Case cases[] = {
        {L"{00112233-4455-6677-8899-AABBCCDDEEFF}",
         {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {L"{FF000001-8000-0102-F0E1-D2C3B4A59687}",
         {0xFF, 0x00, 0x00, 0x01, 0x80, 0x00, 0x01, 0x02, 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87}},
    };
    for (const Case& c : cases) {
        GUID guid{};
        // The test stops if a case string fails to parse as a braced GUID.
        ASSERT_EQ(::CLSIDFromString(c.text, &guid), NOERROR);
        // A GUID stores Data1, Data2 and Data3 little-endian in memory, so a raw byte copy would
        // reverse those parts. The expected arrays list the bytes as they appear in the text.
        EXPECT_EQ(GuidTextOrderBytes(guid), c.bytes);
        MIB_IF_ROW2 row{};
        row.InterfaceGuid = guid;
        // MakeInterfaceSnapshot must produce the same bytes as GuidTextOrderBytes.
        EXPECT_EQ(MakeInterfaceSnapshot(row).interface_guid, c.bytes);
    }
}

TEST(InterfaceSnapshotTest, RowFieldsAreCopied) {
    MIB_IF_ROW2 row{};
    row.Type = 6;
    row.AccessType = static_cast<NET_IF_ACCESS_TYPE>(2);
    row.TunnelType = static_cast<TUNNEL_TYPE>(3);
    row.InterfaceAndOperStatusFlags.HardwareInterface = TRUE;
    // PhysicalAddressLength is the only length given, and both the permanent and the current
    // vector come out six bytes long from it.
    row.PhysicalAddressLength = 6;
    const std::uint8_t permanent[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
    const std::uint8_t current[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::copy(std::begin(permanent), std::end(permanent), row.PermanentPhysicalAddress);
    std::copy(std::begin(current), std::end(current), row.PhysicalAddress);
    const ClientMacInterfaceSnapshot snapshot = MakeInterfaceSnapshot(row);
    EXPECT_EQ(snapshot.permanent_address, (std::vector<std::uint8_t>{0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(snapshot.current_address, (std::vector<std::uint8_t>{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(snapshot.interface_type, 6u);
    EXPECT_EQ(snapshot.access_type, 2u);
    EXPECT_EQ(snapshot.tunnel_type, 3u);
    EXPECT_TRUE(snapshot.hardware_interface);
}

TEST(LiveInterfaceTableTest, ReadsWithoutErrorAndAgreesWithDiscovery) {
    const std::optional<Snapshots> snapshots = EnumerateInterfaceSnapshots();
    ASSERT_TRUE(snapshots.has_value());
    for (const ClientMacInterfaceSnapshot& snapshot : *snapshots) {
        // Both addresses take one length from the row, and none exceeds 32 bytes, the size of
        // MIB_IF_ROW2's address arrays.
        EXPECT_EQ(snapshot.permanent_address.size(), snapshot.current_address.size());
        EXPECT_LE(snapshot.current_address.size(), 32u);
    }

    std::optional<std::string> discovered;
    // The no-argument overload reads the table itself. Comparing it with selection over a separate
    // read assumes the table does not change between the two reads.
    ASSERT_NO_THROW(discovered = DiscoverClientMacAddress());
    EXPECT_EQ(discovered, SelectClientMacAddress(*snapshots));
    if (discovered) {
        // Any chosen address must be in FormatMacAddress's form.
        EXPECT_TRUE(std::regex_match(*discovered, std::regex("[0-9A-F]{12}"))) << *discovered;
    }
}

}  // namespace
}  // namespace terminal_collector
