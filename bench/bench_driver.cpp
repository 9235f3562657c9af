// Times Tallowgate's console round trips against the running service, side by side with
// baselines made of trivial programs, all from inside Wine: every figure starts at
// CreateProcessW and ends when the child has exited and its output is read, so the cost of
// starting Wine itself from Linux is in none of them.
//   bench_driver ITERATIONS PROGRAM BASELINE_DIRECTORY
// PROGRAM is the installed Tallowgate.exe (the service only answers its own executable);
// BASELINE_DIRECTORY holds bench_pipe_server.exe, bench_pipe_client.exe and bench_child.exe.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "child_run.h"
#include "platform/process_launcher.h"
#include "platform/unique_handle.h"

namespace {

using bench::ChildRun;
using bench::MakeChildStdio;
using bench::NowMs;
using bench::Quote;
using bench::RunCommand;
using terminal_collector::UniqueHandle;

// No child of a benchmark round takes nearly this long; one that does is ended.
constexpr DWORD kChildTimeoutMs = 60000;

void Fail(const char* what) {
    std::printf("bench_driver: %s failed (Windows error %lu)\n", what, ::GetLastError());
    std::fflush(stdout);
    ::ExitProcess(1);
}

struct ReaderState {
    HANDLE read_end = nullptr;
    std::string data;
};

DWORD WINAPI ReadAll(LPVOID parameter) {
    auto& state = *static_cast<ReaderState*>(parameter);
    char buffer[4096];
    DWORD count = 0;
    while (::ReadFile(state.read_end, buffer, sizeof buffer, &count, nullptr) && count > 0) {
        state.data.append(buffer, count);
    }
    return 0;
}

// The least a worker run costs: a child created inside a kill-on-close job with exactly its
// two standard handles, its output drained by a reader thread, its exit waited for.
ChildRun RunInJob(const std::wstring& application, const std::wstring& arguments) {
    ChildRun run;
    const double start = NowMs();
    UniqueHandle reader_end, writer, nul;
    if (!MakeChildStdio(reader_end, writer, nul)) {
        return run;
    }
    terminal_collector::LaunchOptions options;
    options.application = application;
    options.command_line = Quote(application) + L" " + arguments;
    options.stdin_handle = nul.Get();
    options.stdout_handle = writer.Get();
    options.stderr_handle = nul.Get();
    options.no_console_window = true;
    terminal_collector::JobProcess child;
    std::uint32_t launch_error = 0;
    if (!terminal_collector::LaunchInJob(options, child, launch_error)) {
        return run;
    }
    ReaderState state;
    state.read_end = reader_end.Get();
    UniqueHandle reader(::CreateThread(nullptr, 0, ReadAll, &state, 0, nullptr));
    writer.Reset();
    nul.Reset();
    if (child.Wait(kChildTimeoutMs) != WAIT_OBJECT_0) {
        child.Terminate(1, kChildTimeoutMs);
    }
    ::WaitForSingleObject(reader.Get(), kChildTimeoutMs);
    child.GetExitCode(run.exit_code);
    run.output = std::move(state.data);
    reader.Reset();
    child = terminal_collector::JobProcess();
    reader_end.Reset();
    run.ms = NowMs() - start;
    run.started = true;
    return run;
}

// The reply's payload size: the console prints it as one line.
std::size_t ReplySize(const std::string& output) {
    std::size_t size = output.size();
    if (size > 0 && output[size - 1] == '\n') {
        --size;
    }
    if (size > 0 && output[size - 1] == '\r') {
        --size;
    }
    return size;
}

// The request the console client sends: compact, keys in order, a 36-character id.
std::size_t RequestSize(const std::string& action) {
    return (R"({"action":")" + action + R"(","protocol_version":1,"request_id":")" + std::string(36, '0') + "\"}")
        .size();
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

struct Series {
    explicit Series(const char* series_name) : name(series_name) {}

    const char* name;
    std::vector<double> samples;
    int unexpected = 0;
    std::string first_unexpected;

