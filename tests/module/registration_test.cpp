// Self-registration through regsvr32 and DllInstall: the registry afterwards,
// machine-wide and per user, the "user" switch, and the module path rules.
// Runs in a prefix of its own, one case at a time. Every case takes back what
// it registered for the user, and leaves the machine-wide registration as it
// found it (the build's, or none where nothing is registered). Machine-wide
// registration needs an elevated process: without one those cases skip, and
// the others never write below HKEY_LOCAL_MACHINE.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "support/platform.h"
#include "support/test_support.h"

namespace {

using orv::test::ProcessIsElevated;
using orv::test::RunningOnWine;

const wchar_t kClassKey[] = L"CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}";
const wchar_t kLibid[] = L"{6C1D8E27-F4B9-4A03-9E5D-21B7C3A8F460}";

std::wstring BinDir()
{
    WCHAR self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}
std::wstring BuildDll()
{
    return BinDir() + L"OrvWovApi.dll";
}

// Exit code of a command line.
DWORD Run(const std::wstring& commandLine)
{
    STARTUPINFOW si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = commandLine;
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return 0xFFFFFFFF;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    return code;
}

// Exit codes of the helper.
constexpr DWORD kHelperOk = 0;
constexpr DWORD kHelperPathTooLong = 1;
constexpr DWORD kHelperOtherFailure = 3;

DWORD Regsvr32(const std::wstring& options, const std::wstring& dll)
{
    WCHAR system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    return Run(L"\"" + std::wstring(system) + L"\\regsvr32.exe\" /s " + options + L" \"" + dll + L"\"");
}
DWORD Helper(const std::wstring& dll, const std::wstring& arguments)
{
    return Run(L"\"" + BinDir() + L"module_dllinstall_helper.exe\" \"" + dll + L"\" " + arguments);
}

// key path below the class key -> value name -> REG_SZ data ("" is the default value)
using Tree = std::map<std::wstring, std::map<std::wstring, std::wstring>>;

bool ReadTree(HKEY parent, const std::wstring& path, const std::wstring& relative, Tree* tree)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    auto& values = (*tree)[relative];
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD nameLength = 256, type = 0;
        BYTE data[2048];
        DWORD size = sizeof(data);
        if (::RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
            break;
        values[name] = type == REG_SZ ? std::wstring(reinterpret_cast<const wchar_t*>(data)) : L"<not REG_SZ>";
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD nameLength = 256;
        if (::RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        ReadTree(key, name, relative.empty() ? name : relative + L"\\" + name, tree);
    }
    ::RegCloseKey(key);
    return true;
}

Tree ClassTree(HKEY classesRoot)
{
    Tree tree;
    ReadTree(classesRoot, kClassKey, L"", &tree);
    return tree;
}

Tree ExpectedTree(const std::wstring& modulePath)
{
    return {
        {L"", {{L"", L"OrvWovApi Class"}}},
        {L"Programmable", {}},
        {L"InprocServer32", {{L"", modulePath}, {L"ThreadingModel", L"Both"}}},
        {L"TypeLib", {{L"", kLibid}}},
        {L"Version", {{L"", L"1.0"}}},
    };
}

std::string Describe(const Tree& tree)
{
    std::string text;
    for (const auto& [key, values] : tree) {
        text += "[" + std::string(key.begin(), key.end()) + "]";
        for (const auto& [name, data] : values)
            text += " " + std::string(name.begin(), name.end()) + "=" + std::string(data.begin(), data.end());
        text += "\n";
    }
    return text;
}

#define EXPECT_TREE(expected, actual)                                                                \
    do {                                                                                           \
        const Tree e_ = (expected), a_ = (actual);                                                 \
        EXPECT_TRUE(e_ == a_) << "expected:\n" << Describe(e_) << "actual:\n" << Describe(a_);     \
    } while (0)

class Registration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes", 0, KEY_READ, &m_machine));
        // Windows always has the user's classes key, a fresh Wine prefix not:
        // one the case made is taken away again, with the CLSID key that a
        // per-user registration leaves.
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                                                   KEY_READ | DELETE, nullptr, &m_user, &disposition));
        m_madeUserClasses = disposition == REG_CREATED_NEW_KEY;
        HKEY clsid = nullptr;
        m_madeUserClsid = ::RegOpenKeyExW(m_user, L"CLSID", 0, KEY_READ, &clsid) != ERROR_SUCCESS;
        if (clsid)
            ::RegCloseKey(clsid);
        m_buildPath = ModulePathAsLoaded(BuildDll());
        m_machineBefore = ClassTree(m_machine);
        m_typeLibraryBefore = TypeLibraryRegistered();
        if (!ClassTree(m_user).empty())
            GTEST_SKIP() << "OrvWovApi is registered for this user already: the cases would replace that "
                            "registration";
        m_checked = true;
    }
    void TearDown() override
    {
        if (m_checked) {
            Helper(BuildDll(), L"uninstall user");
            EXPECT_TRUE(ClassTree(m_user).empty()) << "the per-user registration was not taken back";
            // Under Wine a per-user type library is registered machine-wide, and
            // its removal takes the machine-wide one with it.
            if (ProcessIsElevated() && (ClassTree(m_machine) != m_machineBefore ||
                                        TypeLibraryRegistered() != m_typeLibraryBefore)) {
                if (m_machineBefore.empty())
                    Regsvr32(L"/u", BuildDll()); // fails where the type library went already; the class goes
                else
                    EXPECT_EQ(0u, Regsvr32(L"", BuildDll())) << "restoring the build's registration";
            }
            EXPECT_TREE(m_machineBefore, ClassTree(m_machine));
            EXPECT_EQ(m_typeLibraryBefore, TypeLibraryRegistered());
        }
        // Deleted only while empty: what was there before stays.
        if (m_madeUserClsid)
            ::RegDeleteKeyW(m_user, L"CLSID");
        ::RegCloseKey(m_machine);
        ::RegCloseKey(m_user);
        if (m_madeUserClasses)
            ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Classes");
    }
    // Starts a machine-wide case from no registration: regsvr32 /u fails on a
    // type library that is not registered.
    void StartUnregistered()
    {
        if (!ClassTree(m_machine).empty() || TypeLibraryRegistered()) {
            ASSERT_EQ(0u, Regsvr32(L"/u", BuildDll()));
        }
        ASSERT_TRUE(ClassTree(m_machine).empty());
        ASSERT_FALSE(TypeLibraryRegistered());
    }
    // Why a case that registers machine-wide cannot run here ("" when it
    // can): the process may not write the machine's classes, or it would
    // replace another copy's registration.
    std::string MachineWideRefusal() const
    {
        if (!ProcessIsElevated())
            return orv::test::kNeedsElevation;
        if (!m_machineBefore.empty() && m_machineBefore != ExpectedTree(m_buildPath))
            return "another OrvWovApi.dll is registered machine-wide: the case would replace it";
        return "";
    }

