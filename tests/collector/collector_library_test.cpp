/*
 * Tests how CollectorLibrary loads a vendor library from a path, refuses unusable files, and
 * releases the module. Each test builds a fixture directory, may install an image, raw bytes or a
 * behaviour string, and then calls Load with a provider that finds no address, so only the loader
 * runs. Results are checked through the returned status, IsLoaded and SdkVersion, and through
 * whether the module is still in the process. The fixture's log of attach, version and detach
 * calls is checked as well. Lifecycle tests pin that a loaded object loads once, frees once, and
 * repeats a failed load from the start.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "collector/collector_library.h"
#include "fixtures/vendor_library/vendor_fixture.h"
#include "platform/unique_handle.h"
#include "protocol/error_codes.h"

namespace terminal_collector {
namespace {

namespace fs = std::filesystem;
using testing::FixtureImage;
using testing::VendorLibraryDirectory;

// No address lookups in loader tests.
std::optional<std::string> NoMacAddress() {
    return std::nullopt;
}

bool ModuleIsInProcess(const fs::path& path) {
    // With a full path, GetModuleHandleW finds a module only while it is loaded in this process,
    // and it takes no reference.
    return ::GetModuleHandleW(path.c_str()) != nullptr;
}

// A DOS header with the "MZ" signature and the given offset of the PE header.
std::string DosHeader(std::int32_t header_offset) {
    // 64 bytes is the DOS header size. The PE header offset sits at 0x3C and is written
    // little-endian, so -8 is stored as its two's-complement bytes.
    std::string bytes(64, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; ++i) {
        bytes[0x3C + i] = static_cast<char>(static_cast<std::uint32_t>(header_offset) >> (8 * i));
    }
    return bytes;
}

struct LoadCase {
    const char* name;
    // Prepares the directory; may return a handle that must stay open during Load.
    std::function<UniqueHandle(VendorLibraryDirectory&)> prepare;
    const char* code;
    const char* message;
};

UniqueHandle Nothing() {
    return UniqueHandle();
}

TEST(CollectorLibraryLoadTest, RefusesEveryUnusableLibrary) {
    // Every refusal uses one of three codes. A missing file or directory, or a failed load,
    // reports not found. A header that cannot be read, or that names x86 or ARM64, reports an
    // architecture mismatch. A bad export or version reports an export problem.
    const LoadCase cases[] = {
        {"no file", [](VendorLibraryDirectory&) { return Nothing(); }, error_code::kDllNotFound,
         error_message::kDllNotInstalled.text},
        {"directory of that name",
         [](VendorLibraryDirectory& d) {
             fs::create_directory(d.LibraryPath());
             return Nothing();
         },
         error_code::kDllNotFound, error_message::kDllNotInstalled.text},
        {"32-bit x86 image",
         [](VendorLibraryDirectory& d) {
             d.Install();
             testing::PatchMachineType(d.LibraryPath(), 0x014C);
             return Nothing();
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"ARM64 image",
         [](VendorLibraryDirectory& d) {
             d.Install();
             testing::PatchMachineType(d.LibraryPath(), 0xAA64);
             return Nothing();
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"shorter than a DOS header",
         [](VendorLibraryDirectory& d) {
             // 63 bytes, one short of the 64-byte DOS header.
             d.InstallBytes(DosHeader(64).substr(0, 63));
             return Nothing();
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"text file",
         [](VendorLibraryDirectory& d) {
             // The text is long enough for a header but has no MZ signature.
             d.InstallBytes(std::string(20, '\n') + "This is not a library, but it is long enough to hold a header.\n");
             return Nothing();
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"header offset past the end",
         [](VendorLibraryDirectory& d) {
             // This points the PE header at 4096 in a file of 64 + 200 = 264 bytes.
             d.InstallBytes(DosHeader(4096) + std::string(200, 'x'));
             return Nothing();
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"negative header offset",
         [](VendorLibraryDirectory& d) {
             d.InstallBytes(DosHeader(-8) + std::string(200, 'x'));
             return Nothing();
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"file header cut short",
         [](VendorLibraryDirectory& d) {
             // A PE signature and a machine field, then 17 zero bytes. That is 19 bytes of the
             // 20-byte file header, so a header that ends early must be refused.
             d.InstallBytes(DosHeader(64) + std::string("PE\0\0", 4) + std::string("\x64\x86", 2) +
                            std::string(17, '\0'));
             return Nothing();
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"file that cannot be opened for reading",
         [](VendorLibraryDirectory& d) {
             d.Install();
             // Share mode 0 denies other opens while held lives, so reading the header fails, and
             // the handle is returned so it stays open through Load. An unreadable existing file
             // counts as an architecture mismatch, not as missing.
             UniqueHandle held(::CreateFileW(d.LibraryPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_TRUE(held.IsValid());
             return held;
         },
         error_code::kDllArchMismatch, error_message::kDllArchMismatch.text},
        {"dependency not beside it",
         [](VendorLibraryDirectory& d) {
             // The file exists but the loader fails, which gives the not-found code with the
             // load-failed message.
             d.Install(FixtureImage::kMissingDependency);
             return Nothing();
         },
         error_code::kDllNotFound, error_message::kDllLoadFailed.text},
        {"exports under plain names only",
         [](VendorLibraryDirectory& d) {
             d.Install(FixtureImage::kUndecoratedExports);
             return Nothing();
         },
         error_code::kDllExportMissing, error_message::kDllExportMissing.text},
        {"null version",
         [](VendorLibraryDirectory& d) {
             d.Install();
             // The version export answers null. Load checks the version text and unloads the
             // library again when the text is refused.
             d.SetBehaviour("version=null\n");
             return Nothing();
         },
         error_code::kDllExportMissing, error_message::kDllInvalidVersion.text},
        {"version without NUL in 1024 bytes",
         [](VendorLibraryDirectory& d) {
             d.Install();
             // At most 1024 bytes of the version reply are read; with no NUL in that span, the
             // version is refused.
             d.SetBehaviour("version=unterminated\n");
             return Nothing();
         },
         error_code::kDllExportMissing, error_message::kDllInvalidVersion.text},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        VendorLibraryDirectory directory;
        // held is declared before library, so the file stays locked until after Load and the
        // checks.
        const UniqueHandle held = c.prepare(directory);
        CollectorLibrary library(directory.LibraryPath(), NoMacAddress);

        const OperationStatus status = library.Load();

        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
        EXPECT_FALSE(library.IsLoaded());
        EXPECT_EQ(library.SdkVersion(), "");
        EXPECT_FALSE(ModuleIsInProcess(directory.LibraryPath()));
        // Whatever was attached has been detached again before Load returned.
        EXPECT_EQ(directory.CountCalls("attach"), directory.CountCalls("detach"));
        if (!held && fs::is_regular_file(directory.LibraryPath())) {
            // Nothing of the check is left open on the file. (Read access only: after a refused
            // image Wine keeps a section of it, which blocks writers but not readers.)
            const UniqueHandle exclusive(::CreateFileW(directory.LibraryPath().c_str(), GENERIC_READ, 0, nullptr,
                                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            EXPECT_TRUE(exclusive.IsValid()) << ::GetLastError();
        }
    }
}

TEST(CollectorLibraryLoadTest, FindsDependenciesBesideTheLibrary) {
    VendorLibraryDirectory directory;
    directory.Install(FixtureImage::kMissingDependency);
    // Copying the dependency next to the library lets the same image load, so dependencies are
    // looked up in the library's own folder.
    fs::copy_file(testing::FixtureImagePath(FixtureImage::kVendorLibrary).parent_path() / L"fixture_dependency.dll",
                  directory.Directory() / L"fixture_dependency.dll");
    {
        CollectorLibrary library(directory.LibraryPath(), NoMacAddress);
        EXPECT_TRUE(library.Load().ok);
        EXPECT_EQ(library.SdkVersion(), "fixture 1.0");
    }
    // Destroying the object also unloads the dependency it brought in.
    EXPECT_FALSE(ModuleIsInProcess(directory.Directory() / L"fixture_dependency.dll"));
}

TEST(CollectorLibraryLoadTest, AbsentOrUnreachablePathsAreNotInstalled) {
    VendorLibraryDirectory directory;
    // A missing folder, a name containing '<' and a trailing separator all report not installed,
    // and none of them throws.
    const fs::path paths[] = {
        directory.Directory() / L"no such folder" / L"WinDataCollect.dll",
        directory.Directory() / L"bad<name>" / L"WinDataCollect.dll",
        directory.Directory() / L"WinDataCollect.dll" / L"",
    };
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.string());
        CollectorLibrary library(path, NoMacAddress);
        OperationStatus status;
        ASSERT_NO_THROW(status = library.Load());
        EXPECT_EQ(status.code, error_code::kDllNotFound);
        EXPECT_EQ(status.message, error_message::kDllNotInstalled.text);
    }
}

TEST(CollectorLibraryLoadTest, OtherStatusQueryFailuresReachTheCaller) {
    // Wine answers a share on a server that does not exist with ERROR_BAD_DEV_TYPE, which says
    // nothing about whether the library is there.
    const fs::path path = L"\\\\no-such-server-tallowgate\\share\\WinDataCollect.dll";
    CollectorLibrary library(path, NoMacAddress);
    // A status query error other than not-found is not turned into a status. Load throws
    // filesystem_error carrying the path and the system error code.
    try {
        library.Load();
        ADD_FAILURE() << "Load did not throw";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.path1(), path);
        EXPECT_NE(std::string(error.what()).find("status"), std::string::npos) << error.what();
        EXPECT_EQ(error.code().value(), ERROR_BAD_DEV_TYPE);
    }
    EXPECT_FALSE(library.IsLoaded());
    // Collect loads through the same path, so it throws too, and the object stays unloaded.
    EXPECT_THROW(library.Collect(), fs::filesystem_error);
}

TEST(CollectorLibraryLoadTest, KeepsTheVersionTextByteForByte) {
    struct VersionCase {
        const char* behaviour;
        std::string expected;
    };
    // Empty text, 1023 bytes (the most that fits with a NUL in 1024) and arbitrary raw bytes are
    // all kept exactly, with no conversion.
    const VersionCase cases[] = {
        {"", "fixture 1.0"},
        {"version=text:", ""},
        {"version=fill:1023", std::string(1023, 'v')},
        {"version=hex:C3 28 FF FE 80 41", "\xC3\x28\xFF\xFE\x80\x41"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        VendorLibraryDirectory directory;
        directory.Install();
        directory.SetBehaviour(c.behaviour);
        CollectorLibrary library(directory.LibraryPath(), NoMacAddress);

        const OperationStatus status = library.Load();

        EXPECT_TRUE(status.ok);
        EXPECT_EQ(status.code, "");
        EXPECT_EQ(status.message, "");
        EXPECT_TRUE(library.IsLoaded());
        EXPECT_EQ(library.SdkVersion(), c.expected);
    }
}

TEST(CollectorLibraryLifecycleTest, SecondLoadReusesTheLoadedLibrary) {
    VendorLibraryDirectory directory;
    directory.Install();
    CollectorLibrary library(directory.LibraryPath(), NoMacAddress);
    ASSERT_TRUE(library.Load().ok);

    // A version text that would now be refused shows that nothing is read again.
    directory.SetBehaviour("version=null\n");
    const OperationStatus again = library.Load();

    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.code, "");
    EXPECT_EQ(library.SdkVersion(), "fixture 1.0");
    // One version call and one attach show that the second Load returned the state it already had.
    EXPECT_EQ(directory.CountCalls("version"), 1u);
    EXPECT_EQ(directory.CountCalls("attach"), 1u);
}

TEST(CollectorLibraryLifecycleTest, DestructionFreesTheLibraryExactlyOnce) {
    VendorLibraryDirectory directory;
    directory.Install();
    // Our own reference: a second FreeLibrary by the object would unload the module under it.
    const HMODULE ours = ::LoadLibraryExW(directory.LibraryPath().c_str(), nullptr, 0);
    ASSERT_NE(ours, nullptr);
    {
        CollectorLibrary library(directory.LibraryPath(), NoMacAddress);
        ASSERT_TRUE(library.Load().ok);
        ASSERT_TRUE(library.Load().ok);
    }
    // Our reference keeps the module loaded, so there is no detach yet. It unloads with a single
    // detach only after our FreeLibrary, which shows the object freed exactly once despite two
    // Loads.
    EXPECT_TRUE(ModuleIsInProcess(directory.LibraryPath()));
    EXPECT_EQ(directory.CountCalls("detach"), 0u);

    ::FreeLibrary(ours);
    EXPECT_FALSE(ModuleIsInProcess(directory.LibraryPath()));
    EXPECT_EQ(directory.CountCalls("attach"), 1u);
    EXPECT_EQ(directory.CountCalls("detach"), 1u);
}

TEST(CollectorLibraryLifecycleTest, DestructionUnloadsAndAnUnloadedObjectCallsNothing) {
    VendorLibraryDirectory directory;
    directory.Install();
    { CollectorLibrary never_loaded(directory.LibraryPath(), NoMacAddress); }
    // An object that never loaded calls nothing into the library, not even from its destructor.
    EXPECT_TRUE(directory.CallLog().empty());
    {
        CollectorLibrary library(directory.LibraryPath(), NoMacAddress);
        ASSERT_TRUE(library.Load().ok);
        EXPECT_TRUE(ModuleIsInProcess(directory.LibraryPath()));
    }
    EXPECT_FALSE(ModuleIsInProcess(directory.LibraryPath()));
    // Destruction adds detach after the attach and version of the single load.
    EXPECT_EQ(directory.CallLog(), (std::vector<std::string>{"attach", "version", "detach"}));
}

TEST(CollectorLibraryLifecycleTest, FailedLoadLeavesNothingBehindAndIsRepeatedWhole) {
    VendorLibraryDirectory directory;
    directory.Install(FixtureImage::kUndecoratedExports);
    CollectorLibrary library(directory.LibraryPath(), NoMacAddress);

    EXPECT_EQ(library.Load().code, error_code::kDllExportMissing);
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(ModuleIsInProcess(directory.LibraryPath()));

    // The failed load left nothing mapped, so the image can be replaced in place.
    directory.Install();
    directory.SetBehaviour("version=null\n");
    EXPECT_EQ(library.Load().message, error_message::kDllInvalidVersion.text);
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(ModuleIsInProcess(directory.LibraryPath()));

    directory.SetBehaviour("version=text:2.0\n");
    EXPECT_TRUE(library.Load().ok);
    EXPECT_TRUE(library.IsLoaded());
    EXPECT_EQ(library.SdkVersion(), "2.0");
    // Each failed attempt ends with detach, and each retry starts again with attach. The
    // undecorated image fails before any version call; the null version fails after it.
    EXPECT_EQ(directory.CallLog(),
              (std::vector<std::string>{"attach", "detach", "attach", "version", "detach", "attach", "version"}));
}

}  // namespace
}  // namespace terminal_collector
