#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "native_host/caller_verification.h"
#include "native_host/chrome_location.h"
#include "native_host/chrome_stand_in.h"
#include "native_host/company_name.h"
#include "native_host/system_wrapper.h"
#include "platform/parent_process.h"
#include "platform/paths.h"
#include "platform/unique_handle.h"
#include "support/case_names.h"
#include "support/process_runner.h"
#include "support/suspended_process.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::ChromeCompany;
using testing::ChromeLaunchOptions;
using testing::ChromeSignature;
using testing::FakeChromeBuild;
using testing::PlacedFile;

// WinVerifyTrust's results for a file without a signature and for one changed after signing.
constexpr std::uint32_t kNoSignature = 0x800B0100;
constexpr std::uint32_t kBadDigest = 0x80096010;

// Mirrors the three fields of CallerVerification, so expected results can be written as literals
// and compared with the defaulted ==, and a failed EXPECT_EQ prints both sides through operator<<.
struct Verdict {
    bool verified = false;
    std::uint32_t windows_error = 0;
    std::string validation_stage;

    bool operator==(const Verdict&) const = default;
};

// The stage is quoted so that an empty stage shows as "" in failure messages.
std::ostream& operator<<(std::ostream& stream, const Verdict& verdict) {
    return stream << verdict.verified << " " << verdict.windows_error << " \"" << verdict.validation_stage << "\"";
}

// This is the probe's acceptance: it prints "1 0 " with an empty stage, and ParseProbeLine leaves
// that stage as the empty string.
const Verdict kAccepted{true, 0, ""};

// The probe's first output line: "<verified> <windows_error> <stage>".
Verdict ParseProbeLine(const std::string& output) {
    // Only the first line is parsed, because with --echo-frame everything after it is the echoed
    // frame bytes.
    std::istringstream line(output.substr(0, output.find('\n')));
    // Stays -1 when the stream holds no integer, which marks the output as unreadable below.
    int verified = -1;
    Verdict verdict;
    line >> verified >> verdict.windows_error;
    // With an empty stage this extraction fails and leaves validation_stage empty. For example, "1
    // 0 \n" parses to {true, 0, ""}, which equals kAccepted.
    line >> verdict.validation_stage;
    verdict.verified = verified == 1;
    // Any value other than 0 or 1, including output with no line at all, replaces the stage with
    // the whole output, so the mismatch message shows what the probe printed.
    if (verified != 0 && verified != 1) {
        verdict.validation_stage = "unreadable probe output: " + output;
    }
    return verdict;
}

// The probe executable is expected beside the test binary.
fs::path ProbePath() {
    return testing::BinaryDirectory() / L"caller_probe.exe";
}

// Returns an empty path when the shell lookup fails; CoTaskMemFree runs either way and accepts
// null.
fs::path KnownFolder(const KNOWNFOLDERID& folder) {
    PWSTR raw = nullptr;
    fs::path directory;
    if (SUCCEEDED(::SHGetKnownFolderPath(folder, 0, nullptr, &raw))) {
        directory = raw;
    }
    ::CoTaskMemFree(raw);
    return directory;
}

fs::path SystemCmdPath() {
    wchar_t directory[MAX_PATH];
    // The call returns the character count without the terminator, so the wstring takes exactly
    // that many characters.
    const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    return fs::path(std::wstring(directory, length)) / L"cmd.exe";
}

// On failure it records a non-fatal expectation failure and returns an empty path, and the calling
// test goes on with that path.
fs::path Canonical(const fs::path& path) {
    fs::path canonical;
    std::uint32_t error = 0;
    EXPECT_TRUE(GetCanonicalFilePath(path, canonical, error)) << path << " error " << error;
    return canonical;
}

// Upper-cases each UTF-16 unit with towupper, so a test can check that a path comparison ignores
// case.
std::wstring UpperCase(std::wstring text) {
    for (wchar_t& unit : text) {
        unit = static_cast<wchar_t>(::towupper(unit));
    }
    return text;
}

// Where a per-user browser installation would lie: outside every Program Files directory.
fs::path UserChromePath() {
    return KnownFolder(FOLDERID_LocalAppData) / L"Google" / L"Chrome" / L"Application" / L"chrome.exe";
}