public:
    // The path as the loader reports it for the module, which is what it registers.
    static std::wstring ModulePathAsLoaded(const std::wstring& path)
    {
        HMODULE h = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        WCHAR full[MAX_PATH] = {};
        ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
        if (h)
            ::FreeLibrary(h);
        return full;
    }

protected:
    static bool TypeLibraryRegistered()
    {
        ITypeLib* lib = nullptr;
        if (FAILED(::LoadRegTypeLib(LIBID_OrvWovApiLib, 1, 0, 0x0409, &lib)))
            return false;
        lib->Release();
        return true;
    }

    HKEY m_machine = nullptr;
    HKEY m_user = nullptr;
    std::wstring m_buildPath;
    Tree m_machineBefore;
    bool m_typeLibraryBefore = false;
    bool m_checked = false;
    bool m_madeUserClasses = false;
    bool m_madeUserClsid = false;
};

#define REQUIRE_MACHINE_WIDE()                                                                     \
    do {                                                                                           \
        const std::string refusal = MachineWideRefusal();                                          \
        if (!refusal.empty())                                                                      \
            GTEST_SKIP() << refusal;                                                               \
    } while (0)

TEST_F(Registration, Regsvr32MachineWideWritesExactlyTheTableAlsoWhenRunTwice)
{
    REQUIRE_MACHINE_WIDE();
    ASSERT_NO_FATAL_FAILURE(StartUnregistered());
    ASSERT_EQ(0u, Regsvr32(L"", BuildDll()));
    EXPECT_TREE(ExpectedTree(m_buildPath), ClassTree(m_machine));
    ASSERT_EQ(0u, Regsvr32(L"", BuildDll()));
    EXPECT_TREE(ExpectedTree(m_buildPath), ClassTree(m_machine));
    EXPECT_TRUE(TypeLibraryRegistered());
    EXPECT_TRUE(ClassTree(m_user).empty());
}

