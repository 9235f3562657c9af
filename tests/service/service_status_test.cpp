/*
 * Drives a ServiceStatusBlock through start, run, control and stop calls and checks each
 * SERVICE_STATUS it hands to the callback the fixture gives it. The fixture checks the service
 * type and service-specific exit code of every report, then keeps the remaining fields in
 * reports_. It also owns a manual-reset stop event that is passed to ReportRunning and polled by
 * StopSignalled. The expected tables show the checkpoint counting from 1 at start pending and
 * going on through stop pending. They also show a wait hint of 30000 on pending states, and
 * accepted controls only while running.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "platform/unique_handle.h"
#include "service/service_status.h"

namespace terminal_collector {
namespace {

// The only nonzero controls value in any expected report, the one a running service reports.
constexpr DWORD kStopAndShutdown = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

// One report reduced to the fields the tests compare; the defaulted == lets whole vectors of them
// be compared with EXPECT_EQ.
struct Reported {
    DWORD state;
    DWORD controls;
    DWORD exit_code;
    DWORD checkpoint;
    DWORD wait_hint;
    bool operator==(const Reported&) const = default;
};

// Lets gtest print a mismatching Reported readably when an EXPECT_EQ on reports fails.
std::ostream& operator<<(std::ostream& out, const Reported& r) {
    return out << "{state " << r.state << ", controls " << r.controls << ", exit " << r.exit_code << ", checkpoint "
               << r.checkpoint << ", hint " << r.wait_hint << "}";
}

class ServiceStatusTest : public ::testing::Test {
protected:
    ServiceStatusTest()
        : stop_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), block_([this](const SERVICE_STATUS& status) {
              EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
              EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
              reports_.push_back({status.dwCurrentState, status.dwControlsAccepted, status.dwWin32ExitCode,
                                  status.dwCheckPoint, status.dwWaitHint});
          }) {}

    // Started and running: the reports so far are forgotten.
    void StartRunning() {
        block_.ReportStartPending();
        block_.ReportRunning(stop_event_.Get());
        reports_.clear();
    }

    // A zero timeout only polls: true if the event is already set, never waits.
    bool StopSignalled() const { return ::WaitForSingleObject(stop_event_.Get(), 0) == WAIT_OBJECT_0; }

    UniqueHandle stop_event_;
    std::vector<Reported> reports_;
    // Declared after reports_, so reports_ already exists when block_ is built with a callback
    // that appends to it.
    ServiceStatusBlock block_;
};

TEST_F(ServiceStatusTest, StartRunAndStopAreReportedInOrder) {
    block_.ReportStartPending();
    block_.ReportRunning(stop_event_.Get());
    // Stop answers NO_ERROR and reports stop pending with checkpoint 2, carrying on from start
    // pending's 1.
    EXPECT_EQ(block_.HandleControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
    EXPECT_TRUE(StopSignalled());
    // 231 is an arbitrary value showing that the given exit code reaches dwWin32ExitCode, while
    // the checkpoint and wait hint go back to 0.
    block_.ReportStopped(231);
    const std::vector<Reported> expected = {
        {SERVICE_START_PENDING, 0, 0, 1, 30000},
        {SERVICE_RUNNING, kStopAndShutdown, 0, 0, 0},
        {SERVICE_STOP_PENDING, 0, 0, 2, 30000},
        {SERVICE_STOPPED, 0, 231, 0, 0},
    };
    EXPECT_EQ(reports_, expected);
}

// Each row: the controls sent one after another to a running service, what each returns, and
// every report they cause.
TEST_F(ServiceStatusTest, ControlsAreAnsweredAsTheirTableSays) {
    struct Case {
        const char* name;
        std::vector<DWORD> controls;
        std::vector<DWORD> returned;
        std::vector<Reported> reports;
        bool stop_signalled;
    };
    const Case cases[] = {
        {"stop", {SERVICE_CONTROL_STOP}, {0}, {{SERVICE_STOP_PENDING, 0, 0, 2, 30000}}, true},
        {"shutdown", {SERVICE_CONTROL_SHUTDOWN}, {0}, {{SERVICE_STOP_PENDING, 0, 0, 2, 30000}}, true},
        {"interrogate while running",
         {SERVICE_CONTROL_INTERROGATE},
         {0},
         {{SERVICE_RUNNING, kStopAndShutdown, 0, 0, 0}},
         false},
        {"interrogate while stopping takes the next checkpoint",
         {SERVICE_CONTROL_STOP, SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_INTERROGATE},
         {0, 0, 0},
         {{SERVICE_STOP_PENDING, 0, 0, 2, 30000},
          {SERVICE_STOP_PENDING, 0, 0, 3, 30000},
          {SERVICE_STOP_PENDING, 0, 0, 4, 30000}},
         true},
        {"a second stop or a shutdown while stopping reports nothing",
         {SERVICE_CONTROL_STOP, SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN},
         {0, 0, 0},
         {{SERVICE_STOP_PENDING, 0, 0, 2, 30000}},
         true},
        {"other controls are not implemented",
         {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_PARAMCHANGE, SERVICE_CONTROL_PRESHUTDOWN,
          SERVICE_CONTROL_DEVICEEVENT, SERVICE_CONTROL_SESSIONCHANGE, 128},
         {120, 120, 120, 120, 120, 120, 120},
         {},
         false},
    };
    // The one fixture is reused for all rows, so each row resets the event, restarts running, and
    // ends with ReportStopped to leave the block stopped for the next row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::ResetEvent(stop_event_.Get());
        StartRunning();
        std::vector<DWORD> returned;
        for (const DWORD control : c.controls) {
            returned.push_back(block_.HandleControl(control));
        }
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(reports_, c.reports);
        EXPECT_EQ(StopSignalled(), c.stop_signalled);
        block_.ReportStopped(0);
    }
}

// Once stopped has been reported the stop event is no longer touched, so its owner may close it.
TEST_F(ServiceStatusTest, StopAfterTheStoppedReportSignalsNothing) {
    StartRunning();
    block_.ReportStopped(0);
    reports_.clear();
    EXPECT_EQ(block_.HandleControl(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(StopSignalled());
}

}  // namespace
}  // namespace terminal_collector
