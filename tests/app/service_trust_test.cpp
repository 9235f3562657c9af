// Whom the program's clients talk to: only the running service's own process, running the
// same executable file. A stand-in on the service's pipe name hears nothing from the built
// program, whether the service is missing or merely stopped; the installed service, running,
// is served as before, also to a client that may not open its process; and a client queued
// behind a long collect learns at once that the service stopped.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_client.h"
#include "pipe/pipe_io.h"
#include "platform/paths.h"
#include "platform/product_names.h"
#include "platform/request_id_generator.h"
#include "platform/service_process.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "support/case_names.h"
#include "support/installed_service.h"
#include "support/process_list.h"
#include "support/process_runner.h"
#include "support/stand_in_pipe_server.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::ProcessRun;
using testing::StandInPipeServer;
using Clock = std::chrono::steady_clock;

const fs::path kNet = L"C:\\windows\\system32\\net.exe";
constexpr wchar_t kConsent[] = L"--accept-privacy-policy=20250530";

struct ConsoleCommand {
    const char* name;
    std::vector<std::wstring> arguments;
};

const std::vector<ConsoleCommand>& ConsoleCommands() {
    static const std::vector<ConsoleCommand> commands = {{"health", {L"--console-health"}},
                                                         {"collect", {L"--console-collect", kConsent}}};
    return commands;
}

// One line, the unavailable service's reply under the run's own id, exit 2.
void ExpectServiceUnavailablePrinted(const ProcessRun& run) {
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 2u) << run.standard_output;
    const std::string id = ParseDocument(run.standard_output).value("request_id", "");
    EXPECT_TRUE(IsValidRequestId(id)) << run.standard_output;
    EXPECT_EQ(run.standard_output,
              SerializeDocument(MakeErrorReply(id, "SERVICE_UNAVAILABLE", "collector service is unavailable")) +
                  "\r\n");
    EXPECT_EQ(run.standard_error, "");
}

// The built program's console modes, each against a squatter on the service's pipe name that
// is not the service: the user is told the service is unavailable, and the squatter gets not
// one byte.
void ExpectConsoleRefusesSquatter(const fs::path& program) {
    const auto& commands = ConsoleCommands();
    std::vector<std::string> received;  // by the squatter's thread; read once it has been joined
    std::vector<ProcessRun> runs;
    {
        StandInPipeServer squatter(
            [&](HANDLE pipe, HANDLE stop) { received.push_back(testing::ReadUntilClientCloses(pipe, stop)); },
            static_cast<int>(commands.size()));
        ASSERT_TRUE(squatter.Listening());
        for (const ConsoleCommand& command : commands) {
            runs.push_back(testing::RunProcess(program, command.arguments, {}, 60000));
        }
    }
    for (std::size_t index = 0; index < commands.size(); ++index) {
        SCOPED_TRACE(commands[index].name);
        ExpectServiceUnavailablePrinted(runs[index]);
    }
    // Each client connected, looked, and left without writing.
    EXPECT_EQ(received, std::vector<std::string>(commands.size())) << "the squatter was sent bytes";
}

// Whether the real check trusts the server of a pipe this process has just opened.
bool RealCheckTrusts(const std::wstring& pipe_name) {
    const UniqueHandle pipe(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED, nullptr));
    EXPECT_TRUE(pipe) << ::GetLastError();
    return pipe && IsServedByService(pipe.Get());
}

TEST(ServiceTrustTest, SquatterWhileNoServiceIsInstalled) {
    testing::RemoveService();
    ASSERT_EQ(testing::ServiceState().find("RUNNING"), std::string::npos);
    // Nothing on the pipe at all: the same answer.
    ExpectServiceUnavailablePrinted(testing::RunProcess(testing::ProgramPath(), {L"--console-health"}, {}, 60000));
    ExpectConsoleRefusesSquatter(testing::ProgramPath());
    // A squatter in this very executable is refused by the real check too.
    StandInPipeServer squatter([](HANDLE pipe, HANDLE stop) { testing::ReadUntilClientCloses(pipe, stop); });
    ASSERT_TRUE(squatter.Listening());
    EXPECT_FALSE(RealCheckTrusts(kPipeName));
}

