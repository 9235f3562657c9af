#pragma once

#include <windows.h>

#include <functional>
#include <mutex>

namespace terminal_collector {

inline constexpr DWORD kServiceWaitHintMs = 30000;

// The service's status record and stop event, shared by the service's main function and the
// control handler, which the service control manager calls on another thread. Every change of
// the record and its report happen under one lock, and the stop event is signalled only under
// that lock while it is known to be open: it is forgotten in the same step that reports the
// service stopped, before its owner closes it.
class ServiceStatusBlock {
public:
    // Hands one whole status record to the service control manager.
    using Reporter = std::function<void(const SERVICE_STATUS&)>;

    explicit ServiceStatusBlock(Reporter reporter);
    ~ServiceStatusBlock() = default;
    ServiceStatusBlock(const ServiceStatusBlock&) = delete;
    ServiceStatusBlock& operator=(const ServiceStatusBlock&) = delete;

    // Start pending with checkpoint 1; the next pending report takes 2.
    void ReportStartPending();
    // Running, accepting stop and shutdown; a stop from now on signals `stop_event`, which
    // must stay open until ReportStopped has returned.
    void ReportRunning(HANDLE stop_event);
    // Stopped with the exit code; the stop event is no longer touched after this.
    void ReportStopped(DWORD exit_code);

    // The control handler's answer: stop and shutdown while running report stop pending and
    // signal the stop event; interrogate reports the current state; anything else is
    // ERROR_CALL_NOT_IMPLEMENTED.
    DWORD HandleControl(DWORD control);

private:
    void ReportLocked(DWORD state, DWORD controls, DWORD exit_code, DWORD checkpoint, DWORD wait_hint);

    Reporter reporter_;
    std::mutex mutex_;
    SERVICE_STATUS status_{};
    HANDLE stop_event_ = nullptr;
    DWORD next_checkpoint_ = 1;
};

}  // namespace terminal_collector
