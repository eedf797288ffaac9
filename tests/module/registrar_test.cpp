// The registry script interpreter of self-registration, white-box: the whole
// language, not only what the module's two scripts use. Every case writes
// below a key named after this process (%TESTKEY%), under each root it
// exercises, and removes it again. The roots of the machine (HKLM, HKCR
// machine-wide, HKU) need an elevated process, and their case skips without.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "module/registrar.h"
#include "support/platform.h"
#include "support/test_support.h"

using orv::module::Replacement;
using orv::module::RunRegistryScript;

namespace {

const HRESULT kBadScript = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// Where a script's root lands, with the test key below it.
struct Place
{
    HKEY hive;
    std::wstring path; // of the test key, below the hive
};

struct RootCase;

class Registrar : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_testKey = L"OrvRegistrarTest-" + std::to_wstring(::GetCurrentProcessId());
        RemoveAll();
        // Windows always has the user's classes key, a fresh Wine prefix not:
        // the per-user HKCR root makes it, and the case takes it away again.
        HKEY classes = nullptr;
        m_userClassesExisted =
            ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_READ, &classes) == ERROR_SUCCESS;
        if (classes)
            ::RegCloseKey(classes);
    }
    void TearDown() override
    {
        RemoveAll();
        if (!m_userClassesExisted)
            ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Classes"); // only while empty
    }

    HRESULT Run(const std::wstring& script, bool fRegister, bool fPerUser = false)
    {
        // Replacements are made before the text is read: a quote in one is
        // doubled, as in the module path the module gives.
        const Replacement replacements[] = {{L"TESTKEY", m_testKey.c_str()}, {L"Quote", L"it''s"}};
        return RunRegistryScript(script, fRegister, fPerUser, replacements, 2);
    }

public:
    // Where each root puts the test key.
    Place Machine() const { return {HKEY_LOCAL_MACHINE, L"Software\\" + m_testKey}; }
    Place User() const { return {HKEY_CURRENT_USER, L"Software\\" + m_testKey}; }
    Place Users() const { return {HKEY_USERS, L".DEFAULT\\Software\\" + m_testKey}; }
    Place Classes() const { return {HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + m_testKey}; }
    Place UserClasses() const { return {HKEY_CURRENT_USER, L"Software\\Classes\\" + m_testKey}; }

protected:
    // Registers and unregisters a test key below each root.
    template <size_t N>
    void ExpectRoots(const RootCase (&cases)[N]);

    static bool Exists(const Place& place, const std::wstring& sub = L"")
    {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(place.hive, Path(place, sub).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        ::RegCloseKey(key);
        return true;
    }
    // The value's type and bytes, if it exists.
    static std::optional<std::pair<DWORD, std::vector<BYTE>>> Value(const Place& place, const std::wstring& sub,
                                                                      const wchar_t* name)
    {
        BYTE data[512];
        DWORD size = sizeof(data), type = 0;
        if (::RegGetValueW(place.hive, Path(place, sub).c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, data,
                           &size) != ERROR_SUCCESS)
            return std::nullopt;
        return std::make_pair(type, std::vector<BYTE>(data, data + size));
    }
    static std::optional<std::wstring> String(const Place& place, const std::wstring& sub, const wchar_t* name)
    {
        const auto v = Value(place, sub, name);
        if (!v || v->first != REG_SZ)
            return std::nullopt;
        return std::wstring(reinterpret_cast<const wchar_t*>(v->second.data()));
    }
    static std::optional<DWORD> Dword(const Place& place, const std::wstring& sub, const wchar_t* name)
    {
        const auto v = Value(place, sub, name);
        if (!v || v->first != REG_DWORD || v->second.size() != sizeof(DWORD))
            return std::nullopt;
        DWORD d;
        std::memcpy(&d, v->second.data(), sizeof(d));
        return d;
    }
    static void Plant(const Place& place, const std::wstring& sub, const wchar_t* value = nullptr)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(place.hive, Path(place, sub).c_str(), 0, nullptr, 0, KEY_WRITE,
                                                   nullptr, &key, nullptr));
        if (value) {
            const wchar_t text[] = L"planted";
            ASSERT_EQ(ERROR_SUCCESS,
                      ::RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)));
        }
        ::RegCloseKey(key);
    }

private:
    static std::wstring Path(const Place& place, const std::wstring& sub)
    {
        return sub.empty() ? place.path : place.path + L"\\" + sub;
    }
    void RemoveAll()
    {
        for (const Place& p : {Machine(), User(), Users(), Classes(), UserClasses()}) {
            ::RegDeleteTreeW(p.hive, p.path.c_str());
            ::RegDeleteKeyW(p.hive, p.path.c_str());
        }
    }

    std::wstring m_testKey;
    bool m_userClassesExisted = true;
};