// Installed and stopped, the service has no process; the squatter runs the very file the
// installed service would, so only the state of the service gives it away.
TEST(ServiceTrustTest, SquatterWhileTheServiceIsStopped) {
    ASSERT_EQ(testing::InstallAndStartService(), "");
    testing::RunProcess(kNet, {L"stop", testing::kInstalledServiceName});
    ASSERT_TRUE(testing::WaitForServiceState("STOPPED")) << testing::ServiceState();
    std::uint32_t windows_error = 0;
    EXPECT_EQ(QueryServiceProcessId(testing::kInstalledServiceName, windows_error), 0u);
    EXPECT_EQ(windows_error, static_cast<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE));
    ExpectConsoleRefusesSquatter(testing::kInstalledProgram);
    {
        StandInPipeServer squatter([](HANDLE pipe, HANDLE stop) { testing::ReadUntilClientCloses(pipe, stop); });
        ASSERT_TRUE(squatter.Listening());
        EXPECT_FALSE(RealCheckTrusts(kPipeName));
    }
    testing::RemoveService();
}

class RunningServiceTrustTest : public testing::InstalledServiceTest {};

// The installed program, the same file as the service, is served by the running service.
class TrustedConsoleCommandTest : public RunningServiceTrustTest,
                                  public ::testing::WithParamInterface<ConsoleCommand> {};

TEST_P(TrustedConsoleCommandTest, TheServiceItselfIsTrusted) {
    const ProcessRun run = testing::RunProcess(testing::kInstalledProgram, GetParam().arguments, {}, 60000);
    EXPECT_EQ(run.exit_code, 0u) << run.standard_output;
    EXPECT_EQ(ParseDocument(run.standard_output).value("ok", false), true) << run.standard_output;
}

INSTANTIATE_TEST_SUITE_P(RunningServiceTrustTest, TrustedConsoleCommandTest, ::testing::ValuesIn(ConsoleCommands()),
                         testing::RowName());

// Each half of the check on its own: a server that runs this test's own executable but is not
// the service's process, and the service's process, which runs another executable than this test.
TEST_F(RunningServiceTrustTest, EachHalfOfTheCheckRefusesOnItsOwn) {
    std::uint32_t windows_error = 0;
    const std::uint32_t service_process = QueryServiceProcessId(testing::kInstalledServiceName, windows_error);
    ASSERT_NE(service_process, 0u) << windows_error;

    const std::wstring own_name = testing::UniquePipeName();
    StandInPipeServer own_server([](HANDLE pipe, HANDLE stop) { testing::ReadUntilClientCloses(pipe, stop); }, 1,
                                 own_name);
    ASSERT_TRUE(own_server.Listening());
    EXPECT_FALSE(RealCheckTrusts(own_name)) << "a server of the client's own executable that is not the service";

    const UniqueHandle pipe(::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OVERLAPPED, nullptr));
    ASSERT_TRUE(pipe) << ::GetLastError();
    ULONG server_process = 0;
    ASSERT_TRUE(::GetNamedPipeServerProcessId(pipe.Get(), &server_process)) << ::GetLastError();
    EXPECT_EQ(server_process, service_process);
    EXPECT_FALSE(IsServedByService(pipe.Get())) << "the service's process, running another executable";
    // The service refuses this test as a client of another executable without waiting for a
    // request; take its answer so that it is not left flushing to nobody.
    const PipeFrameRead denial = ReadPipeFrame(pipe.Get(), nullptr, ::GetTickCount64() + 10000);
    EXPECT_TRUE(denial.ok) << denial.error_code << " " << denial.windows_error;
}

