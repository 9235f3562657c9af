// The service under Wine's own service control manager: installed with sc, started and
// stopped with net, asked from the console, its event-log entries read back from the
// standard error that the prefix's services share (see tests/harness/wine-prefix.sh).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipe/pipe_client.h"
#include "platform/product_names.h"
#include "platform/request_id_generator.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "service/health_answerer.h"
#include "support/event_log_capture.h"
#include "support/installed_service.h"
#include "support/process_list.h"
#include "support/process_runner.h"
#include "support/stand_in_pipe_server.h"
#include "support/wine_debug_runner.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::CapturedEvent;
using testing::ProcessRun;
using testing::RunProcess;

const fs::path kNet = L"C:\\windows\\system32\\net.exe";
constexpr wchar_t kConsent[] = L"--accept-privacy-policy=20250530";

struct ConsoleReply {
    DWORD exit_code = 0;
    Json reply;
};

ConsoleReply RunConsole(const std::vector<std::wstring>& arguments) {
    const ProcessRun run = RunProcess(testing::kInstalledProgram, arguments, {}, 60000);
    return {run.exit_code, ParseDocument(run.standard_output)};
}

DWORD ServiceProcessId() {
    const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    const SC_HANDLE service = manager ? ::OpenServiceW(manager, testing::kInstalledServiceName, SERVICE_QUERY_STATUS)
                                      : nullptr;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (service) {
        ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                               &needed);
        ::CloseServiceHandle(service);
    }
    if (manager) {
        ::CloseServiceHandle(manager);
    }
    return status.dwProcessId;
}

// Stops and starts the installed service again: a fresh process for the cases after this one.
void RestartService() {
    RunProcess(kNet, {L"stop", testing::kInstalledServiceName});
    EXPECT_TRUE(testing::WaitForServiceState("STOPPED")) << testing::ServiceState();
    RunProcess(kNet, {L"start", testing::kInstalledServiceName});
    EXPECT_TRUE(testing::WaitForServiceState("RUNNING")) << testing::ServiceState();
}

milliseconds Since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration_cast<milliseconds>(end - start);
}

class ServiceEndToEndTest : public testing::InstalledServiceTest {};

TEST_F(ServiceEndToEndTest, HealthAndCollectFromTheConsole) {
    const ConsoleReply health = RunConsole({L"--console-health"});
    EXPECT_EQ(health.exit_code, 0u) << health.reply.dump();
    EXPECT_EQ(health.reply["ok"], true);
    EXPECT_EQ(health.reply["result"]["dll_loaded"], true);
    EXPECT_EQ(health.reply["result"]["service_version"], "0.1.2");

    const ConsoleReply collect = RunConsole({L"--console-collect", kConsent});
    EXPECT_EQ(collect.exit_code, 0u) << collect.reply.dump();
    EXPECT_EQ(collect.reply["result"]["payload_length"], 16);
    EXPECT_EQ(collect.reply["result"]["collection_complete"], true);

    testing::SetInstalledLibraryBehaviour("result=5\nlength=8\n");
    const ConsoleReply incomplete = RunConsole({L"--console-collect", kConsent});
    testing::SetInstalledLibraryBehaviour("result=0\nlength=16\n");
    EXPECT_EQ(incomplete.exit_code, 2u);
    EXPECT_EQ(incomplete.reply["error"]["code"], "COLLECT_FAILED");
    EXPECT_EQ(incomplete.reply["result"]["failure_fields"], (Json{"terminal_type", "ip"}));

    struct Expected {
        const ConsoleReply& reply;
        const wchar_t* tail;
        const char* level;
    };
    const Expected expected[] = {
        {health, L" action=health result_code=OK windows_error=0", "trace"},
        {collect, L" action=collect result_code=OK windows_error=0", "trace"},
        {incomplete, L" action=collect result_code=COLLECT_FAILED windows_error=0", "warn"},
    };
    for (const Expected& e : expected) {
        const std::string id = e.reply.reply["request_id"].get<std::string>();
        const auto events = testing::ServiceRequestEvents(id);
        ASSERT_EQ(events.size(), 1u) << id;
        EXPECT_EQ(events[0].text, L"event=request request_id=" + std::wstring(id.begin(), id.end()) + e.tail);
        EXPECT_EQ(events[0].level, e.level);
        EXPECT_EQ(events[0].event_id, 4096u);
    }
}

