#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "collector/client_mac_address.h"

// The system's network interface table, as the MAC address choice sees it.
namespace terminal_collector {

// Every row of the system's interface table, in table order; absent when it cannot be read.
std::optional<std::vector<ClientMacInterfaceSnapshot>> EnumerateInterfaceSnapshots();

// One row of the table as a snapshot.
ClientMacInterfaceSnapshot MakeInterfaceSnapshot(const MIB_IF_ROW2& row);

// A GUID's bytes in the order of its text form: the three leading parts most significant byte
// first, so that comparing bytes compares the texts.
std::array<std::uint8_t, 16> GuidTextOrderBytes(const GUID& guid);

}  // namespace terminal_collector
