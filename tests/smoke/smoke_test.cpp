// The harness itself: tests run under Wine in the build's prefix, with the
// module's generated header and the Windows audio headers in one unit.
#include <windows.h>
#include <mmreg.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include "OrvWovApi.h"
#include "support/test_support.h"

TEST(Harness, RunsInTheBuildPrefix)
{
    WCHAR path[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"WINEPREFIX", path, MAX_PATH));
    EXPECT_NE(nullptr, wcsstr(path, L"wineprefix"));
}

TEST(Harness, CountsHandlesOfThisProcess)
{
    const ULONG before = orv::test::CountProcessHandles();
    ASSERT_GT(before, 0u);
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(before + 1, orv::test::CountProcessHandles());
    ::CloseHandle(h);
    EXPECT_EQ(before, orv::test::CountProcessHandles());
}

TEST(PublicHeader, FormatRecordIsPacked26Bytes)
{
    static_assert(sizeof(OrvWaveFormatEx) == 26);
    static_assert(offsetof(OrvWaveFormatEx, pExtraBytes) == 18);
    static_assert(sizeof(WAVEFORMATEX) == 18); // the platform's own record is untouched
}
