#include "support/kernel_objects.h"

#include <winternl.h>

#include <algorithm>
#include <thread>

#include "support/platform.h"

namespace orv::test {

namespace {

// ProcessHandleInformation (PROCESSINFOCLASS 51) and its answer, as Windows 8
// and later document them; mingw-w64 does not declare them.
constexpr int kProcessHandleInformation = 51;
struct HandleTableEntry
{
    HANDLE HandleValue;
    ULONG_PTR HandleCount;
    ULONG_PTR PointerCount;
    ULONG GrantedAccess;
    ULONG ObjectTypeIndex;
    ULONG HandleAttributes;
    ULONG Reserved;
};
struct HandleSnapshot
{
    ULONG_PTR NumberOfHandles;
    ULONG_PTR Reserved;
    HandleTableEntry Handles[1];
};

// The system's list of this process's handles; false where it gives none.
bool ListedHandles(std::vector<HANDLE>* handles)
{
    std::vector<BYTE> buffer(64 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status =
            ::NtQueryInformationProcess(::GetCurrentProcess(), static_cast<PROCESSINFOCLASS>(kProcessHandleInformation),
                                        buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004L)) { // STATUS_INFO_LENGTH_MISMATCH
            buffer.resize(std::max<size_t>(needed + 4096, buffer.size() * 2));
            continue;
        }
        if (status < 0)
            return false;
        const auto* snapshot = reinterpret_cast<const HandleSnapshot*>(buffer.data());
        handles->clear();
        for (ULONG_PTR i = 0; i < snapshot->NumberOfHandles; ++i)
            handles->push_back(snapshot->Handles[i].HandleValue);
        std::sort(handles->begin(), handles->end());
        return true;
    }
    return false;
}

// Wine hands out handle values as multiples of 4, the lowest free one first,
// so the handles of a process sit below its count plus the holes that closed
// handles left. The probe stops after this many unused values in a row.
constexpr ULONG_PTR kUnusedRunThatEnds = 1024;
// Far above what a test holds, but for Wine's own leftovers in a long run.
constexpr ULONG_PTR kLastHandleValue = 0x400000;
// The full scan that the stopping probe is checked against: 16,384 handles.
constexpr ULONG_PTR kFullScanEnd = 0x10000;

std::vector<HANDLE> ProbedHandles(bool full)
{
    std::vector<HANDLE> handles;
    ULONG_PTR unused = 0;
    for (ULONG_PTR value = 4; value <= (full ? kFullScanEnd : kLastHandleValue); value += 4) {
        DWORD flags = 0;
        HANDLE h = reinterpret_cast<HANDLE>(value);
        if (::GetHandleInformation(h, &flags)) {
            handles.push_back(h);
            unused = 0;
        } else if (++unused == kUnusedRunThatEnds && !full) {
            break;
        }
    }
    return handles;
}

std::wstring ObjectText(HANDLE h, OBJECT_INFORMATION_CLASS what)
{
    alignas(8) BYTE buffer[2048];
    ULONG length = 0;
    if (::NtQueryObject(h, what, buffer, sizeof(buffer), &length) < 0)
        return L"?";
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer);
    return text->Buffer ? std::wstring(text->Buffer, text->Length / sizeof(WCHAR)) : std::wstring();
}

// Asking a file or console handle for its name can wait on the device behind
// it; only kernel objects that cannot are asked.
bool NameIsSafeToAsk(const std::wstring& type)
{
    return type == L"Key" || type == L"Event" || type == L"Mutant" || type == L"Semaphore" || type == L"Section";
}

} // namespace

std::vector<HANDLE> ProcessHandles()
{
    std::vector<HANDLE> handles;
    if (!ListedHandles(&handles))
        handles = ProbedHandles(false);
    return handles;
}

ULONG CountProcessHandles()
{
    return static_cast<ULONG>(ProcessHandles().size());
}

PlatformAllowance BackgroundAllowance()
{
    return RunningOnWine() ? PlatformAllowance{0, 0} : PlatformAllowance{16, 8};
}

bool HandleProbeIsComplete()
{
    std::vector<HANDLE> listed;
    if (ListedHandles(&listed))
        return true;
    return ProbedHandles(false) == ProbedHandles(true);
}

std::wstring HandleTypeName(HANDLE h)
{
    return ObjectText(h, ObjectTypeInformation);
}

std::wstring HandleObjectName(HANDLE h)
{
    return NameIsSafeToAsk(HandleTypeName(h)) ? ObjectText(h, static_cast<OBJECT_INFORMATION_CLASS>(1)) : L"";
}

std::vector<HANDLE> HandlesNamed(const wchar_t* nameSuffix)
{
    const std::wstring suffix(nameSuffix);
    std::vector<HANDLE> found;
    for (HANDLE h : ProcessHandles()) {
        const std::wstring type = HandleTypeName(h);
        if (type != L"Mutant" && type != L"Event")
            continue;
        const std::wstring text = HandleObjectName(h);
        if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(h);
    }
    return found;
}

bool EventExists(const wchar_t* name)
{
    HANDLE h = ::OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!h)
        return false;
    ::CloseHandle(h);
    return true;
}

MutexState ProbeMutex(HANDLE mutex)
{
    DWORD wait = WAIT_FAILED;
    std::thread([&] {
        wait = ::WaitForSingleObject(mutex, 0);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
            ::ReleaseMutex(mutex);
    }).join();
    switch (wait) {
    case WAIT_OBJECT_0:
        return MutexState::Free;
    case WAIT_ABANDONED:
        return MutexState::Abandoned;
    case WAIT_TIMEOUT:
        return MutexState::Owned;
    default:
        return MutexState::Failed;
    }
}

} // namespace orv::test
