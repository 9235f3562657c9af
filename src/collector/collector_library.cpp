/*
 * Loads the vendor library from one path after checking that it is a regular AMD64 image. It then
 * binds the two exports and reads the version text once. Load does nothing after a success. Each
 * failure returns a status carrying an error message and leaves the object unloaded, because the
 * module moves into module_ only after every check has passed. The destructor unloads.
 */
#include "collector/collector_library.h"

#include <cstring>
#include <utility>

#include "collector/client_mac_address.h"
#include "collector/library_file_checks.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

constexpr char kGetSystemInfoExport[] = "?CTP_GetSystemInfo@@YAHPEADAEAH@Z";
constexpr char kGetApiVersionExport[] = "?CTP_GetDataCollectApiVersion@@YAPEBDXZ";

// Dependencies come only from the library's own directory and System32, never from the
// current directory or PATH.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// A version text must end within this many bytes.
constexpr std::size_t kVersionBound = 1024;

}  // namespace

CollectorLibrary::CollectorLibrary(std::filesystem::path library_path)
    : CollectorLibrary(std::move(library_path), [] { return DiscoverClientMacAddress(); }) {}

CollectorLibrary::CollectorLibrary(std::filesystem::path library_path, ClientMacProvider client_mac_provider)
    : library_path_(std::move(library_path)), client_mac_provider_(std::move(client_mac_provider)) {}

CollectorLibrary::~CollectorLibrary() {
    Unload();
}

void CollectorLibrary::Unload() noexcept {
    // The function pointers are cleared before the module is freed, so none points into unloaded
    // code.
    get_system_info_ = nullptr;
    get_api_version_ = nullptr;
    module_.Reset();
}

bool CollectorLibrary::IsLoaded() const {
    return module_.IsValid();
}

const std::string& CollectorLibrary::SdkVersion() const {
    return sdk_version_;
}

OperationStatus CollectorLibrary::Load() {
    // A repeat call after a success does not re-read the version.
    if (IsLoaded()) {
        return OperationStatus::Succeeded();
    }
    // The file checks come before the loader, so a missing file and a wrong architecture each get
    // their own error instead of the general load failure.
    if (!IsRegularLibraryFile(library_path_)) {
        return OperationStatus::Failed(error_message::kDllNotInstalled);
    }
    if (!IsAmd64Image(library_path_)) {
        return OperationStatus::Failed(error_message::kDllArchMismatch);
    }

    UniqueModule module(::LoadLibraryExW(library_path_.c_str(), nullptr, kLoadFlags));
    if (!module) {
        return OperationStatus::Failed(error_message::kDllLoadFailed);
    }
    // Both looked up before either is tested; a failure below frees the module on return.
    auto* get_system_info = reinterpret_cast<GetSystemInfoFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module.Get(), kGetSystemInfoExport)));
    auto* get_api_version = reinterpret_cast<GetApiVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module.Get(), kGetApiVersionExport)));
    if (get_system_info == nullptr || get_api_version == nullptr) {
        return OperationStatus::Failed(error_message::kDllExportMissing);
    }

    const char* version = get_api_version();
    if (version == nullptr) {
        return OperationStatus::Failed(error_message::kDllInvalidVersion);
    }
    const std::size_t length = ::strnlen(version, kVersionBound);
    // strnlen stops at the bound, so a length of exactly 1024 means no terminator was found within
    // the first 1024 bytes.
    if (length == kVersionBound) {
        return OperationStatus::Failed(error_message::kDllInvalidVersion);
    }
    sdk_version_.assign(version, length);

    // module_ is set only here, so a failed load never leaves it valid and a later Load retries.
    module_ = std::move(module);
    get_system_info_ = get_system_info;
    get_api_version_ = get_api_version;
    return OperationStatus::Succeeded();
}

}  // namespace terminal_collector
