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
