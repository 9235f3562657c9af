// Memory through health: asks the running service for health again and again through the
// console client and compares the service's private bytes once the first requests have settled
// what it keeps for good with those at the end. The service loads and frees the vendor library
// for every health answer, so whatever a load leaves behind shows here, request by request.
//   bench_health_memory REQUESTS SETTLED PROGRAM
// Exits 0 when every request was answered ok and the growth from request SETTLED to the last
// stayed within the bound; 2 otherwise.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "child_run.h"
#include "service_probe.h"

namespace {

constexpr std::uint64_t kGrowthBoundBytes = 2 * 1024 * 1024;

struct Sample {
    std::uint64_t private_bytes = 0;
    DWORD handles = 0;
};

Sample Take(DWORD process_id) {
    return Sample{bench::PrivateBytes(process_id), bench::HandleCount(process_id)};
}

double Megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::printf("usage: bench_health_memory REQUESTS SETTLED PROGRAM\n");
        return 64;
    }
    const long requests = std::wcstol(argv[1], nullptr, 10);
    const long settled = std::wcstol(argv[2], nullptr, 10);
    const std::wstring program = argv[3];
    if (requests < 1 || settled < 1 || settled >= requests) {
        std::printf("bench_health_memory: SETTLED must lie between 1 and REQUESTS\n");
        return 64;
    }
    const DWORD service = bench::ServiceProcessId();
    if (service == 0) {
        std::printf("bench_health_memory: the service is not running\n");
        return 1;
    }
    const Sample first = Take(service);
    Sample at_settled;
    long answered_ok = 0;
    std::string first_failure;
    const double start = bench::NowMs();
    for (long request = 1; request <= requests; ++request) {
        const bench::ChildRun run = bench::RunCommand(program, L"--console-health");
        if (run.started && run.exit_code == 0 && run.output.find("\"ok\":true") != std::string::npos) {
            ++answered_ok;
        } else if (first_failure.empty()) {
            first_failure = "request " + std::to_string(request) + ": exit code " + std::to_string(run.exit_code) +
                            ", output: " + run.output.substr(0, 300);
        }
        if (request == settled) {
            at_settled = Take(service);
        }
    }
    const Sample last = Take(service);
    const double seconds = (bench::NowMs() - start) / 1000.0;
    const bool same_process = bench::ServiceProcessId() == service;

    const std::int64_t growth =
        static_cast<std::int64_t>(last.private_bytes) - static_cast<std::int64_t>(at_settled.private_bytes);
    std::printf("memory through health: %ld requests in %.0f s, %ld answered ok\n", requests, seconds, answered_ok);
    std::printf("  %-40s %12s %8s\n", "service", "private MB", "handles");
    std::printf("  %-40s %12.2f %8lu\n", "before the first request", Megabytes(first.private_bytes), first.handles);
    std::printf("  %-40s %12.2f %8lu\n", ("after request " + std::to_string(settled)).c_str(),
                Megabytes(at_settled.private_bytes), at_settled.handles);
    std::printf("  %-40s %12.2f %8lu\n", ("after request " + std::to_string(requests)).c_str(),
                Megabytes(last.private_bytes), last.handles);
    std::printf("  growth from request %ld to %ld: %.2f MB (%.1f KB per request), bound %.0f MB\n", settled, requests,
                static_cast<double>(growth) / (1024.0 * 1024.0),
                static_cast<double>(growth) / 1024.0 / static_cast<double>(requests - settled),
                Megabytes(kGrowthBoundBytes));
    bool passed = true;
    if (!first_failure.empty()) {
        std::printf("FAILED: %ld requests not answered ok; first: %s\n", requests - answered_ok, first_failure.c_str());
        passed = false;
    }
    if (!same_process) {
        std::printf("FAILED: the service's process changed during the run (it ended or was restarted)\n");
        passed = false;
    }
    if (at_settled.private_bytes == 0 || last.private_bytes == 0) {
        std::printf("FAILED: the service's memory could not be read\n");
        passed = false;
    } else if (growth > static_cast<std::int64_t>(kGrowthBoundBytes)) {
        std::printf("FAILED: the service grew by more than the bound\n");
        passed = false;
    }
    std::fflush(stdout);
    return passed ? 0 : 2;
}
