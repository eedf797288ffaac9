// Small helpers for HRESULT-returning code.
#pragma once

#include <windows.h>

namespace orv {

inline constexpr HRESULT E_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_NOT_FOUND); // 0x80070490

// HRESULT of the calling thread's last Win32 error; E_FAIL when none is set.
inline HRESULT HResultFromLastError() noexcept
{
    DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

} // namespace orv

// Passes a failure on at once.
#define ORV_RETURN_IF_FAILED(expr)                                                                 \
    do {                                                                                           \
        const HRESULT orv_hr_ = (expr);                                                            \
        if (FAILED(orv_hr_))                                                                       \
            return orv_hr_;                                                                        \
    } while (0)
