// The MSI package under Wine's msiexec in the test prefix: what an install leaves on the machine
// (files, the running service, the event source and browser host keys, a browser host that
// reaches the service), the service's failure actions, an upgrade in place by a package of a
// higher version, a rebuilt package of the same version refused, removals that leave nothing
// behind, and a signed package whose installed program Windows trusts.
#include <gtest/gtest.h>

#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <winerror.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "msi_database.h"
#include "native_host/authenticode.h"
#include "native_host/chrome_stand_in.h"
#include "native_host/native_host_session.h"
#include "platform/request_id_generator.h"
#include "platform/text.h"
#include "protocol/constants.h"
#include "protocol/envelope.h"
#include "support/ascii_text.h"
#include "support/installed_service.h"
#include "support/process_list.h"
#include "support/process_runner.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::kInstallDirectory;
using testing::kInstalledProgram;
using testing::kInstalledServiceName;
using testing::NarrowForTest;
using testing::ProcessRun;
using testing::RunProcess;

const fs::path kPackage = fs::path(TALLOWGATE_PACKAGE).make_preferred();
const fs::path kUpgradePackage = fs::path(TALLOWGATE_UPGRADE_PACKAGE).make_preferred();
const fs::path kSameVersionPackage = fs::path(TALLOWGATE_SAME_VERSION_PACKAGE).make_preferred();
// A release package whose stand-in library imports two runtime DLLs that the build ships beside it.
const fs::path kShippedRuntimePackage = fs::path(TALLOWGATE_SHIPPED_RUNTIME_PACKAGE).make_preferred();
const fs::path kSignedPackage = fs::path(TALLOWGATE_SIGNED_PACKAGE).make_preferred();
constexpr char kUpgradeVersion[] = TALLOWGATE_UPGRADE_VERSION;
constexpr char kProductName[] = TALLOWGATE_PRODUCT_NAME;
const fs::path kSourceHostManifest = fs::path(TALLOWGATE_HOST_MANIFEST).make_preferred();

constexpr wchar_t kUpgradeCode[] = L"{8F3B2C61-5D0A-4E7B-9C4F-2A61D7E0B5C3}";
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrlennTallowgate";
constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\OrlennTallowgate";
constexpr wchar_t kChromeHostKey[] = L"SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.orlenntech.tallowgate";
const fs::path kInstalledManifest = kInstallDirectory / L"native-messaging-host.json";
const fs::path kInstalledLibrary = kInstallDirectory / L"WinDataCollect.dll";

const fs::path kMsiexec = L"C:\\windows\\system32\\msiexec.exe";
const fs::path kNet = L"C:\\windows\\system32\\net.exe";
const fs::path kLogDirectory = L"C:\\tallowgate-test";
constexpr wchar_t kConsent[] = L"--accept-privacy-policy=20250530";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The verbose log msiexec writes is ASCII under Wine, UTF-16 on Windows: keep the ASCII bytes.
std::string ReadLog(const fs::path& path) {
    std::string text;
    for (const char unit : ReadFile(path)) {
        if (unit != '\0') {
            text += unit;
        }
    }
    return text;
}

struct MsiexecRun {
    DWORD exit_code = 0;
    std::string log;

