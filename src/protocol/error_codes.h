#pragma once

#include "protocol/constants.h"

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

// The codes' texts on the wire. A switch without a default: under -Werror a code added to the
// enumeration without its text does not compile.
constexpr const char* WireText(ErrorCode code) {
    switch (code) {
        case ErrorCode::kProtocolError:
            return "PROTOCOL_ERROR";
        case ErrorCode::kOriginDenied:
            return "ORIGIN_DENIED";
        case ErrorCode::kTimeout:
            return "TIMEOUT";
        case ErrorCode::kServiceUnavailable:
            return "SERVICE_UNAVAILABLE";
        case ErrorCode::kFrameTooLarge:
            return "FRAME_TOO_LARGE";
        case ErrorCode::kStopped:
            return "STOPPED";
        case ErrorCode::kInternalError:
            return "INTERNAL_ERROR";
        case ErrorCode::kConsentRequired:
            return "CONSENT_REQUIRED";
        case ErrorCode::kDllNotFound:
            return "DLL_NOT_FOUND";
        case ErrorCode::kDllArchMismatch:
            return "DLL_ARCH_MISMATCH";
        case ErrorCode::kDllExportMissing:
            return "DLL_EXPORT_MISSING";
        case ErrorCode::kCollectFailed:
            return "COLLECT_FAILED";
    }
    // Only a value cast from outside the enumeration gets here.
    return "INTERNAL_ERROR";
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

// A reply's error: a code and the fixed message that goes with it. Building replies from these
// pairs only keeps a code from ever travelling with another code's message.
struct ErrorMessage {
    ErrorCode code;
    const char* text;

    constexpr const char* code_text() const { return WireText(code); }
};

namespace error_message {
inline constexpr ErrorMessage kRequestNotObject{ErrorCode::kProtocolError, "request must be a JSON object"};
inline constexpr ErrorMessage kRequestFieldsInvalid{ErrorCode::kProtocolError, "request fields are missing or invalid"};
inline constexpr ErrorMessage kRequestValuesInvalid{ErrorCode::kProtocolError,
                                                    "request version, id, or action is invalid"};
inline constexpr ErrorMessage kConsoleArgumentsInvalid{ErrorCode::kProtocolError,
                                                       "console collect arguments are invalid"};
inline constexpr ErrorMessage kInvalidServiceResponse{ErrorCode::kProtocolError,
                                                      "collector service returned an invalid response"};
inline constexpr auto kConsentRequiredText =
    JoinTexts("privacy policy version ", kPrivacyPolicyVersion, " must be accepted");
inline constexpr ErrorMessage kConsentRequired{ErrorCode::kConsentRequired, kConsentRequiredText.data()};
inline constexpr ErrorMessage kPipeClientNotAuthorized{ErrorCode::kOriginDenied,
                                                       "named pipe client executable is not authorized"};
inline constexpr ErrorMessage kPipeTimedOut{ErrorCode::kTimeout, "named pipe operation timed out"};
inline constexpr ErrorMessage kSdkTimedOut{ErrorCode::kTimeout, "collector SDK request timed out"};
inline constexpr ErrorMessage kServiceTimedOut{ErrorCode::kTimeout, "collector service request timed out"};
inline constexpr ErrorMessage kServiceUnavailable{ErrorCode::kServiceUnavailable, "collector service is unavailable"};
inline constexpr ErrorMessage kPipeFrameTooLarge{ErrorCode::kFrameTooLarge,
                                                 "named pipe frame exceeds the maximum size"};
inline constexpr ErrorMessage kNativeMessageTooLarge{ErrorCode::kFrameTooLarge,
                                                     "native message exceeds the maximum size"};
inline constexpr ErrorMessage kWorkerFailed{ErrorCode::kInternalError, "collector worker failed"};
inline constexpr ErrorMessage kServiceFailed{ErrorCode::kInternalError, "collector service failed"};
inline constexpr ErrorMessage kDllNotInstalled{ErrorCode::kDllNotFound, "WinDataCollect.dll is not installed"};
inline constexpr ErrorMessage kDllLoadFailed{ErrorCode::kDllNotFound, "WinDataCollect.dll could not be loaded"};
inline constexpr ErrorMessage kDllArchMismatch{ErrorCode::kDllArchMismatch,
                                               "WinDataCollect.dll architecture does not match the process"};
inline constexpr ErrorMessage kDllExportMissing{ErrorCode::kDllExportMissing,
                                                "WinDataCollect.dll does not expose the required API"};
inline constexpr ErrorMessage kDllInvalidVersion{ErrorCode::kDllExportMissing,
                                                 "WinDataCollect.dll returned an invalid version"};
inline constexpr ErrorMessage kInvalidPayloadLength{ErrorCode::kCollectFailed,
                                                    "WinDataCollect.dll returned an invalid payload length"};
inline constexpr ErrorMessage kIncompleteCollection{ErrorCode::kCollectFailed,
                                                    "WinDataCollect.dll reported incomplete terminal information"};
}  // namespace error_message

}  // namespace terminal_collector