// Each root, in its short and long spelling, is the hive it names; HKCR is
// the machine's classes, or the user's under per-user registration.
struct RootCase
{
    const wchar_t* root;
    const wchar_t* below; // the path from the root to the test key's parent
    Place (Registrar::*place)() const;
    bool perUser;
};
const RootCase kUserRoots[] = {
    {L"HKCR", L"", &Registrar::UserClasses, true},
    {L"HKCU", L"Software", &Registrar::User, false},
    {L"HKEY_CURRENT_USER", L"Software", &Registrar::User, false},
};
const RootCase kMachineRoots[] = {
    {L"HKCR", L"", &Registrar::Classes, false},
    {L"HKEY_CLASSES_ROOT", L"", &Registrar::Classes, false},
    {L"HKLM", L"Software", &Registrar::Machine, false},
    {L"HKEY_LOCAL_MACHINE", L"Software", &Registrar::Machine, false},
    {L"HKU", L".DEFAULT\\Software", &Registrar::Users, false},
    {L"HKEY_USERS", L".DEFAULT\\Software", &Registrar::Users, false},
    // Only HKCR moves under per-user registration.
    {L"HKLM", L"Software", &Registrar::Machine, true},
};

TEST_F(Registrar, EveryRootOfTheUserIsItsHive)
{
    ExpectRoots(kUserRoots);
}

TEST_F(Registrar, EveryRootOfTheMachineIsItsHive)
{
    if (!orv::test::ProcessIsElevated())
        GTEST_SKIP() << "writing below HKEY_LOCAL_MACHINE and HKEY_USERS needs an elevated process; this one is not";
    ExpectRoots(kMachineRoots);
}

template <size_t N>
void Registrar::ExpectRoots(const RootCase (&cases)[N])
{
    for (const RootCase& c : cases) {
        std::wstring open, close;
        for (std::wstring rest = c.below; !rest.empty();) {
            const size_t cut = rest.find(L'\\');
            open += L"NoRemove '" + rest.substr(0, cut) + L"' { ";
            close += L"} ";
            rest = cut == std::wstring::npos ? L"" : rest.substr(cut + 1);
        }
        const std::wstring script =
            std::wstring(c.root) + L" { " + open + L"%TESTKEY% = s 'root' " + close + L"}";
        SCOPED_TRACE(testing::Message() << std::string(script.begin(), script.end()) << (c.perUser ? " per user" : ""));
        const Place place = (this->*c.place)();
        ASSERT_HR(S_OK, Run(script, true, c.perUser));
        EXPECT_EQ(String(place, L"", nullptr), L"root");
        if (c.perUser) {
            EXPECT_FALSE(Exists(Classes()));
        }
        ASSERT_HR(S_OK, Run(script, false, c.perUser));
        EXPECT_FALSE(Exists(place));
        EXPECT_TRUE(Exists({place.hive, c.below})) << "a NoRemove key was removed";
    }
}

// Strings and 32-bit numbers, as default values and named ones; quoted data
// keeps its blanks and doubled quotes; replacements and %% are expanded first.
TEST_F(Registrar, ValuesOfBothTypesAndTheirQuoting)
{
    const std::wstring script = LR"(HKCU { NoRemove Software { %TESTKEY% = s 'the default'
        {
            val Text = s 'two  blanks, it''s %% done'
            val Replaced = s '%Quote% %TESTKEY%'
            val Empty = s ''
            val Decimal = d '42'
            val Hex = d '0x10'
            val Big = d '4294967295'
            Numbered = d '7'
        } } })";
    ASSERT_HR(S_OK, Run(script, true));
    const Place p = User();
    EXPECT_EQ(String(p, L"", nullptr), L"the default");
    EXPECT_EQ(String(p, L"", L"Text"), L"two  blanks, it's % done");
    EXPECT_EQ(String(p, L"", L"Replaced"), L"it's OrvRegistrarTest-" + std::to_wstring(::GetCurrentProcessId()));
    EXPECT_EQ(String(p, L"", L"Empty"), L"");
    EXPECT_EQ(Dword(p, L"", L"Decimal"), 42u);
    EXPECT_EQ(Dword(p, L"", L"Hex"), 16u);
    EXPECT_EQ(Dword(p, L"", L"Big"), 0xFFFFFFFFu);
    EXPECT_EQ(Dword(p, L"Numbered", nullptr), 7u) << "a key's default value of type d";
    ASSERT_HR(S_OK, Run(script, false));
    EXPECT_FALSE(Exists(p));
}

// Unregistering deletes the script's values and leaves the others; a NoRemove
// value and a NoRemove key stay.
TEST_F(Registrar, UnregisteringDeletesTheScriptsValuesOnly)
{
    const std::wstring script = LR"(HKCU { NoRemove Software { NoRemove %TESTKEY%
        {
            val Mine = s 'x'
            NoRemove val Kept = s 'y'
            val Number = d '1'
        } } })";
    ASSERT_HR(S_OK, Run(script, true));
    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"", L"Theirs"));
    ASSERT_HR(S_OK, Run(script, false));
    EXPECT_TRUE(Exists(User())) << "a NoRemove key was deleted";
    EXPECT_FALSE(String(User(), L"", L"Mine"));
    EXPECT_FALSE(Dword(User(), L"", L"Number"));
    EXPECT_EQ(String(User(), L"", L"Kept"), L"y");
    EXPECT_EQ(String(User(), L"", L"Theirs"), L"planted");
    // What is gone already counts as removed.
    EXPECT_HR(S_OK, Run(script, false));
}