    std::string Describe() const {
        return "msiexec exit code " + std::to_string(exit_code) + "; log tail:\n" +
               log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
};

MsiexecRun Msiexec(const std::wstring& action, const fs::path& package) {
    static int count = 0;
    const fs::path log = kLogDirectory / (L"msiexec-" + std::to_wstring(++count) + L".log");
    const ProcessRun run = RunProcess(kMsiexec, {action, package.native(), L"/qn", L"/l*v", log.native()}, {}, 300000);
    return {run.timed_out ? WAIT_TIMEOUT : run.exit_code, ReadLog(log)};
}

// Product codes registered under the package's UpgradeCode.
std::vector<std::wstring> RegisteredProducts() {
    std::vector<std::wstring> products;
    wchar_t code[39] = {};
    for (DWORD index = 0; ::MsiEnumRelatedProductsW(kUpgradeCode, 0, index, code) == ERROR_SUCCESS; ++index) {
        products.emplace_back(code);
    }
    return products;
}

std::wstring ProductInfo(const std::wstring& product, const wchar_t* property) {
    wchar_t value[256] = {};
    DWORD size = 256;
    return ::MsiGetProductInfoW(product.c_str(), property, value, &size) == ERROR_SUCCESS ? std::wstring(value, size)
                                                                                          : L"<missing>";
}

// Installs a package. A first install on a fresh Wine prefix has been seen to roll back once
// (msiexec exit 91) and succeed when repeated, so a rolled-back install is tried once more.
MsiexecRun Install(const fs::path& package) {
    MsiexecRun run = Msiexec(L"/i", package);
    if (run.exit_code != ERROR_SUCCESS && RegisteredProducts().empty()) {
        std::cout << "[ note     ] install rolled back (exit " << run.exit_code << "), trying once more\n";
        run = Msiexec(L"/i", package);
    }
    return run;
}

// Removes whatever an earlier run or another test left: products of this UpgradeCode, and a
// service that was installed by hand.
void RemoveEverything() {
    for (const std::wstring& product : RegisteredProducts()) {
        Msiexec(L"/x", product);
    }
    testing::RemoveService();
}

class ServiceManager {
public:
    ServiceManager() : manager_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {}
    ~ServiceManager() {
        if (manager_ != nullptr) {
            ::CloseServiceHandle(manager_);
        }
    }
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // The error of opening the service: 0 when it exists.
    DWORD OpenError() const {
        const SC_HANDLE service = ::OpenServiceW(manager_, kInstalledServiceName, SERVICE_QUERY_STATUS);
        const DWORD error = service == nullptr ? ::GetLastError() : 0;
        if (service != nullptr) {
            ::CloseServiceHandle(service);
        }
        return error;
    }

    struct Configuration {
        bool read = false;
        DWORD service_type = 0;
        DWORD start_type = 0;
        DWORD error_control = 0;
        std::wstring binary_path;
        std::wstring account;
        std::wstring display_name;
        std::wstring description;
    };

    Configuration Read() const {
        Configuration result;
        const SC_HANDLE service = ::OpenServiceW(manager_, kInstalledServiceName, SERVICE_QUERY_CONFIG);
        if (service == nullptr) {
            return result;
        }
        std::vector<unsigned char> buffer(8192);
        DWORD needed = 0;
        if (::QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed)) {
            const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
            result.read = true;
            result.service_type = config->dwServiceType;
            result.start_type = config->dwStartType;
            result.error_control = config->dwErrorControl;
            result.binary_path = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
            result.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
            result.display_name = config->lpDisplayName ? config->lpDisplayName : L"";
        }
        if (::QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed)) {
            const auto* description = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
            result.description = description->lpDescription ? description->lpDescription : L"";
        }
        ::CloseServiceHandle(service);
        return result;
    }

private:
    SC_HANDLE manager_;
};

// The service's command line with the quotes around the program taken away, so that one
// expectation holds for both installers. Windows Installer writes the program quoted:
// "C:\Program Files\Tallowgate\Tallowgate.exe" --service. Wine's msiexec writes it bare:
// C:\Program Files\Tallowgate\Tallowgate.exe --service, which Wine's service manager resolves
// all the same, but which a standard user's client, trusting the service by its configured
// program, refuses. Only the quoted form, that is a package installed by Windows Installer,
// serves standard users.
std::wstring WithoutQuotedProgram(std::wstring command) {
    if (command.size() > 1 && command.front() == L'"') {
        const std::size_t closing = command.find(L'"', 1);
        if (closing != std::wstring::npos) {
            command.erase(closing, 1);
            command.erase(0, 1);
        }
    }
    return command;
}

// The message of one of the package's launch conditions.
std::wstring LaunchConditionMessage(const fs::path& package, const std::wstring& condition) {
    const testing::MsiQuery query =
        testing::PackageDatabase(package, false)
            .Query(L"SELECT `Description` FROM `LaunchCondition` WHERE `Condition` = '" + condition + L"'");
    return query.rows.size() == 1 ? query.rows[0][0] : L"<missing>";
}

// Whether the log holds the lines in this order.
bool LogHoldsInOrder(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        at = log.find(line, at);
        if (at == std::string::npos) {
            return false;
        }
        at += line.size();
    }
    return true;
}

struct RegistryValue {
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    std::wstring text;
    DWORD number = 0;
};