ChromeLaunchOptions Wrapped(ChromeLaunchOptions::Wrapper wrapper, const fs::path& cmd = {}) {
    ChromeLaunchOptions options;
    options.wrapper = wrapper;
    options.cmd = cmd;
    return options;
}

Verdict ProbeThroughChrome(const fs::path& chrome, ChromeLaunchOptions options = {}) {
    const testing::ChromeLaunch launch = testing::LaunchThroughChrome(chrome, ProbePath(), {}, options);
    EXPECT_TRUE(launch.child_started) << "browser output: " << launch.browser_output << " start error "
                                      << launch.child_start_error;
    EXPECT_EQ(launch.child_exit_code, 0u);
    return ParseProbeLine(launch.child_output);
}

// Runs program directly from this test process. The probe's parent is therefore this test binary,
// or the cmd.exe that this process started.
Verdict ProbeStartedBy(const fs::path& program, const std::vector<std::wstring>& arguments) {
    const testing::ProcessRun run = testing::RunProcess(program, arguments);
    EXPECT_TRUE(run.started);
    return ParseProbeLine(run.standard_output);
}

// Used where VerifyCaller runs inside this process rather than inside the probe.
Verdict VerdictOf(const CallerVerification& verification) {
    return Verdict{verification.verified, verification.windows_error, verification.validation_stage};
}

// Strictly: a tie would let either process pass for the other's parent.
bool CreatedBefore(HANDLE earlier, HANDLE later) {
    // The exit and CPU times are required out-parameters of GetProcessTimes and are ignored.
    FILETIME earlier_created{}, later_created{}, unused_exit{}, unused_kernel{}, unused_user{};
    // Returns false when either creation time cannot be read.
    return ::GetProcessTimes(earlier, &earlier_created, &unused_exit, &unused_kernel, &unused_user) &&
           ::GetProcessTimes(later, &later_created, &unused_exit, &unused_kernel, &unused_user) &&
           ::CompareFileTime(&earlier_created, &later_created) < 0;
}

class CallerVerificationTest : public testing::TrustedStandInTest {};

// Every build of the stand-in at the genuine install path, as the direct parent and behind the
// system's cmd.exe. A direct parent that fails the Chrome test is refused as "not Chrome", with
// the failed test's error; behind cmd.exe the failed test is named.
struct ChromeBuildCase {
    const char* name;
    ChromeCompany company;
    ChromeSignature signature;
    Verdict direct;
    Verdict through_cmd;
};

class ChromeAtItsInstallPathTest : public CallerVerificationTest,
                                   public ::testing::WithParamInterface<ChromeBuildCase> {};

TEST_P(ChromeAtItsInstallPathTest, DirectlyAndThroughSystemCmd) {
    const ChromeBuildCase& c = GetParam();
    const PlacedFile chrome(FakeChromeBuild(c.company, c.signature), testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok()) << chrome.path();
    EXPECT_EQ(ProbeThroughChrome(chrome.path()), c.direct);
    EXPECT_EQ(ProbeThroughChrome(chrome.path(), Wrapped(ChromeLaunchOptions::Wrapper::kSystemCmd)), c.through_cmd);
}

// Only the signed kGoogleLlc and kGoogleInc builds are accepted. Each refusal keeps the error of
// the check that failed (signature, digest, company name, or translation table), and only the
// stage differs between the direct run and the run through cmd.exe.
const ChromeBuildCase kChromeBuildCases[] = {
    {"signed Google LLC", ChromeCompany::kGoogleLlc, ChromeSignature::kSigned, kAccepted, kAccepted},
    {"signed Google Inc.", ChromeCompany::kGoogleInc, ChromeSignature::kSigned, kAccepted, kAccepted},
    {"unsigned",
     ChromeCompany::kGoogleLlc,
     ChromeSignature::kUnsigned,
     {false, kNoSignature, "parent_not_chrome_or_system_wrapper"},
     {false, kNoSignature, "chrome_ancestor_parent_authenticode"}},
    {"altered after signing",
     ChromeCompany::kGoogleLlc,
     ChromeSignature::kAlteredAfterSigning,
     {false, kBadDigest, "parent_not_chrome_or_system_wrapper"},
     {false, kBadDigest, "chrome_ancestor_parent_authenticode"}},
    {"company Google",
     ChromeCompany::kGoogle,
     ChromeSignature::kSigned,
     {false, ERROR_ACCESS_DENIED, "parent_not_chrome_or_system_wrapper"},
     {false, ERROR_ACCESS_DENIED, "chrome_ancestor_parent_publisher"}},
    {"company google llc",
     ChromeCompany::kLowerCaseGoogleLlc,
     ChromeSignature::kSigned,
     {false, ERROR_ACCESS_DENIED, "parent_not_chrome_or_system_wrapper"},
     {false, ERROR_ACCESS_DENIED, "chrome_ancestor_parent_publisher"}},
    {"no translation table",
     ChromeCompany::kNoTranslationTable,
     ChromeSignature::kSigned,
     {false, ERROR_RESOURCE_DATA_NOT_FOUND, "parent_not_chrome_or_system_wrapper"},
     {false, ERROR_RESOURCE_DATA_NOT_FOUND, "chrome_ancestor_parent_publisher"}},
};

