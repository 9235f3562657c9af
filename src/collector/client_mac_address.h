#pragma once

// The one MAC address a collection reports, chosen from the network interfaces by fixed rules.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace terminal_collector {

// One network interface as the MAC address choice sees it.
struct ClientMacInterfaceSnapshot {
    // The GUID in the byte order of its text form, so that byte comparison is text order.
    std::array<std::uint8_t, 16> interface_guid{};
    std::vector<std::uint8_t> permanent_address;
    std::vector<std::uint8_t> current_address;
    std::uint32_t interface_type = 0;
    std::uint32_t access_type = 0;
    std::uint32_t tunnel_type = 0;
    bool hardware_interface = false;
};

using MacAddress = std::array<std::uint8_t, 6>;

// Absent when the interface table cannot be read.
using InterfaceSnapshotProvider = std::function<std::optional<std::vector<ClientMacInterfaceSnapshot>>()>;

// The client MAC address from the live interface table, or absent.
std::optional<std::string> DiscoverClientMacAddress();
std::optional<std::string> DiscoverClientMacAddress(const InterfaceSnapshotProvider& snapshot_provider);

// The preferred usable address of the physical interfaces, independent of their order.
std::optional<std::string> SelectClientMacAddress(std::span<const ClientMacInterfaceSnapshot> snapshots);

// A 6-byte individual address that is neither all zeros nor all ones.
std::optional<MacAddress> ParseUnicastMac(const std::vector<std::uint8_t>& bytes);

// Twelve uppercase hexadecimal digits, no separators.
std::string FormatMacAddress(const MacAddress& address);

}  // namespace terminal_collector