// A value in HKLM (the 64-bit view, this being a 64-bit process), unexpanded; name nullptr is the key's default value.
RegistryValue ReadRegistryValue(const wchar_t* key, const wchar_t* name) {
    RegistryValue value;
    std::vector<unsigned char> data(2048);
    DWORD size = static_cast<DWORD>(data.size());
    value.status =
        ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY | RRF_NOEXPAND, &value.type, data.data(), &size);
    if (value.status == ERROR_SUCCESS) {
        if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
            value.text.assign(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
            while (!value.text.empty() && value.text.back() == L'\0') {
                value.text.pop_back();
            }
        } else if (value.type == REG_DWORD) {
            value.number = *reinterpret_cast<const DWORD*>(data.data());
        }
    }
    return value;
}

bool KeyExists(const wchar_t* key) {
    HKEY opened = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &opened);
    if (status == ERROR_SUCCESS) {
        ::RegCloseKey(opened);
    }
    return status == ERROR_SUCCESS;
}

struct ConsoleReply {
    DWORD exit_code = 0;
    std::string output;
    Json reply;
};

ConsoleReply RunConsole(const fs::path& program, const std::vector<std::wstring>& arguments) {
    const ProcessRun run = RunProcess(program, arguments, {}, 60000);
    return {run.exit_code, run.standard_output, ParseDocument(run.standard_output)};
}

// A member of a document, or null: a broken reply fails the checks instead of throwing.
Json Member(const Json& document, const char* key) {
    return document.is_object() && document.contains(key) ? document.at(key) : Json();
}

std::wstring FileVersion(const fs::path& file) {
    DWORD ignored = 0;
    std::vector<unsigned char> block(::GetFileVersionInfoSizeW(file.c_str(), &ignored));
    void* value = nullptr;
    UINT length = 0;
    if (block.empty() || !::GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
        !::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileVersion", &value, &length)) {
        return L"<missing>";
    }
    return static_cast<const wchar_t*>(value);
}

