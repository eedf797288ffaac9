// The kernel objects of the test process: its handles, their types and
// names, and the state of a mutex as another thread finds it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace orv::test {

// The handles this process has open, in increasing order. Windows lists them
// (NtQueryInformationProcess, ProcessHandleInformation). Wine lists nothing
// (and its GetProcessHandleCount answers 0), so there each handle value is
// probed with GetHandleInformation, which asks the server about this process
// only: Wine hands out the lowest free value first, so the probe stops after a
// long run of unused values (HandleProbeIsComplete checks that).
std::vector<HANDLE> ProcessHandles();
ULONG CountProcessHandles();
// Whether the probe that stops finds what a scan of every value up to 16,384
// handles finds (always true where the system lists the handles).
bool HandleProbeIsComplete();

// How many handles and threads the platform's own threads may open, close or
// start while a test runs, beside the code under test: none under Wine, whose
// background does not; on Windows the thread pool, RPC and the audio
// service's client threads do, a few at a time. A check that code leaves
// nothing behind allows that much; a leak of one per run or cycle still grows
// past it, which is why such checks repeat what they check.
struct PlatformAllowance
{
    size_t handles;
    ULONG threads;
};
PlatformAllowance BackgroundAllowance();

// A handle's object type ("Event", "Key", ...) and, for the kinds that can be
// asked without waiting on a device behind them, its object name ("" for an
// unnamed object or another kind).
std::wstring HandleTypeName(HANDLE h);
std::wstring HandleObjectName(HANDLE h);

// The handles of this process to mutexes and events whose object name ends
// with a given text.
std::vector<HANDLE> HandlesNamed(const wchar_t* nameSuffix);

// The product's machine-wide kernel objects, by the names its clients and the
// driver package share.
inline const wchar_t kArmingMutexSuffix[] = L"{C93F1A06-2B7D-4E58-A4C9-D5E260B83F17}";
inline const wchar_t kArmingMutexName[] = L"Global\\{C93F1A06-2B7D-4E58-A4C9-D5E260B83F17}";
inline const wchar_t kParamsChangedSuffix[] = L"{7A2E5D9B-C148-4F63-9D0A-3B86E1F4C528}";
inline const wchar_t kParamsChangedName[] = L"Global\\{7A2E5D9B-C148-4F63-9D0A-3B86E1F4C528}";

// Whether an event of that name exists now.
bool EventExists(const wchar_t* name);

// A case that publishes or must not see the parameters-changed event needs
// its machine-wide name to itself: where another process of the machine (the
// driver package's publisher, on a machine with one) holds it, the case skips.
#define ORV_SKIP_IF_PARAMS_CHANGED_EVENT_EXISTS()                                                  \
    do {                                                                                           \
        if (::orv::test::EventExists(::orv::test::kParamsChangedName))                             \
            GTEST_SKIP() << "the parameters-changed event exists already: another process of the " \
                            "machine publishes it, and the case cannot own its name";              \
    } while (0)

// What a wait of no time on a mutex gives a thread of its own (which gives a
// mutex it obtained back at once).
enum class MutexState
{
    Free,      // obtained
    Abandoned, // obtained: its owner ended without releasing it
    Owned,     // another thread owns it
    Failed,    // the wait failed (not a mutex, no access)
};
MutexState ProbeMutex(HANDLE mutex);
inline bool MutexFree(HANDLE mutex)
{
    return ProbeMutex(mutex) == MutexState::Free;
}
// Whether a thread other than the caller owns the mutex.
inline bool OwnedByAnotherThread(HANDLE mutex)
{
    return ProbeMutex(mutex) == MutexState::Owned;
}

} // namespace orv::test
