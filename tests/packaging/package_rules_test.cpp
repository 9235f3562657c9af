// The rules every built package's database must obey where Windows Installer is stricter than
// Wine's msiexec (which installs a package that breaks them without complaint), and the rules
// that hold for it and must keep holding. Read from each package the build made.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "built_packages.h"
#include "msi_database.h"
#include "platform/text.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::BuiltPackage;
using testing::MsiRows;
using testing::PackageDatabase;
using testing::PackagedFile;

constexpr wchar_t kUpgradeCode[] = L"{8F3B2C61-5D0A-4E7B-9C4F-2A61D7E0B5C3}";
constexpr wchar_t kProgramFile[] = L"TallowgateExe";
// The Registry rules compare Key character for character, so this includes the trailing backslash
// as the package's Registry table stores it.
constexpr wchar_t kEventSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\OrlennTallowgate\\";
// Read by sc.exe as follows: the failure count resets after 86400 seconds, the first two failures
// restart the service after 5000 ms each, and the empty third action with delay 0 does nothing.
constexpr wchar_t kSetFailureActions[] =
    L"\"[System64Folder]sc.exe\" failure OrlennTallowgate reset= 86400 actions= restart/5000/restart/5000//0";
constexpr wchar_t kSetFailureFlag[] = L"\"[System64Folder]sc.exe\" failureflag OrlennTallowgate 1";
// A deferred (0x400) executable run from a directory (34) as LocalSystem (0x800), its exit code
// ignored (0x40).
constexpr wchar_t kFailureActionType[] = L"3170";

// The pair the File table must hold in its Version and Language columns for one file.
struct FileVersion {
    // This is empty whenever ReadFileVersion fails at any step, and RulesFor then expects the file
    // in MsiFileHash.
    std::wstring version;   // empty: no version resource
    std::wstring language;  // decimal languages, comma-separated
};

// The version as Windows Installer reads it: the fixed file information and the translations.
FileVersion ReadFileVersion(const fs::path& file) {
    DWORD ignored = 0;
    // The size is 0 for a file without a version resource, which leaves the block empty and sends
    // the next check straight to the empty result.
    std::vector<unsigned char> block(::GetFileVersionInfoSizeW(file.c_str(), &ignored));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (block.empty() || !::GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr) {
        return {};
    }
    FileVersion result;
    result.version =
        std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionMS)) +
        L"." + std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionLS));
    WORD* translations = nullptr;
    if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                         &length)) {
        // Translation is an array of (language, code page) WORD pairs, and length counts bytes.
        // Eight bytes make four WORDs, so index takes 0 and 2 and each pair's language is kept.
        // The index + 1 bound drops an unpaired trailing WORD.
        for (UINT index = 0; index + 1 < length / sizeof(WORD); index += 2) {
            result.language += (result.language.empty() ? L"" : L",") + std::to_wstring(translations[index]);
        }
    }
    return result;
}

// One check: a query on the package database and the exact rows it must return, compared after
// both are sorted.
struct PackageRule {
    const char* name;
    std::wstring query;
    MsiRows expected;
};

