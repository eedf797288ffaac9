// The handles of this process to mutexes and events whose object name ends
// with a given text, from the system's handle table and the objects' names.
// Only those two kinds are asked for their names: asking a file or console
// handle can wait on the device behind it.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace orv::test {

inline std::vector<HANDLE> HandlesNamed(const wchar_t* nameSuffix)
{
    const std::wstring suffix(nameSuffix);
    std::vector<HANDLE> found;
    for (HANDLE h : ProcessHandles()) {
        alignas(8) BYTE typeBuffer[1024];
        ULONG length = 0;
        if (::NtQueryObject(h, ObjectTypeInformation, typeBuffer, sizeof(typeBuffer), &length) < 0)
            continue;
        const auto* type = reinterpret_cast<const UNICODE_STRING*>(typeBuffer);
        const std::wstring typeName(type->Buffer ? type->Buffer : L"", type->Length / sizeof(WCHAR));
        if (typeName != L"Mutant" && typeName != L"Event")
            continue;
        alignas(8) BYTE nameBuffer[2048];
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
