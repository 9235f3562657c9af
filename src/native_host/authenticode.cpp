/*
 * Checks a file's Authenticode signature with one WinVerifyTrust verify call and then a close call
 * on the same WINTRUST_DATA, returning the verify result unchanged.
 */
#include "native_host/authenticode.h"

#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

namespace terminal_collector {

std::uint32_t VerifyAuthenticodeSignature(const std::filesystem::path& path) {
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();

    WINTRUST_DATA trust_data{};
    trust_data.cbStruct = sizeof trust_data;
    trust_data.dwUIChoice = WTD_UI_NONE;
    trust_data.fdwRevocationChecks = WTD_REVOKE_NONE;
    trust_data.dwUnionChoice = WTD_CHOICE_FILE;
    trust_data.pFile = &file_info;
    trust_data.dwStateAction = WTD_STATEACTION_VERIFY;
    trust_data.dwProvFlags = WTD_SAFER_FLAG;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = ::WinVerifyTrust(nullptr, &action, &trust_data);

    // The verify call keeps provider state until it is closed, whatever the result.
    trust_data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(nullptr, &action, &trust_data);

    // A negative LONG becomes a large unsigned value; only 0 means the signature verified.
    return static_cast<std::uint32_t>(result);
}

}  // namespace terminal_collector