// Only the per-file rules depend on the files the package lists. The rest are fixed, apart from
// the Upgrade bounds, which take the package's version.
std::vector<PackageRule> RulesFor(const BuiltPackage& package) {
    MsiRows versions;
    MsiRows hashed;
    MsiRows placed;
    MsiRows featured;
    for (const PackagedFile& file : package.files) {
        const FileVersion version = file.id == kProgramFile ? FileVersion{package.version + L".0", L"1033"}
                                                            : ReadFileVersion(fs::path(file.staged).make_preferred());
        versions.push_back({file.id, version.version, version.language});
        // A file that yields no version is the only kind expected in MsiFileHash. Any versioned
        // file with a hash row, or unversioned file without one, fails the second rule.
        if (version.version.empty()) {
            hashed.push_back({file.id});
        }
        // In the Component table, Attributes 256 is the 64-bit component bit.
        placed.push_back({file.id, L"TallowgateFolder", L"256"});
        featured.push_back({file.id, L"Complete"});
    }
    const std::wstring& version = package.version;
    // The numeric columns are Windows Installer bit fields. ServiceInstall uses type 16 (own
    // process), start 2 (automatic) and error control 32769 (0x8000 vital plus 1 normal).
    // ServiceControl event 163 is 1+2+32+128: start at install, stop at install and removal,
    // delete at removal. Upgrade attributes 2 mean detect only, and 770 adds both inclusive
    // bounds. "$Program=3" holds when the Program component is being installed locally.
    return {
        {"every file carries the version and language of its version resource (the program: the project's)",
         L"SELECT `File`, `Version`, `Language` FROM `File`", versions},
        {"only unversioned files have a hash",  //
         L"SELECT `File_` FROM `MsiFileHash`", hashed},
        {"every component is 64-bit and installs into the Tallowgate folder",
         L"SELECT `File`.`File`, `Component`.`Directory_`, `Component`.`Attributes` FROM `File`, `Component` "
         L"WHERE `File`.`Component_` = `Component`.`Component`",
         placed},
        {"every file is installed by the one feature",
         L"SELECT `File`.`File`, `FeatureComponents`.`Feature_` FROM `File`, `FeatureComponents` "
         L"WHERE `File`.`Component_` = `FeatureComponents`.`Component_`",
         featured},
        {"the Tallowgate folder lies in the 64-bit Program Files folder",
         L"SELECT `Directory`, `Directory_Parent`, `DefaultDir` FROM `Directory`",
         {{L"TARGETDIR", L"", L"SourceDir"},
          {L"ProgramFiles64Folder", L"TARGETDIR", L"."},
          {L"TallowgateFolder", L"ProgramFiles64Folder", L"Tallowgate"}}},
        {"the service is an automatic own-process LocalSystem service whose installation is vital",
         L"SELECT `Name`, `ServiceType`, `StartType`, `ErrorControl`, `StartName`, `Arguments` FROM `ServiceInstall`",
         {{L"OrlennTallowgate", L"16", L"2", L"32769", L"LocalSystem", L"--service"}}},
        {"the service's component has the program as its key path",
         L"SELECT `Component`.`Component`, `Component`.`KeyPath` FROM `ServiceInstall`, `Component` "
         L"WHERE `ServiceInstall`.`Component_` = `Component`.`Component`",
         {{L"Program", kProgramFile}}},
        {"the service is started at install, stopped at upgrade and removal, deleted at removal",
         L"SELECT `Name`, `Event`, `Wait`, `Component_` FROM `ServiceControl`",
         {{L"OrlennTallowgate", L"163", L"1", L"Program"}}},
        {"the failure actions are set by the system's sc.exe, deferred, as LocalSystem, failures ignored",
         L"SELECT `Action`, `Type`, `Source`, `Target` FROM `CustomAction`",
         {{L"SetServiceFailureActions", kFailureActionType, L"TallowgateFolder", kSetFailureActions},
          {L"SetServiceFailureFlag", kFailureActionType, L"TallowgateFolder", kSetFailureFlag}}},
        {"the failure actions are set after the service is installed and before it is started",
         L"SELECT `Action`, `Condition`, `Sequence` FROM `InstallExecuteSequence` "
         L"WHERE `Sequence` >= 5800 AND `Sequence` <= 5900",
         {{L"InstallServices", L"VersionNT", L"5800"},
          {L"SetServiceFailureActions", L"$Program=3", L"5810"},
          {L"SetServiceFailureFlag", L"$Program=3", L"5820"},
          {L"StartServices", L"VersionNT", L"5900"}}},
        {"related products are found before the launch conditions, the old one removed before installing",
         L"SELECT `Action`, `Sequence` FROM `InstallExecuteSequence` WHERE `Action` = 'FindRelatedProducts' "
         L"OR `Action` = 'LaunchConditions' OR `Action` = 'RemoveExistingProducts'",
         {{L"FindRelatedProducts", L"25"}, {L"LaunchConditions", L"100"}, {L"RemoveExistingProducts", L"1401"}}},
        {"older versions are upgraded; newer and the same version are detected only, the same one inclusively",
         L"SELECT `UpgradeCode`, `VersionMin`, `VersionMax`, `Attributes`, `ActionProperty` FROM `Upgrade`",
         {{kUpgradeCode, L"", version, L"1", L"WIX_UPGRADE_DETECTED"},
          {kUpgradeCode, version, L"", L"2", L"WIX_DOWNGRADE_DETECTED"},
          {kUpgradeCode, version, version, L"770", L"TALLOWGATE_SAME_VERSION_DETECTED"}}},
        {"a newer and the same version are refused, but an installed product can always be removed",
         L"SELECT `Condition`, `Description` FROM `LaunchCondition`",
         {{L"NOT WIX_DOWNGRADE_DETECTED",
           L"A newer version of Tallowgate is already installed. Uninstall it first to install this older version."},
          {L"Installed OR NOT TALLOWGATE_SAME_VERSION_DETECTED",
           L"This version of Tallowgate is already installed. Uninstall it first to install this package again."}}},
        {"the detected products reach the elevated installation",
         L"SELECT `Value` FROM `Property` WHERE `Property` = 'SecureCustomProperties'",
         {{L"WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;TALLOWGATE_SAME_VERSION_DETECTED"}}},
        {"the event source names the installed program's message table, for every entry type",
         L"SELECT `Root`, `Key`, `Name`, `Value` FROM `Registry` WHERE `Component_` = 'Program'",
         {{L"2", kEventSourceKey, L"EventMessageFile", L"#%[#TallowgateExe]"},
          {L"2", kEventSourceKey, L"TypesSupported", L"#7"}}},
        {"the browser finds the installed host manifest",
         L"SELECT `Root`, `Key`, `Name`, `Value` FROM `Registry` WHERE `Component_` = 'BrowserHost'",
         {{L"2", L"SOFTWARE\\Google\\Chrome\\NativeMessagingHosts\\com.orlenntech.tallowgate", L"",
           L"[#HostManifest]"}}},
    };
}