// Everything an installation could leave: each check names what is left.
void ExpectNothingLeft() {
    EXPECT_EQ(ServiceManager().OpenError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_FALSE(KeyExists(kEventSourceKey));
    EXPECT_FALSE(KeyExists(kChromeHostKey));
    EXPECT_FALSE(fs::exists(kInstallDirectory)) << "left: " << kInstallDirectory;
    EXPECT_TRUE(RegisteredProducts().empty());
    EXPECT_TRUE(testing::ProcessesRunningImage(kInstalledProgram).empty()) << "a service or worker still runs";
}

class PackageTest : public testing::TrustedStandInTest {
protected:
    static void SetUpTestSuite() {
        TrustedStandInTest::SetUpTestSuite();
        fs::create_directories(kLogDirectory);
    }

    void SetUp() override {
        TrustedStandInTest::SetUp();
        RemoveEverything();
    }
    void TearDown() override { RemoveEverything(); }

    // Installs the package and waits for its service to run.
    void InstallRunning(const fs::path& package) {
        const MsiexecRun install = Install(package);
        ASSERT_EQ(install.exit_code, 0u) << install.Describe();
        ASSERT_TRUE(testing::WaitForServiceState("RUNNING")) << testing::ServiceState();
    }

    struct Refusal {
        std::string property;    // set by FindRelatedProducts to the installed product
        std::wstring condition;  // the launch condition that fails
        std::wstring message;
    };

    // The package finds the one installed product and fails its launch condition, whose message
    // (shown to the user, and logged on Windows; Wine's log leaves it out) says why.
    void ExpectRefused(const fs::path& package, const Refusal& refusal) {
        const std::vector<std::wstring> products = RegisteredProducts();
        ASSERT_EQ(products.size(), 1u);
        const MsiexecRun run = Msiexec(L"/i", package);
        EXPECT_EQ(run.exit_code, static_cast<DWORD>(ERROR_INSTALL_FAILURE)) << run.Describe();
        EXPECT_NE(run.log.find(refusal.property + " = " + NarrowForTest(products[0])), std::string::npos)
            << run.Describe();
        EXPECT_EQ(LaunchConditionMessage(package, refusal.condition), refusal.message);
    }

    void Remove(const fs::path& package) {
        const MsiexecRun removal = Msiexec(L"/x", package);
        EXPECT_EQ(removal.exit_code, 0u) << removal.Describe();
    }
};

TEST_F(PackageTest, InstallPlacesFilesServiceAndKeysAndRemovalTakesThemAway) {
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kPackage));

    // Files: the built program, the vendor library and the manifest, byte for byte.
    EXPECT_EQ(ReadFile(kInstalledProgram), ReadFile(testing::ProgramPath()));
    EXPECT_TRUE(fs::is_regular_file(kInstalledLibrary));
    EXPECT_GT(fs::file_size(kInstalledLibrary), 0u);
    EXPECT_EQ(ReadFile(kInstalledManifest), ReadFile(kSourceHostManifest));

    // One product registered, of the program's version.
    const std::vector<std::wstring> products = RegisteredProducts();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(ProductInfo(products[0], INSTALLPROPERTY_VERSIONSTRING), WidenBytes(kServiceVersion));
    EXPECT_EQ(ProductInfo(products[0], INSTALLPROPERTY_PRODUCTNAME), WidenBytes(kProductName));

    // The service as configured, running the installed program.
    const ServiceManager::Configuration service = ServiceManager().Read();
    ASSERT_TRUE(service.read);
    EXPECT_EQ(service.service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(service.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(service.error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(WithoutQuotedProgram(service.binary_path), kInstalledProgram.native() + L" --service");
    EXPECT_EQ(service.account, L"LocalSystem");
    EXPECT_EQ(service.display_name, L"Tallowgate terminal information service");
    EXPECT_FALSE(service.description.empty());
    EXPECT_EQ(testing::ProcessesRunningImage(kInstalledProgram).size(), 1u);

    const ConsoleReply health = RunConsole(kInstalledProgram, {L"--console-health"});
    EXPECT_EQ(health.exit_code, 0u) << health.output;
    EXPECT_EQ(Member(health.reply, "ok"), true) << health.output;
    EXPECT_EQ(Member(Member(health.reply, "result"), "dll_loaded"), true) << health.output;

    // The event source: the installed program as an expandable string, every entry type.
    const RegistryValue message_file = ReadRegistryValue(kEventSourceKey, L"EventMessageFile");
    ASSERT_EQ(message_file.status, ERROR_SUCCESS);
    EXPECT_EQ(message_file.type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(message_file.text, kInstalledProgram.native());
    const RegistryValue types = ReadRegistryValue(kEventSourceKey, L"TypesSupported");
    ASSERT_EQ(types.status, ERROR_SUCCESS);
    EXPECT_EQ(types.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(types.number, 7u);

    // The browser finds the host the way Chrome does: key, then manifest, then program.
    const RegistryValue host_key = ReadRegistryValue(kChromeHostKey, nullptr);
    ASSERT_EQ(host_key.status, ERROR_SUCCESS);
    EXPECT_EQ(host_key.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(host_key.text, kInstalledManifest.native());
    const Json manifest = ParseDocument(ReadFile(host_key.text));
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(Member(manifest, "name"), "com.orlenntech.tallowgate");
    EXPECT_EQ(Member(manifest, "type"), "stdio");
    // The program by a path relative to the manifest's own folder, which need not be on C:.
    EXPECT_EQ(Member(manifest, "path"), "Tallowgate.exe");
    EXPECT_EQ(Member(manifest, "allowed_origins"), Json::array({NarrowForTest(kAllowedOrigin)}));

    const testing::PlacedFile chrome(
        testing::FakeChromeBuild(testing::ChromeCompany::kGoogleLlc, testing::ChromeSignature::kSigned),
        testing::ProgramFilesChromePath());
    ASSERT_TRUE(chrome.ok()) << chrome.path();
    // Resolved against the manifest's folder, as the browser does.
    const fs::path host =
        fs::path(host_key.text).parent_path() /
        WidenBytes(Member(manifest, "path").is_string() ? Member(manifest, "path").get<std::string>() : "");
    EXPECT_EQ(host, kInstalledProgram);
    const std::wstring origin =
        WidenBytes(Member(manifest, "allowed_origins").is_array() && !Member(manifest, "allowed_origins").empty()
                       ? Member(manifest, "allowed_origins")[0].get<std::string>()
                       : "");
    for (const char* action : {kActionHealth, kActionCollect}) {
        SCOPED_TRACE(action);
        const std::string id = GenerateRequestId();
        testing::ChromeLaunchOptions options;
        options.input = testing::FrameForChrome(R"({"action":")" + std::string(action) +
                                                R"(","protocol_version":1,"request_id":")" + id + "\"}");
        const testing::ChromeLaunch launch =
            testing::LaunchThroughChrome(chrome.path(), host, testing::ChromeHostArguments(origin), options);
        EXPECT_EQ(launch.child_exit_code, 0u) << launch.browser_output;
        ASSERT_GE(launch.child_output.size(), 4u) << launch.browser_output;
        const Json reply = ParseDocument(launch.child_output.substr(4));
        EXPECT_EQ(Member(reply, "request_id"), id) << launch.child_output;
        const Json result = Member(reply, "result");
        if (std::string(action) == kActionHealth) {
            EXPECT_EQ(Member(reply, "ok"), true) << launch.child_output;
            EXPECT_EQ(Member(result, "service_version"), kServiceVersion) << launch.child_output;
        } else {
            // Whatever the packaged library could gather, the record comes back (the development
            // stand-in reports an incomplete collection).
            EXPECT_TRUE(Member(result, "payload_sha256").is_string()) << launch.child_output;
            if (Member(reply, "ok") != true) {
                EXPECT_EQ(Member(Member(reply, "error"), "code"), "COLLECT_FAILED") << launch.child_output;
            }
        }
        // Served by the installed service, which logged the request.
        EXPECT_EQ(testing::ServiceRequestEvents(id).size(), 1u) << id;
    }

    Remove(kPackage);
    ExpectNothingLeft();
}

TEST_F(PackageTest, HigherVersionReplacesTheInstalledOneInPlaceAndALowerOneIsRefused) {
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kPackage));
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kUpgradePackage));

    const std::vector<std::wstring> products = RegisteredProducts();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(ProductInfo(products[0], INSTALLPROPERTY_VERSIONSTRING), WidenBytes(kUpgradeVersion));

    // One service, where it was, running the new files.
    EXPECT_EQ(FileVersion(kInstalledProgram), WidenBytes(kUpgradeVersion) + L".0");
    EXPECT_EQ(WithoutQuotedProgram(ServiceManager().Read().binary_path), kInstalledProgram.native() + L" --service");
    EXPECT_EQ(testing::ProcessesRunningImage(kInstalledProgram).size(), 1u);
    const ConsoleReply health = RunConsole(kInstalledProgram, {L"--console-health"});
    EXPECT_EQ(health.exit_code, 0u) << health.output;
    EXPECT_EQ(Member(Member(health.reply, "result"), "service_version"), kUpgradeVersion) << health.output;
    EXPECT_TRUE(KeyExists(kEventSourceKey));
    EXPECT_TRUE(KeyExists(kChromeHostKey));
    EXPECT_TRUE(fs::exists(kInstalledManifest));

    // The older package finds the newer product and is refused.
    ExpectRefused(kPackage, {"WIX_DOWNGRADE_DETECTED", L"NOT WIX_DOWNGRADE_DETECTED",
                             L"A newer version of Tallowgate is already installed. Uninstall it first to install "
                             L"this older version."});
    EXPECT_EQ(RegisteredProducts(), products);
    EXPECT_EQ(FileVersion(kInstalledProgram), WidenBytes(kUpgradeVersion) + L".0");
    EXPECT_NE(testing::ServiceState().find("RUNNING"), std::string::npos) << testing::ServiceState();

    Remove(kUpgradePackage);
    ExpectNothingLeft();
}

