/*
 * Hands the arguments to RunProgram with the standard start and returns its exit code.
 */
#include "app/program_start.h"

int wmain(int argc, wchar_t** argv) {
    return terminal_collector::RunProgram(argc, argv, terminal_collector::StandardProgramStart());
}
