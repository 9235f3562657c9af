// Development stand-in for the vendor collection library; see README.md beside this file.
//
// Written against the Windows API and the C runtime only, without the C++ standard library:
// the service loads and frees this library for every health answer, and a statically linked
// C++ runtime allocates a block at every load (its exception emergency pool, about 72 KB) that
// it never gives back on unload.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

namespace {

// Bits of the mask DevelopmentGetSystemInfo returns; a set bit means that field is not in the
// record.
constexpr int kTerminalTypeBit = 0x001;
constexpr int kCollectionTimeBit = 0x002;
constexpr int kIpBit = 0x004;
constexpr int kMacBit = 0x008;
constexpr int kDeviceNameBit = 0x010;
constexpr int kOsVersionBit = 0x020;
constexpr int kDiskSerialBit = 0x040;
constexpr int kCpuSerialBit = 0x080;
constexpr int kBiosBit = 0x100;
constexpr int kSystemPartitionBit = 0x200;

// Room for one field's value; a longer value is cut, never overrun.
constexpr std::size_t kValueCapacity = 512;

struct Value {
    // Zero-initialized, so a Value that nothing wrote reads as an empty string.
    char text[kValueCapacity] = {};
};

// The record as it grows: whatever does not fit is left out at the end.
struct Record {
    char text[4096] = {};
    std::size_t used = 0;

    // Copies as much as fits and keeps the text terminated; used never exceeds sizeof text − 1.
    // With used at 4090 and a 10-byte part, 5 bytes are copied and used becomes 4095.
    void Append(const char* part) {
        const std::size_t length = std::strlen(part);
        const std::size_t room = sizeof text - 1 - used;
        const std::size_t copied = length < room ? length : room;
        std::memcpy(text + used, part, copied);
        used += copied;
        text[used] = '\0';
    }
};

bool NarrowInto(const wchar_t* wide, int length, Value& value) {
    // One byte is kept for the terminator. When the UTF-8 result needs more than 511 bytes, the
    // call returns 0 and the field counts as missing.
    const int written = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, value.text,
                                              static_cast<int>(sizeof value.text - 1), nullptr, nullptr);
    if (written <= 0) return false;
    value.text[written] = '\0';
    return true;
}

bool CollectionTime(Value& value) {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    // Always succeeds; the time is UTC, hence the trailing Z.
    std::snprintf(value.text, sizeof value.text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    return true;
}

// The adapter list, in a heap block the caller frees; null when it cannot be read.
IP_ADAPTER_ADDRESSES* ReadAdapters() {
    const HANDLE heap = ::GetProcessHeap();
    // Starts at 16 KB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses sets size to what it needs,
    // so the next attempt allocates that much; after three attempts it gives up.
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto* adapters = static_cast<IP_ADAPTER_ADDRESSES*>(::HeapAlloc(heap, 0, size));
        if (adapters == nullptr) return nullptr;
        const ULONG result =
            ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, adapters, &size);
        if (result == NO_ERROR) return adapters;
        ::HeapFree(heap, 0, adapters);
        if (result != ERROR_BUFFER_OVERFLOW) return nullptr;
    }
    return nullptr;
}

bool NetworkAddress(Value& ip, Value& mac) {
    IP_ADAPTER_ADDRESSES* const adapters = ReadAdapters();
    if (adapters == nullptr) return false;
    bool found = false;
    // Takes the first adapter that is up, is not loopback and has a unicast address. Only IPv4
    // addresses are listed, since AF_INET was asked for.
    for (auto* adapter = adapters; adapter != nullptr && !found; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
            adapter->FirstUnicastAddress == nullptr) {
            continue;
        }
        const auto* address = reinterpret_cast<sockaddr_in*>(adapter->FirstUnicastAddress->Address.lpSockaddr);
        const unsigned char* octets = reinterpret_cast<const unsigned char*>(&address->sin_addr);
        std::snprintf(ip.text, sizeof ip.text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
        std::size_t used = 0;
        // Each byte becomes two uppercase hex digits with no separator; a size of 3 lets snprintf
        // write both digits and a terminator. An adapter with no physical address leaves mac
        // empty, and the caller reports it as missing.
        for (ULONG index = 0; index < adapter->PhysicalAddressLength && used + 3 <= sizeof mac.text; ++index) {
            std::snprintf(mac.text + used, 3, "%02X", adapter->PhysicalAddress[index]);
            used += 2;
        }
        found = true;
    }
    ::HeapFree(::GetProcessHeap(), 0, adapters);
    return found;
}

bool DeviceName(Value& value) {
    wchar_t name[256] = {};
    DWORD length = 256;
    // On success, length counts characters without the terminator, so NarrowInto converts exactly
    // the name.
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) return false;
    return NarrowInto(name, static_cast<int>(length), value);
}

bool OsVersion(Value& value) {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    // RtlGetVersion is looked up at run time in ntdll, which is already loaded in every process;
    // it returns 0 on success.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get_version =
        ntdll != nullptr
            ? reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get_version == nullptr || get_version(&info) != 0) return false;
    std::snprintf(value.text, sizeof value.text, "%lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion,
                  info.dwBuildNumber);
    return true;
}

bool SystemPartition(Value& value) {
    wchar_t directory[MAX_PATH] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(directory, MAX_PATH);
    // Only a path starting with a drive letter qualifies, and the value is its first two
    // characters, such as "C:".
    if (length < 2 || length >= MAX_PATH || directory[1] != L':') return false;
    return NarrowInto(directory, 2, value);
}

void AddField(Record& record, int& missing, int bit, const char* key, bool gathered, const char* value) {
    if (!gathered) {
        missing |= bit;
        return;
    }
    record.Append(key);
    record.Append("=");
    record.Append(value);
    record.Append("\n");
}

}  // namespace

extern "C" const char* DevelopmentGetApiVersion() {
    return "development-stand-in 0.1 (not for release)";
}

extern "C" int DevelopmentGetSystemInfo(char* buffer, int& length) {
    // Disk serial, CPU serial and BIOS are never gathered, so their bits are always set.
    int missing = kDiskSerialBit | kCpuSerialBit | kBiosBit;
    Record record;
    record.Append("record_format=development-stand-in-1\n");
    Value value, ip, mac;
    AddField(record, missing, kTerminalTypeBit, "terminal_type", true, "PC");
    const bool have_time = CollectionTime(value);
    AddField(record, missing, kCollectionTimeBit, "collection_time", have_time, value.text);
    const bool have_network = NetworkAddress(ip, mac);
    AddField(record, missing, kIpBit, "ip", have_network, ip.text);
    AddField(record, missing, kMacBit, "mac", have_network && mac.text[0] != '\0', mac.text);
    const bool have_name = DeviceName(value);
    AddField(record, missing, kDeviceNameBit, "device_name", have_name, value.text);
    const bool have_os = OsVersion(value);
    AddField(record, missing, kOsVersionBit, "os_version", have_os, value.text);
    const bool have_partition = SystemPartition(value);
    AddField(record, missing, kSystemPartitionBit, "system_partition", have_partition, value.text);

    // length is both in and out: the capacity on entry, the bytes written on return. The copy is
    // not null-terminated, a longer record is cut, and a capacity of 0 or less writes nothing.
    const std::size_t capacity = length > 0 ? static_cast<std::size_t>(length) : 0;
    const std::size_t written = record.used < capacity ? record.used : capacity;
    std::memcpy(buffer, record.text, written);
    length = static_cast<int>(written);
    // The mask, not the length, tells the caller which fields are absent.
    return missing;
}
