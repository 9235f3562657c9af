#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/vendor_library/vendor_fixture.h"
#include "protocol/envelope.h"
#include "service/worker_supervisor.h"
#include "support/case_names.h"
#include "support/process_list.h"
#include "support/process_runner.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::FixtureImage;
using testing::ProcessRun;
using testing::RunProcess;
using testing::VendorLibraryDirectory;

constexpr wchar_t kHostName[] = L"worker_host.exe";

struct SupervisedRun {
    Json reply;
    std::string request_id;
    long long elapsed_ms = 0;
};

// A scratch directory holding the worker host (which is also the worker) and a library.
class WorkerDirectory {
public:
    WorkerDirectory() {
        fs::copy_file(testing::BinaryDirectory() / kHostName, Host(), fs::copy_options::overwrite_existing);
    }
    ~WorkerDirectory() { fs::remove(Host()); }

    fs::path Host() const { return library_.Directory() / kHostName; }
    const VendorLibraryDirectory& Library() const { return library_; }

    SupervisedRun Supervise(DWORD stop_after_ms = 0) const {
        std::vector<std::wstring> arguments{L"--supervise"};
        if (stop_after_ms > 0) {
            arguments.push_back(std::to_wstring(stop_after_ms));
        }
        const ProcessRun run = RunProcess(Host(), arguments, {}, 90000);
        EXPECT_EQ(run.exit_code, 0u) << run.standard_error;
        const Json report = ParseDocument(run.standard_output);
        EXPECT_TRUE(report.is_object()) << run.standard_output;
        if (!report.is_object()) {
            return {};
        }
        return {report["reply"], report["request_id"].get<std::string>(), report["elapsed_ms"].get<long long>()};
    }

    // No copy of the host, and so no worker, may outlive a run; one that does is ended here.
    void ExpectNoWorkerLeft() const {
        const std::vector<DWORD> survivors = testing::ProcessesRunningImage(Host());
        EXPECT_TRUE(survivors.empty());
        testing::EndProcesses(survivors);
    }

private:
    VendorLibraryDirectory library_;
};

TEST(CollectWorkerProcessTest, CompleteCollectionIsRelayed) {
    WorkerDirectory directory;
    directory.Library().Install();
    directory.Library().SetBehaviour("result=0\nlength=16\n");
    const SupervisedRun run = directory.Supervise();
    ASSERT_EQ(run.reply["ok"], true) << run.reply.dump();
    EXPECT_EQ(run.reply["request_id"], run.request_id);
    EXPECT_EQ(run.reply["result"]["payload_length"], 16);
    EXPECT_EQ(run.reply["result"]["collection_complete"], true);
    EXPECT_FALSE(run.reply.contains("error"));
    // One load, one collection, one unload, all inside the worker.
    EXPECT_EQ(directory.Library().CountCalls("attach"), 1u);
    EXPECT_EQ(directory.Library().CountCalls("system_info"), 1u);
    EXPECT_EQ(directory.Library().CountCalls("detach"), 1u);
    directory.ExpectNoWorkerLeft();
}

struct WorkerErrorCase {
    const char* name;
    bool install;
    const char* behaviour;
    const char* code;
    bool has_result;
};

class WorkerErrorReplyTest : public ::testing::TestWithParam<WorkerErrorCase> {};

TEST_P(WorkerErrorReplyTest, IsRelayed) {
    const WorkerErrorCase& c = GetParam();
    WorkerDirectory directory;
    if (c.install) {
        directory.Library().Install();
        directory.Library().SetBehaviour(c.behaviour);
    }
    const SupervisedRun run = directory.Supervise();
    EXPECT_EQ(run.reply["ok"], false) << run.reply.dump();
    EXPECT_EQ(run.reply["request_id"], run.request_id);
    EXPECT_EQ(run.reply["error"]["code"], c.code);
    EXPECT_EQ(run.reply.contains("result"), c.has_result);
}

const WorkerErrorCase kWorkerErrorCases[] = {
    {"incomplete collection", true, "result=5\nlength=8\n", "COLLECT_FAILED", true},
    {"invalid length", true, "result=0\nlength=32769\n", "COLLECT_FAILED", false},
    {"no library", false, "", "DLL_NOT_FOUND", false},
};

INSTANTIATE_TEST_SUITE_P(CollectWorkerProcessTest, WorkerErrorReplyTest, ::testing::ValuesIn(kWorkerErrorCases),
                         testing::RowName());

// Whatever a library prints, and whatever it starts with the worker's handles, stays out of the
// reply stream: the reply is the worker's own, with no wait for the output to drain.
struct NoisyLibraryCase {
    const char* name;       // the case's name in the test's name
    std::string behaviour;  // {host} stands for the worker host's path
};

class NoisyLibraryTest : public ::testing::TestWithParam<NoisyLibraryCase> {};

