// The administrator check: the decision on the prefix's own token, on a
// restricted token and on crafted group lists with a scripted account lookup.
#include <windows.h>
#include <sddl.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "api/orv_wov_api.h"
#include "common/resource.h"
#include "settings/admin.h"
#include "support/test_support.h"
#include "support/trace_capture.h"
#include "trace_messages.h"

namespace {

namespace msg = orv::test::trace_msg::api;

using orv::test::TraceCapture;

constexpr long kMarker = 0x5A5A;

std::vector<BYTE> SidFromString(const WCHAR* text)
{
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text, &sid))
        return {};
    const auto* bytes = static_cast<const BYTE*>(sid);
    std::vector<BYTE> copy(bytes, bytes + ::GetLengthSid(sid));
    ::LocalFree(sid);
    return copy;
}

// What the scripted lookup answers for one SID: a name, or a failure.
struct Account
{
    std::vector<BYTE> sid;
    std::wstring domain;
    std::wstring name;
    DWORD error = ERROR_SUCCESS;
};

// The lookup consults g_accounts first; SIDs not listed go to the system when
// g_deferToSystem is set, and are unmapped otherwise.
std::vector<Account> g_accounts;
bool g_deferToSystem = false;

BOOL WINAPI ScriptedLookup(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domain,
                           LPDWORD cchDomain, PSID_NAME_USE use)
{
    for (const Account& account : g_accounts)
    {
        if (account.sid.size() != ::GetLengthSid(sid) || !::EqualSid(const_cast<BYTE*>(account.sid.data()), sid))
            continue;
        if (account.error != ERROR_SUCCESS)
        {
            ::SetLastError(account.error);
            return FALSE;
        }
        ::lstrcpynW(name, account.name.c_str(), *cchName);
        ::lstrcpynW(domain, account.domain.c_str(), *cchDomain);
        *use = SidTypeAlias;
        return TRUE;
    }
    if (g_deferToSystem)
        return ::LookupAccountSidW(system, sid, name, cchName, domain, cchDomain, use);
    ::SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
}

class ScriptedAccounts
{
public:
    explicit ScriptedAccounts(std::vector<Account> accounts, bool deferToSystem = false)
    {
        g_accounts = std::move(accounts);
        g_deferToSystem = deferToSystem;
    }
    ~ScriptedAccounts()
    {
        g_accounts.clear();
        g_deferToSystem = false;
    }
};

// A TOKEN_GROUPS block that owns the SIDs it points at.
class CraftedGroups
{
public:
    void Add(const WCHAR* sidText, DWORD attributes)
    {
        m_sids.push_back(SidFromString(sidText));
        m_attributes.push_back(attributes);
    }
    const TOKEN_GROUPS& Get()
    {
        const size_t count = m_sids.size();
        m_block.assign(offsetof(TOKEN_GROUPS, Groups) + (count ? count : 1) * sizeof(SID_AND_ATTRIBUTES), 0);
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(m_block.data());
        groups->GroupCount = static_cast<DWORD>(count);
        for (size_t i = 0; i < count; ++i)
        {
            groups->Groups[i].Sid = m_sids[i].data();
            groups->Groups[i].Attributes = m_attributes[i];
        }
        return *groups;
    }

private:
    std::vector<std::vector<BYTE>> m_sids;
    std::vector<DWORD> m_attributes;
    std::vector<BYTE> m_block;
};

const WCHAR kAdmins[] = L"S-1-5-32-544";
const WCHAR kUsers[] = L"S-1-5-32-545";
const WCHAR kEveryone[] = L"S-1-1-0";
const WCHAR kLogon[] = L"S-1-5-5-0-4242";
const WCHAR kDomainAdmins[] = L"S-1-5-21-1-2-3-512";
constexpr DWORD kEnabledGroup = SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_MANDATORY;

Account Named(const WCHAR* sid, const WCHAR* domain, const WCHAR* name)
{
    return {SidFromString(sid), domain, name, ERROR_SUCCESS};
}
Account Unmapped(const WCHAR* sid, DWORD error = ERROR_NONE_MAPPED)
{
    return {SidFromString(sid), L"", L"", error};
}

struct GroupCase
{
    const char* label;
    std::vector<std::pair<const WCHAR*, DWORD>> groups;
    std::vector<Account> accounts;
    bool expected;
};

