// The machine-wide arming mutex, which keeps the disarm-and-arm sequences of
// the processes that use keyword spotting from interleaving, and the security
// descriptor it is created with.
#pragma once

#include <windows.h>

#include "common/resource.h"
#include "common/white_box.h"

namespace orv::detection {

// Security attributes whose DACL lets Everyone wait for and release the
// mutex, and nothing more: STANDARD_RIGHTS_ALL would let any user of the
// machine rewrite the DACL of a machine-wide object or take ownership of it,
// and it does not even hold the right to release the mutex. The SID, the ACL
// and the descriptor are freed in that order when the object goes.
class ArmingMutexSecurity
{
public:
    ArmingMutexSecurity() noexcept = default;
    ArmingMutexSecurity(const ArmingMutexSecurity&) = delete;
    ArmingMutexSecurity& operator=(const ArmingMutexSecurity&) = delete;

    // E_FAIL, with the failing step traced, when any part cannot be made.
    HRESULT Build() noexcept;
    SECURITY_ATTRIBUTES* Attributes() noexcept { return &m_attributes; }

private:
    unique_hlocal m_pDescriptor;
    unique_hlocal m_pAcl;
    unique_sid m_pEveryone;
    SECURITY_ATTRIBUTES m_attributes{};
};

class ArmingMutex
{
public:
    // The ownership of one arming, given back when it goes; an arming goes
    // on without it after the wait, which takes at most 5000 ms.
    class [[nodiscard]] Hold
    {
    public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        friend class ArmingMutex;
        Hold(HANDLE hMutex, DWORD wait) noexcept : m_hMutex(hMutex), m_wait(wait) {}

        HANDLE m_hMutex;
        DWORD m_wait;
    };

    ArmingMutex() noexcept = default;
    ArmingMutex(const ArmingMutex&) = delete;
    ArmingMutex& operator=(const ArmingMutex&) = delete;

    // Creates the mutex, which opens it as well when another process created
    // it first; where creating it is denied, opens it. Any user can take the
    // machine-wide name first, with another kind of object or a DACL of its
    // own, and a host without the Global namespace cannot make it at all:
    // neither stops the object from working. Armings then go on without the
    // machine-wide serialisation (traced once), as after a wait that timed
    // out, and each arming tries the name again.
    void Create(SECURITY_ATTRIBUTES* pAttributes) noexcept;
    void Close() noexcept { m_hArmingMutex.reset(); }

    // Called by any number of client threads at once.
    Hold Acquire() noexcept;

private:
    friend class test::ApiPeer;

    // The name created or opened into m_hArmingMutex; the caller holds
    // m_lock exclusively. False when it cannot be had.
    bool Open(SECURITY_ATTRIBUTES* pAttributes, bool fTraceFailures) noexcept;
    // The handle, opening the name again if set-up could not, and whether it
    // may only wait; null when the name still cannot be had.
    HANDLE Handle(bool* pfWaitOnly) noexcept;
    DWORD Wait(HANDLE hMutex) noexcept;

    // Guards the handle and the flags beside it while armings run on several
    // threads; never held during a wait.
    SRWLOCK m_lock = SRWLOCK_INIT;
    unique_handle m_hArmingMutex;
    // The mutex could be opened for SYNCHRONIZE only: a wait through it would
    // take ownership that ReleaseMutex cannot give back.
    bool m_fArmingMutexWaitOnly = false;
    // The name could not be had at set-up; its failure has been traced.
    bool m_fUnavailable = false;
    // A full wait timed out: whoever holds the mutex does not let go as an
    // arming does, so armings only try it until one obtains it again.
    bool m_fHeldElsewhere = false;
};

} // namespace orv::detection
