#include <string>
#include <vector>

#include "app/command_line.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.emplace_back(argv[index]);
    }
    return terminal_collector::RunCommandLine(arguments);
}