TEST_P(NoisyLibraryTest, LeavesTheReplyIntact) {
    WorkerDirectory directory;
    directory.Library().Install();
    std::string behaviour = "result=0\nlength=16\n" + GetParam().behaviour;
    const std::string host = directory.Host().string();
    if (const std::size_t mark = behaviour.find("{host}"); mark != std::string::npos) {
        behaviour.replace(mark, 6, host);
    }
    directory.Library().SetBehaviour(behaviour);
    const SupervisedRun run = directory.Supervise();
    EXPECT_EQ(run.reply.value("ok", false), true) << run.reply.dump();
    EXPECT_EQ(run.reply.value("request_id", ""), run.request_id);
    EXPECT_EQ(run.reply.value("result", Json::object()).value("payload_length", 0), 16);
    EXPECT_LT(run.elapsed_ms, static_cast<long long>(kReaderDrainTimeoutMs)) << "the output was held open";
    EXPECT_EQ(directory.Library().CountCalls("spawn failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    CollectWorkerProcessTest, NoisyLibraryTest,
    ::testing::Values(NoisyLibraryCase{"PrintsThroughTheRuntimeAndTheHandle", "print=noise from the library\n"},
                      NoisyLibraryCase{"StartsAConsoleChildThatPrints",
                                       "spawn=C:\\windows\\system32\\cmd.exe /c echo from a child\n"},
                      // Apart from the worker's console: under Wine a console's host process holds the handles
                      // that were inheritable where the console was made, here the supervisor's end of the
                      // output, for as long as anything is attached to it.
                      NoisyLibraryCase{"StartsAChildThatKeepsTheHandles", "spawn_apart=\"{host}\" --linger 8000\n"}),
    [](const ::testing::TestParamInfo<NoisyLibraryCase>& info) { return std::string(info.param.name); });

TEST(CollectWorkerProcessTest, CrashInTheLibraryIsAWorkerFailure) {
    WorkerDirectory directory;
    directory.Library().Install();
    directory.Library().SetBehaviour("action=crash\n");
    const SupervisedRun run = directory.Supervise();
    EXPECT_EQ(run.reply, MakeErrorReply(run.request_id, "INTERNAL_ERROR", "collector worker failed"));
    directory.ExpectNoWorkerLeft();
}

// A library that never returns: the worker's time limit (30 s, as the service runs it) or the
// stop event ends the collection as a time-out, and no worker is left.
struct HangingLibraryCase {
    const char* name;     // what ends the collection
    DWORD stop_after_ms;  // 0: no stop event
    long long at_least_ms;
    long long below_ms;
};

class HangingLibraryTest : public ::testing::TestWithParam<HangingLibraryCase> {};

TEST_P(HangingLibraryTest, IsEndedAsATimeOutAndLeavesNothingAlive) {
    const HangingLibraryCase& c = GetParam();
    WorkerDirectory directory;
    directory.Library().Install();
    directory.Library().SetBehaviour("action=hang\n");
    const SupervisedRun run = directory.Supervise(c.stop_after_ms);
    EXPECT_EQ(run.reply, MakeErrorReply(run.request_id, "TIMEOUT", "collector SDK request timed out"));
    EXPECT_GE(run.elapsed_ms, c.at_least_ms);
    EXPECT_LT(run.elapsed_ms, c.below_ms);
    directory.ExpectNoWorkerLeft();
}

INSTANTIATE_TEST_SUITE_P(CollectWorkerProcessTest, HangingLibraryTest,
                         ::testing::Values(HangingLibraryCase{"the time limit", 0, 29900, 40000},
                                           HangingLibraryCase{"the stop event", 1000, 1000, 2000}),
                         testing::RowName());

struct WorkerStartedElsewhereCase {
    const char* name;
    std::wstring id;
    DWORD exit_code;
};

class WorkerStartedByAnythingElseTest : public ::testing::TestWithParam<WorkerStartedElsewhereCase> {};

TEST_P(WorkerStartedByAnythingElseTest, NeverTouchesTheLibrary) {
    const WorkerStartedElsewhereCase& c = GetParam();
    WorkerDirectory directory;
    directory.Library().Install();
    const fs::path program = directory.Library().Directory() / L"Tallowgate.exe";
    fs::copy_file(testing::ProgramPath(), program, fs::copy_options::overwrite_existing);
    const ProcessRun run =
        RunProcess(program, {L"--internal-collect-worker=" + c.id, L"--accept-privacy-policy=20250530"});
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error, "");
    EXPECT_TRUE(directory.Library().CallLog().empty());
    fs::remove(program);
}

// A worker started by anything but the service.
const WorkerStartedElsewhereCase kWorkerStartedElsewhereCases[] = {
    {"started from a console", L"0f8fad5b-d9cb-469f-a165-70867728950e", 5},
    {"upper-case id, still not the service", L"0F8FAD5B-D9CB-469F-A165-70867728950E", 5},
    {"35-character id", L"0f8fad5b-d9cb-469f-a165-70867728950", 64},
};

INSTANTIATE_TEST_SUITE_P(CollectWorkerProcessTest, WorkerStartedByAnythingElseTest,
                         ::testing::ValuesIn(kWorkerStartedElsewhereCases), testing::RowName());

TEST(CollectWorkerProcessTest, OutputWithoutReaderGivesExitCodeOne) {
    WorkerDirectory directory;
    directory.Library().Install();
    directory.Library().SetBehaviour("result=0\nlength=4\n");
    const ProcessRun run = RunProcess(directory.Host(), {L"--closed-output"});
    EXPECT_EQ(run.standard_output, "1\r\n");
}

}  // namespace
}  // namespace terminal_collector
