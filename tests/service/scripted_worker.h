#pragma once

#include <string>

namespace terminal_collector::testing {

// The test executable is its own worker: the supervisor starts GetExecutablePath(), and the
// scenario to play comes from this variable of the test's environment.
inline constexpr wchar_t kScenarioVariable[] = L"SCRIPTED_WORKER_SCENARIO";
inline constexpr char kHoldOutputArgument[] = "--hold-output";

// Plays the scenario for a worker started with this request id; returns its exit code.
int RunScriptedWorker(const std::string& request_id);

// Name of an event that a hanging worker signals once it runs, when the test created it.
std::wstring RunningEventName(const std::string& request_id);

// A valid success reply as the scripted worker writes it.
std::string ScriptedSuccessPayload(const std::string& request_id);

}  // namespace terminal_collector::testing
