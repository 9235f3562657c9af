#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/event_log_capture.h"

// The built program installed as the service in the test prefix, the way an installation
// would: beside the vendor library stand-in in Program Files, created with sc, started and
// stopped with net. Its event-log entries land in the file that the prefix's services share as
// standard error (tests/harness/wine-prefix.sh).
namespace terminal_collector::testing {

inline const std::filesystem::path kInstallDirectory = L"C:\\Program Files\\Tallowgate";
inline const std::filesystem::path kInstalledProgram = kInstallDirectory / L"Tallowgate.exe";
inline constexpr wchar_t kInstalledServiceName[] = L"OrlennTallowgate";

// Copies the program and the vendor stand-in (complete collections) into kInstallDirectory.
void InstallProgramFiles();

// Replaces the installed vendor stand-in's behaviour ("key=value" lines).
void SetInstalledLibraryBehaviour(const std::string& lines);

// Installs the program files, creates and starts the service; an empty text on success,
// else what went wrong.
std::string InstallAndStartService();

// Stops and deletes the service and removes the program files, whatever state they are in.
void RemoveService();

// What "sc query" says of the service.
std::string ServiceState();

// Waits up to 30 s for "sc query" to show the state (e.g. "RUNNING").
bool WaitForServiceState(const char* state);

// Every event-log entry the prefix's services have written so far.
std::vector<CapturedEvent> ServiceEvents();

// The request entries for one request id, waiting up to 5 s for the service to write them.
std::vector<CapturedEvent> ServiceRequestEvents(const std::string& request_id);

// Suites that run against the service installed and started once for the whole suite, and
// removed after it.
class InstalledServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { install_error_ = InstallAndStartService(); }
    static void TearDownTestSuite() { RemoveService(); }
    void SetUp() override { ASSERT_EQ(install_error_, ""); }

    static inline std::string install_error_;
};

}  // namespace terminal_collector::testing