INSTANTIATE_TEST_SUITE_P(CallerVerificationTest, ChromeAtItsInstallPathTest, ::testing::ValuesIn(kChromeBuildCases),
                         testing::RowName());

// Where the stand-in lies: the known folders are looked up when the case runs.
struct InstallLocationCase {
    const char* name;
    fs::path (*destination)();
    Verdict direct;
    Verdict through_cmd;
};

class InstallLocationTest : public CallerVerificationTest, public ::testing::WithParamInterface<InstallLocationCase> {};

// Always uses the signed kGoogleLlc build, so the location is the only thing that varies.
TEST_P(InstallLocationTest, OnlyTheProgramFilesDirectoriesAreInstallLocations) {
    const InstallLocationCase& c = GetParam();
    const PlacedFile chrome(FakeChromeBuild(ChromeCompany::kGoogleLlc, ChromeSignature::kSigned), c.destination());
    ASSERT_TRUE(chrome.ok()) << chrome.path();
    EXPECT_EQ(ProbeThroughChrome(chrome.path()), c.direct);
    EXPECT_EQ(ProbeThroughChrome(chrome.path(), Wrapped(ChromeLaunchOptions::Wrapper::kSystemCmd)), c.through_cmd);
}

// Sits in the same directory as the accepted path under a different file name, so it is refused
// unless the whole path, file name included, matches.
fs::path ChromeProxyBesideTheGenuineOne() {
    return testing::ProgramFilesChromePath().parent_path() / L"chrome_proxy.exe";
}

// Program Files (x86) is accepted like Program Files. A per-user path and a differently named file
// beside the install path are both refused with ERROR_ACCESS_DENIED; behind cmd.exe the failing
// stage is the ancestor's install path.
const InstallLocationCase kInstallLocationCases[] = {
    {"Program Files (x86)", testing::ProgramFilesX86ChromePath, kAccepted, kAccepted},
    {"per-user install",
     UserChromePath,
     {false, ERROR_ACCESS_DENIED, "parent_not_chrome_or_system_wrapper"},
     {false, ERROR_ACCESS_DENIED, "chrome_ancestor_parent_install_path"}},
    {"named otherwise beside the genuine one",
     ChromeProxyBesideTheGenuineOne,
     {false, ERROR_ACCESS_DENIED, "parent_not_chrome_or_system_wrapper"},
     {false, ERROR_ACCESS_DENIED, "chrome_ancestor_parent_install_path"}},
};

INSTANTIATE_TEST_SUITE_P(CallerVerificationTest, InstallLocationTest, ::testing::ValuesIn(kInstallLocationCases),
                         testing::RowName());

