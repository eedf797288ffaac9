// The harness itself: tests run under Wine in the build's prefix, with the
// module's generated header and the Windows audio headers in one unit.
#include <windows.h>
#include <mmreg.h>
#include <mmdeviceapi.h>
#include <audioclient.h>

#include <algorithm>
#include <vector>

#include "OrvWovApi.h"
#include "support/platform.h"
#include "support/test_support.h"

// Under Wine, in a prefix the harness chose (never the user's ~/.wine).
TEST(Harness, RunsInTheBuildPrefix)
{
    if (!orv::test::RunningOnWine())
        GTEST_SKIP() << "not under Wine: there is no prefix";
    WCHAR path[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetEnvironmentVariableW(L"WINEPREFIX", path, MAX_PATH));
    EXPECT_NE(nullptr, wcsstr(path, L"wineprefix"));
    EXPECT_EQ(nullptr, wcsstr(path, L"/.wine")) << "the user's own prefix";
}

// The handle lister finds a handle while it is open and no more once closed.
TEST(Harness, CountsHandlesOfThisProcess)
{
    const auto listed = [](HANDLE h, const std::vector<HANDLE>& handles) {
        return std::find(handles.begin(), handles.end(), h) != handles.end();
    };
    const ULONG before = orv::test::CountProcessHandles();
    ASSERT_GT(before, 0u);
    HANDLE events[64];
    for (HANDLE& h : events) {
        h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(nullptr, h);
    }
    const std::vector<HANDLE> open = orv::test::ProcessHandles();
    for (HANDLE h : events)
        EXPECT_TRUE(listed(h, open));
    EXPECT_GE(orv::test::CountProcessHandles() + orv::test::BackgroundAllowance().handles, before + 64);
    for (HANDLE h : events)
        ::CloseHandle(h);
    const std::vector<HANDLE> closed = orv::test::ProcessHandles();
    for (HANDLE h : events)
        EXPECT_FALSE(listed(h, closed)) << "a closed handle is listed";
    EXPECT_LE(orv::test::CountProcessHandles(), before + orv::test::BackgroundAllowance().handles);
}

TEST(PublicHeader, FormatRecordIsPacked26Bytes)
{
    static_assert(sizeof(OrvWaveFormatEx) == 26);
    static_assert(offsetof(OrvWaveFormatEx, pExtraBytes) == 18);
    static_assert(sizeof(WAVEFORMATEX) == 18); // the platform's own record is untouched
}
