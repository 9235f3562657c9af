// Runs one collection against the library named by its only argument, in a process of its
// own, so tests can watch a vendor call that hangs or crashes. Exit code 0 when the
// collection succeeded, 1 when it reported a failure, 64 for a wrong command line.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <optional>
#include <string>

#include "collector/collector_library.h"
#include "platform/unique_handle.h"

int main() {
    using namespace terminal_collector;
    int count = 0;
    const LocalMemoryHolder arguments(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!arguments || count != 2) {
        return 64;
    }
    const std::filesystem::path library_path = static_cast<LPWSTR*>(arguments.Get())[1];
    CollectorLibrary library(library_path, [] { return std::optional<std::string>(); });
    const CollectionResult result = library.Collect();
    std::printf("code=%s\n", result.status.code.c_str());
    return result.status.ok ? 0 : 1;
}
