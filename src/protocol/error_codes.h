#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Every error code of the system and the messages paired with it. Replies take their texts
// from here only, so a client can rely on them staying word for word the same.
namespace terminal_collector {

enum class ErrorCode {
    kProtocolError,
    kOriginDenied,
    kTimeout,
    kServiceUnavailable,
    kFrameTooLarge,
    kStopped,
    kInternalError,
    kConsentRequired,
    kDllNotFound,
    kDllArchMismatch,
    kDllExportMissing,
    kCollectFailed,
};

// The one table of the codes' texts on the wire, in the order of the enumeration.
inline constexpr std::array<std::string_view, 12> kErrorCodeTexts = {
    "PROTOCOL_ERROR",      "ORIGIN_DENIED",      "TIMEOUT",
    "SERVICE_UNAVAILABLE", "FRAME_TOO_LARGE",    "STOPPED",
    "INTERNAL_ERROR",      "CONSENT_REQUIRED",   "DLL_NOT_FOUND",
    "DLL_ARCH_MISMATCH",   "DLL_EXPORT_MISSING", "COLLECT_FAILED",
};

constexpr const char* WireText(ErrorCode code) {
    return kErrorCodeTexts[static_cast<std::size_t>(code)].data();
}

// The texts by name, for the places that build or compare replies.
namespace error_code {
inline constexpr const char* kProtocolError = WireText(ErrorCode::kProtocolError);
inline constexpr const char* kOriginDenied = WireText(ErrorCode::kOriginDenied);
inline constexpr const char* kTimeout = WireText(ErrorCode::kTimeout);
inline constexpr const char* kServiceUnavailable = WireText(ErrorCode::kServiceUnavailable);
inline constexpr const char* kFrameTooLarge = WireText(ErrorCode::kFrameTooLarge);
inline constexpr const char* kStopped = WireText(ErrorCode::kStopped);
inline constexpr const char* kInternalError = WireText(ErrorCode::kInternalError);
inline constexpr const char* kConsentRequired = WireText(ErrorCode::kConsentRequired);
inline constexpr const char* kDllNotFound = WireText(ErrorCode::kDllNotFound);
inline constexpr const char* kDllArchMismatch = WireText(ErrorCode::kDllArchMismatch);
inline constexpr const char* kDllExportMissing = WireText(ErrorCode::kDllExportMissing);
inline constexpr const char* kCollectFailed = WireText(ErrorCode::kCollectFailed);
// Logged for a successful reply; never part of a document.
inline constexpr char kOk[] = "OK";
}  // namespace error_code

namespace error_message {
// PROTOCOL_ERROR
inline constexpr char kRequestNotObject[] = "request must be a JSON object";
inline constexpr char kRequestFieldsInvalid[] = "request fields are missing or invalid";
inline constexpr char kRequestValuesInvalid[] = "request version, id, or action is invalid";
inline constexpr char kConsoleArgumentsInvalid[] = "console collect arguments are invalid";
inline constexpr char kInvalidServiceResponse[] = "collector service returned an invalid response";
// CONSENT_REQUIRED
inline constexpr char kConsentRequired[] = "privacy policy version 20250530 must be accepted";
// ORIGIN_DENIED
inline constexpr char kPipeClientNotAuthorized[] = "named pipe client executable is not authorized";
// TIMEOUT
inline constexpr char kPipeTimedOut[] = "named pipe operation timed out";
inline constexpr char kSdkTimedOut[] = "collector SDK request timed out";
inline constexpr char kServiceTimedOut[] = "collector service request timed out";
// SERVICE_UNAVAILABLE
inline constexpr char kServiceUnavailable[] = "collector service is unavailable";
// FRAME_TOO_LARGE
inline constexpr char kPipeFrameTooLarge[] = "named pipe frame exceeds the maximum size";
inline constexpr char kNativeMessageTooLarge[] = "native message exceeds the maximum size";
// INTERNAL_ERROR
inline constexpr char kWorkerFailed[] = "collector worker failed";
inline constexpr char kServiceFailed[] = "collector service failed";
// DLL_NOT_FOUND
inline constexpr char kDllNotInstalled[] = "WinDataCollect.dll is not installed";
inline constexpr char kDllLoadFailed[] = "WinDataCollect.dll could not be loaded";
// DLL_ARCH_MISMATCH
inline constexpr char kDllArchMismatch[] = "WinDataCollect.dll architecture does not match the process";
// DLL_EXPORT_MISSING
inline constexpr char kDllExportMissing[] = "WinDataCollect.dll does not expose the required API";
inline constexpr char kDllInvalidVersion[] = "WinDataCollect.dll returned an invalid version";
// COLLECT_FAILED
inline constexpr char kInvalidPayloadLength[] = "WinDataCollect.dll returned an invalid payload length";
inline constexpr char kIncompleteCollection[] = "WinDataCollect.dll reported incomplete terminal information";
}  // namespace error_message

}  // namespace terminal_collector