TEST_F(Registration, Regsvr32UnregisterRemovesTheClassAndTheTypeLibraryButKeepsClsid)
{
    REQUIRE_MACHINE_WIDE();
    ASSERT_EQ(0u, Regsvr32(L"", BuildDll()));
    ASSERT_EQ(0u, Regsvr32(L"/u", BuildDll()));
    EXPECT_TRUE(ClassTree(m_machine).empty());
    HKEY clsid = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(m_machine, L"CLSID", 0, KEY_READ, &clsid));
    if (clsid)
        ::RegCloseKey(clsid);
    EXPECT_FALSE(TypeLibraryRegistered());
}

TEST_F(Registration, Regsvr32PerUserWritesTheTableUnderTheUsersClassesOnly)
{
    ASSERT_EQ(0u, Regsvr32(L"/n /i:user", BuildDll()));
    EXPECT_TREE(ExpectedTree(m_buildPath), ClassTree(m_user));
    EXPECT_TREE(m_machineBefore, ClassTree(m_machine)); // untouched
    ASSERT_EQ(0u, Regsvr32(L"/n /i:user", BuildDll()));
    EXPECT_TREE(ExpectedTree(m_buildPath), ClassTree(m_user));
    ASSERT_EQ(0u, Regsvr32(L"/u /n /i:user", BuildDll()));
    EXPECT_TRUE(ClassTree(m_user).empty());
    EXPECT_TREE(m_machineBefore, ClassTree(m_machine));
}

// A class key planted under the user's classes, which Windows' merged view of
// HKEY_CLASSES_ROOT then resolves to: machine-wide registration and
// unregistration still go to the machine's classes, and the planted key is
// neither written nor deleted. The helper stands HKEY_CLASSES_ROOT on a key of
// the user's for the merged view (everything written through it lands there).
TEST_F(Registration, MachineWideRegistrationNeverGoesThroughAKeyPlantedForTheUser)
{
    REQUIRE_MACHINE_WIDE();
    const wchar_t kMergedView[] = L"Software\\OrvTestMergedClasses";
    const std::wstring planted = std::wstring(kMergedView) + L"\\" + kClassKey;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, (planted + L"\\InprocServer32").c_str(), 0, nullptr,
                                               0, KEY_WRITE, nullptr, &key, nullptr));
    const wchar_t attacker[] = L"C:\\Users\\Public\\planted.dll";
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(attacker), sizeof(attacker)));
    ::RegCloseKey(key);
    HKEY mergedView = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, kMergedView, 0, KEY_READ, &mergedView));
    const Tree plantedTree = ClassTree(mergedView);

    ASSERT_NO_FATAL_FAILURE(StartUnregistered());
    EXPECT_EQ(kHelperOk, Helper(BuildDll(), std::wstring(L"register ") + kMergedView));
    EXPECT_TREE(ExpectedTree(m_buildPath), ClassTree(m_machine));
    EXPECT_TREE(plantedTree, ClassTree(mergedView));
    EXPECT_EQ(kHelperOk, Helper(BuildDll(), std::wstring(L"unregister ") + kMergedView));
    EXPECT_TRUE(ClassTree(m_machine).empty());
    EXPECT_TREE(plantedTree, ClassTree(mergedView));

    ::RegCloseKey(mergedView);
    // The type library's own entries went through the merged view as well.
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kMergedView);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kMergedView);
}

// What another installer or a damaged registration might have left under the
// class key: values and subkeys the table does not name, at every level.
void PlantStrays(HKEY classesRoot)
{
    const std::wstring classKey = kClassKey;
    for (const wchar_t* sub : {L"", L"\\Programmable", L"\\InprocServer32", L"\\TypeLib", L"\\Version"}) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(classesRoot, (classKey + sub + L"\\Stray").c_str(), 0, nullptr, 0,
                                                   KEY_WRITE, nullptr, &key, nullptr));
        const DWORD one = 1;
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key, L"Left", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                                  sizeof(one)));
        ::RegCloseKey(key);
        ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(classesRoot, (classKey + sub).c_str(), 0, KEY_WRITE, &key));
        const wchar_t text[] = L"stray";
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key, L"StrayValue", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                                  sizeof(text)));
        ::RegCloseKey(key);
    }
}

