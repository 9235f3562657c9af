#pragma once

// The vendor library loaded from one path: its checks, its version, and one collection.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/module_handle.h"
#include "protocol/error_codes.h"

namespace terminal_collector {

// Outcome of loading the vendor library; also the head of every collection result.
struct OperationStatus {
    bool ok = false;
    std::string code;
    std::string message;

    static OperationStatus Succeeded() { return OperationStatus{true, {}, {}}; }
    static OperationStatus Failed(const ErrorMessage& error) {
        return OperationStatus{false, error.code_text(), error.text};
    }
};

struct CollectionResult {
    OperationStatus status;
    // The vendor reported a usable length and its record bytes were kept.
    bool payload_available = false;
    std::int32_t return_code = 0;
    std::vector<std::string> failure_fields;
    std::vector<std::uint8_t> payload;
    std::string collected_at;
    std::optional<std::string> client_mac_address;
};

// Source of the client MAC address of a collection; absent means no address.
using ClientMacProvider = std::function<std::optional<std::string>()>;

// Owner of the loaded vendor collection library. One object per health check or worker run;
// never shared between threads.
class CollectorLibrary {
public:
    // Uses the live MAC address discovery.
    explicit CollectorLibrary(std::filesystem::path library_path);
    CollectorLibrary(std::filesystem::path library_path, ClientMacProvider client_mac_provider);
    ~CollectorLibrary();

    CollectorLibrary(const CollectorLibrary&) = delete;
    CollectorLibrary& operator=(const CollectorLibrary&) = delete;

    // Checks, loads and binds the library once; a failed load leaves nothing loaded, so a
    // later call tries again. Throws std::filesystem::filesystem_error only when the file's
    // status cannot be queried for a reason other than its absence.
    OperationStatus Load();
    bool IsLoaded() const;
    // The library's version text, empty unless a load succeeded.
    const std::string& SdkVersion() const;

    // One vendor collection; loads the library first when needed.
    CollectionResult Collect();

private:
    using GetSystemInfoFunction = int (*)(char* buffer, int& length);
    using GetApiVersionFunction = const char* (*)();

    void Unload() noexcept;

    std::filesystem::path library_path_;
    UniqueModule module_;
    GetSystemInfoFunction get_system_info_ = nullptr;
    GetApiVersionFunction get_api_version_ = nullptr;
    std::string sdk_version_;
    ClientMacProvider client_mac_provider_;
};

}  // namespace terminal_collector
