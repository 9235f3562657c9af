/*
 * Tests RunCollectInWorker against scripted workers, each copied by PlaceScriptedWorker into a
 * per-run temporary directory and chosen through the WorkerSupervisorOptions that Scenario or
 * ShortLimits build. Replies the supervisor accepts must come back exactly as the worker wrote
 * them, every other worker behaviour must collapse quickly into FailedReply, and hanging workers
 * must end as a TIMEOUT reply through either the stop event or the time limit. After most runs
 * ExpectNoWorkerLeft looks for any process running the test executable or a placed copy, and ends
 * what it finds. A global environment deletes the placed workers once all tests are done. The last
 * test drives ReadWorkerOutput directly over a pipe to check how it limits and drains output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/request_id_generator.h"
#include "platform/unique_handle.h"
#include "protocol/envelope.h"
#include "scripted_worker.h"
#include "service/worker_supervisor.h"
#include "support/ascii_text.h"
#include "support/case_names.h"
#include "support/process_list.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::NarrowForTest;
using Clock = std::chrono::steady_clock;

// The whole reply the supervisor gives for a worker it cannot use; tests compare entire documents
// against it, so its code and message must match the supervisor's exactly.
Json FailedReply(const std::string& id) {
    return MakeErrorReply(id, "INTERNAL_ERROR", "collector worker failed");
}

// This run's scripted workers, one directory per scenario.
fs::path WorkersRoot() {
    // Keying the directory on this process's id gives each test run its own directory, so
    // concurrent runs neither share workers nor delete each other's.
    return fs::temp_directory_path() / (testing::kPlacedWorkersPrefix + std::to_wstring(::GetCurrentProcessId()));
}

// Removes the scripted workers once every test has run.
class ScriptedWorkersCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        // Errors are ignored so that a directory that was never created, or is still locked, does
        // not fail the teardown.
        std::error_code ignored;
        fs::remove_all(WorkersRoot(), ignored);
    }
};
// Registering at namespace scope adds the environment before any test runs; googletest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const kScriptedWorkersCleanup =
    ::testing::AddGlobalTestEnvironment(new ScriptedWorkersCleanup);

// The production limits, with the scripted worker playing `scenario`.
WorkerSupervisorOptions Scenario(const wchar_t* scenario) {
    // Starting from ServiceWorkerOptions means only the executable differs from how the service
    // runs the worker.
    WorkerSupervisorOptions options = ServiceWorkerOptions();
    options.worker_executable = testing::PlaceScriptedWorker(WorkersRoot(), scenario);
    // An empty path means no worker was placed; the test carries on and also fails on the reply it
    // gets.
    EXPECT_FALSE(options.worker_executable.empty()) << "no scripted worker for " << fs::path(scenario).string();
    return options;
}

// The same with limits short enough for a test.
WorkerSupervisorOptions ShortLimits(const wchar_t* scenario, DWORD worker_timeout_ms) {
    WorkerSupervisorOptions options = Scenario(scenario);
    options.worker_timeout_ms = worker_timeout_ms;
    // The waits that follow a time-out are cut to 1000 ms each, so a killed run finishes well
    // within the elapsed bounds the tests check.
    options.reader_drain_timeout_ms = 1000;
    options.termination_wait_ms = 1000;
    return options;
}

// Processes other than this one that run the test executable, wherever a copy of it lies.
std::vector<DWORD> WorkersStillRunning() {
    // The default worker is this executable itself, so copies started from its own path are
    // counted as well.
    std::vector<DWORD> running = testing::ProcessesRunningImage(GetExecutablePath());
    std::error_code error;
    // The error_code overloads end the loop instead of throwing when the root does not exist yet,
    // for example before any worker has been placed.
    for (fs::recursive_directory_iterator entry(WorkersRoot(), error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_regular_file(error)) {
            const std::vector<DWORD> found = testing::ProcessesRunningImage(entry->path());
            running.insert(running.end(), found.begin(), found.end());
        }
    }
    // The test process matches GetExecutablePath too; std::erase drops every occurrence of its id.
    std::erase(running, ::GetCurrentProcessId());
    return running;
}

// No worker may still run after a run; a survivor is ended here, so that it cannot hold the
// test run's output open until its time-out.
void ExpectNoWorkerLeft() {
    const std::vector<DWORD> survivors = WorkersStillRunning();
    EXPECT_TRUE(survivors.empty());
    testing::EndProcesses(survivors);
}

std::string ScenarioName(const ::testing::TestParamInfo<const wchar_t*>& info) {
    // Turns a wide scenario such as L"two_frames" into the test name "TwoFrames".
    return testing::CaseName(std::wstring_view(info.param));
}

// Replies the supervisor accepts reach the caller as the worker wrote them.
class AcceptedWorkerTest : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(AcceptedWorkerTest, ReplyIsRelayed) {
    const std::string id = GenerateRequestId();
    const Json reply = RunCollectInWorker(id, nullptr, Scenario(GetParam()));
    EXPECT_EQ(reply["request_id"], id) << reply.dump();
    // The failure message is limited to 200 characters of the dump because some accepted replies
    // can be very large.
    EXPECT_NE(reply, FailedReply(id)) << reply.dump().substr(0, 200);
    ExpectNoWorkerLeft();
}

INSTANTIATE_TEST_SUITE_P(WorkerSupervisorTest, AcceptedWorkerTest,
                         ::testing::Values(L"valid", L"incomplete", L"largest"), ScenarioName);

TEST(WorkerSupervisorTest, RelaysAcceptedRepliesUnchanged) {
    const std::string id = GenerateRequestId();
    // The reply must equal the parsed ScriptedSuccessPayload as a whole document, not merely carry
    // the same id.
    EXPECT_EQ(RunCollectInWorker(id, nullptr, Scenario(L"valid")), ParseDocument(testing::ScriptedSuccessPayload(id)));
    const Json incomplete = RunCollectInWorker(id, nullptr, Scenario(L"incomplete"));
    // An incomplete collection is still an accepted reply: an error that keeps its result, here
    // with return code 5, passes through unchanged.
    EXPECT_EQ(incomplete["error"]["code"], "COLLECT_FAILED");
    EXPECT_EQ(incomplete["result"]["return_code"], 5);
    ExpectNoWorkerLeft();
}

// Whatever else a worker does ends as the supervisor's own failure reply, and at once.
class UnusableWorkerTest : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(UnusableWorkerTest, IsRefusedWithoutWaitingForTheTimeLimit) {
    const std::string id = GenerateRequestId();
    const auto started = Clock::now();
    EXPECT_EQ(RunCollectInWorker(id, nullptr, Scenario(GetParam())), FailedReply(id));
    // None of these may wait for the time limit: a flood is drained, not left blocked.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    ExpectNoWorkerLeft();
}

INSTANTIATE_TEST_SUITE_P(WorkerSupervisorTest, UnusableWorkerTest,
                         ::testing::Values(L"nothing", L"two_frames", L"largest_and_a_byte", L"flood", L"not_json",
                                           L"other_id", L"upper_case_id", L"float_version", L"string_version",
                                           L"ok_string", L"ok_without_result", L"result_not_object", L"code_not_string",
                                           L"error_without_message", L"exit5", L"exit64", L"valid_then_exit3", L"crash",
                                           // A misspelt scenario, which the scripted worker must
                                           // not pass off as a real one.
                                           L"no_such_scenario"),
                         ScenarioName);

// The service's own options: the worker is this very executable, started in its directory.
TEST(WorkerSupervisorTest, WorkerRunsInAJobWithItsOwnCommandLine) {
    const std::string id = GenerateRequestId();
    // With no options given, the service's defaults apply, so the worker is this test executable
    // and reports its job membership, command line and working directory.
    const Json reply = RunCollectInWorker(id, nullptr);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["in_job"], true);
    // The command line must match BuildWorkerCommandLine for the same executable and id, compared
    // as ASCII.
    EXPECT_EQ(reply["result"]["command_line"], NarrowForTest(BuildWorkerCommandLine(GetExecutablePath(), id)));
    EXPECT_EQ(reply["result"]["directory"], NarrowForTest(GetExecutableDirectory().native()));
}

TEST(WorkerSupervisorTest, StopEventEndsAHangingWorkerAtOnce) {
    // A manual-reset, unnamed event that starts unsignalled; the supervisor receives it as the
    // stop handle.
    const UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const std::string id = GenerateRequestId();
    // The event is named from the request id; the stopper thread waits up to 20 s for it to be
    // signalled, so that the stop arrives only while the worker is running.
    const UniqueHandle running(::CreateEventW(nullptr, TRUE, FALSE, testing::RunningEventName(id).c_str()));
    ASSERT_TRUE(running);
    Clock::time_point stopped_at{};
    // The stop arrives while the worker runs, under the production time limit.
    std::thread stopper([&] {
        if (::WaitForSingleObject(running.Get(), 20000) == WAIT_OBJECT_0) {
            // If the event is never signalled, stopped_at keeps its default value and the ASSERT
            // below reports that the worker never ran.
            stopped_at = Clock::now();
            ::SetEvent(stop.Get());
        }
    });
    const Json reply = RunCollectInWorker(id, stop.Get(), Scenario(L"hang"));
    const auto returned_at = Clock::now();
    // Joining before the checks ensures that stopped_at is no longer being written.
    stopper.join();
    EXPECT_EQ(reply, MakeErrorReply(id, "TIMEOUT", "collector SDK request timed out"));
    ASSERT_NE(stopped_at, Clock::time_point{}) << "the worker never ran";
    // The supervisor must return within 1000 ms of the stop, far short of the production time
    // limit.
    EXPECT_LT(returned_at - stopped_at, std::chrono::milliseconds(1000));
    ExpectNoWorkerLeft();
}

TEST(WorkerSupervisorTest, WorkerPastItsTimeLimitIsKilled) {
    const std::string id = GenerateRequestId();
    const auto started = Clock::now();
    // A 500 ms limit, with the 1000 ms waits from ShortLimits, must yield TIMEOUT after at least
    // 500 ms and before 3000 ms.
    const Json reply = RunCollectInWorker(id, nullptr, ShortLimits(L"hang", 500));
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(reply, MakeErrorReply(id, "TIMEOUT", "collector SDK request timed out"));
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    ExpectNoWorkerLeft();
}

TEST(WorkerSupervisorTest, WorkerThatCannotBeStartedIsAWorkerFailure) {
    struct Case {
        const char* name;
        std::filesystem::path executable;
    };
    // An empty path and a path to a file that does not exist must both give the failure reply
    // rather than a start.
    const Case cases[] = {
        {"no executable", {}},
        {"missing executable", GetExecutableDirectory() / L"no-such-worker.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ShortLimits places a real worker, which is then replaced by the path under test.
        WorkerSupervisorOptions options = ShortLimits(L"valid", 5000);
        options.worker_executable = c.executable;
        const std::string id = GenerateRequestId();
        EXPECT_EQ(RunCollectInWorker(id, nullptr, options), FailedReply(id));
    }
}

TEST(WorkerSupervisorTest, WorkerExecutableIsTheOneGiven) {
    // Placing the worker under a different file name shows that the supervisor starts exactly the
    // path given and runs it in that path's directory.
    const fs::path copy = testing::PlaceScriptedWorker(WorkersRoot(), L"report", L"other-worker.exe");
    ASSERT_FALSE(copy.empty());
    WorkerSupervisorOptions options = ShortLimits(L"report", 20000);
    options.worker_executable = copy;
    const std::string id = GenerateRequestId();
    const Json reply = RunCollectInWorker(id, nullptr, options);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["command_line"], NarrowForTest(BuildWorkerCommandLine(copy, id)));
    EXPECT_EQ(reply["result"]["directory"], NarrowForTest(copy.parent_path().native()));
}

TEST(WorkerSupervisorTest, OutputHeldOpenByAChildEndsTheReaderAndTheJobKillsTheChild) {
    const std::string id = GenerateRequestId();
    const auto started = Clock::now();
    const Json reply = RunCollectInWorker(id, nullptr, Scenario(L"holder"));
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(reply, FailedReply(id));
    // The reply is the failure reply, yet the run still lasts at least 4900 ms and ends before
    // 15000 ms.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(15000));
    // Closing the job handle kills the holder; give the kernel a moment to tear it down.
    for (int attempt = 0; attempt < 50 && !WorkersStillRunning().empty(); ++attempt) {
        ::Sleep(20);
    }
    // The polling above allows about one second (50 polls of 20 ms) for the holder to disappear
    // before this check ends any survivor.
    ExpectNoWorkerLeft();
}

TEST(WorkerOutputReaderTest, KeepsAtMostOneFrameAndDrainsTheRest) {
    struct Case {
        std::size_t bytes;
        bool overflow;
    };
    // 65540 bytes are kept whole, while 65541 or more set overflow and must leave data empty; 0
    // bytes is a plain end of file.
    for (const Case c : {Case{0, false}, Case{65540, false}, Case{65541, true}, Case{200000, true}}) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
        UniqueHandle reader_end(read_end);
        UniqueHandle writer_end(write_end);
        WorkerOutput output;
        output.read_handle = reader_end.Get();
        // ReadWorkerOutput runs as the thread procedure and fills the WorkerOutput it is given.
        UniqueHandle reader(::CreateThread(nullptr, 0, ReadWorkerOutput, &output, 0, nullptr));
        ASSERT_TRUE(reader);
        // Written on a thread of its own: a reader that stopped draining would block the write.
        std::size_t offset = 0;
        std::thread writer([&] {
            const std::string data(c.bytes, 'd');
            DWORD written = 0;
            // Writes go in pieces of at most 7000 bytes, and offset counts the bytes accepted, so
            // a reader that stopped reading shows up as a short offset.
            while (offset < data.size() &&
                   ::WriteFile(writer_end.Get(), data.data() + offset,
                               static_cast<DWORD>(std::min<std::size_t>(data.size() - offset, 7000)), &written,
                               nullptr)) {
                offset += written;
            }
            // Closing the write end gives the reader its end of file.
            writer_end.Reset();
        });
        const DWORD reader_ended = ::WaitForSingleObject(reader.Get(), 10000);
        // If the reader has stopped, closing the read end makes the pending WriteFile fail, so the
        // writer's loop ends and join cannot hang.
        reader_end.Reset();  // ends a write that nobody reads any more
        writer.join();
        ASSERT_EQ(reader_ended, WAIT_OBJECT_0) << c.bytes;
        EXPECT_EQ(offset, c.bytes) << "the reader stopped draining";
        EXPECT_EQ(output.overflow, c.overflow) << c.bytes;
        EXPECT_EQ(output.data.size(), c.overflow ? 0 : c.bytes);
        // Reaching end of file, even after an overflow, must not be reported as a Windows error.
        EXPECT_EQ(output.windows_error, 0u);
    }
}

}  // namespace
}  // namespace terminal_collector