// What a standard user's client, refused the service's process, trusts instead: the program the
// service control manager starts the service from. Only that very file counts, and a configured
// program on another machine is refused before anything is opened.
TEST_F(RunningServiceTrustTest, ServiceProgramIsTheConfiguredFileOnly) {
    const fs::path other_service_program = L"N:\\Tallowgate.exe";
    constexpr wchar_t kOtherService[] = L"TallowgateTrustRemote";
    const fs::path sc = L"C:\\windows\\system32\\sc.exe";
    testing::RunProcess(sc, {L"delete", kOtherService});
    ASSERT_EQ(testing::RunProcess(
                  sc, {L"create", kOtherService, L"binPath=", L"\"" + other_service_program.native() + L"\" --service"})
                  .exit_code,
              0u);

    fs::path installed;
    fs::path build_copy;
    std::uint32_t windows_error = 0;
    ASSERT_TRUE(GetCanonicalFilePath(testing::kInstalledProgram, installed, windows_error)) << windows_error;
    ASSERT_TRUE(GetCanonicalFilePath(testing::ProgramPath(), build_copy, windows_error)) << windows_error;
    std::wstring shouted = installed.native();
    for (wchar_t& unit : shouted) {
        unit = static_cast<wchar_t>(::towupper(unit));
    }

    struct Case {
        const char* name;
        const wchar_t* service;
        fs::path program;
        bool expected;
        std::uint32_t expected_error;
    };
    const Case cases[] = {
        {"the installed program", testing::kInstalledServiceName, installed, true, 0},
        {"the same in other letter case", testing::kInstalledServiceName, shouted, true, 0},
        {"a copy of the same bytes elsewhere", testing::kInstalledServiceName, build_copy, false, 0},
        {"no such service", L"TallowgateNoSuchService", installed, false, ERROR_SERVICE_DOES_NOT_EXIST},
        {"configured on a network drive", kOtherService, installed, false, ERROR_NETWORK_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows_error = 12345;
        EXPECT_EQ(IsServiceProgram(c.service, c.program, windows_error), c.expected);
        EXPECT_EQ(windows_error, c.expected_error);
    }
    testing::RunProcess(sc, {L"delete", kOtherService});
}

// Sets the service's configured command line, and restarts it so that it runs from there.
std::string ReconfigureAndRestartService(const std::wstring& command_line) {
    testing::RunProcess(kNet, {L"stop", testing::kInstalledServiceName});
    if (!testing::WaitForServiceState("STOPPED")) {
        return "not stopped: " + testing::ServiceState();
    }
    const UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const UniqueServiceHandle service(
        manager ? ::OpenServiceW(manager.Get(), testing::kInstalledServiceName, SERVICE_CHANGE_CONFIG) : nullptr);
    if (!service ||
        !::ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return "not reconfigured: " + std::to_string(::GetLastError());
    }
    testing::RunProcess(kNet, {L"start", testing::kInstalledServiceName});
    return testing::WaitForServiceState("RUNNING") ? std::string() : "not running: " + testing::ServiceState();
}

// A standard user's client: the service's process cannot be opened (as Windows refuses a
// LocalSystem process to a standard user), and this client runs the installed program.
ServerIdentityLookups StandardUserOfTheInstalledProgram(std::uint32_t open_error) {
    ServerIdentityLookups lookups;
    lookups.runs_own_executable = [open_error](std::uint32_t, std::uint32_t& windows_error) {
        windows_error = open_error;
        return false;
    };
    lookups.own_program = [](fs::path& program, std::uint32_t& windows_error) {
        return GetCanonicalFilePath(testing::kInstalledProgram, program, windows_error);
    };
    return lookups;
}

// Whom a standard user's client trusts, walked against the running service: only a service
// whose configured program is this client's file, read as the service control manager would.
// The service refuses this test process as a client of another executable, so a server that
// was trusted answers ORIGIN_DENIED; one that was not hears nothing.
TEST_F(RunningServiceTrustTest, StandardUserTrustsTheServiceByItsConfiguredProgramOnly) {
    const std::wstring program = testing::kInstalledProgram.native();
    struct Case {
        const char* name;
        std::wstring command_line;
        std::uint32_t open_error;
        bool served;
    };
    const Case cases[] = {
        // As Windows Installer writes it.
        {"quoted program, process refused", L"\"" + program + L"\" --service", ERROR_ACCESS_DENIED, true},
        // The service control manager finds the program by trying each prefix up to a space, so
        // a planted C:\Program.exe would run: not this file.
        {"unquoted program with a space", program + L" --service", ERROR_ACCESS_DENIED, false},
        // Only a refusal for want of rights is made up for; a process that is gone or an open
        // that failed otherwise is not.
        {"quoted program, process not opened otherwise", L"\"" + program + L"\" --service", ERROR_INVALID_PARAMETER,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ReconfigureAndRestartService(c.command_line), "");
        const ServerIdentityLookups lookups = StandardUserOfTheInstalledProgram(c.open_error);
        const PipeClientOptions client{kPipeName, [&lookups](HANDLE pipe) { return IsServedByService(pipe, lookups); }};
        const PipeExchangeResult exchange = ExchangePipeRequest(
            SerializeDocument(Json{{"action", "health"}, {"protocol_version", 1}, {"request_id", GenerateRequestId()}}),
            client);
        if (c.served) {
            ASSERT_TRUE(exchange.ok) << exchange.error_code << " " << exchange.windows_error;
            const Json reply = ParseDocument(exchange.payload);
            EXPECT_EQ(reply.value("error", Json::object()).value("code", ""), "ORIGIN_DENIED") << exchange.payload;
        } else {
            EXPECT_FALSE(exchange.ok) << exchange.payload;
            EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
            EXPECT_EQ(exchange.windows_error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
        }
    }
    ASSERT_EQ(ReconfigureAndRestartService(L"\"" + program + L"\" --service"), "");
}

// Waits up to 30 s until `count` processes run the installed program.
bool WaitForInstalledProcesses(std::size_t count) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (testing::ProcessesRunningImage(testing::kInstalledProgram).size() >= count) {
            return true;
        }
        ::Sleep(100);
    }
    return false;
}

