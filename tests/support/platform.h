// What a test must know of the system it runs on, asked of the system itself.
#pragma once

#include <windows.h>

#include <string>

#include "support/elevation.h"

namespace orv::test {

// Whether the process runs under Wine (ntdll exports wine_get_version). Only
// for allowances that are Wine's own (what its layers leave behind, how it
// hands out handle values); never to decide what the product must do.
bool RunningOnWine();

// The reason a case that changes the machine-wide registration gives when
// the process is not elevated (ProcessIsElevated, for GTEST_SKIP).
inline constexpr char kNeedsElevation[] =
    "changes the machine-wide registration (HKEY_LOCAL_MACHINE\\Software\\Classes): runs only elevated";

// Whether a class has an in-process server registered for this user
// (HKCR\CLSID\{...}\InprocServer32 as COM reads it), and the server's path.
bool ClassRegistered(const CLSID& clsid, std::wstring* server = nullptr);
// Whether the class's registered in-process server is the file of that name
// (compared without case).
bool ClassRegisteredTo(const CLSID& clsid, const wchar_t* fileName);

// Whether the harness runs the program where the DLL and the virtual codec are
// registered (CTest in the build's prefix sets ORV_TEST_EXPECT_REGISTERED):
// there a missing registration is a fault, not a reason to skip.
bool RegistrationExpected();

} // namespace orv::test

// Skips the case with its reason when a registration it needs is missing
// (registered is false), or fails where the harness expects it registered.
#define ORV_SKIP_UNLESS_REGISTERED(registered, why)                                                \
    do {                                                                                           \
        if (!(registered)) {                                                                       \
            if (::orv::test::RegistrationExpected())                                               \
                FAIL() << "not registered, though this prefix registers it: " << why;              \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (0)

namespace orv::test {

} // namespace orv::test
