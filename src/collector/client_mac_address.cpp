/*
 * Picks the one MAC address a collection reports from a list of interface snapshots.
 * SelectClientMacAddress keeps physical interfaces only, turns each usable permanent and current
 * address into a ranked candidate, and takes the least by rank, then GUID bytes, then address
 * bytes, so snapshot order never changes the result. DiscoverClientMacAddress feeds it from a
 * provider, by default the live interface table, and gives no address when the provider gives no
 * table.
 */
#include "collector/client_mac_address.h"

#include <algorithm>
#include <tuple>

#include "collector/interface_snapshots.h"

namespace terminal_collector {
namespace {

constexpr std::uint32_t kSoftwareLoopbackType = 24;
constexpr std::uint32_t kLoopbackAccessType = 1;
constexpr std::uint8_t kGroupBit = 0x01;
constexpr std::uint8_t kLocalBit = 0x02;

struct MacCandidate {
    int preference = 0;  // 0 permanent universal, 1 permanent local, 2 current universal, 3 current local
    std::array<std::uint8_t, 16> interface_guid{};
    MacAddress address{};
};

// The interface must be flagged as hardware, must not be a software loopback or loopback access
// type, and must have tunnel type 0.
bool IsPhysical(const ClientMacInterfaceSnapshot& snapshot) {
    return snapshot.hardware_interface && snapshot.interface_type != kSoftwareLoopbackType &&
           snapshot.access_type != kLoopbackAccessType && snapshot.tunnel_type == 0;
}

int Preference(bool permanent, const MacAddress& address) {
    // Bit 0x02 of the first byte marks a locally administered address. Example: a current 02:...
    // address ranks 2 + 1 = 3, and a permanent 00:... address ranks 0.
    const int local = (address[0] & kLocalBit) != 0 ? 1 : 0;
    return (permanent ? 0 : 2) + local;
}

bool Precedes(const MacCandidate& a, const MacCandidate& b) {
    // Two candidates tie only when rank, GUID bytes and address bytes are all equal.
    return std::tie(a.preference, a.interface_guid, a.address) < std::tie(b.preference, b.interface_guid, b.address);
}

}  // namespace

std::optional<MacAddress> ParseUnicastMac(const std::vector<std::uint8_t>& bytes) {
    // Bit 0x01 of the first byte marks a group address, which is refused like any length other
    // than six.
    if (bytes.size() != 6 || (bytes[0] & kGroupBit) != 0) {
        return std::nullopt;
    }
    const auto all = [&](std::uint8_t value) {
        return std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
    };
    if (all(0x00) || all(0xFF)) {
        return std::nullopt;
    }
    MacAddress address{};
    std::copy(bytes.begin(), bytes.end(), address.begin());
    return address;
}

std::string FormatMacAddress(const MacAddress& address) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(12);
    for (const std::uint8_t byte : address) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

std::optional<std::string> SelectClientMacAddress(std::span<const ClientMacInterfaceSnapshot> snapshots) {
    std::vector<MacCandidate> candidates;
    for (const ClientMacInterfaceSnapshot& snapshot : snapshots) {
        if (!IsPhysical(snapshot)) {
            continue;
        }
        const std::optional<MacAddress> permanent = ParseUnicastMac(snapshot.permanent_address);
        const std::optional<MacAddress> current = ParseUnicastMac(snapshot.current_address);
        if (permanent) {
            candidates.push_back({Preference(true, *permanent), snapshot.interface_guid, *permanent});
        }
        // A current address equal to the permanent one adds nothing. When there is no permanent
        // address, any usable current one counts as different.
        if (current && current != permanent) {
            candidates.push_back({Preference(false, *current), snapshot.interface_guid, *current});
        }
    }
    // min_element keeps the first of equal candidates.
    const auto best = std::min_element(candidates.begin(), candidates.end(), Precedes);
    // With no physical interface holding a usable address, the list is empty and no address is
    // reported.
    if (best == candidates.end()) {
        return std::nullopt;
    }
    return FormatMacAddress(best->address);
}

std::optional<std::string> DiscoverClientMacAddress(const InterfaceSnapshotProvider& snapshot_provider) {
    const std::optional<std::vector<ClientMacInterfaceSnapshot>> snapshots = snapshot_provider();
    if (!snapshots) {
        return std::nullopt;
    }
    return SelectClientMacAddress(*snapshots);
}

std::optional<std::string> DiscoverClientMacAddress() {
    return DiscoverClientMacAddress(InterfaceSnapshotProvider(EnumerateInterfaceSnapshots));
}

}  // namespace terminal_collector