TEST_F(CallerVerificationTest, OnlyTheSystemCmdOnceAndDirectlyBelowChromeIsAWrapper) {
    const PlacedFile chrome(FakeChromeBuild(ChromeCompany::kGoogleLlc, ChromeSignature::kSigned),
                            testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    // The copy is byte-identical to the system cmd.exe, so only its path tells it apart, and it is
    // refused at "parent_wrapper_path".
    const PlacedFile copied_cmd(SystemCmdPath(), fs::temp_directory_path() / L"tallowgate-wrapper" / L"cmd.exe");
    ASSERT_TRUE(copied_cmd.ok());

    EXPECT_EQ(ProbeThroughChrome(chrome.path(), Wrapped(ChromeLaunchOptions::Wrapper::kCmdAt, copied_cmd.path())),
              (Verdict{false, ERROR_ACCESS_DENIED, "parent_wrapper_path"}));

    // Two wrapper levels: the first cmd.exe stands where Chrome should.
    const testing::ChromeLaunch nested =
        testing::LaunchThroughChrome(chrome.path(), SystemCmdPath(), {L"/d", L"/c", ProbePath().native()},
                                     Wrapped(ChromeLaunchOptions::Wrapper::kSystemCmd));
    // The probe's parent, the inner cmd.exe, passes as a wrapper. Its own parent is then checked
    // as the browser and fails at the install-path stage.
    EXPECT_EQ(ParseProbeLine(nested.child_output),
              (Verdict{false, ERROR_ACCESS_DENIED, "chrome_ancestor_parent_install_path"}));

    // This test program is neither Chrome nor a wrapper; behind cmd.exe it is not Chrome either.
    EXPECT_EQ(ProbeStartedBy(ProbePath(), {}),
              (Verdict{false, ERROR_ACCESS_DENIED, "parent_not_chrome_or_system_wrapper"}));
    // Here the cmd.exe started by this test passes as a wrapper, so the check moves to its parent,
    // this test binary, which is not at an install path.
    EXPECT_EQ(ProbeStartedBy(SystemCmdPath(), {L"/d", L"/c", ProbePath().native()}),
              (Verdict{false, ERROR_ACCESS_DENIED, "chrome_ancestor_parent_install_path"}));
}

// A recorded parent id may have passed to a process created after the child. A genuine Chrome at
// its install path, named as the parent (or as the wrapper's parent) while younger than that
// child, is refused; named in the same place while older, it is accepted. Processes are started
// in the listed order; the host is this test process when it comes first (it is older than all
// it starts), otherwise the probe, started last and told the ids as its recorded parents.
TEST_F(CallerVerificationTest, AParentCreatedAfterItsChildIsRefusedThoughGenuine) {
    enum class Role { kHost, kChrome, kCmd };
    struct Case {
        const char* name;
        std::vector<Role> start_order;
        Verdict expected;
    };
    const Case cases[] = {
        {"Chrome younger than the host",
         {Role::kHost, Role::kChrome},
         {false, ERROR_INVALID_PARAMETER, "parent_process_open"}},
        {"Chrome older than the host", {Role::kChrome, Role::kHost}, kAccepted},
        {"cmd.exe younger than the host, Chrome older than cmd.exe",
         {Role::kHost, Role::kChrome, Role::kCmd},
         {false, ERROR_INVALID_PARAMETER, "parent_process_open"}},
        {"Chrome younger than cmd.exe",
         {Role::kCmd, Role::kChrome, Role::kHost},
         {false, ERROR_INVALID_PARAMETER, "chrome_ancestor_process_open"}},
        {"Chrome older than cmd.exe, both older than the host", {Role::kChrome, Role::kCmd, Role::kHost}, kAccepted},
    };
    // Placed once for all cases and removed after the loop, by which time each case has ended its
    // suspended processes.
    const PlacedFile chrome_file(FakeChromeBuild(ChromeCompany::kGoogleLlc, ChromeSignature::kSigned),
                                 testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome_file.ok()) << chrome_file.path();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Decides between calling VerifyCaller here and running the probe. A host in the middle of
        // the order fits neither path, hence the assertion.
        const bool host_first = c.start_order.front() == Role::kHost;
        ASSERT_TRUE(host_first || c.start_order.back() == Role::kHost);
        // Ended when the case is done, before the next case starts its own and before the file goes.
        std::optional<testing::SuspendedProcess> chrome;
        std::optional<testing::SuspendedProcess> cmd;
        // Handles kept in start order, so the real creation times can be checked against the
        // listed order before any verdict is compared.
        std::vector<HANDLE> in_start_order;
        for (const Role role : c.start_order) {
            if (role == Role::kHost) {
                // When the probe is the host, ProbeStartedBy starts it after all the others, so it
                // is left out of this list.
                if (host_first) {
                    in_start_order.push_back(::GetCurrentProcess());
                }
                continue;
            }
            // The reference selects which optional slot the role fills, and emplacing into it
            // starts that process suspended.
            std::optional<testing::SuspendedProcess>& process = role == Role::kChrome ? chrome : cmd;
            process.emplace(role == Role::kChrome ? chrome_file.path() : SystemCmdPath());
            ASSERT_TRUE(process->started()) << process->start_error();
            in_start_order.push_back(process->handle());
        }
        // Checking each neighbouring pair makes the whole list strictly ordered by creation time.
        for (std::size_t index = 1; index < in_start_order.size(); ++index) {
            ASSERT_TRUE(CreatedBefore(in_start_order[index - 1], in_start_order[index])) << "start " << index;
        }

        // An absent role yields id 0, which both recorded-parent lookups map to no parent.
        const std::uint32_t chrome_id = chrome ? chrome->id() : 0;
        const std::uint32_t cmd_id = cmd ? cmd->id() : 0;
        // The host's recorded parent is the wrapper when there is one; the wrapper's is Chrome.
        const std::uint32_t host_parent = cmd_id != 0 ? cmd_id : chrome_id;
        if (host_first) {
            CallerVerificationOptions options;
            // Same mapping as the probe's --recorded-parents: this process maps to host_parent and
            // cmd_id maps to chrome_id. Any other id returns 0 and sets ERROR_NOT_FOUND.
            options.find_parent_process_id = [&](std::uint32_t process_id, std::uint32_t& windows_error) {
                const std::uint32_t recorded = process_id == ::GetCurrentProcessId() ? host_parent
                                               : process_id == cmd_id                ? chrome_id
                                                                                     : 0;
                windows_error = recorded != 0 ? 0 : ERROR_NOT_FOUND;
                return recorded;
            };
            EXPECT_EQ(VerdictOf(VerifyCaller(options)), c.expected);
        } else {
            std::wstring recorded = L"--recorded-parents=" + std::to_wstring(host_parent);
            if (cmd_id != 0) {
                recorded += L"," + std::to_wstring(chrome_id);
            }
            EXPECT_EQ(ProbeStartedBy(ProbePath(), {recorded}), c.expected);
        }
    }
}

