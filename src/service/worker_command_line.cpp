/*
 * Builds the worker's command line and reads it back, both through PrivacyConsentArgument, so a
 * worker accepts only the consent version the service itself writes.
 */
#include "service/worker_command_line.h"

#include "platform/text.h"
#include "protocol/constants.h"

namespace terminal_collector {
std::wstring PrivacyConsentArgument() {
    return L"--accept-privacy-policy=" + WidenBytes(kPrivacyPolicyVersion);
}

std::wstring BuildWorkerCommandLine(const std::filesystem::path& executable, const std::string& request_id) {
    return L"\"" + executable.native() + L"\" " + kWorkerArgumentPrefix + WidenBytes(request_id) + L" " +
           PrivacyConsentArgument();
}

std::optional<std::string> ParseWorkerArguments(const std::vector<std::wstring>& arguments) {
    if (arguments.size() != 2 || arguments[0].rfind(kWorkerArgumentPrefix, 0) != 0 ||
        arguments[1] != PrivacyConsentArgument()) {
        return std::nullopt;
    }
    std::string request_id;
    // Strips the prefix; if NarrowAscii refuses any character of the id, the whole line is not the
    // worker form.
    if (!NarrowAscii(arguments[0].substr(std::char_traits<wchar_t>::length(kWorkerArgumentPrefix)), request_id)) {
        return std::nullopt;
    }
    return request_id;
}

}  // namespace terminal_collector
