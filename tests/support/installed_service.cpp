#include "support/installed_service.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include "fixtures/vendor_library/vendor_fixture.h"
#include "support/process_runner.h"

namespace terminal_collector::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kServicesLog = L"C:\\tallowgate-test\\services.log";
const fs::path kSc = L"C:\\windows\\system32\\sc.exe";
const fs::path kNet = L"C:\\windows\\system32\\net.exe";

}  // namespace

void InstallProgramFiles() {
    fs::create_directories(kInstallDirectory);
    fs::copy_file(ProgramPath(), kInstalledProgram, fs::copy_options::overwrite_existing);
    fs::copy_file(FixtureImagePath(FixtureImage::kVendorLibrary), kInstallDirectory / L"WinDataCollect.dll",
                  fs::copy_options::overwrite_existing);
    // Writes the default behaviour file, so a file left by an earlier SetInstalledLibraryBehaviour
    // call does not carry over.
    SetInstalledLibraryBehaviour("result=0\nlength=16\n");
}

void SetInstalledLibraryBehaviour(const std::string& lines) {
    // Binary mode keeps each \n as a single LF byte; the stream truncates any earlier file and
    // closes at the end of the statement.
    std::ofstream(kInstallDirectory / L"fixture_behaviour.txt", std::ios::binary) << lines;
}

std::string InstallAndStartService() {
    // Removing first lets sc create succeed when an earlier run left the service behind.
    RemoveService();
    InstallProgramFiles();
    // The install directory contains a space, so the executable path is quoted inside binPath.
    const std::wstring binary_path = L"\"" + kInstalledProgram.native() + L"\" --service";
    const ProcessRun created = RunProcess(kSc, {L"create", kInstalledServiceName, L"binPath=", binary_path});
    if (created.exit_code != 0) {
        return "sc create failed: " + created.standard_output;
    }
    const ProcessRun started = RunProcess(kNet, {L"start", kInstalledServiceName});
    if (started.exit_code != 0) {
        return "net start failed: " + started.standard_output + started.standard_error;
    }
    if (!WaitForServiceState("RUNNING")) {
        return "not running: " + ServiceState();
    }
    return {};
}

void RemoveService() {
    RunProcess(kNet, {L"stop", kInstalledServiceName});
    RunProcess(kSc, {L"delete", kInstalledServiceName});
    std::error_code ignored;
    fs::remove_all(kInstallDirectory, ignored);
}

std::string ServiceState() {
    return RunProcess(kSc, {L"query", kInstalledServiceName}).standard_output;
}

bool WaitForServiceState(const char* state) {
    // Counted in time, not in looks: each look starts sc, which takes a while of its own.
    const ULONGLONG give_up = ::GetTickCount64() + 30000;
    for (;;) {
        if (ServiceState().find(state) != std::string::npos) {
            return true;
        }
        if (::GetTickCount64() >= give_up) {
            return false;
        }
        ::Sleep(100);
    }
}

std::vector<CapturedEvent> ServiceEvents() {
    std::ifstream in(kServicesLog, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return ParseEventLogLines(text.str());
}

std::vector<CapturedEvent> ServiceRequestEvents(const std::string& request_id) {
    const std::wstring prefix = L"event=request request_id=" + std::wstring(request_id.begin(), request_id.end());
    std::vector<CapturedEvent> events;
    // Rereads the whole log on each try, up to 50 tries 100 ms apart, about 5 s plus the time of
    // the reads; it stops at the first try that finds an entry.
    for (int attempt = 0; attempt < 50 && events.empty(); ++attempt) {
        events = EventsStartingWith(ServiceEvents(), prefix);
        if (events.empty()) {
            ::Sleep(100);
        }
    }
    return events;
}

}  // namespace terminal_collector::testing
