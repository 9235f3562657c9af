// Baseline child: writes the given number of bytes to standard output and exits with 0, the
// least a worker run can do.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    const unsigned long count = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 0;
    const std::string bytes(count, 'x');
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD offset = 0;
    while (offset < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(output, bytes.data() + offset, static_cast<DWORD>(bytes.size() - offset), &written, nullptr)) {
            return 1;
        }
        offset += written;
    }
    return 0;
}