// A plain key goes on unregistering only when no subkey is left in it: the
// script's own are removed first, and one the script does not name keeps it.
TEST_F(Registrar, APlainKeyIsDeletedOnlyWithoutSubkeysLeft)
{
    const std::wstring script = LR"(HKCU { NoRemove Software { %TESTKEY% { Child { Grandchild = s 'g' } } } })";
    ASSERT_HR(S_OK, Run(script, true));
    ASSERT_TRUE(Exists(User(), L"Child\\Grandchild"));
    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"Other"));
    ASSERT_HR(S_OK, Run(script, false));
    EXPECT_FALSE(Exists(User(), L"Child"));
    EXPECT_TRUE(Exists(User(), L"Other"));
    EXPECT_TRUE(Exists(User())) << "a key with a subkey the script does not name was deleted";
    // Values alone do not keep it.
    ::RegDeleteKeyW(HKEY_CURRENT_USER, (User().path + L"\\Other").c_str());
    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"", L"Theirs"));
    ASSERT_HR(S_OK, Run(script, false));
    EXPECT_FALSE(Exists(User()));
}

// ForceRemove deletes the key with its whole subtree before it is written
// again, and with it on unregistering; Delete only deletes.
TEST_F(Registrar, ForceRemoveAndDelete)
{
    const std::wstring script = LR"(HKCU { NoRemove Software { NoRemove %TESTKEY%
        {
            ForceRemove Fresh = s 'new' { val Inner = s 'i' }
            Delete Gone
        } } })";
    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"Fresh\\Stray", L"StrayValue"));
    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"Fresh", L"StrayValue"));
    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"Gone\\Deep", L"StrayValue"));
    ASSERT_HR(S_OK, Run(script, true));
    EXPECT_EQ(String(User(), L"Fresh", nullptr), L"new");
    EXPECT_EQ(String(User(), L"Fresh", L"Inner"), L"i");
    EXPECT_FALSE(Exists(User(), L"Fresh\\Stray"));
    EXPECT_FALSE(String(User(), L"Fresh", L"StrayValue"));
    EXPECT_FALSE(Exists(User(), L"Gone")) << "Delete on registering";

    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"Fresh\\Stray"));
    ASSERT_NO_FATAL_FAILURE(Plant(User(), L"Gone"));
    ASSERT_HR(S_OK, Run(script, false));
    EXPECT_FALSE(Exists(User(), L"Fresh")) << "ForceRemove keeps nothing of its subtree";
    EXPECT_FALSE(Exists(User(), L"Gone")) << "Delete on unregistering";
    EXPECT_TRUE(Exists(User()));
}

// A malformed script is refused as a whole before anything is written: each
// of these begins with a part that would write the test key.
TEST_F(Registrar, AMalformedScriptIsRefusedBeforeAnythingIsWritten)
{
    const std::wstring valid = L"HKCU { NoRemove Software { %TESTKEY% = s 'written' } } ";
    const wchar_t* tails[] = {
        L"HKXX { }",                                      // an unknown root
        L"HKCU Software",                                 // no block after the root
        L"HKCU { Software {",                             // a block that never ends
        L"HKCU { Software = s 'unterminated }",           // a quote that never ends
        L"HKCU { Software = x 'a' }",                     // an unknown type
        L"HKCU { Software = s unquoted }",                // data without quotes
        L"HKCU { Software = s }",                         // no data
        L"HKCU { Software = d 'ten' }",                   // a number that is none
        L"HKCU { Software = d '' }",                      // an empty number
        L"HKCU { Software = d '12abc' }",                 // a number with more after it
        L"HKCU { Software = d '4294967296' }",            // a number beyond 32 bits
        L"HKCU { val Lonely }",                           // a value without data
        L"HKCU { val V = s 'v' { } }",                    // a value with a block
        L"HKCU { = s 'nameless' }",                       // no name
        L"HKCU { ForceRemove }",                          // a flag and no name
        L"HKCU { Software = s '%Unknown%' }",             // a replacement nobody gave
        L"HKCU { Software = s 'lone % sign' }",           // a lone %
        L"HKCU { } }",                                    // a closing brace too many
    };
    for (const wchar_t* tail : tails) {
        const std::wstring script = valid + tail;
        SCOPED_TRACE(testing::Message() << std::string(script.begin(), script.end()));
        for (bool fRegister : {true, false}) {
            EXPECT_HR(kBadScript, Run(script, fRegister));
            EXPECT_FALSE(Exists(User()));
        }
    }
    // The valid part alone writes the key; an empty script does nothing.
    EXPECT_HR(S_OK, Run(L"", true));
    EXPECT_HR(S_OK, Run(L"  \r\n\t ", true));
    EXPECT_FALSE(Exists(User()));
    ASSERT_HR(S_OK, Run(valid, true));
    EXPECT_EQ(String(User(), L"", nullptr), L"written");
}

} // namespace
