// The handles of this process whose object name ends with a given text, from
// the system's handle table and the objects' names.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

namespace orv::test {

inline std::vector<HANDLE> HandlesNamed(const wchar_t* nameSuffix)
{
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
    std::vector<BYTE> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        NTSTATUS status = ::NtQuerySystemInformation(static_cast<SYSTEM_INFORMATION_CLASS>(16), buffer.data(),
                                                     static_cast<ULONG>(buffer.size()), &needed);
        if (status == static_cast<NTSTATUS>(0xC0000004L)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status < 0)
            return {};
        break;
    }
    const std::wstring suffix(nameSuffix);
    const auto* info = reinterpret_cast<const HandleInformation*>(buffer.data());
    std::vector<HANDLE> found;
    for (ULONG i = 0; i < info->NumberOfHandles; ++i) {
        if (info->Handles[i].ProcessId != ::GetCurrentProcessId())
            continue;
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(info->Handles[i].Handle));
        alignas(8) BYTE nameBuffer[2048];
        ULONG length = 0;
        if (::NtQueryObject(h, static_cast<OBJECT_INFORMATION_CLASS>(1), nameBuffer, sizeof(nameBuffer), &length) < 0)
            continue;
        const auto* name = reinterpret_cast<const UNICODE_STRING*>(nameBuffer);
        if (!name->Buffer)
            continue;
        const std::wstring text(name->Buffer, name->Length / sizeof(WCHAR));
        if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(h);
    }
    return found;
}

inline const wchar_t kArmingMutexSuffix[] = L"{C93F1A06-2B7D-4E58-A4C9-D5E260B83F17}";
inline const wchar_t kArmingMutexName[] = L"Global\\{C93F1A06-2B7D-4E58-A4C9-D5E260B83F17}";
inline const wchar_t kParamsChangedSuffix[] = L"{7A2E5D9B-C148-4F63-9D0A-3B86E1F4C528}";
inline const wchar_t kParamsChangedName[] = L"Global\\{7A2E5D9B-C148-4F63-9D0A-3B86E1F4C528}";

} // namespace orv::test