    void Add(const ChildRun& run, bool expected) {
        samples.push_back(run.ms);
        if (!expected && unexpected++ == 0) {
            first_unexpected = "exit code " + std::to_string(run.exit_code) + ", output: " + run.output.substr(0, 300);
        }
    }
    double Quantile(double q) const {
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        if (sorted.empty()) {
            return 0;
        }
        // Median as the mean of the middle pair; other quantiles by nearest rank.
        if (q == 0.5) {
            const std::size_t middle = sorted.size() / 2;
            return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
        }
        std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
        rank = std::clamp<std::size_t>(rank, 1, sorted.size());
        return sorted[rank - 1];
    }
    double Min() const { return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end()); }
};

void PrintRow(const Series& series) {
    std::printf("  %-56s %9.2f %9.2f %9.2f\n", series.name, series.Quantile(0.5), series.Quantile(0.9), series.Min());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::printf("usage: bench_driver ITERATIONS PROGRAM BASELINE_DIRECTORY\n");
        return 64;
    }
    const int iterations = std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10)));
    const std::wstring program = argv[2];
    const std::wstring baseline_directory = argv[3];
    const std::wstring pipe_server = baseline_directory + L"\\bench_pipe_server.exe";
    const std::wstring pipe_client = baseline_directory + L"\\bench_pipe_client.exe";
    const std::wstring child = baseline_directory + L"\\bench_child.exe";
    const std::wstring health_arguments = L"--console-health";
    const std::wstring collect_arguments = L"--console-collect --accept-privacy-policy=20250530";

    // One run of each command first: it warms the caches and tells the reply sizes.
    const ChildRun first_health = RunCommand(program, health_arguments);
    const ChildRun first_collect = RunCommand(program, collect_arguments);
    if (!first_health.started || !first_collect.started) {
        Fail("starting the program");
    }
    if (!Contains(first_health.output, "\"request_id\"") || !Contains(first_collect.output, "\"request_id\"")) {
        std::printf("bench_driver: the service gave no reply\n  health: %s\n  collect: %s\n",
                    first_health.output.c_str(), first_collect.output.c_str());
        return 1;
    }
    const std::size_t health_request = RequestSize("health");
    const std::size_t health_reply = ReplySize(first_health.output);
    const std::size_t collect_request = RequestSize("collect");
    const std::size_t collect_reply = ReplySize(first_collect.output);
    // The worker hands its reply to the service as one frame.
    const std::size_t worker_output = 4 + collect_reply;

    // The baseline server lives in a kill-on-close job of ours: it ends with this driver.
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\tallowgate-bench-baseline-" + std::to_wstring(::GetCurrentProcessId());
    terminal_collector::LaunchOptions server_options;
    server_options.application = pipe_server;
    server_options.command_line = Quote(pipe_server) + L" " + pipe_name;
    terminal_collector::JobProcess server;
    std::uint32_t server_error = 0;
    if (!terminal_collector::LaunchInJob(server_options, server, server_error)) {
        ::SetLastError(server_error);
        Fail("starting bench_pipe_server.exe");
    }
    bool listening = false;
    for (int attempt = 0; attempt < 1000 && !listening; ++attempt) {
        listening = ::WaitNamedPipeW(pipe_name.c_str(), 10) != 0;
        if (!listening) {
            ::Sleep(10);
        }
    }
    if (!listening) {
        Fail("waiting for bench_pipe_server.exe");
    }

    const std::wstring pipe_health_arguments =
        pipe_name + L" " + std::to_wstring(health_request) + L" " + std::to_wstring(health_reply);
    const std::wstring pipe_collect_arguments =
        pipe_name + L" " + std::to_wstring(collect_request) + L" " + std::to_wstring(collect_reply);
    const std::wstring child_arguments = std::to_wstring(worker_output);

    Series health("health round trip (console client + service)");
    Series pipe_health("baseline: pipe exchange, health frame sizes");
    Series collect("collect round trip (console client + service + worker)");
    Series pipe_collect("baseline: pipe exchange, collect frame sizes");
    Series spawn("baseline: job-bound child spawn, output read");
    Series pipe_and_spawn("baseline: pipe exchange + spawn, collect sizes");
    // Not a baseline: how much of a round trip is the program's own start and exit.
    Series program_start("for scale: program start alone (usage error, no pipe)");

    // One round unrecorded so that every program's image is warm before timing.
    for (int round = -1; round < iterations; ++round) {
        const ChildRun h = RunCommand(program, health_arguments);
        const ChildRun ph = RunCommand(pipe_client, pipe_health_arguments);
        const ChildRun c = RunCommand(program, collect_arguments);
        const ChildRun pc = RunCommand(pipe_client, pipe_collect_arguments);
        const ChildRun s = RunInJob(child, child_arguments);
        const ChildRun p = RunCommand(program, L"");
        if (round < 0) {
            continue;
        }
        health.Add(h, h.started && h.exit_code == 0 && Contains(h.output, "\"ok\":true"));
        pipe_health.Add(ph, ph.started && ph.exit_code == 0 && ReplySize(ph.output) == health_reply);
        collect.Add(c, c.started && Contains(c.output, "\"result\"") && ReplySize(c.output) > 0);
        pipe_collect.Add(pc, pc.started && pc.exit_code == 0 && ReplySize(pc.output) == collect_reply);
        spawn.Add(s, s.started && s.exit_code == 0 && s.output.size() == worker_output);
        ChildRun sum;
        sum.ms = pc.ms + s.ms;
        pipe_and_spawn.Add(sum, true);
        program_start.Add(p, p.started && p.exit_code == 64);
    }

    std::printf("Tallowgate benchmark, %d iterations (plus one warm-up round), times in ms\n", iterations);
    std::printf(
        "frame payload bytes: health request %zu, reply %zu; collect request %zu, reply %zu; "
        "worker output %zu\n",
        health_request, health_reply, collect_request, collect_reply, worker_output);
    const char* collect_code = Contains(first_collect.output, "\"code\":\"COLLECT_FAILED\"")
                                   ? " (incomplete collection: the development library leaves fields out)"
                                   : "";
    std::printf("collect exit code %lu%s\n\n", first_collect.exit_code, collect_code);
    std::printf("  %-56s %9s %9s %9s\n", "measurement", "median", "p90", "min");
    for (const Series* series :
         {&health, &pipe_health, &collect, &pipe_collect, &spawn, &pipe_and_spawn, &program_start}) {
        PrintRow(*series);
    }
    std::printf("\n");
    std::printf("  %-56s %9.2f\n", "ratio health / pipe exchange", health.Quantile(0.5) / pipe_health.Quantile(0.5));
    std::printf("  %-56s %9.2f\n", "ratio collect / (pipe exchange + spawn)",
                collect.Quantile(0.5) / pipe_and_spawn.Quantile(0.5));
    // Minima suffer least from a busy machine.
    std::printf("  %-56s %9.2f\n", "ratio health / pipe exchange, minima", health.Min() / pipe_health.Min());
    std::printf("  %-56s %9.2f\n", "ratio collect / (pipe exchange + spawn), minima",
                collect.Min() / pipe_and_spawn.Min());
    // A health round trip is one start of the program plus the exchange and the checks on both
    // sides; at minima, what the checks and the service add shows against the bare start.
    std::printf("  %-56s %9.2f\n", "ratio health / program start alone, minima", health.Min() / program_start.Min());
    std::printf("  %-56s %9.2f\n", "health over the program start alone (min ms)", health.Min() - program_start.Min());
    std::printf("  %-56s %9.2f\n", "health over its baseline (median ms)",
                health.Quantile(0.5) - pipe_health.Quantile(0.5));
    std::printf("  %-56s %9.2f\n", "collect over its baseline (median ms)",
                collect.Quantile(0.5) - pipe_and_spawn.Quantile(0.5));
    int unexpected_total = 0;
    for (const Series* series : {&health, &pipe_health, &collect, &pipe_collect, &spawn, &program_start}) {
        if (series->unexpected > 0) {
            std::printf("\nwarning: %d unexpected runs in \"%s\"; first: %s\n", series->unexpected, series->name,
                        series->first_unexpected.c_str());
            unexpected_total += series->unexpected;
        }
    }
    std::fflush(stdout);
    return unexpected_total == 0 ? 0 : 2;
}
