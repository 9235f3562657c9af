#pragma once

#include <filesystem>
#include <string>

namespace terminal_collector::testing {

// The test executable is its own worker. The scenario it plays is the name of the directory its
// executable lies in: the worker's command line is the production one, and so cannot carry it.
// Started where it was built (as the service's own options start it), it plays "report".
inline constexpr char kHoldOutputArgument[] = "--hold-output";

// Placed workers live under a root whose name begins so.
inline constexpr wchar_t kPlacedWorkersPrefix[] = L"tallowgate-scripted-workers-";

// The exit code of a placed worker whose directory names no scenario.
inline constexpr int kUnknownScenarioExitCode = 99;

// Places this test executable as a scripted worker at <root>/<scenario>/<file_name> (a hard link
// where the file system allows one, else a copy) and returns its path; empty when that failed.
std::filesystem::path PlaceScriptedWorker(const std::filesystem::path& root, const std::wstring& scenario,
                                          const std::wstring& file_name = L"scripted-worker.exe");

// Plays the scenario for a worker started with this request id; returns its exit code.
int RunScriptedWorker(const std::string& request_id);

// Name of an event that a hanging worker signals once it runs, when the test created it.
std::wstring RunningEventName(const std::string& request_id);

// A valid success reply as the scripted worker writes it.
std::string ScriptedSuccessPayload(const std::string& request_id);

}  // namespace terminal_collector::testing