TEST_F(PackageTest, RebuiltPackageOfTheInstalledVersionIsRefused) {
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kPackage));
    const std::vector<std::wstring> products = RegisteredProducts();
    ASSERT_EQ(products.size(), 1u);

    // Another product code, the same version: refused, and the installed product stays the only
    // one, running.
    ExpectRefused(kSameVersionPackage,
                  {"TALLOWGATE_SAME_VERSION_DETECTED", L"Installed OR NOT TALLOWGATE_SAME_VERSION_DETECTED",
                   L"This version of Tallowgate is already installed. Uninstall it first to install this package "
                   L"again."});
    EXPECT_EQ(RegisteredProducts(), products);
    EXPECT_NE(testing::ServiceState().find("RUNNING"), std::string::npos) << testing::ServiceState();

    Remove(kPackage);
    ExpectNothingLeft();
}

// Wine runs the actions but keeps no failure actions (and never restarts a crashed service), so
// what the service control manager ends up with can only be read on Windows.
TEST_F(PackageTest, FailureActionsAreSetBetweenInstallingAndStartingTheServiceAndTheirFailureIsIgnored) {
    const MsiexecRun install = Install(kPackage);
    ASSERT_EQ(install.exit_code, 0u) << install.Describe();
    // In the deferred script, which InstallFinalize runs.
    const std::string deferred = install.log.substr(std::min(install.log.find("InstallFinalize."), install.log.size()));
    EXPECT_TRUE(
        LogHoldsInOrder(deferred, {"InstallServices. Return value 1.", "SetServiceFailureActions. Return value 1.",
                                   "SetServiceFailureFlag. Return value 1.", ": StartServices."}))
        << install.Describe();
    ASSERT_TRUE(testing::WaitForServiceState("RUNNING")) << testing::ServiceState();
    Remove(kPackage);

    // A copy of the package whose second action leaves a mark and fails: it runs, and the
    // installation succeeds all the same.
    const fs::path failing = kLogDirectory / L"failing-failure-action.msi";
    const fs::path mark = kLogDirectory / L"failure-action-ran.txt";
    fs::copy_file(kPackage, failing, fs::copy_options::overwrite_existing);
    fs::remove(mark);
    {
        testing::PackageDatabase database(failing, true);
        ASSERT_EQ(database.Execute(L"UPDATE `CustomAction` SET `Target` = '\"[System64Folder]cmd.exe\" /c echo ran> " +
                                   mark.native() + L" & exit 7' WHERE `Action` = 'SetServiceFailureFlag'"),
                  static_cast<UINT>(ERROR_SUCCESS));
        ASSERT_EQ(database.Commit(), static_cast<UINT>(ERROR_SUCCESS));
    }
    const MsiexecRun failing_install = Install(failing);
    EXPECT_EQ(failing_install.exit_code, 0u) << failing_install.Describe();
    EXPECT_TRUE(fs::exists(mark)) << "the action did not run";
    EXPECT_TRUE(testing::WaitForServiceState("RUNNING")) << testing::ServiceState();
    Remove(failing);
    ExpectNothingLeft();
}