TEST(CompanyNameTest, OnlyTheExactGoogleNamesThroughTheTranslationTable) {
    struct Case {
        const char* name;
        ChromeCompany company;
        bool accepted;
        std::uint32_t error;
    };
    // Unsigned builds are used because the company-name helper is tested here apart from any
    // signature check.
    const Case cases[] = {
        {"Google LLC", ChromeCompany::kGoogleLlc, true, 0},
        {"Google Inc.", ChromeCompany::kGoogleInc, true, 0},
        {"Google", ChromeCompany::kGoogle, false, ERROR_ACCESS_DENIED},
        {"google llc", ChromeCompany::kLowerCaseGoogleLlc, false, ERROR_ACCESS_DENIED},
        {"Google LLC without translation table", ChromeCompany::kNoTranslationTable, false,
         ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Seeded with a nonzero value so the test sees that acceptance writes 0 rather than
        // leaving the variable untouched.
        std::uint32_t error = 77;
        EXPECT_EQ(HasGoogleCompanyName(FakeChromeBuild(c.company, ChromeSignature::kUnsigned), error), c.accepted)
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(CompanyNameTest, UnreadableVersionResourceReportsTheVersionApisError) {
    std::uint32_t error = 0;
    // A missing file reports ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(HasGoogleCompanyName(testing::BinaryDirectory() / L"absent.exe", error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));

    // The probe carries no version resource at all: Windows says 1813, Wine 1812.
    error = 0;
    EXPECT_FALSE(HasGoogleCompanyName(ProbePath(), error));
    EXPECT_TRUE(error == ERROR_RESOURCE_TYPE_NOT_FOUND || error == ERROR_RESOURCE_DATA_NOT_FOUND) << error;
}

TEST(SystemCmdPathTest, SystemDirectoriesOnlyIgnoringCase) {
    const fs::path system_cmd = Canonical(SystemCmdPath());
    // Seeded with a nonzero value so the test sees that acceptance writes 0.
    std::uint32_t error = 77;
    EXPECT_TRUE(IsSystemCmdPath(system_cmd, error));
    EXPECT_EQ(error, 0u);
    // The fully upper-cased canonical path must still match.
    EXPECT_TRUE(IsSystemCmdPath(UpperCase(system_cmd.native()), error));

    wchar_t wow64[MAX_PATH];
    // Returns zero when there is no WOW64 system directory, and the WOW64 check is then skipped.
    const UINT wow64_length = ::GetSystemWow64DirectoryW(wow64, MAX_PATH);
    const fs::path wow64_cmd = fs::path(std::wstring(wow64, wow64_length)) / L"cmd.exe";
    if (wow64_length > 0 && fs::exists(wow64_cmd)) {
        EXPECT_TRUE(IsSystemCmdPath(Canonical(wow64_cmd), error)) << wow64_cmd;
    }

    // Holds the same bytes as the system cmd.exe but lies in another directory.
    const PlacedFile copied(SystemCmdPath(), fs::temp_directory_path() / L"tallowgate-wrapper-unit" / L"cmd.exe");
    ASSERT_TRUE(copied.ok());
    // Each of these is refused with ERROR_ACCESS_DENIED: a copy elsewhere, a different file name
    // in the system directory, the directory itself, and a bare relative name.
    for (const fs::path& path : {Canonical(copied.path()), system_cmd.parent_path() / L"cmd.exe.bak",
                                 system_cmd.parent_path(), fs::path(L"cmd.exe")}) {
        error = 0;
        EXPECT_FALSE(IsSystemCmdPath(path, error)) << path;
        EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED)) << path;
    }
}

TEST(ChromeLocationTest, InstallPathComparisonIgnoresCase) {
    const PlacedFile chrome(FakeChromeBuild(ChromeCompany::kGoogleLlc, ChromeSignature::kUnsigned),
                            testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok());
    const fs::path canonical = Canonical(chrome.path());
    const fs::path program_files = KnownFolder(FOLDERID_ProgramFiles);

    std::uint32_t error = 77;
    EXPECT_TRUE(IsChromeInstallLocation(canonical, error));
    EXPECT_EQ(error, 0u);
    // Case is varied on the whole path here, then on the base alone, then on the path alone.
    EXPECT_TRUE(IsChromeInstallLocation(UpperCase(canonical.native()), error));
    EXPECT_TRUE(IsChromeUnderBase(UpperCase(program_files.native()), canonical, error));
    EXPECT_TRUE(IsChromeUnderBase(program_files, UpperCase(canonical.native()), error));

    struct Refusal {
        const char* name;
        fs::path base;
        fs::path path;
    };
    const Refusal refusals[] = {
        {"no Chrome below the base", KnownFolder(FOLDERID_Windows), canonical},
        {"relative base", fs::path(L"Program Files"), canonical},
        {"other file under the base", program_files, canonical.parent_path() / L"chrome.dll"},
        {"trailing space", program_files, fs::path(canonical.native() + L" ")},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_FALSE(IsChromeUnderBase(refusal.base, refusal.path, error)) << refusal.name;
    }
    // Reset so that the expected ERROR_ACCESS_DENIED is known to come from this call.
    error = 0;
    EXPECT_FALSE(IsChromeInstallLocation(canonical.parent_path() / L"chrome.dll", error));
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

TEST(ChromeLocationTest, RegistryNamesTheProgramFilesDirectory) {
    fs::path directory;
    // Reads the Program Files value from the 64-bit registry view and compares it, ignoring case,
    // with the shell's known folder.
    ASSERT_TRUE(ReadProgramFilesDir(KEY_WOW64_64KEY, directory));
    std::uint32_t error = 0;
    EXPECT_TRUE(PathsEqualIgnoringCase(directory, KnownFolder(FOLDERID_ProgramFiles), error)) << directory;

    // Wine's 32-bit view has no such value; where it has one, it is a whole directory.
    fs::path view32;
    if (ReadProgramFilesDir(KEY_WOW64_32KEY, view32)) {
        EXPECT_TRUE(view32.is_absolute()) << view32;
    }
}

TEST(ParentProcessTest, FindsTheRecordedParentOrReportsNotFound) {
    // A suspended child: it exists in the snapshot but does nothing.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION information{};
    // The program path is quoted as the command line's first token; CreateProcessW may modify this
    // buffer, so the non-const data() is passed.
    std::wstring command = L"\"" + ProbePath().native() + L"\"";
    ASSERT_TRUE(::CreateProcessW(ProbePath().c_str(), command.data(), nullptr, nullptr, FALSE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &information));
    // Both handles are closed at scope end, after the child has been ended below.
    const UniqueHandle process(information.hProcess);
    const UniqueHandle thread(information.hThread);

    std::uint32_t error = 77;
    // This process created the child, so the snapshot records this test's id as its parent.
    EXPECT_EQ(FindParentProcessId(information.dwProcessId, error), ::GetCurrentProcessId());
    EXPECT_EQ(error, 0u);
    // A process id passed on to a younger process no longer names the parent.
    EXPECT_TRUE(CreatedNoLaterThan(::GetCurrentProcess(), process.Get(), error));
    EXPECT_FALSE(CreatedNoLaterThan(process.Get(), ::GetCurrentProcess(), error));
    EXPECT_EQ(error, 0u);

    ::TerminateProcess(process.Get(), 0);
    EXPECT_EQ(::WaitForSingleObject(process.Get(), 10000), WAIT_OBJECT_0);

    // Process ids are multiples of four; this one never names a process.
    error = 0;
    EXPECT_EQ(FindParentProcessId(0xFFFFFFFE, error), 0u);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_NOT_FOUND));
}