TEST(AdminGroups, DecidesByTheWellKnownSid)
{
    const GroupCase cases[] = {
        {"no groups", {}, {}, false},
        {"Everyone and Users",
         {{kEveryone, kEnabledGroup}, {kUsers, kEnabledGroup}},
         {Named(kEveryone, L"", L"Everyone"), Named(kUsers, L"BUILTIN", L"Users")},
         false},
        {"administrators, enabled",
         {{kEveryone, kEnabledGroup}, {kAdmins, kEnabledGroup}},
         {Named(kEveryone, L"", L"Everyone"), Named(kAdmins, L"BUILTIN", L"Administrators")},
         true},
        {"administrators, deny-only",
         {{kAdmins, SE_GROUP_USE_FOR_DENY_ONLY}},
         {Named(kAdmins, L"BUILTIN", L"Administrators")},
         true},
        {"administrators, no attribute at all",
         {{kAdmins, 0}},
         {Named(kAdmins, L"BUILTIN", L"Administrators")},
         true},
        {"administrators under a localised name",
         {{kAdmins, kEnabledGroup}},
         {Named(kAdmins, L"VORDEFINIERT", L"Administratoren")},
         true},
        {"administrators whose lookup fails",
         {{kAdmins, kEnabledGroup}},
         {Unmapped(kAdmins)},
         true},
        {"administrators after a group whose lookup fails",
         {{kLogon, kEnabledGroup | SE_GROUP_LOGON_ID}, {kAdmins, kEnabledGroup}},
         {Unmapped(kLogon), Named(kAdmins, L"BUILTIN", L"Administrators")},
         true},
        {"another group that the lookup calls BUILTIN\\Administrators",
         {{kUsers, kEnabledGroup}},
         {Named(kUsers, L"BUILTIN", L"Administrators")},
         false},
        {"a domain's administrators",
         {{kDomainAdmins, kEnabledGroup}},
         {Named(kDomainAdmins, L"CONTOSO", L"Domain Admins")},
         false},
    };
    for (const GroupCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        ScriptedAccounts accounts(c.accounts);
        CraftedGroups groups;
        for (const auto& [sid, attributes] : c.groups)
            groups.Add(sid, attributes);
        EXPECT_EQ(c.expected, orv::admin::GroupsListAdministrators(groups.Get(), ScriptedLookup));
    }
}

TEST(AdminGroups, TracesEveryNamedGroupAndTheMatch)
{
    TraceCapture capture;
    ScriptedAccounts accounts({Named(kEveryone, L"", L"Everyone"), Unmapped(kLogon),
                               Named(kAdmins, L"VORDEFINIERT", L"Administratoren")});
    CraftedGroups groups;
    groups.Add(kEveryone, SE_GROUP_ENABLED);
    groups.Add(kLogon, SE_GROUP_LOGON_ID);
    groups.Add(kAdmins, SE_GROUP_USE_FOR_DENY_ONLY);
    ASSERT_TRUE(orv::admin::GroupsListAdministrators(groups.Get(), ScriptedLookup));

    // Each group by its SID, never by the account names of the system.
    const auto named = capture.Messages(msg::kGroupSIDAttributes);
    ASSERT_EQ(2u, named.size());
    EXPECT_EQ(kEveryone, named[0].String(0));
    EXPECT_EQ(L"", named[0].String(1));
    EXPECT_EQ(static_cast<INT32>(SE_GROUP_ENABLED), named[0].Int(2));
    EXPECT_EQ(kAdmins, named[1].String(0));
    EXPECT_EQ(L"", named[1].String(1));
    EXPECT_EQ(static_cast<INT32>(SE_GROUP_USE_FOR_DENY_ONLY), named[1].Int(2));

    const auto failed = capture.Messages(msg::kLookupAccountSidWOfAGroupFailed);
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(static_cast<INT32>(ERROR_NONE_MAPPED), failed[0].Int(0));

    const auto matched = capture.Messages(msg::kGroupIsBUILTINAdministrators);
    ASSERT_EQ(1u, matched.size());
    EXPECT_EQ(2, matched[0].Int(0));
}

