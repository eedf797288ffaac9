#include "support/test_support.h"

#include <winternl.h>

#include <vector>

namespace orv::test {

namespace {

// The layout of SystemHandleInformation (16) entries.
struct HandleEntry
{
    ULONG ProcessId;
    UCHAR ObjectTypeNumber;
    UCHAR Flags;
    USHORT Handle;
    PVOID Object;
    ACCESS_MASK GrantedAccess;
};
struct HandleInformation
{
    ULONG NumberOfHandles;
    HandleEntry Handles[1];
};

} // namespace

std::vector<HANDLE> ProcessHandles()
{
    std::vector<BYTE> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        NTSTATUS status = ::NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16),
                                                     buffer.data(), static_cast<ULONG>(buffer.size()),
                                                     &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004L)) { // STATUS_INFO_LENGTH_MISMATCH
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status < 0)
            return {};
        break;
    }
    const auto* info = reinterpret_cast<const HandleInformation*>(buffer.data());
    const ULONG self = ::GetCurrentProcessId();
    std::vector<HANDLE> handles;
    for (ULONG i = 0; i < info->NumberOfHandles; ++i)
        if (info->Handles[i].ProcessId == self)
            handles.push_back(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(info->Handles[i].Handle)));
    return handles;
}

ULONG CountProcessHandles()
{
    return static_cast<ULONG>(ProcessHandles().size());
}

} // namespace orv::test
