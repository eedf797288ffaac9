// CheckCurrentProcessAccessToken: whether the hosting process's token lists the
// built-in administrators group.
#include "settings/admin.h"

#include <sddl.h>

#include "common/resource.h"
#include "trace/trace.h"

namespace orv::admin {

namespace {

constexpr DWORD kAccountChars = 256;

// S-1-5-32-544. The decision compares SIDs, not the names the lookup gives:
// the group's name and domain are localised on systems in other languages.
struct
{
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[2];
} const kBuiltinAdministrators = {
    SID_REVISION, 2, SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};

bool IsBuiltinAdministrators(PSID sid) noexcept
{
    return sid != nullptr && ::IsValidSid(sid) &&
           ::EqualSid(sid, const_cast<PSID>(static_cast<const void*>(&kBuiltinAdministrators)));
}

// GetTokenInformation into a zero-filled GlobalAlloc block of the size the
// token asks for.
bool QueryTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, unique_hglobal& block, USHORT sizeFailure,
                           USHORT allocFailure, USHORT queryFailure) noexcept
{
    DWORD size = 0;
    if (::GetTokenInformation(token, kind, nullptr, 0, &size) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, sizeFailure, "GetTokenInformation size query failed: %d", ::GetLastError());
        return false;
    }
    block.reset(::GlobalAlloc(GMEM_ZEROINIT, size));
    if (!block) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, allocFailure, "GlobalAlloc of %d bytes failed", size);
        return false;
    }
    if (!::GetTokenInformation(token, kind, block.get(), size, &size)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, queryFailure, "GetTokenInformation failed: %d", ::GetLastError());
        return false;
    }
    return true;
}

// One data-level message per attribute bit that is set, in this order.
void TraceGroupAttributes(DWORD attributes) noexcept
{
    static const struct
    {
        DWORD bits;
        USHORT number;
    } kAttributeMessages[] = {
        {SE_GROUP_ENABLED, 814},
        {SE_GROUP_ENABLED_BY_DEFAULT, 815},
        {SE_GROUP_INTEGRITY, 816},
        {SE_GROUP_INTEGRITY_ENABLED, 817},
        {SE_GROUP_LOGON_ID, 818},
        {SE_GROUP_MANDATORY, 819},
        {SE_GROUP_OWNER, 820},
        {SE_GROUP_RESOURCE, 821},
        {SE_GROUP_USE_FOR_DENY_ONLY, 822},
    };
    for (const auto& message : kAttributeMessages)
        if (attributes & message.bits)
            ORV_TRACE(TRACE_INFO, kApiUnit, message.number, "  group attribute set");
}

// A SID in its standard string form ("S-1-5-32-544"), for the trace: the
// names of the token's user and groups are kept out of it, since a trace
// session at the information level may be started and shipped by others than
// the user. Null (written as "NULL") when the form cannot be made.
class SidText
{
public:
    explicit SidText(PSID sid) noexcept
    {
        LPWSTR text = nullptr;
        if (sid && ::ConvertSidToStringSidW(sid, &text))
            m_text.reset(text);
    }
    const WCHAR* get() const noexcept { return static_cast<const WCHAR*>(m_text.get()); }

private:
    unique_hlocal m_text;
};

} // namespace

bool GroupsListAdministrators(const TOKEN_GROUPS& groups, LookupAccountSidFn lookup) noexcept
{
    bool found = false;
    for (DWORD i = 0; i < groups.GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups.Groups[i];
        WCHAR name[kAccountChars] = {};
        WCHAR domain[kAccountChars] = {};
        DWORD cchName = kAccountChars;
        DWORD cchDomain = kAccountChars;
        SID_NAME_USE use = SidTypeUnknown;
        const bool named = lookup(nullptr, group.Sid, name, &cchName, domain, &cchDomain, &use);
        if (!named)
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 811, "LookupAccountSidW of a group failed: %d", ::GetLastError());
        else
            ORV_TRACE_SSI(TRACE_INFO, kApiUnit, 812, "group SID %s%s, attributes 0x%08X", SidText(group.Sid).get(), L"",
                          group.Attributes);

        // Deny-only and disabled groups count too: the question is whether the
        // token lists the group, not whether it is in force.
        if (IsBuiltinAdministrators(group.Sid)) {
            found = true;
            ORV_TRACE_I(TRACE_INFO, kApiUnit, 813, "group %d is BUILTIN\\Administrators", i);
        }
        if (named)
            TraceGroupAttributes(group.Attributes);
    }
    return found;
}

HRESULT CheckTokenForAdministrators(HANDLE token, LookupAccountSidFn lookup, long* pfIsAdministrators) noexcept
{
    *pfIsAdministrators = 0;

    unique_hglobal userBlock;
    if (!QueryTokenInformation(token, TokenUser, userBlock, 803, 804, 805))
        return E_FAIL;
    const auto* user = static_cast<const TOKEN_USER*>(userBlock.get());
    WCHAR name[kAccountChars] = {};
    WCHAR domain[kAccountChars] = {};
    DWORD cchName = kAccountChars;
    DWORD cchDomain = kAccountChars;
    SID_NAME_USE use = SidTypeUnknown;
    bool mapped = true;
    if (!lookup(nullptr, user->User.Sid, name, &cchName, domain, &cchDomain, &use)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_NONE_MAPPED) {
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 806, "LookupAccountSidW of the token user failed: %d", error);
            return E_FAIL;
        }
        mapped = false;
    }
    // The second string tells a user whose SID maps to no account.
    ORV_TRACE_SSI(TRACE_INFO, kApiUnit, 807, "token user SID %s %s, SID type %d", SidText(user->User.Sid).get(),
                  mapped ? L"" : L"NONE_MAPPED", use);

    unique_hglobal groupsBlock;
    if (!QueryTokenInformation(token, TokenGroups, groupsBlock, 808, 809, 810))
        return E_FAIL;
    if (GroupsListAdministrators(*static_cast<const TOKEN_GROUPS*>(groupsBlock.get()), lookup))
        *pfIsAdministrators = 1;
    return S_OK;
}

HRESULT CheckCurrentProcessAccessToken(long* pfIsAdministrators) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 800, "CheckCurrentProcessAccessToken entry");
    if (pfIsAdministrators == nullptr) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 801, "CheckCurrentProcessAccessToken: null pfIsAdministrators");
        ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 890, "CheckCurrentProcessAccessToken result 0x%08X (no pointer)",
                    E_INVALIDARG);
        return E_INVALIDARG;
    }
    *pfIsAdministrators = 0;

    HRESULT hr = E_FAIL;
    unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 802, "OpenProcessToken failed: %d", ::GetLastError());
    else
        hr = CheckTokenForAdministrators(token.get(), ::LookupAccountSidW, pfIsAdministrators);

    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 823, "CheckCurrentProcessAccessToken result 0x%08X", hr);
    return hr;
}

} // namespace orv::admin
