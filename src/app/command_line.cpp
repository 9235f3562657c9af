/*
 * Routes a run by its first argument to the collect worker, the native host session, the service
 * dispatcher or one of the two console requests. The console output is set to UTF-8 for the whole
 * run first. The worker form is matched first, by prefix, and its own parser decides its
 * arguments. Console forms print one JSON reply line and map its "ok" to exit code 0 or 2.
 * Anything unrecognised, or a form with the wrong number of arguments, writes a usage text to
 * standard error and exits 64.
 */
#include "app/command_line.h"

#include <windows.h>

#include <cstdio>
#include <optional>

#include "app/console_client.h"
#include "app/console_code_page.h"
#include "native_host/native_host_session.h"
#include "platform/request_id_generator.h"
#include "protocol/error_codes.h"
#include "service/collect_worker.h"
#include "service/service_host.h"
#include "service/worker_command_line.h"

namespace terminal_collector {
namespace {

constexpr wchar_t kNativeHostPrefix[] = L"chrome-extension://";
constexpr wchar_t kServiceArgument[] = L"--service";
constexpr wchar_t kConsoleHealthArgument[] = L"--console-health";
constexpr wchar_t kConsoleCollectArgument[] = L"--console-collect";

constexpr wchar_t kUnsupportedText[] = L"unsupported command\n";

constexpr int kConsoleSuccessExitCode = 0;
constexpr int kConsoleFailureExitCode = 2;

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    // rfind starting at position 0 can only match at the very start.
    return text.rfind(prefix, 0) == 0;
}

std::wstring UsageText() {
    return L"usage: Tallowgate --console-health | --console-collect " + PrivacyConsentArgument() + L" | --service\n";
}

int WriteUsageError(const wchar_t* text) {
    std::fputws(text, stderr);
    std::fflush(stderr);
    return kUsageExitCode;
}

// The worker form: its own checks decide 64 silently; the service starts it exactly so.
int RunWorkerForm(const std::vector<std::wstring>& arguments) {
    const std::optional<std::string> request_id = ParseWorkerArguments(arguments);
    if (!request_id) {
        return kUsageExitCode;
    }
    return RunCollectWorker(*request_id);
}

int RunConsoleCollectForm(const std::vector<std::wstring>& arguments, const std::string& run_request_id) {
    // Consent is checked before the argument count, so a bare "--console-collect" gets the consent
    // error, not the arguments error.
    if (!HasPrivacyConsent(arguments)) {
        return PrintReplyAndGetExitCode(MakeErrorReply(run_request_id, error_message::kConsentRequired));
    }
    // The first argument is the collect flag, so with consent present the count of 2 allows
    // nothing besides the flag and the consent.
    if (arguments.size() != 2) {
        return PrintReplyAndGetExitCode(MakeErrorReply(run_request_id, error_message::kConsoleArgumentsInvalid));
    }
    return PrintReplyAndGetExitCode(RunConsoleRequest(run_request_id, kActionCollect));
}

}  // namespace

bool HasPrivacyConsent(const std::vector<std::wstring>& arguments) {
    const std::wstring consent = PrivacyConsentArgument();
    for (const std::wstring& argument : arguments) {
        if (argument == consent) {
            return true;
        }
    }
    return false;
}

int PrintReplyAndGetExitCode(const Json& reply) {
    const std::string line = SerializeDocument(reply) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const auto ok = reply.find("ok");
    // A missing or non-boolean "ok" counts as failure, exit code 2.
    const bool succeeded = ok != reply.end() && ok->is_boolean() && ok->get<bool>();
    return succeeded ? kConsoleSuccessExitCode : kConsoleFailureExitCode;
}

int RunCommandLine(const std::vector<std::wstring>& arguments) {
    const Utf8ConsoleOutput utf8_console;
    // Generated before the arguments are examined, so every console reply, local error replies
    // included, carries an id.
    const std::string run_request_id = GenerateRequestId();

    if (arguments.empty()) {
        return WriteUsageError(UsageText().c_str());
    }
    const std::wstring& first = arguments.front();
    if (StartsWith(first, kWorkerArgumentPrefix)) {
        return RunWorkerForm(arguments);
    }
    if (StartsWith(first, kNativeHostPrefix)) {
        return RunNativeHostSession(arguments);
    }
    // "--service" followed by any other argument falls through to the unsupported-command text.
    if (first == kServiceArgument && arguments.size() == 1) {
        return RunServiceDispatcher();
    }
    if (first == kConsoleHealthArgument && arguments.size() == 1) {
        return PrintReplyAndGetExitCode(RunConsoleRequest(run_request_id, kActionHealth));
    }
    if (first == kConsoleCollectArgument) {
        return RunConsoleCollectForm(arguments, run_request_id);
    }
    return WriteUsageError(kUnsupportedText);
}

}  // namespace terminal_collector
