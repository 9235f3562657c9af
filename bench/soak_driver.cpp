// Soak and hostile load against the installed service, from inside Wine:
//   soak_driver SECONDS INSTALL_DIRECTORY
// For SECONDS, legitimate console clients ask for health and collect while foreign connections
// open and close the pipe or hold it, the fixture vendor library beside the program switches
// between answering, crashing, printing and hanging, and the service is stopped and started
// once halfway. Prints a table and exits 0 when nothing was lost, the service did not grow past
// the bounds and no worker was left behind; 2 otherwise.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "platform/product_names.h"
#include "platform/service_process.h"
#include "protocol/envelope.h"
#include "quantile.h"
#include "service_probe.h"
#include "support/process_list.h"

namespace {

using namespace terminal_collector;

// Each client alternates between health and collect. Client n starts at round n, so from the first
// round health and collect requests are in flight together.
constexpr int kLegitimateClients = 3;
// What the service may gain while it serves, within each half of the run.
constexpr std::int64_t kPrivateGrowthBound = 4 * 1024 * 1024;
// Growth is measured from the start to the middle and from just after the restart to the end, so
// the restart's own change never counts against either bound.
constexpr std::int64_t kHandleGrowthBound = 64;
// A worker that hangs is ended after 30 s; one alive this long after the last request is left.
constexpr DWORD kWorkerGraceMs = 35000;

// One phase of the fixture library's behaviour: the text written into its behaviour file and how
// long that text stays there.
struct Scenario {
    const char* name;
    const char* behaviour;  // the fixture's behaviour file
    // Whole seconds, which the mood thread turns into 100 ms sleeps; "ok" lasts 80 of them.
    int seconds;
};

// One cycle of the vendor library's moods; a hang is short, since one hung collect already
// holds the service's one instance for 30 s.
const Scenario kScenarios[] = {
    {"ok", "", 8},
    {"crash", "action=crash\n", 4},
    {"printing", "print=soak noise from the vendor library\n", 4},
    {"hang", "action=hang\n", 2},
};

// Counts for one action name. Each Add raises sent and appends one latency, then raises exactly
// one of ok, lost or one error code, so sent equals ok plus lost plus the sum of errors.
struct ActionTally {
    long sent = 0;
    long ok = 0;
    long lost = 0;
    std::map<std::string, long> errors;
    std::vector<double> latencies;
    // Only the first lost run is kept, as its exit code and at most 200 characters of its output,
    // for the failure line.
    std::string first_lost;
};

// Shared by the client threads, which call Add concurrently; Snapshot is read once, after they
// have joined.
class Tally {
public:
    void Add(const std::string& action, const bench::ChildRun& run) {
        // Parsed before the lock is taken, so clients do not wait on each other's parsing.
        const Json reply = ParseDocument(run.output);
        const std::lock_guard<std::mutex> lock(mutex_);
        ActionTally& tally = actions_[action];
        ++tally.sent;
        tally.latencies.push_back(run.ms);
        // A run counts as answered only when the child started, exited 0 or 2 (the console's
        // success and failure codes) and printed an object with a boolean "ok". Any other exit
        // code or output is lost.
        const bool printed_reply = run.started && (run.exit_code == 0 || run.exit_code == 2) && reply.is_object() &&
                                   reply.contains("ok") && reply["ok"].is_boolean();
        if (!printed_reply) {
            ++tally.lost;
            if (tally.first_lost.empty()) {
                tally.first_lost =
                    "exit code " + std::to_string(run.exit_code) + ", output: " + run.output.substr(0, 200);
            }
        } else if (reply["ok"].get<bool>()) {
            ++tally.ok;
        } else {
            // When "ok" is false, the reply's string error code is the key; an error without a
            // string code is counted under "(no code)".
            const Json* error = reply.contains("error") ? &reply["error"] : nullptr;
            const bool coded = error != nullptr && error->is_object() && error->contains("code") &&
                               (*error)["code"].is_string();
            ++tally.errors[coded ? (*error)["code"].get<std::string>() : std::string("(no code)")];
        }
    }