TEST_F(ServiceEndToEndTest, ClientOfAnotherExecutableIsDenied) {
    const std::string id = GenerateRequestId();
    // This test process trusts the service by name alone, so that the service's verdict on it
    // comes back; the program's clients would not write to a server of another executable.
    const PipeExchangeResult exchange = ExchangePipeRequest(
        R"({"action":"health","protocol_version":1,"request_id":")" + id + "\"}", testing::TrustingClient(kPipeName));
    ASSERT_TRUE(exchange.ok) << exchange.error_code;
    const Json reply = ParseDocument(exchange.payload);
    EXPECT_EQ(reply["error"]["code"], "ORIGIN_DENIED");
    EXPECT_EQ(reply["error"]["message"], "named pipe client executable is not authorized");
    const std::string fresh_id = reply["request_id"].get<std::string>();
    EXPECT_NE(fresh_id, id);
    EXPECT_TRUE(IsValidRequestId(fresh_id));
    const auto events = testing::ServiceRequestEvents(fresh_id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, L"event=request request_id=" + std::wstring(fresh_id.begin(), fresh_id.end()) +
                                  L" action=invalid result_code=ORIGIN_DENIED windows_error=0");
    EXPECT_EQ(events[0].level, "warn");
}

TEST_F(ServiceEndToEndTest, TwentyClientsAtOnceAreAllAnswered) {
    constexpr int kClients = 20;
    std::vector<ConsoleReply> replies(kClients);
    std::vector<std::thread> clients;
    for (int index = 0; index < kClients; ++index) {
        clients.emplace_back([&replies, index] {
            replies[index] = index % 2 == 0 ? RunConsole({L"--console-health"})
                                            : RunConsole({L"--console-collect", kConsent});
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    std::vector<std::string> ids;
    for (int index = 0; index < kClients; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(replies[index].exit_code, 0u) << replies[index].reply.dump();
        ASSERT_TRUE(replies[index].reply.is_object());
        EXPECT_EQ(replies[index].reply["ok"], true);
        EXPECT_EQ(replies[index].reply["result"].contains("sdk_version"), index % 2 == 0);
        ids.push_back(replies[index].reply["request_id"].get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// Opens the service's pipe as a client, waiting while it is busy.
UniqueHandle OpenServicePipe() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        UniqueHandle pipe(
            ::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe) {
            return pipe;
        }
        ::WaitNamedPipeW(kPipeName, 100);
    }
    return UniqueHandle();
}

// The service's handle count once it is idle: its pipe free for the next client (so nothing of
// the last one is still being served) and the count the same twice in a row (a health thread
// that has handed over its answer may still be closing its last handles). Zero when the service
// did not come to rest within 10 s.
DWORD IdleHandleCount(DWORD service_process_id) {
    const ULONGLONG give_up = ::GetTickCount64() + 10000;
    DWORD previous = 0;
    while (::GetTickCount64() < give_up) {
        if (!::WaitNamedPipeW(kPipeName, 1000)) {
            ::Sleep(10);  // still serving, or not there at all
            continue;
        }
        const DWORD count = testing::CountProcessHandles(service_process_id);
        if (count == previous) {
            return count;
        }
        previous = count;
        ::Sleep(100);
    }
    return 0;
}

// Good requests, and clients of another executable that leave while the service answers them
// (its write and flush fail): a leak of one handle per client shows after a few dozen. Both
// counts are taken with the service at rest; the small allowance is for handles the system may
// open in the process on its own, not for a client still being served.
TEST_F(ServiceEndToEndTest, HandleCountDoesNotGrowOverGoodAndBrokenClients) {
    const DWORD service_process_id = ServiceProcessId();
    ASSERT_NE(service_process_id, 0u);
    // Refused before anything is read, whatever they send.
    auto leaves_at_once = [] { OpenServicePipe(); };
    auto leaves_mid_header = [] {
        const UniqueHandle pipe = OpenServicePipe();
        DWORD written = 0;
        ::WriteFile(pipe.Get(), "\x10\x00", 2, &written, nullptr);
    };
    // One round: a good request (every fifth a collect) and two broken clients. Returns what a
    // failed request printed, else nothing.
    auto round = [&](int index) {
        const ConsoleReply good = index % 5 == 0 ? RunConsole({L"--console-collect", kConsent})
                                                 : RunConsole({L"--console-health"});
        leaves_at_once();
        leaves_mid_header();
        return good.exit_code == 0 ? std::string() : good.reply.dump() + "\n";
    };
    // Whatever the service sets up on first use is there before the first count.
    for (int index = 0; index < 10; ++index) {
        round(index);
    }
    const DWORD before = IdleHandleCount(service_process_id);
    ASSERT_GT(before, 0u) << "the service did not come to rest";
    std::string failures;
    for (int index = 0; index < 60; ++index) {
        failures += round(index);
    }
    EXPECT_EQ(failures, "");
    const DWORD after = IdleHandleCount(service_process_id);
    ASSERT_GT(after, 0u) << "the service did not come to rest";
    EXPECT_LE(after, before + 2) << "before: " << before;
}

// The service's own health limit as installed: a library whose version call never returns
// costs the first client the whole limit, and the next is answered at once without entering
// the library again. The time is real; it is the one case of this limit as the service runs it.
TEST_F(ServiceEndToEndTest, HealthOfAHangingLibraryTimesOutAtTheServicesLimit) {
    testing::SetInstalledLibraryBehaviour("version_action=hang\n");
    const auto started = Clock::now();
    const ConsoleReply first = RunConsole({L"--console-health"});
    const auto first_answered = Clock::now();
    const ConsoleReply second = RunConsole({L"--console-health"});
    const auto second_answered = Clock::now();
    testing::SetInstalledLibraryBehaviour("result=0\nlength=16\n");
    // The call that never returns ends only with the service's process.
    RestartService();

    struct Expected {
        const char* name;
        const ConsoleReply& reply;
        milliseconds took;
        milliseconds at_least;
        milliseconds below;  // the client gives up at 40 s with a reply of its own
    };
    const Expected expected[] = {
        {"first", first, Since(started, first_answered), milliseconds(kHealthTimeoutMs - 500), milliseconds(38000)},
        {"second", second, Since(first_answered, second_answered), milliseconds(0), milliseconds(10000)},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.reply.exit_code, 2u);
        ASSERT_TRUE(e.reply.reply.is_object());
        EXPECT_EQ(e.reply.reply.value("error", Json()),
                  (Json{{"code", "TIMEOUT"}, {"message", "collector SDK request timed out"}}))
            << e.reply.reply.dump();
        EXPECT_GE(e.took, e.at_least);
        EXPECT_LT(e.took, e.below);
        const std::string id = e.reply.reply.value("request_id", "");
        const auto events = testing::ServiceRequestEvents(id);
        ASSERT_EQ(events.size(), 1u) << id;
        EXPECT_EQ(events[0].text, L"event=request request_id=" + std::wstring(id.begin(), id.end()) +
                                      L" action=health result_code=TIMEOUT windows_error=0");
    }
}

TEST_F(ServiceEndToEndTest, StopIsReportedAndLogged) {
    const ProcessRun stopped = RunProcess(kNet, {L"stop", testing::kInstalledServiceName});
    EXPECT_EQ(stopped.exit_code, 0u) << stopped.standard_output;
    EXPECT_TRUE(testing::WaitForServiceState("STOPPED")) << testing::ServiceState();
    std::vector<CapturedEvent> starts;
    std::vector<CapturedEvent> stops;
    for (int attempt = 0; attempt < 50 && stops.empty(); ++attempt) {
        const auto events = testing::ServiceEvents();
        starts = testing::EventsStartingWith(events, L"event=service_start");
        stops = testing::EventsStartingWith(events, L"event=service_stop");
        ::Sleep(100);
    }
    ASSERT_FALSE(starts.empty());
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(starts.back().text, L"event=service_start service_version=0.1.2 windows_error=0");
    EXPECT_EQ(starts.back().level, "trace");
    EXPECT_EQ(stops.back().text, L"event=service_stop service_version=0.1.2 windows_error=0");
    EXPECT_EQ(stops.back().level, "trace");
    EXPECT_EQ(stops.back().event_id, 4096u);

    // The stopped service leaves no pipe behind.
    const PipeExchangeResult exchange = ExchangePipeRequest("{}", ServicePipeClientOptions());
    EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
    EXPECT_EQ(exchange.windows_error, 2u);
}

TEST(ServiceFromConsoleTest, ExitsWithTheDispatcherErrorAndLogsNothing) {
    const ProcessRun run = RunProcess(testing::ProgramPath(), {L"--service"}, {}, 60000);
    EXPECT_EQ(run.exit_code, 1063u);
    EXPECT_EQ(run.standard_output, "");

    // Wine prints event-log entries on the Unix standard error only; a run that does write an
    // entry shows that the capture would see one.
    const auto service = testing::RunWithWineDebug(testing::ProgramPath(), {L"--service"}, testing::kEventLogWineDebug);
    const auto control =
        testing::RunWithWineDebug(testing::ProgramPath(), {L"chrome-extension://other/"}, testing::kEventLogWineDebug);
    ASSERT_TRUE(service.started && control.started);
    EXPECT_EQ(service.exit_code, 1063u % 256);
    EXPECT_TRUE(testing::ParseEventLogLines(service.debug_output).empty()) << service.debug_output;
    EXPECT_EQ(testing::ParseEventLogLines(control.debug_output).size(), 1u) << control.debug_output;
}

}  // namespace
}  // namespace terminal_collector