// A second registration over stray subkeys and values leaves exactly the
// table: the class key is deleted with its subtree first. Machine-wide through
// regsvr32, and per user.
void ExpectStraysReplaced(HKEY root, const wchar_t* options, const std::wstring& modulePath)
{
    ASSERT_EQ(0u, Regsvr32(options, BuildDll()));
    ASSERT_NO_FATAL_FAILURE(PlantStrays(root));
    ASSERT_NE(Describe(ExpectedTree(modulePath)), Describe(ClassTree(root)));
    ASSERT_EQ(0u, Regsvr32(options, BuildDll()));
    EXPECT_TREE(ExpectedTree(modulePath), ClassTree(root));
}

TEST_F(Registration, RegisteringAgainOverStrayEntriesLeavesExactlyTheTable)
{
    ExpectStraysReplaced(m_user, L"/n /i:user", m_buildPath);
}

TEST_F(Registration, RegisteringAgainMachineWideOverStrayEntriesLeavesExactlyTheTable)
{
    REQUIRE_MACHINE_WIDE();
    ExpectStraysReplaced(m_machine, L"", m_buildPath);
}

// A registration that fails after the class entries were written takes them
// back: here the type library's key is volatile, so that no lasting key can
// be made below it and the type library's registration fails.
const std::wstring kLibraryKey = std::wstring(L"Software\\Classes\\TypeLib\\") + kLibid;

