// A program with a local array, so that the stack protector guards it, for the tests of the
// shipped-program check: built like the program and with one hardening measure left out.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    char name[32] = {};
    std::strncpy(name, argv[0], sizeof(name) - 1);
    std::puts(name);
    return argc > 1 ? 1 : 0;
}