TEST(AdminGroups, TracesTheAttributeBitsInTheirOrder)
{
    // One message per attribute bit, in the order of the bits.
    const std::vector<USHORT> kAttributeMessages = {msg::kGroupAttributeSet_SE_GROUP_ENABLED,
                                                    msg::kGroupAttributeSet_SE_GROUP_ENABLED_BY_DEFAULT,
                                                    msg::kGroupAttributeSet_SE_GROUP_INTEGRITY,
                                                    msg::kGroupAttributeSet_SE_GROUP_INTEGRITY_ENABLED,
                                                    msg::kGroupAttributeSet_SE_GROUP_LOGON_ID,
                                                    msg::kGroupAttributeSet_SE_GROUP_MANDATORY,
                                                    msg::kGroupAttributeSet_SE_GROUP_OWNER,
                                                    msg::kGroupAttributeSet_SE_GROUP_RESOURCE,
                                                    msg::kGroupAttributeSet_SE_GROUP_USE_FOR_DENY_ONLY};
    struct
    {
        DWORD attributes;
        std::vector<USHORT> numbers;
    } const cases[] = {
        {0, {}},
        {0xFFFFFFFF, kAttributeMessages},
        {0x40000000, {msg::kGroupAttributeSet_SE_GROUP_LOGON_ID}}, // one of the two logon-id bits
        {SE_GROUP_MANDATORY | SE_GROUP_ENABLED,
         {msg::kGroupAttributeSet_SE_GROUP_ENABLED, msg::kGroupAttributeSet_SE_GROUP_MANDATORY}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        TraceCapture capture;
        ScriptedAccounts accounts({Named(kUsers, L"BUILTIN", L"Users")});
        CraftedGroups groups;
        groups.Add(kUsers, c.attributes);
        orv::admin::GroupsListAdministrators(groups.Get(), ScriptedLookup);
        std::vector<USHORT> numbers;
        for (const auto& message : capture.Messages())
            if (std::find(kAttributeMessages.begin(), kAttributeMessages.end(), message.number) !=
                kAttributeMessages.end())
                numbers.push_back(message.number);
        EXPECT_EQ(c.numbers, numbers);
    }
}

std::wstring SidText(std::vector<BYTE> sid)
{
    LPWSTR text = nullptr;
    if (sid.empty() || !::ConvertSidToStringSidW(sid.data(), &text))
        return L"(no SID)";
    std::wstring copy(text);
    ::LocalFree(text);
    return copy;
}

// What the check must answer for a token, from the token's own groups: whether
// they list BUILTIN\Administrators (S-1-5-32-544), whatever its attributes.
// Every Wine process lists it; a standard user on Windows does not, and an
// administrator's process that is not elevated lists it deny-only.
bool ExpectedAdministrators(HANDLE token)
{
    DWORD size = 0;
    ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
        ADD_FAILURE() << "the token's groups cannot be read: " << ::GetLastError();
        return false;
    }
    const std::vector<BYTE> admins = SidFromString(kAdmins);
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (::EqualSid(groups->Groups[i].Sid, const_cast<BYTE*>(admins.data())))
            return true;
    return false;
}

// The same for this process's own token.
long ExpectedForThisProcess()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        ADD_FAILURE() << "the process token cannot be opened: " << ::GetLastError();
        return -1;
    }
    const bool expected = ExpectedAdministrators(token);
    ::CloseHandle(token);
    return expected ? 1 : 0;
}

// The process token with the access CreateRestrictedToken needs as well.
orv::unique_handle OpenOwnToken()
{
    orv::unique_handle token;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                                   token.put()))
        << ::GetLastError();
    return token;
}

std::vector<BYTE> TokenUserSid(HANDLE token)
{
    BYTE buffer[256] = {};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size))
        return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
    const auto* bytes = static_cast<const BYTE*>(user->User.Sid);
    return {bytes, bytes + ::GetLengthSid(user->User.Sid)};
}

// The process's own token: the answer its groups give, and the group traced
// under the name the system's lookup gives it.
TEST(AdminToken, ThePrefixProcessHoldsTheGroup)
{
    TraceCapture capture;
    orv::unique_handle token = OpenOwnToken();
    const bool expected = ExpectedAdministrators(token.get());
    long fIsAdministrators = kMarker;
    EXPECT_HR(S_OK, orv::admin::CheckTokenForAdministrators(token.get(), ::LookupAccountSidW, &fIsAdministrators));
    EXPECT_EQ(expected ? 1 : 0, fIsAdministrators);

    bool tracedBySid = false;
    for (const auto& message : capture.Messages(msg::kGroupSIDAttributes))
        tracedBySid |= message.String(0) == kAdmins && message.String(1).empty();
    EXPECT_EQ(expected, tracedBySid) << "the administrators group is traced by its SID where the token lists it";
    // The user by its SID as well, never its domain and name.
    const auto user = capture.Messages(msg::kTokenUserSIDSIDType);
    ASSERT_EQ(1u, user.size());
    EXPECT_EQ(SidText(TokenUserSid(token.get())), user[0].String(0));
    EXPECT_EQ(L"", user[0].String(1));
}

TEST(AdminToken, AnUnmappedUserIsTracedAsNoneMapped)
{
    TraceCapture capture;
    orv::unique_handle token = OpenOwnToken();
    ScriptedAccounts accounts({Account{TokenUserSid(token.get()), L"", L"", ERROR_NONE_MAPPED}}, true);
    long fIsAdministrators = kMarker;
    EXPECT_HR(S_OK, orv::admin::CheckTokenForAdministrators(token.get(), ScriptedLookup, &fIsAdministrators));
    EXPECT_EQ(ExpectedAdministrators(token.get()) ? 1 : 0, fIsAdministrators);
    const auto user = capture.Messages(msg::kTokenUserSIDSIDType);
    ASSERT_EQ(1u, user.size());
    EXPECT_EQ(SidText(TokenUserSid(token.get())), user[0].String(0));
    EXPECT_EQ(L"NONE_MAPPED", user[0].String(1));
}