bool PlantVolatileLibraryKey(HKEY hive)
{
    HKEY key = nullptr;
    const LONG rc = ::RegCreateKeyExW(hive, kLibraryKey.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr);
    if (key)
        ::RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

void RemoveLibraryKey(HKEY hive)
{
    ::RegDeleteTreeW(hive, kLibraryKey.c_str());
    ::RegDeleteKeyW(hive, kLibraryKey.c_str());
}

bool LibraryKeyExists(HKEY hive)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(hive, kLibraryKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

TEST_F(Registration, AFailedInstallUnregistersWhatItHadWritten)
{
    REQUIRE_MACHINE_WIDE();
    // Without the type library registered the unregistration fails when it
    // gets there; the class is gone either way.
    Regsvr32(L"/u", BuildDll());
    ASSERT_TRUE(ClassTree(m_machine).empty());
    ASSERT_TRUE(PlantVolatileLibraryKey(HKEY_LOCAL_MACHINE));
    const DWORD exitCode = Helper(BuildDll(), L"install -");
    RemoveLibraryKey(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(kHelperOtherFailure, exitCode) << "the registration did not fail";
    EXPECT_TRUE(ClassTree(m_machine).empty()) << Describe(ClassTree(m_machine));
    EXPECT_FALSE(TypeLibraryRegistered());
}

TEST_F(Registration, AFailedPerUserInstallUnregistersWhatItHadWritten)
{
    // Windows registers a per-user type library below the user's classes;
    // Wine registers it machine-wide, where the build's registration would
    // let it succeed.
    HKEY hive = HKEY_CURRENT_USER;
    if (RunningOnWine()) {
        REQUIRE_MACHINE_WIDE();
        Regsvr32(L"/u", BuildDll());
        hive = HKEY_LOCAL_MACHINE;
    }
    ASSERT_TRUE(PlantVolatileLibraryKey(hive));
    const DWORD exitCode = Helper(BuildDll(), L"install user");
    RemoveLibraryKey(hive);
    EXPECT_EQ(kHelperOtherFailure, exitCode) << "the registration did not fail";
    EXPECT_TRUE(ClassTree(m_user).empty()) << Describe(ClassTree(m_user));
    EXPECT_FALSE(LibraryKeyExists(HKEY_CURRENT_USER));
}

struct SwitchCase
{
    const char* name;
    const wchar_t* argument; // "-" for a NULL command line
    bool perUser;
};
const SwitchCase kSwitches[] = {
    {"UserInCapitals", L"USER", true},
    {"UserMixedCase", L"uSeR", true},
    {"UserFollowedByABlank", L"\"user x\"", false},
    {"Users", L"users", false},
    {"NoCommandLine", L"-", false},
};

class InstallSwitch : public Registration, public ::testing::WithParamInterface<SwitchCase>
{};

TEST_P(InstallSwitch, RegistersPerUserOnlyForExactlyUser)
{
    const SwitchCase& c = GetParam();
    if (!c.perUser) {
        REQUIRE_MACHINE_WIDE();
        ASSERT_NO_FATAL_FAILURE(StartUnregistered());
    }
    const Tree machine = ClassTree(m_machine);
    ASSERT_EQ(kHelperOk, Helper(BuildDll(), std::wstring(L"install ") + c.argument));
    if (c.perUser) {
        EXPECT_TREE(ExpectedTree(m_buildPath), ClassTree(m_user));
        EXPECT_TREE(machine, ClassTree(m_machine));
    } else {
        EXPECT_TREE(ExpectedTree(m_buildPath), ClassTree(m_machine));
        EXPECT_TRUE(ClassTree(m_user).empty());
    }
    ASSERT_EQ(kHelperOk, Helper(BuildDll(), std::wstring(L"uninstall ") + c.argument));
    EXPECT_TRUE(ClassTree(m_user).empty());
    EXPECT_TREE(c.perUser ? machine : Tree{}, ClassTree(m_machine));
}

INSTANTIATE_TEST_SUITE_P(Switches, InstallSwitch, ::testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });

std::wstring CopyDllTo(const std::wstring& folder)
{
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring target = folder + L"\\OrvWovApi.dll";
    ::CopyFileW(BuildDll().c_str(), target.c_str(), FALSE);
    return target;
}

// The copy of the DLL in a folder with a quote in its name is registered with
// its path as it is, and unregistered again.
void ExpectQuotedPathRegistered(HKEY root, const std::wstring& options)
{
    WCHAR temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"orv it's here";
    const std::wstring dll = CopyDllTo(folder);
    EXPECT_EQ(0u, Regsvr32(options, dll));
    const std::wstring path = Registration::ModulePathAsLoaded(dll);
    EXPECT_NE(std::wstring::npos, path.find(L"it's"));
    EXPECT_TREE(ExpectedTree(path), ClassTree(root));
    EXPECT_EQ(0u, Regsvr32(L"/u " + options, dll));
    EXPECT_TRUE(ClassTree(root).empty());
    ::DeleteFileW(dll.c_str());
    ::RemoveDirectoryW(folder.c_str());
}

// Per user, which needs no elevation; the table is the same machine-wide.
TEST_F(Registration, AModulePathWithASingleQuoteIsWrittenAsItIs)
{
    ExpectQuotedPathRegistered(m_user, L"/n /i:user");
}

TEST_F(Registration, AModulePathWithASingleQuoteIsWrittenAsItIsMachineWide)
{
    REQUIRE_MACHINE_WIDE();
    ExpectQuotedPathRegistered(m_machine, L"");
}

// Refused before anything is written, so it needs no elevation: both calls
// fail on the path first.
TEST_F(Registration, AModulePathOf260CharactersIsRefusedAndNothingIsWritten)
{
    WCHAR temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(L"\\\\?\\") + temp + L"orv-long";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    std::vector<std::wstring> folders{folder};
    while (folder.size() - 4 + std::wstring(L"\\OrvWovApi.dll").size() < 270) {
        folder += L"\\" + std::wstring(40, L'd');
        ::CreateDirectoryW(folder.c_str(), nullptr);
        folders.push_back(folder);
    }
    const std::wstring dll = CopyDllTo(folder);
    EXPECT_EQ(kHelperPathTooLong, Helper(dll, L"register"));
    EXPECT_TREE(m_machineBefore, ClassTree(m_machine));
    EXPECT_EQ(kHelperPathTooLong, Helper(dll, L"unregister"));
    EXPECT_TREE(m_machineBefore, ClassTree(m_machine));
    EXPECT_EQ(kHelperPathTooLong, Helper(dll, L"install user"));
    EXPECT_TRUE(ClassTree(m_user).empty());
    ::DeleteFileW(dll.c_str());
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        ::RemoveDirectoryW(it->c_str());
}

} // namespace
