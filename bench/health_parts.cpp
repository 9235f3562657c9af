// Where the time of a health round trip goes, part by part, measured here in a process of its
// own with the very functions the client and the service call, against the running service:
//   bench_health_parts ITERATIONS LIBRARY
// LIBRARY is the installed vendor library. Prints the median and minimum of each part in ms.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "collector/collector_library.h"
#include "collector/result_documents.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/product_names.h"
#include "platform/service_process.h"
#include "quantile.h"
#include "service/health_answerer.h"
#include "service_probe.h"

namespace {

using namespace terminal_collector;

// A labelled action and its times in ms; samples fill only in recorded rounds.
struct Part {
    const char* name;
    std::function<void()> run;
    std::vector<double> samples = {};
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::printf("usage: bench_health_parts ITERATIONS LIBRARY\n");
        return 64;
    }
    // A count that is non-numeric or below 1 becomes 1, so every part has at least one sample and
    // the min_element at the end always has an element.
    const int iterations = std::max(1, static_cast<int>(std::wcstol(argv[1], nullptr, 10)));
    const std::filesystem::path library = argv[2];
    // The parts that check the server's image run against this process id, so the service has to
    // be running first.
    const DWORD service = bench::ServiceProcessId();
    if (service == 0) {
        std::printf("bench_health_parts: the service is not running\n");
        return 1;
    }
    std::filesystem::path own_program;
    std::uint32_t windows_error = 0;
    // This executable's canonical path is what the standard-user check compares with the service's
    // configured program.
    if (!GetCanonicalProcessImagePath(::GetCurrentProcess(), own_program, windows_error)) {
        std::printf("bench_health_parts: own image path unknown (windows error %u)\n",
                    static_cast<unsigned>(windows_error));
        return 1;
    }
    // Built once, outside the timed loop, so the health-thread part measures only the Answer
    // calls.
    HealthAnswerer answerer(library, kHealthTimeoutMs);

    // Each part is timed for its cost alone; what it answers does not matter here.
    std::vector<Part> parts = {
        {"client: service process id from the service manager",
         [] {
             std::uint32_t error = 0;
             static_cast<void>(QueryServiceProcessId(kServiceName, error));
         }},
        {"client: server runs the same executable (image paths)",
         [service] {
             std::uint32_t error = 0;
             // The same image-path comparison the client makes against the service's process.
             static_cast<void>(RunsOwnExecutable(service, error));
         }},
        {"client, standard user: the service's configured program",
         [&own_program] {
             std::uint32_t error = 0;
             static_cast<void>(IsServiceProgram(kServiceName, own_program, error));
         }},
        {"service: client runs the same executable (image paths)",
         [] {
             std::uint32_t error = 0;
             // This process's own id takes the client's place, timing the comparison the service
             // makes on a connecting client.
             static_cast<void>(RunsOwnExecutable(::GetCurrentProcessId(), error));
         }},
        {"service: own canonical image path alone",
         [] {
             std::filesystem::path path;
             std::uint32_t error = 0;
             static_cast<void>(GetCanonicalProcessImagePath(::GetCurrentProcess(), path, error));
         }},
        {"service: health answer, library loaded on this thread",
         [&library] {
             // The library object is made anew in every run, so each sample holds its loading as
             // well as building the document.
             CollectorLibrary loaded(library);
             // A fixed request id in the 36-character form the client sends.
             BuildHealthDocument("00000000-0000-4000-8000-000000000000", loaded);
         }},
        {"service: health answer on the health thread",
         [&answerer] { answerer.Answer("00000000-0000-4000-8000-000000000000", nullptr); }},
    };
    // Round -1 runs every part once unrecorded to warm images and caches; within each round the
    // parts always run in the listed order.
    for (int round = -1; round < iterations; ++round) {
        for (Part& part : parts) {
            const double start = bench::NowMs();
            part.run();
            if (round >= 0) {
                part.samples.push_back(bench::NowMs() - start);
            }
        }
    }
    std::printf("parts of a health round trip, %d iterations, times in ms\n", iterations);
    std::printf("  %-56s %9s %9s\n", "part", "median", "min");
    for (const Part& part : parts) {
        // The minimum is the run least disturbed by other load on the machine, next to the median.
        std::printf("  %-56s %9.3f %9.3f\n", part.name, bench::Quantile(part.samples, 0.5),
                    *std::min_element(part.samples.begin(), part.samples.end()));
    }
    std::fflush(stdout);
    return 0;
}
