// The installed service against hostile local programs: clients that come and go, programs
// that try to take the pipe name, and a pipe name taken before the service starts.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "protocol/little_endian.h"
#include "support/event_log_capture.h"
#include "support/installed_service.h"
#include "support/process_runner.h"

namespace terminal_collector {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ProcessRun;
using testing::RunProcess;

constexpr wchar_t kServicePipe[] = L"\\\\.\\pipe\\OrlennTech.Tallowgate.v1";
const std::filesystem::path kNet = L"C:\\windows\\system32\\net.exe";
const std::filesystem::path kSc = L"C:\\windows\\system32\\sc.exe";

Json ConsoleHealth() {
    const ProcessRun run = RunProcess(testing::kInstalledProgram, {L"--console-health"}, {}, 60000);
    return ParseDocument(run.standard_output);
}

// Opens the service's pipe as a client, waiting while it is busy; empty after timeout_ms.
UniqueHandle OpenServicePipe(DWORD timeout_ms) {
    const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < give_up) {
        UniqueHandle pipe(
            ::CreateFileW(kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe) {
            return pipe;
        }
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(kServicePipe, 1000);
        } else {
            ::Sleep(10);
        }
    }
    return UniqueHandle();
}

// The service answers a client of another executable at once, without reading anything: one
// whole reply frame is what "answered" means here.
bool ReadsOneReplyFrame(HANDLE pipe) {
    unsigned char header[4] = {};
    DWORD read = 0;
    if (!::ReadFile(pipe, header, sizeof header, &read, nullptr) || read != sizeof header) {
        return false;
    }
    const DWORD length = ReadLittleEndian32(header);
    std::string payload(length, '\0');
    DWORD filled = 0;
    while (filled < length) {
        if (!::ReadFile(pipe, payload.data() + filled, length - filled, &read, nullptr) || read == 0) {
            return false;
        }
        filled += read;
    }
    return ParseDocument(payload).value("ok", true) == false;
}

class ServiceUnderAttackTest : public testing::InstalledServiceTest {};

// Floods change what the service remembers of its clients and how many entries it may still
// write: each test here starts a service of its own.
class ServiceUnderFloodTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(testing::InstallAndStartService(), ""); }
    void TearDown() override { testing::RemoveService(); }
};

