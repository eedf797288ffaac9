#include "detection/arming_mutex.h"

#include <aclapi.h>

#include "common/hresult.h"
#include "platform/components.h"
#include "trace/trace.h"

namespace orv::detection {

namespace {
constexpr DWORD kArmingMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kArmingMutexWaitMs = 5000;
} // namespace

HRESULT ArmingMutexSecurity::Build() noexcept
{
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    PSID pEveryone = nullptr;
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(
        E_FAIL, kApiUnit, 15, "AllocateAndInitializeSid failed: %d",
        ::AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &pEveryone));
    m_pEveryone.reset(pEveryone);

    EXPLICIT_ACCESSW access = {};
    access.grfAccessPermissions = kArmingMutexAccess;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.pMultipleTrustee = nullptr;
    access.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(m_pEveryone.get());
    PACL pAcl = nullptr;
    const DWORD aclError = ::SetEntriesInAclW(1, &access, nullptr, &pAcl);
    if (aclError != ERROR_SUCCESS) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 16, "SetEntriesInAclW failed: %d", aclError);
        return E_FAIL;
    }
    m_pAcl.reset(pAcl);

    m_pDescriptor.reset(::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 17, "LocalAlloc of the security descriptor failed: %d",
                                     m_pDescriptor);
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 18, "InitializeSecurityDescriptor failed: %d",
                                     ::InitializeSecurityDescriptor(m_pDescriptor.get(), SECURITY_DESCRIPTOR_REVISION));
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(
        E_FAIL, kApiUnit, 19, "SetSecurityDescriptorDacl failed: %d",
        ::SetSecurityDescriptorDacl(m_pDescriptor.get(), TRUE, static_cast<PACL>(m_pAcl.get()), FALSE));
    m_attributes = {sizeof(m_attributes), m_pDescriptor.get(), FALSE};
    return S_OK;
}

void ArmingMutex::Create(SECURITY_ATTRIBUTES* pAttributes) noexcept
{
    AcquireSRWLockExclusive(&m_lock);
    if (!Open(pAttributes, true)) {
        m_fUnavailable = true;
        ORV_TRACE(TRACE_INFO, kApiUnit, 258, "arming without the machine-wide arming mutex until its name opens");
    }
    ReleaseSRWLockExclusive(&m_lock);
}

bool ArmingMutex::Open(SECURITY_ATTRIBUTES* pAttributes, bool fTraceFailures) noexcept
{
    m_hArmingMutex.reset(::CreateMutexW(pAttributes, FALSE, ORV_ARMING_MUTEX_NAME));
    if (m_hArmingMutex)
        return true;
    if (fTraceFailures)
        ORV_TRACE_I(TRACE_WARNING, kApiUnit, 20, "creating the arming mutex failed (%d); opening it", ::GetLastError());
    // Arming releases the mutex after waiting for it, which needs
    // MUTEX_MODIFY_STATE; a mutex whose DACL grants only SYNCHRONIZE can
    // still be waited for.
    m_hArmingMutex.reset(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, ORV_ARMING_MUTEX_NAME));
    if (!m_hArmingMutex) {
        m_hArmingMutex.reset(::OpenMutexW(SYNCHRONIZE, FALSE, ORV_ARMING_MUTEX_NAME));
        m_fArmingMutexWaitOnly = static_cast<bool>(m_hArmingMutex);
    }
    if (!m_hArmingMutex) {
        // Another kind of object under the name, no right to it, or no
        // Global namespace in this host.
        if (fTraceFailures)
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 21, "opening the arming mutex failed: %d", ::GetLastError());
        return false;
    }
    ORV_TRACE(TRACE_INFO, kApiUnit, 22, "arming mutex opened");
    return true;
}

HANDLE ArmingMutex::Handle(bool* pfWaitOnly) noexcept
{
    AcquireSRWLockShared(&m_lock);
    HANDLE h = m_hArmingMutex.get();
    *pfWaitOnly = m_fArmingMutexWaitOnly;
    ReleaseSRWLockShared(&m_lock);
    if (h)
        return h;
    AcquireSRWLockExclusive(&m_lock);
    if (!m_hArmingMutex && m_fUnavailable) {
        // Quietly: the failure was traced once, at set-up.
        ArmingMutexSecurity security;
        if (SUCCEEDED(security.Build()) && Open(security.Attributes(), false)) {
            m_fUnavailable = false;
            ORV_TRACE(TRACE_INFO, kApiUnit, 950, "the arming mutex's name opens again: armings are serialised");
        }
    }
    h = m_hArmingMutex.get();
    *pfWaitOnly = m_fArmingMutexWaitOnly;
    ReleaseSRWLockExclusive(&m_lock);
    return h;
}

DWORD ArmingMutex::Wait(HANDLE hMutex) noexcept
{
    AcquireSRWLockShared(&m_lock);
    const bool heldElsewhere = m_fHeldElsewhere;
    ReleaseSRWLockShared(&m_lock);
    // The full wait is what other processes meet on: an arming that takes
    // its time (waiting for its own object's lock, twice) still keeps a peer
    // waiting. Once a whole wait went by, the holder is not arming as a peer
    // does (a squatter of the name, a hung process): armings only try the
    // mutex, take it when it is free and go on at once when it is not, until
    // one of them obtains it again.
    const DWORD wait = ::WaitForSingleObject(hMutex, heldElsewhere ? 0 : kArmingMutexWaitMs);
    if (wait == WAIT_FAILED) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 256, "waiting for the arming mutex failed: %d", ::GetLastError());
        return wait;
    }
    if (wait != WAIT_OBJECT_0)
        ORV_TRACE_I(TRACE_INFO, kApiUnit, 251, "arming mutex wait result %u", wait);
    const bool obtained = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (obtained == heldElsewhere) {
        AcquireSRWLockExclusive(&m_lock);
        if (m_fHeldElsewhere != !obtained) {
            m_fHeldElsewhere = !obtained;
            if (obtained)
                ORV_TRACE(TRACE_INFO, kApiUnit, 951, "the arming mutex is obtained again: armings wait for it");
            else
                ORV_TRACE(TRACE_INFO, kApiUnit, 259, "the arming mutex stays held: armings only try it");
        }
        ReleaseSRWLockExclusive(&m_lock);
    }
    return wait;
}

ArmingMutex::Hold ArmingMutex::Acquire() noexcept
{
    bool waitOnly = false;
    HANDLE h = Handle(&waitOnly);
    // Without the mutex (after a time-out, or without a handle to it),
    // arming goes on without it.
    DWORD wait = WAIT_TIMEOUT;
    if (!h) {
        ORV_TRACE(TRACE_INFO, kApiUnit, 952, "arming without the arming mutex: its name does not open");
    } else if (waitOnly) {
        // The handle may wait but not release: owning the mutex through it
        // would keep every other process's arming waiting its full time until
        // this thread ends. Arming goes on without the mutex instead.
        ORV_TRACE(TRACE_INFO, kApiUnit, 255, "arming without the arming mutex: its handle cannot release it");
    } else {
        wait = Wait(h);
    }
    return Hold(h, wait);
}

ArmingMutex::Hold::~Hold()
{
    // An abandoned mutex is owned by this thread too: keeping it would make
    // every other process's arming wait out its full time from then on.
    if ((m_wait == WAIT_OBJECT_0 || m_wait == WAIT_ABANDONED) && !::ReleaseMutex(m_hMutex))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 257, "releasing the arming mutex failed: %d", ::GetLastError());
}

} // namespace orv::detection