TEST(AdminToken, AnyOtherFailureOfTheUserLookupFails)
{
    orv::unique_handle token = OpenOwnToken();
    ScriptedAccounts accounts({Account{TokenUserSid(token.get()), L"", L"", ERROR_ACCESS_DENIED}}, true);
    long fIsAdministrators = kMarker;
    EXPECT_HR(E_FAIL, orv::admin::CheckTokenForAdministrators(token.get(), ScriptedLookup, &fIsAdministrators));
    EXPECT_EQ(0, fIsAdministrators);
}

TEST(AdminToken, ATokenWithoutQueryAccessFails)
{
    orv::unique_handle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, token.put()));
    long fIsAdministrators = kMarker;
    EXPECT_HR(E_FAIL, orv::admin::CheckTokenForAdministrators(token.get(), ::LookupAccountSidW, &fIsAdministrators));
    EXPECT_EQ(0, fIsAdministrators);
}

// An administrator's token with the group turned into deny-only, as in a
// process that is not elevated: the group is still listed, so the answer is 1.
TEST(AdminToken, ARestrictedTokenWithTheGroupDisabledStillCounts)
{
    orv::unique_handle token = OpenOwnToken();
    if (!ExpectedAdministrators(token.get()))
        GTEST_SKIP() << "this process's token does not list the administrators group (a standard user's): there is "
                        "no group to turn into deny-only";
    std::vector<BYTE> admins = SidFromString(kAdmins);
    SID_AND_ATTRIBUTES disable = {admins.data(), 0};
    orv::unique_handle restricted;
    ASSERT_TRUE(::CreateRestrictedToken(token.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, restricted.put()))
        << ::GetLastError();

    BYTE buffer[4096] = {};
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(restricted.get(), TokenGroups, buffer, sizeof(buffer), &size));
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer);
    DWORD attributes = 0;
    bool listed = false;
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        if (::EqualSid(groups->Groups[i].Sid, admins.data()))
        {
            listed = true;
            attributes = groups->Groups[i].Attributes;
        }
    ASSERT_TRUE(listed);
    std::cout << "restricted token: administrators attributes 0x" << std::hex << attributes << std::dec << "\n";
    RecordProperty("AdministratorsAttributes", static_cast<int>(attributes));
    EXPECT_NE(0u, attributes & SE_GROUP_USE_FOR_DENY_ONLY);
    EXPECT_EQ(0u, attributes & SE_GROUP_ENABLED);

    long fIsAdministrators = kMarker;
    EXPECT_HR(S_OK, orv::admin::CheckTokenForAdministrators(restricted.get(), ::LookupAccountSidW, &fIsAdministrators));
    EXPECT_EQ(ExpectedAdministrators(restricted.get()) ? 1 : 0, fIsAdministrators);
}

// The method itself on an object that was only constructed: it touches no
// state of the object.
class BareApi : public COrvWovApi
{
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

TEST(AdminMethod, AnswersForTheHostingProcess)
{
    BareApi api;
    long fIsAdministrators = kMarker;
    EXPECT_HR(S_OK, api.CheckCurrentProcessAccessToken(&fIsAdministrators));
    EXPECT_EQ(ExpectedForThisProcess(), fIsAdministrators);
}

TEST(AdminMethod, NullPointerIsRefusedBeforeTheTokenIsOpened)
{
    TraceCapture capture;
    BareApi api;
    EXPECT_HR(E_INVALIDARG, api.CheckCurrentProcessAccessToken(nullptr));
    EXPECT_TRUE(capture.Messages(msg::kTokenUserSIDSIDType).empty());
}

} // namespace

namespace {

// Through COM, on the DLL beside the program, as a client calls it.
TEST(AdminThroughCom, AnswersForTheClientProcess)
{
    orv::test::ComScope com;
    ASSERT_HR(S_OK, com.hr());
    Microsoft::WRL::ComPtr<IOrvWovSettings2> settings;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovSettings2,
                                       reinterpret_cast<void**>(settings.GetAddressOf())));
    long fIsAdministrators = kMarker;
    EXPECT_HR(S_OK, settings->CheckCurrentProcessAccessToken(&fIsAdministrators));
    EXPECT_EQ(ExpectedForThisProcess(), fIsAdministrators);
    EXPECT_HR(E_INVALIDARG, settings->CheckCurrentProcessAccessToken(nullptr));
}

} // namespace