// A client that opens the instance and closes it again, before or while the service takes it,
// ends only its own connection.
TEST_F(ServiceUnderFloodTest, ClientsThatComeAndGoCannotStopTheService) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    int opened = 0;
    for (int round = 0; Clock::now() < until; ++round) {
        UniqueHandle pipe(
            ::CreateFileW(kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (pipe) {
            ++opened;
            if (round % 7 == 0) {
                ::Sleep(3);  // connected for a moment, then gone
            }
        }
    }
    EXPECT_GT(opened, 0);
    EXPECT_TRUE(testing::WaitForServiceState("RUNNING")) << testing::ServiceState();
    EXPECT_NE(testing::ServiceState().find("RUNNING"), std::string::npos) << testing::ServiceState();
    const Json health = ConsoleHealth();
    EXPECT_EQ(health.value("ok", false), true) << health.dump();
}

// The one instance is held for the service's whole life, so a program that keeps trying to
// create the name never gets an instance of it, whatever maximum it asks for. The clients are
// of another program: each is refused or, having just been refused, dropped at once.
TEST_F(ServiceUnderFloodTest, SquatterNeverGetsTheNameWhileClientsAreServed) {
    std::atomic<bool> done{false};
    std::atomic<int> attempts{0};
    std::atomic<int> taken{0};
    std::thread squatter([&] {
        for (DWORD round = 0; !done.load(); ++round) {
            const DWORD instances = round % 2 == 0 ? 1 : PIPE_UNLIMITED_INSTANCES;
            const UniqueHandle instance(::CreateNamedPipeW(kServicePipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                                           instances, 4096, 4096, 0, nullptr));
            ++attempts;
            if (instance) {
                ++taken;
            }
        }
    });
    int opened = 0;
    int answered = 0;
    for (int index = 0; index < 200; ++index) {
        const UniqueHandle pipe = OpenServicePipe(20000);
        if (pipe) {
            ++opened;
            answered += ReadsOneReplyFrame(pipe.Get()) ? 1 : 0;
        }
    }
    done = true;
    squatter.join();
    EXPECT_EQ(opened, 200);
    EXPECT_GT(answered, 0);
    EXPECT_GT(attempts.load(), 0);
    EXPECT_EQ(taken.load(), 0);
    EXPECT_NE(testing::ServiceState().find("RUNNING"), std::string::npos) << testing::ServiceState();
}

// Another program whose four threads open the pipe over and over and never read what they are
// told: while it runs, the program's own clients are still served in a few seconds each, one
// after another.
TEST_F(ServiceUnderFloodTest, ProgramThatHoldsThePipeDelaysOthersOnlyBriefly) {
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> holders;
    for (int thread = 0; thread < 4; ++thread) {
        holders.emplace_back([&] {
            UniqueHandle held;  // the last connection stays open, unread, until the next one
            while (!done.load()) {
                UniqueHandle pipe(
                    ::CreateFileW(kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
                if (pipe) {
                    ++opened;
                    held = std::move(pipe);
                }
            }
        });
    }
    ::Sleep(1000);  // the attack under way before the first request
    for (int request = 0; request < 3; ++request) {
        SCOPED_TRACE(request);
        const auto started = Clock::now();
        const Json health = ConsoleHealth();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        EXPECT_EQ(health.value("ok", false), true) << health.dump();
        EXPECT_LT(waited, std::chrono::milliseconds(5000));
    }
    done = true;
    for (std::thread& holder : holders) {
        holder.join();
    }
    EXPECT_GT(opened.load(), 0);
    EXPECT_NE(testing::ServiceState().find("RUNNING"), std::string::npos) << testing::ServiceState();
}

// The first number after `key` in an entry's text; 0 when it has none.
std::uint64_t NumberAfter(const std::wstring& text, const std::wstring& key) {
    const std::size_t at = text.find(key);
    return at == std::wstring::npos ? 0 : std::wcstoull(text.c_str() + at + key.size(), nullptr, 10);
}

// Thousands of connections of another program within seconds leave a few entries in the
// Application log, one of them telling how many were left out and whose the last one was, and
// the program's own request that follows still gets its entry.
TEST_F(ServiceUnderFloodTest, ConnectAndCloseFloodWritesFewEntries) {
    const std::size_t before = testing::ServiceEvents().size();
    const auto until = Clock::now() + std::chrono::seconds(10);
    int opened = 0;
    while (opened < 5000 && Clock::now() < until) {
        const UniqueHandle pipe(
            ::CreateFileW(kServicePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        opened += pipe ? 1 : 0;
    }
    const Json health = ConsoleHealth();
    ASSERT_EQ(health.value("ok", false), true) << health.dump();
    const std::string id = health.value("request_id", "");
    const auto own_entries = testing::ServiceRequestEvents(id);
    ASSERT_EQ(own_entries.size(), 1u) << id;

    // The serial server wrote every entry of the flood before it took the request.
    const std::vector<testing::CapturedEvent> events = testing::ServiceEvents();
    ASSERT_GT(events.size(), before);
    std::vector<std::wstring> flood;
    for (std::size_t index = before; index < events.size() && events[index].text != own_entries[0].text; ++index) {
        flood.push_back(events[index].text);
    }
    std::cout << opened << " connections, " << flood.size() << " entries\n";
    EXPECT_GT(opened, 100);
    EXPECT_LE(flood.size(), 20u);
    const std::wstring own_process = std::to_wstring(::GetCurrentProcessId());
    std::uint64_t suppressed = 0;
    for (const std::wstring& text : flood) {
        if (text.starts_with(L"event=refusals_suppressed count=")) {
            suppressed += NumberAfter(text, L" count=");
            EXPECT_EQ(NumberAfter(text, L" last_client_process_id="), ::GetCurrentProcessId()) << text;
        }
    }
    EXPECT_GT(suppressed, 0u);
    EXPECT_LE(suppressed, static_cast<std::uint64_t>(opened));
}

// How many request entries of the service end with `tail`, e.g. a refusal and its error.
std::size_t CountRequestEntriesEndingWith(const std::wstring& tail) {
    std::size_t count = 0;
    for (const auto& event : testing::EventsStartingWith(testing::ServiceEvents(), L"event=request ")) {
        count += event.text.ends_with(tail) ? 1 : 0;
    }
    return count;
}

// Runs `client` as "client /c type <the service's pipe>": the system's cmd (under whatever name)
// connects, stays until the service has answered, and prints what it read, which does not
// matter here. cmd does not wait for a busy pipe, so a run that found the service busy with the
// previous client is repeated. Returns how many more entries end with `tail` afterwards.
std::size_t NewEntriesForCmdClient(const std::filesystem::path& client, const std::wstring& tail) {
    const std::size_t before = CountRequestEntriesEndingWith(tail);
    std::size_t after = before;
    for (int run = 0; run < 5 && after == before; ++run) {
        RunProcess(client, {L"/c", L"type", kServicePipe}, {}, 60000);
        for (int attempt = 0; attempt < 20 && after == before; ++attempt) {
            ::Sleep(100);
            after = CountRequestEntriesEndingWith(tail);
        }
    }
    return after - before;
}

// The service never opens a client's image on another machine: a client started from a network
// drive (tests/harness/wine-prefix.sh makes N: one) is refused before its image is opened, with
// ERROR_NETWORK_ACCESS_DENIED in the entry rather than a comparison of paths (0).
TEST_F(ServiceUnderAttackTest, ClientOnANetworkDriveIsRefusedWithoutOpeningItsImage) {
    ASSERT_EQ(::GetDriveTypeW(L"N:\\"), static_cast<UINT>(DRIVE_REMOTE));
    // The system's cmd.exe, copied there: a copy of the program itself would refuse the service
    // and leave before it is answered.
    const std::filesystem::path remote_client = L"N:\\cmd.exe";
    std::filesystem::copy_file(L"C:\\windows\\system32\\cmd.exe", remote_client,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(NewEntriesForCmdClient(remote_client, L" action=invalid result_code=ORIGIN_DENIED windows_error=65"), 1u);
    std::filesystem::remove(remote_client);
}

// The service's client check and the worker's parent check compare whole canonical paths, not
// file names: another program named Tallowgate.exe in another folder is someone else.
TEST_F(ServiceUnderAttackTest, AnotherProgramUnderTheSameNameIsNotTheProgram) {
    const std::filesystem::path impostor_directory = L"C:\\tallowgate-test\\impostor";
    const std::filesystem::path impostor = impostor_directory / L"Tallowgate.exe";
    std::filesystem::create_directories(impostor_directory);
    std::filesystem::copy_file(L"C:\\windows\\system32\\cmd.exe", impostor,
                               std::filesystem::copy_options::overwrite_existing);

    // As a client of the service: refused, and for being someone else (0), not for an error.
    EXPECT_EQ(NewEntriesForCmdClient(impostor, L" action=invalid result_code=ORIGIN_DENIED windows_error=0"), 1u);

    // As the parent of a worker: the worker refuses to run (5) and never loads the library.
    std::filesystem::remove(testing::kInstallDirectory / L"fixture_calls.log");
    const ProcessRun run = RunProcess(impostor,
                                      {L"/c", testing::kInstalledProgram.native(),
                                       L"--internal-collect-worker=0f8fad5b-d9cb-469f-a165-70867728950e",
                                       L"--accept-privacy-policy=20250530"},
                                      {}, 60000);
    EXPECT_EQ(run.exit_code, 5u) << run.standard_output << run.standard_error;
    EXPECT_FALSE(std::filesystem::exists(testing::kInstallDirectory / L"fixture_calls.log"));
    std::filesystem::remove_all(impostor_directory);
}

// Who may open the pipe, read back from the live instance: a protected list that gives
// LocalSystem and Administrators everything and interactive users read and write, nobody else.
TEST_F(ServiceUnderAttackTest, PipeSecurityIsAsBuiltIn) {
    const UniqueHandle pipe(::CreateFileW(kServicePipe, READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(pipe) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe.Get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const LocalMemoryHolder descriptor_owner(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ASSERT_NE(dacl, nullptr);

    struct Entry {
        WELL_KNOWN_SID_TYPE who;
        ACCESS_MASK rights;  // generic rights as granted, or their pipe-specific mapping
    };
    const GENERIC_MAPPING pipe_mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    const Entry expected[] = {
        {WinLocalSystemSid, GENERIC_ALL},
        {WinBuiltinAdministratorsSid, GENERIC_ALL},
        {WinInteractiveSid, GENERIC_READ | GENERIC_WRITE},
    };
    ASSERT_EQ(dacl->AceCount, std::size(expected));
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        SCOPED_TRACE(index);
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, index, &ace));
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        BYTE sid[SECURITY_MAX_SID_SIZE] = {};
        DWORD sid_size = sizeof sid;
        ASSERT_TRUE(::CreateWellKnownSid(expected[index].who, nullptr, sid, &sid_size));
        EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid));
        // Wine keeps the generic bits as given, Windows may store them mapped: compare mapped.
        const auto specific = [&pipe_mapping](ACCESS_MASK mask) {
            ::MapGenericMask(&mask, const_cast<GENERIC_MAPPING*>(&pipe_mapping));
            return mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
        };
        EXPECT_EQ(specific(allowed->Mask), specific(expected[index].rights)) << std::hex << allowed->Mask;
    }
}

std::vector<std::string> InstalledLibraryLoadLines() {
    std::ifstream in(testing::kInstallDirectory / L"fixture_calls.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("load ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A library's own LoadLibraryW of a bare name, in the service (health) and in the worker
// (collect): a DLL that lies only in a directory on PATH (tests/harness/wine-prefix.sh puts one
// there for every process of the prefix) is never loaded; one beside the executable is.
TEST_F(ServiceUnderAttackTest, LibraryHelpersLoadFromBesideTheProgramButNeverFromPath) {
    const std::filesystem::path helper = testing::BinaryDirectory() / L"fixtures" / L"fixture_dependency.dll";
    const std::filesystem::path planted = L"C:\\tallowgate-test\\on-path\\planted_helper.dll";
    const std::filesystem::path beside = testing::kInstallDirectory / L"planted_helper.dll";
    std::filesystem::copy_file(helper, planted, std::filesystem::copy_options::overwrite_existing);
    const std::string behaviour = "result=0\nlength=16\nload=planted_helper.dll\n";

    struct Case {
        const char* name;
        bool beside_program;
        const char* expected_line;
    };
    const Case cases[] = {
        {"only on PATH", false, "load failed 126"},
        {"beside the program", true, "load ok"},
    };
    const auto loads_of = [](const std::function<void()>& request) {
        std::filesystem::remove(testing::kInstallDirectory / L"fixture_calls.log");
        request();
        return InstalledLibraryLoadLines();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.beside_program) {
            std::filesystem::copy_file(helper, beside, std::filesystem::copy_options::overwrite_existing);
        }
        testing::SetInstalledLibraryBehaviour(behaviour);
        Json health;
        std::string collect;
        const std::vector<std::string> service_loads = loads_of([&] { health = ConsoleHealth(); });
        const std::vector<std::string> worker_loads = loads_of([&] {
            collect = RunProcess(testing::kInstalledProgram,
                                 {L"--console-collect", L"--accept-privacy-policy=20250530"}, {}, 60000)
                          .standard_output;
        });
        testing::SetInstalledLibraryBehaviour("result=0\nlength=16\n");
        EXPECT_EQ(health.value("ok", false), true) << health.dump();
        EXPECT_EQ(ParseDocument(collect).value("ok", false), true) << collect;
        ASSERT_FALSE(service_loads.empty());
        ASSERT_FALSE(worker_loads.empty());
        EXPECT_EQ(service_loads, std::vector<std::string>(service_loads.size(), c.expected_line));
        EXPECT_EQ(worker_loads, std::vector<std::string>(worker_loads.size(), c.expected_line));
    }
    std::filesystem::remove(planted);
    // The service keeps the helper loaded; it goes with the installation.
    std::error_code in_use;
    std::filesystem::remove(beside, in_use);
}

// A name already held when the service starts makes the start fail with the holder's error,
// reported as the exit code and in the stop entry; once the holder is gone, the service starts.
TEST(ServiceStartTest, PipeNameHeldBeforeStartFailsTheStartWithTheHoldersError) {
    testing::RemoveService();
    UniqueHandle holder(
        ::CreateNamedPipeW(kServicePipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(holder) << ::GetLastError();
    // What the service's own create of the name fails with while it is held.
    const UniqueHandle probe(::CreateNamedPipeW(kServicePipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_FALSE(probe);
    const DWORD holder_error = ::GetLastError();

    // Started without waiting to see it running: it never is for long.
    testing::InstallProgramFiles();
    const std::wstring binary_path = L"\"" + testing::kInstalledProgram.native() + L"\" --service";
    ASSERT_EQ(RunProcess(kSc, {L"create", testing::kInstalledServiceName, L"binPath=", binary_path}).exit_code, 0u);
    RunProcess(kNet, {L"start", testing::kInstalledServiceName});
    EXPECT_TRUE(testing::WaitForServiceState("STOPPED")) << testing::ServiceState();
    const std::string state = testing::ServiceState();
    EXPECT_NE(state.find("WIN32_EXIT_CODE    : " + std::to_string(holder_error)), std::string::npos) << state;
    // The stop entry as ever, after a warning that names the holder for an administrator.
    const std::wstring stop_entry =
        L"event=service_stop service_version=0.1.2 windows_error=" + std::to_wstring(holder_error);
    std::vector<testing::CapturedEvent> events;
    for (int attempt = 0; attempt < 50; ++attempt) {
        events = testing::ServiceEvents();
        if (!events.empty() && events.back().text == stop_entry) {
            break;
        }
        ::Sleep(100);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().text, stop_entry);
    const testing::CapturedEvent& warning = events[events.size() - 2];
    EXPECT_EQ(warning.text, L"event=pipe_name_held holder_process_id=" + std::to_wstring(::GetCurrentProcessId()));
    EXPECT_EQ(warning.level, "warn");
    EXPECT_EQ(warning.event_id, 4096u);

    holder.Reset();
    const ProcessRun restarted = RunProcess(kNet, {L"start", testing::kInstalledServiceName});
    EXPECT_TRUE(testing::WaitForServiceState("RUNNING")) << testing::ServiceState() << restarted.standard_output;
    EXPECT_EQ(ConsoleHealth().value("ok", false), true);
    testing::RemoveService();
}

}  // namespace
}  // namespace terminal_collector
