#include "support/test_support.h"


namespace orv::test {

ULONG CountProcessHandles()
{
    // Probing each handle value of this process with GetHandleInformation asks
    // the server about this process only. The system-wide handle table
    // (NtQuerySystemInformation) would make Wine's server walk every process of
    // the prefix, which under many parallel test processes has hung them.
    // Wine hands out handle values as multiples of 4, lowest free first.
    constexpr ULONG_PTR kLastHandleValue = 0x8000; // 8191 handles: far more than a test holds
    ULONG count = 0;
    for (ULONG_PTR value = 4; value <= kLastHandleValue; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
            ++count;
    }
    return count;
}

} // namespace orv::test
