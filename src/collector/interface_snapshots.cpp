/*
 * Reads the system interface table with GetIfTable2 and turns each row into a snapshot. A snapshot
 * holds the GUID in text byte order, both physical addresses, the interface, access and tunnel
 * types, and the hardware flag. A guard frees the table with FreeMibTable on every return.
 */
#include "collector/interface_snapshots.h"

#include "platform/unique_resource.h"

namespace terminal_collector {
namespace {

using UniqueInterfaceTable = UniqueResource<NullableResourceTraits<PMIB_IF_TABLE2, &::FreeMibTable>>;

}  // namespace

std::array<std::uint8_t, 16> GuidTextOrderBytes(const GUID& guid) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i) {
        // Data1 goes most significant byte first: shift 24 for byte 0 down to shift 0 for byte 3.
        // Data2 and Data3 follow the same rule, and Data4 is copied unchanged.
        bytes[i] = static_cast<std::uint8_t>(guid.Data1 >> (24 - 8 * i));
    }
    bytes[4] = static_cast<std::uint8_t>(guid.Data2 >> 8);
    bytes[5] = static_cast<std::uint8_t>(guid.Data2);
    bytes[6] = static_cast<std::uint8_t>(guid.Data3 >> 8);
    bytes[7] = static_cast<std::uint8_t>(guid.Data3);
    for (int i = 0; i < 8; ++i) {
        bytes[8 + i] = guid.Data4[i];
    }
    return bytes;
}

ClientMacInterfaceSnapshot MakeInterfaceSnapshot(const MIB_IF_ROW2& row) {
    ClientMacInterfaceSnapshot snapshot;
    snapshot.interface_guid = GuidTextOrderBytes(row.InterfaceGuid);
    // A length above IF_MAX_PHYS_ADDRESS_LENGTH leaves both addresses empty, and ParseUnicastMac
    // then refuses them.
    if (row.PhysicalAddressLength <= IF_MAX_PHYS_ADDRESS_LENGTH) {
        const UCHAR* permanent = row.PermanentPhysicalAddress;
        const UCHAR* current = row.PhysicalAddress;
        snapshot.permanent_address.assign(permanent, permanent + row.PhysicalAddressLength);
        snapshot.current_address.assign(current, current + row.PhysicalAddressLength);
    }
    snapshot.interface_type = row.Type;
    snapshot.access_type = static_cast<std::uint32_t>(row.AccessType);
    snapshot.tunnel_type = static_cast<std::uint32_t>(row.TunnelType);
    snapshot.hardware_interface = row.InterfaceAndOperStatusFlags.HardwareInterface != 0;
    return snapshot;
}

std::optional<std::vector<ClientMacInterfaceSnapshot>> EnumerateInterfaceSnapshots() {
    PMIB_IF_TABLE2 raw_table = nullptr;
    const NETIO_STATUS status = ::GetIfTable2(&raw_table);
    // Owned from here, so the table is freed also when copying a row throws.
    const UniqueInterfaceTable table(raw_table);
    // A failed call or a null table gives no list, which DiscoverClientMacAddress passes on as no
    // address.
    if (status != NO_ERROR || !table) {
        return std::nullopt;
    }
    std::vector<ClientMacInterfaceSnapshot> snapshots;
    snapshots.reserve(table.Get()->NumEntries);
    for (ULONG i = 0; i < table.Get()->NumEntries; ++i) {
        snapshots.push_back(MakeInterfaceSnapshot(table.Get()->Table[i]));
    }
    return snapshots;
}

}  // namespace terminal_collector