// Rows in a fixed order: the database returns them in the order of its string pool.
MsiRows Sorted(MsiRows rows) {
    // Rows compare lexicographically, field by field, so the same set of rows always ends in one
    // order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Renders rows one per line for a failure message. A field that is not ASCII becomes a placeholder
// rather than failing, and an empty result is shown explicitly so that it differs from an empty
// field.
std::string Describe(const MsiRows& rows) {
    std::string text;
    for (const std::vector<std::wstring>& row : rows) {
        text += "\n  ";
        for (const std::wstring& field : row) {
            std::string narrow;
            text += (NarrowAscii(field, narrow) ? narrow : "<not ASCII>") + " | ";
        }
    }
    return text.empty() ? "\n  (no rows)" : text;
}

// Runs once for each package the build reports, so every rule is checked against every built
// package.
class PackageRulesTest : public ::testing::TestWithParam<BuiltPackage> {};

TEST_P(PackageRulesTest, DatabaseObeysTheInstallerRules) {
    const BuiltPackage& package = GetParam();
    const PackageDatabase database(fs::path(package.path).make_preferred(), false);
    ASSERT_EQ(database.OpenError(), static_cast<UINT>(ERROR_SUCCESS));
    // The trace names the rule in any failure below. A query that errors stops the remaining rules
    // for this package, while a row mismatch only marks a failure and the loop goes on.
    for (const PackageRule& rule : RulesFor(package)) {
        SCOPED_TRACE(rule.name);
        const testing::MsiQuery result = database.Query(rule.query);
        ASSERT_EQ(result.error, static_cast<UINT>(ERROR_SUCCESS));
        // Both sides are sorted, because the database returns rows in string-pool order rather
        // than the order the rules list them.
        const MsiRows actual = Sorted(result.rows);
        const MsiRows expected = Sorted(rule.expected);
        EXPECT_EQ(actual, expected) << "rows:" << Describe(actual) << "\nexpected:" << Describe(expected);
    }
    // The summary's template must name the x64 platform and language 1033, which agrees with the
    // 64-bit components and the Program Files 64 folder checked above.
    EXPECT_EQ(database.Template(), L"x64;1033");
}

// Test names come from each package's name, so those names must be distinct and usable as
// GoogleTest parameter names.
INSTANTIATE_TEST_SUITE_P(BuiltPackages, PackageRulesTest, ::testing::ValuesIn(testing::BuiltPackages()),
                         [](const ::testing::TestParamInfo<BuiltPackage>& info) { return info.param.name; });

// The release stand-in's own version and language (not the program's) end up in the File table.
TEST(PackageRulesStandInTest, ReleaseLibraryWithAVersionResourceIsAVersionedFile) {
    const std::vector<BuiltPackage> packages = testing::BuiltPackages();
    // The release package is found by name. If no built package carries that name, the assertion
    // below stops the test.
    const auto package = std::find_if(packages.begin(), packages.end(), [](const BuiltPackage& candidate) {
        return std::string(candidate.name) == "system_only_release";
    });
    ASSERT_NE(package, packages.end());
    const PackageDatabase database(fs::path(package->path).make_preferred(), false);
    const testing::MsiQuery result =
        database.Query(L"SELECT `Version`, `Language` FROM `File` WHERE `File` = 'WinDataCollectDll'");
    // A single row is expected, so no sorting is needed. The version and language are the
    // library's own resource values, and they differ from the 1033 that the program's rule fixes.
    EXPECT_EQ(result.rows, (MsiRows{{L"7.3.1.5", L"1031"}})) << Describe(result.rows);
}

}  // namespace
}  // namespace terminal_collector