TEST_F(PackageTest, DllsHandedToTheBuildAreInstalledBesideTheLibraryAndRemovedWithIt) {
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kShippedRuntimePackage));
    for (const wchar_t* name : {L"WinDataCollect.dll", L"VCRUNTIME140.dll", L"MSVCP140.dll"}) {
        EXPECT_TRUE(fs::is_regular_file(kInstallDirectory / name)) << NarrowForTest(name);
    }

    Remove(kShippedRuntimePackage);
    ExpectNothingLeft();
}

TEST_F(PackageTest, RemovalAfterTheServiceWasStoppedByHandLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kPackage));
    RunProcess(kNet, {L"stop", kInstalledServiceName});
    ASSERT_TRUE(testing::WaitForServiceState("STOPPED")) << testing::ServiceState();

    Remove(kPackage);
    ExpectNothingLeft();
}

TEST_F(PackageTest, RemovalRightAfterACollectLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kPackage));
    const ConsoleReply collect = RunConsole(kInstalledProgram, {L"--console-collect", kConsent});
    ASSERT_TRUE(Member(Member(collect.reply, "result"), "payload_sha256").is_string()) << collect.output;

    Remove(kPackage);
    ExpectNothingLeft();
}

// Signed by the test authority, which the suite adds to the prefix's root store. (Wine accepts a
// signature whatever its root; Windows also checks that the root is trusted.)
TEST_F(PackageTest, SignedPackageInstallsAProgramThatVerifiesUntilOneByteChanges) {
    ASSERT_NO_FATAL_FAILURE(InstallRunning(kSignedPackage));
    EXPECT_EQ(VerifyAuthenticodeSignature(kInstalledProgram), 0u);

    // A byte in the middle of the file lies in a section, which the signature's digest covers.
    std::string bytes = ReadFile(kInstalledProgram);
    ASSERT_FALSE(bytes.empty());
    bytes[bytes.size() / 2] ^= 0x01;
    const fs::path altered = kLogDirectory / L"Tallowgate-altered.exe";
    {
        std::ofstream out(altered, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(VerifyAuthenticodeSignature(altered), static_cast<std::uint32_t>(TRUST_E_BAD_DIGEST));
    fs::remove(altered);

    Remove(kSignedPackage);
    ExpectNothingLeft();
}

}  // namespace
}  // namespace terminal_collector
