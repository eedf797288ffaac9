// Whether this process's token is elevated: what writing the machine-wide
// registry needs on Windows. Asked of the token, as Windows decides it. On its
// own, so that the test runner, which links nothing of the tests' support,
// decides it as the tests do.
#pragma once

#include <windows.h>

namespace orv::test {

inline bool ProcessIsElevated()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
                          elevation.TokenIsElevated != 0;
    ::CloseHandle(token);
    return elevated;
}

} // namespace orv::test
