/*
 * Keeps the service's status under one mutex and hands every change to the reporter through
 * ReportLocked, which expects that mutex to be held. Start pending reports checkpoint 1 and makes
 * 2 the next one. Running records the stop event and accepts stop and shutdown, and stopped clears
 * the event again. The control handler turns stop or shutdown while running into stop pending and
 * signals the event. Interrogate re-reports the current state.
 */
#include "service/service_status.h"

#include <utility>

namespace terminal_collector {
namespace {

constexpr DWORD kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

bool IsPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
}

}  // namespace

ServiceStatusBlock::ServiceStatusBlock(Reporter reporter) : reporter_(std::move(reporter)) {}

void ServiceStatusBlock::ReportLocked(DWORD state, DWORD controls, DWORD exit_code, DWORD checkpoint, DWORD wait_hint) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = controls;
    status_.dwWin32ExitCode = exit_code;
    status_.dwServiceSpecificExitCode = 0;
    status_.dwCheckPoint = checkpoint;
    status_.dwWaitHint = wait_hint;
    reporter_(status_);
}

void ServiceStatusBlock::ReportStartPending() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ReportLocked(SERVICE_START_PENDING, 0, 0, 1, kServiceWaitHintMs);
    next_checkpoint_ = 2;
}

void ServiceStatusBlock::ReportRunning(HANDLE stop_event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the running report, so a control that sees SERVICE_RUNNING also
    // sees the event.
    stop_event_ = stop_event;
    ReportLocked(SERVICE_RUNNING, kAcceptedControls, 0, 0, 0);
}

void ServiceStatusBlock::ReportStopped(DWORD exit_code) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the lock, so no control handled after this can signal the event that the
    // caller closes after its stopped report.
    stop_event_ = nullptr;
    ReportLocked(SERVICE_STOPPED, 0, exit_code, 0, 0);
}

DWORD ServiceStatusBlock::HandleControl(DWORD control) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const DWORD state = status_.dwCurrentState;
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            if (state == SERVICE_RUNNING) {
                // Stop or shutdown in any other state returns NO_ERROR with nothing reported, so a
                // repeated stop neither reports again nor signals again. For example, after start
                // pending took checkpoint 1, this stop pending reports checkpoint 2.
                ReportLocked(SERVICE_STOP_PENDING, 0, 0, next_checkpoint_++, kServiceWaitHintMs);
                if (stop_event_ != nullptr) {
                    ::SetEvent(stop_event_);
                }
            }
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            // Accepts controls only while running and keeps the exit code and wait hint. For
            // example, a stop pending state whose next checkpoint is 3 reports 3 and moves the
            // next checkpoint to 4.
            ReportLocked(state, state == SERVICE_RUNNING ? kAcceptedControls : 0, status_.dwWin32ExitCode,
                         IsPending(state) ? next_checkpoint_++ : 0, status_.dwWaitHint);
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace terminal_collector