// The stand-in itself, as the native host's tests will use it: stdin and stdout are passed
// through cmd.exe too, and a closed stdin is seen as such.
TEST(ChromeStandInTest, CarriesOneFrameEachWayDirectlyAndThroughCmd) {
    const fs::path chrome = FakeChromeBuild(ChromeCompany::kGoogleLlc, ChromeSignature::kUnsigned);
    // Prefixes the payload with its length as four little-endian bytes, the same framing the
    // probe's echo reads.
    const std::string frame = testing::FrameForChrome("{\"action\":\"health\"}");
    for (const auto wrapper : {ChromeLaunchOptions::Wrapper::kNone, ChromeLaunchOptions::Wrapper::kSystemCmd}) {
        ChromeLaunchOptions options = Wrapped(wrapper);
        options.input = frame;
        const testing::ChromeLaunch launch =
            testing::LaunchThroughChrome(chrome, ProbePath(), {L"--echo-frame"}, options);
        ASSERT_TRUE(launch.child_started);
        EXPECT_FALSE(launch.child_timed_out);
        // The verdict line ends at the first newline. Everything after it is the echoed frame,
        // which must equal the input byte for byte, directly and through cmd.exe.
        const std::size_t line_end = launch.child_output.find('\n');
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_EQ(launch.child_output.substr(line_end + 1), frame);
    }

    ChromeLaunchOptions closing;
    // Two bytes are only half the length header. With stdin then closed, the probe prints "no
    // frame" after its verdict line.
    closing.input = frame.substr(0, 2);
    closing.close_input = true;
    const testing::ChromeLaunch closed = testing::LaunchThroughChrome(chrome, ProbePath(), {L"--echo-frame"}, closing);
    EXPECT_NE(closed.child_output.find("\nno frame\n"), std::string::npos) << closed.child_output;

    // Wine's debug output of the child, the host's event-log entries among it, comes back too.
    for (const auto wrapper : {ChromeLaunchOptions::Wrapper::kNone, ChromeLaunchOptions::Wrapper::kSystemCmd}) {
        ChromeLaunchOptions debugged = Wrapped(wrapper);
        debugged.wine_debug = L"warn+seh";  // where Wine shows OutputDebugString
        const testing::ChromeLaunch launch = testing::LaunchThroughChrome(chrome, ProbePath(), {}, debugged);
        EXPECT_TRUE(launch.reported) << launch.browser_output;
        EXPECT_NE(launch.error_output.find("caller_probe ran"), std::string::npos) << launch.error_output;
    }

    // Kept open, a stdin that never completes its frame leaves the child waiting until the limit.
    ChromeLaunchOptions keeping = Wrapped(ChromeLaunchOptions::Wrapper::kSystemCmd);
    keeping.input = frame.substr(0, 2);
    keeping.timeout_ms = 1500;
    const testing::ChromeLaunch waiting = testing::LaunchThroughChrome(chrome, ProbePath(), {L"--echo-frame"}, keeping);
    EXPECT_TRUE(waiting.child_timed_out);
}

}  // namespace
}  // namespace terminal_collector