    // Returns a copy taken under the lock, so the caller can read it without holding the mutex.
    std::map<std::string, ActionTally> Snapshot() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return actions_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, ActionTally> actions_;
};

void WriteBehaviour(const std::wstring& path, const char* behaviour) {
    // Truncates and rewrites the whole file each time; an empty behaviour leaves an empty file.
    std::ofstream file(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    file << behaviour;
}

// Opens the service's pipe as a program that is not Tallowgate would: no checks, no request.
HANDLE OpenForeign() {
    // Share mode 0 and OPEN_EXISTING. The open returns INVALID_HANDLE_VALUE when the pipe is
    // absent or no instance is free, and the foreign threads treat that as a missed turn.
    return ::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Polls every 100 ms. A failing query ends the loop, and the final comparison decides; with status
// still zeroed from the start, that gives false.
bool WaitForState(SC_HANDLE service, DWORD state, DWORD timeout_ms) {
    const ULONGLONG give_up = ::GetTickCount64() + timeout_ms;
    SERVICE_STATUS status{};
    while (::QueryServiceStatus(service, &status) && status.dwCurrentState != state) {
        if (::GetTickCount64() >= give_up) {
            return false;
        }
        ::Sleep(100);
    }
    return status.dwCurrentState == state;
}

// Stops the service and starts it again; false when either did not happen in time.
bool RestartService() {
    const UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const UniqueServiceHandle service(
        manager ? ::OpenServiceW(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS)
                : nullptr);
    if (!service) {
        return false;
    }
    SERVICE_STATUS status{};
    ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    // Stopping may take up to 60 s and starting up to 30 s.
    if (!WaitForState(service.Get(), SERVICE_STOPPED, 60000)) {
        return false;
    }
    return ::StartServiceW(service.Get(), 0, nullptr) && WaitForState(service.Get(), SERVICE_RUNNING, 30000);
}

struct ServiceSample {
    DWORD process_id = 0;
    std::uint64_t private_bytes = 0;
    DWORD handles = 0;
};

// Memory and handles are only read when there is a process id; otherwise all three fields stay 0.
ServiceSample Sample() {
    ServiceSample sample;
    sample.process_id = bench::ServiceProcessId();
    if (sample.process_id != 0) {
        sample.private_bytes = bench::PrivateBytes(sample.process_id);
        sample.handles = bench::HandleCount(sample.process_id);
    }
    return sample;
}

// Processes running the installed program other than the service: workers, or clients.
std::size_t OtherInstances(const std::wstring& program, DWORD service_process_id) {
    std::size_t count = 0;
    // Counts every process running the installed program except the given id; with an id of 0,
    // every instance counts.
    for (const DWORD process_id : testing::ProcessesRunningImage(program)) {
        count += process_id != service_process_id ? 1 : 0;
    }
    return count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::printf("usage: soak_driver SECONDS INSTALL_DIRECTORY\n");
        return 64;
    }
    // A SECONDS value below 10, or one wcstol cannot parse (giving 0), becomes 10.
    const long seconds = std::max(10L, std::wcstol(argv[1], nullptr, 10));
    const std::wstring directory = argv[2];
    const std::wstring program = directory + L"\\Tallowgate.exe";
    const std::wstring behaviour_file = directory + L"\\fixture_behaviour.txt";
    // The behaviour file is emptied before any thread runs, and again after they have all stopped.
    WriteBehaviour(behaviour_file, "");

    const ServiceSample at_start = Sample();
    // Without a service process no bound could be checked, so the run refuses with 1, distinct
    // from the 2 of a failed soak.
    if (at_start.process_id == 0) {
        std::printf("soak_driver: the service is not running\n");
        return 1;
    }
    // Times are on the NowMs clock. The restart comes at started plus half the span, so for 60 s
    // it comes at 30 s.
    const double started = bench::NowMs();
    const double end = started + static_cast<double>(seconds) * 1000.0;
    std::atomic<bool> running{true};
    Tally tally;
    std::atomic<long> foreign_opens{0};
    std::atomic<long> held{0};

    std::vector<std::thread> threads;
    for (int client = 0; client < kLegitimateClients; ++client) {
        threads.emplace_back([&, client] {
            // Loops until running is cleared; a command already running when that happens still
            // finishes and is tallied.
            for (long round = client; running; ++round) {
                const bool health = round % 2 == 0;
                const bench::ChildRun run = bench::RunCommand(
                    program, health ? L"--console-health" : L"--console-collect --accept-privacy-policy=20250530");
                tally.Add(health ? "health" : "collect", run);
            }
        });
    }
    // Opens and closes every 20 ms; only the opens that succeed are counted.
    threads.emplace_back([&] {  // connects and closes at once, again and again
        while (running) {
            const HANDLE pipe = OpenForeign();
            if (pipe != INVALID_HANDLE_VALUE) {
                ++foreign_opens;
                ::CloseHandle(pipe);
            }
            ::Sleep(20);
        }
    });
    // Holds an instance for 2 s, then waits 3 s, so it holds the pipe about two fifths of the
    // time; when an open fails it retries after 50 ms.
    threads.emplace_back([&] {  // takes the instance, reads nothing and holds it for a while
        while (running) {
            const HANDLE pipe = OpenForeign();
            if (pipe == INVALID_HANDLE_VALUE) {
                ::Sleep(50);
                continue;
            }
            ++held;
            ::Sleep(2000);
            ::CloseHandle(pipe);
            ::Sleep(3000);
        }
    });
    // Cycles through kScenarios, one full cycle taking 8+4+4+2 = 18 s. Sleeping in 100 ms steps
    // lets it see running go false within 100 ms.
    threads.emplace_back([&] {  // the vendor library's mood
        for (std::size_t turn = 0; running; ++turn) {
            const Scenario& scenario = kScenarios[turn % std::size(kScenarios)];
            WriteBehaviour(behaviour_file, scenario.behaviour);
            for (int tenth = 0; tenth < scenario.seconds * 10 && running; ++tenth) {
                ::Sleep(100);
            }
        }
    });

    // Clients keep running through the restart, so requests sent while the service is down are
    // tallied like any other.
    while (bench::NowMs() < started + (end - started) / 2) {
        ::Sleep(200);
    }
    const ServiceSample at_middle = Sample();
    // If the restart fails and the service stays stopped, after_restart has process id 0 and the
    // second-half check reports it.
    const bool restarted = RestartService();
    const ServiceSample after_restart = Sample();
    while (bench::NowMs() < end) {
        ::Sleep(200);
    }
    // Clear the flag, then join. Each thread finishes its current step: the holder thread may
    // sleep up to 5 s more, and a client waits for its running command.
    running = false;
    for (std::thread& thread : threads) {
        thread.join();
    }
    WriteBehaviour(behaviour_file, "");
    // A collect that hung is still running in its worker until the service ends it.
    const ULONGLONG give_up = ::GetTickCount64() + kWorkerGraceMs;
    // The service id is read once and used for every poll of the wait below.
    const DWORD service_now = bench::ServiceProcessId();
    // Waits until only the service runs the program, or kWorkerGraceMs has passed.
    while (OtherInstances(program, service_now) > 0 && ::GetTickCount64() < give_up) {
        ::Sleep(200);
    }
    const ServiceSample at_end = Sample();
    // Clients have all joined by now, so any remaining instance other than the service is a
    // worker.
    const std::size_t workers_left = OtherInstances(program, at_end.process_id);
    const double elapsed = (bench::NowMs() - started) / 1000.0;

    // Taken after every join, so no Add can still be running.
    const auto actions = tally.Snapshot();
    long sent = 0, ok = 0, lost = 0;
    std::map<std::string, long> errors;
    for (const auto& [action, counts] : actions) {
        sent += counts.sent;
        ok += counts.ok;
        lost += counts.lost;
        for (const auto& [code, count] : counts.errors) {
            errors[code] += count;
        }
    }
    // Elapsed includes the restart, the joins and the worker wait, so it can exceed SECONDS.
    std::printf("soak: %.0f s, %d legitimate clients, scenarios ok/crash/printing/hang, service restarted once\n",
                elapsed, kLegitimateClients);
    std::printf("  %-44s %10ld\n", "requests sent", sent);
    std::printf("  %-44s %10ld\n", "answered ok", ok);
    for (const auto& [code, count] : errors) {
        std::printf("  %-44s %10ld\n", ("answered with an error: " + code).c_str(), count);
    }
    std::printf("  %-44s %10ld\n", "lost (no reply, no clean local error)", lost);
    for (const auto& [action, counts] : actions) {
        // Quantile sorts a copy. With 101 samples, p99 is the sample at index 0.99*100+0.5 = 99.5,
        // truncated to 99.
        std::printf("  %-44s %7.0f ms %7.0f ms\n", (action + " latency p50, p99").c_str(),
                    bench::Quantile(counts.latencies, 0.5), bench::Quantile(counts.latencies, 0.99));
    }
    std::printf("  %-44s %10ld\n", "foreign connect-and-close opens", foreign_opens.load());
    std::printf("  %-44s %10ld\n", "foreign connect-and-hold takes", held.load());
    std::printf("  %-44s %10s %12s %8s\n", "service", "process", "private MB", "handles");
    const auto row = [](const char* when, const ServiceSample& sample) {
        std::printf("  %-44s %10lu %12.2f %8lu\n", when, sample.process_id,
                    static_cast<double>(sample.private_bytes) / (1024.0 * 1024.0), sample.handles);
    };
    row("at start", at_start);
    row("middle, before the stop", at_middle);
    row("middle, after the start", after_restart);
    row("at end", at_end);
    std::printf("  %-44s %10zu\n", "workers left behind", workers_left);

    bool passed = true;
    const auto fail = [&passed](const std::string& why) {
        std::printf("FAILED: %s\n", why.c_str());
        passed = false;
    };
    // One failure line for each action that lost any request.
    if (lost > 0) {
        for (const auto& [action, counts] : actions) {
            if (counts.lost > 0) {
                fail(std::to_string(counts.lost) + " " + action + " requests lost; first: " + counts.first_lost);
            }
        }
    }
    // Without this check, a run where every request got an error code would pass with nothing
    // lost.
    if (ok == 0) {
        fail("no request was answered ok");
    }
    if (!restarted) {
        fail("the service did not stop and start again in time");
    }
    if (workers_left > 0) {
        fail("workers left behind");
    }
    // A half cannot be watched when the service had no process at its start, changed process
    // within it, or its memory could not be read; that fails the run rather than skipping the
    // check.
    const auto check_growth = [&fail](const char* half, const ServiceSample& from, const ServiceSample& to) {
        if (from.process_id == 0 || from.process_id != to.process_id || from.private_bytes == 0) {
            fail(std::string("the service could not be watched through the ") + half);
            return;
        }
        // Signed, so a service that shrank gives negative growth and passes. For example, 20.0 MB
        // to 23.5 MB is 3.5 MB, under the bound.
        const auto grown = static_cast<std::int64_t>(to.private_bytes) - static_cast<std::int64_t>(from.private_bytes);
        if (grown > kPrivateGrowthBound) {
            fail(std::string("private bytes grew by more than 4 MB in the ") + half);
        }
        // The same for handles: 150 to 215 is 65, which fails.
        if (static_cast<std::int64_t>(to.handles) - static_cast<std::int64_t>(from.handles) > kHandleGrowthBound) {
            fail(std::string("handles grew by more than 64 in the ") + half);
        }
    };
    check_growth("first half", at_start, at_middle);
    check_growth("second half", after_restart, at_end);
    std::printf("bounds: no loss, no worker left, private bytes +4 MB and handles +64 at most per half\n");
    std::fflush(stdout);
    // 0 when every check passed and 2 otherwise, apart from the 64 and 1 returned earlier for bad
    // usage and a missing service.
    return passed ? 0 : 2;
}