// A client queued behind a long collect when the service stops: the name it waits for is gone
// for good, and it says the service is unavailable instead of waiting out its whole deadline.
TEST_F(RunningServiceTrustTest, QueuedClientLearnsThatTheServiceStopped) {
    testing::SetInstalledLibraryBehaviour("result=0\nlength=16\naction=hang\n");
    ProcessRun collect;
    ProcessRun queued;
    Clock::time_point stopped;
    Clock::time_point answered;
    {
        std::thread collecting([&] {
            collect = testing::RunProcess(testing::kInstalledProgram, {L"--console-collect", kConsent}, {}, 90000);
        });
        // The service, the collecting client and its worker.
        const bool collecting_started = WaitForInstalledProcesses(3);
        std::thread waiting([&] {
            queued = testing::RunProcess(testing::kInstalledProgram, {L"--console-health"}, {}, 90000);
            answered = Clock::now();
        });
        const bool waiting_started = WaitForInstalledProcesses(4);
        ::Sleep(1000);  // into its wait for the busy pipe
        stopped = Clock::now();
        testing::RunProcess(kNet, {L"stop", testing::kInstalledServiceName});
        collecting.join();
        waiting.join();
        ASSERT_TRUE(collecting_started);
        ASSERT_TRUE(waiting_started);
    }
    testing::SetInstalledLibraryBehaviour("result=0\nlength=16\n");
    ExpectServiceUnavailablePrinted(queued);
    std::cout << "queued client answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answered - stopped).count()
              << " ms after the stop was asked for\n";
    testing::RunProcess(kNet, {L"start", testing::kInstalledServiceName});
    ASSERT_TRUE(testing::WaitForServiceState("RUNNING")) << testing::ServiceState();
}

}  // namespace
}  // namespace terminal_collector
