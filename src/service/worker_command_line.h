#pragma once

// The command line with which the service starts a collect worker, built and read in this one
// place.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace terminal_collector {

// The first argument of the worker form starts with this; the request id follows.
inline constexpr wchar_t kWorkerArgumentPrefix[] = L"--internal-collect-worker=";

// "--accept-privacy-policy=<version>": the consent that a console collect needs and that every
// worker is started with.
std::wstring PrivacyConsentArgument();

// "\"<executable>\" --internal-collect-worker=<id> --accept-privacy-policy=<version>".
std::wstring BuildWorkerCommandLine(const std::filesystem::path& executable, const std::string& request_id);

// The request id of a worker command line, given its arguments after the program name: exactly
// the worker argument and the privacy consent, in that order, with an ASCII id. The id's form
// is not judged here; the worker does that. Nothing when the arguments are not the worker form.
std::optional<std::string> ParseWorkerArguments(const std::vector<std::wstring>& arguments);

}  // namespace terminal_collector
