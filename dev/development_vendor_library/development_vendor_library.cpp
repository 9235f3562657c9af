// Development stand-in for the vendor collection library; see README.md beside this file.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    return text;
}

bool CollectionTime(std::string& value) {
    SYSTEMTIME now{};
    ::GetSystemTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    value = text;
    return true;
}

bool NetworkAddress(std::string& ip, std::string& mac) {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr, adapters, &size) !=
        NO_ERROR) {
        return false;
    }
    for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK ||
            adapter->FirstUnicastAddress == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<sockaddr_in*>(adapter->FirstUnicastAddress->Address.lpSockaddr);
        const unsigned char* octets = reinterpret_cast<const unsigned char*>(&address->sin_addr);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
        ip = text;
        for (ULONG index = 0; index < adapter->PhysicalAddressLength; ++index) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", adapter->PhysicalAddress[index]);
            mac += pair;
        }
        return true;
    }
    return false;
}

bool DeviceName(std::string& value) {
    wchar_t name[256] = {};
    DWORD length = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return false;
    value = Narrow(std::wstring(name, length));
    return !value.empty();
}

bool OsVersion(std::string& value) {
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const auto get_version =
        ntdll != nullptr
            ? reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get_version == nullptr || get_version(&info) != 0) return false;
    char text[48];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
    value = text;
    return true;
}

bool SystemPartition(std::string& value) {
    wchar_t directory[MAX_PATH] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(directory, MAX_PATH);
    if (length < 2 || length >= MAX_PATH || directory[1] != L':') return false;
    value = Narrow(std::wstring(directory, 2));
    return true;
}

void AddField(std::string& record, int& missing, int bit, const char* key, bool gathered, const std::string& value) {
    if (gathered) {
        record += std::string(key) + "=" + value + "\n";
    } else {
        missing |= bit;
    }
}

}  // namespace

extern "C" const char* DevelopmentGetApiVersion() {
    return "development-stand-in 0.1 (not for release)";
}

extern "C" int DevelopmentGetSystemInfo(char* buffer, int& length) {
    int missing = kDiskSerialBit | kCpuSerialBit | kBiosBit;
    std::string record = "record_format=development-stand-in-1\n";
    std::string value, ip, mac;
    AddField(record, missing, kTerminalTypeBit, "terminal_type", true, "PC");
    const bool have_time = CollectionTime(value);
    AddField(record, missing, kCollectionTimeBit, "collection_time", have_time, value);
    const bool have_network = NetworkAddress(ip, mac);
    AddField(record, missing, kIpBit, "ip", have_network, ip);
    AddField(record, missing, kMacBit, "mac", have_network && !mac.empty(), mac);
    const bool have_name = DeviceName(value);
    AddField(record, missing, kDeviceNameBit, "device_name", have_name, value);
    const bool have_os = OsVersion(value);
    AddField(record, missing, kOsVersionBit, "os_version", have_os, value);
    const bool have_partition = SystemPartition(value);
    AddField(record, missing, kSystemPartitionBit, "system_partition", have_partition, value);

    const std::size_t capacity = length > 0 ? static_cast<std::size_t>(length) : 0;
    const std::size_t written = record.size() < capacity ? record.size() : capacity;
    std::memcpy(buffer, record.data(), written);
    length = static_cast<int>(written);
    return missing;
}
