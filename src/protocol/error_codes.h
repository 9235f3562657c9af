#pragma once

// Every error code of the system and the messages paired with it. Replies take their texts
// from here only, so a client can rely on them staying word for word the same.
namespace terminal_collector {

namespace error_code {
inline constexpr char kProtocolError[] = "PROTOCOL_ERROR";
inline constexpr char kOriginDenied[] = "ORIGIN_DENIED";
inline constexpr char kTimeout[] = "TIMEOUT";
inline constexpr char kServiceUnavailable[] = "SERVICE_UNAVAILABLE";
inline constexpr char kFrameTooLarge[] = "FRAME_TOO_LARGE";
inline constexpr char kStopped[] = "STOPPED";
inline constexpr char kInternalError[] = "INTERNAL_ERROR";
inline constexpr char kConsentRequired[] = "CONSENT_REQUIRED";
inline constexpr char kDllNotFound[] = "DLL_NOT_FOUND";
inline constexpr char kDllArchMismatch[] = "DLL_ARCH_MISMATCH";
inline constexpr char kDllExportMissing[] = "DLL_EXPORT_MISSING";
inline constexpr char kCollectFailed[] = "COLLECT_FAILED";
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
