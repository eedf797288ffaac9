// What Wine itself leaves behind or answers differently, shown without the
// product: the platform calls the reliability census allows for, made here by
// the test alone (docs/ARCHITECTURE.md, "Traps"). They are Wine's: on Windows
// the cases that show a quirk skip, and the activation case holds Windows to
// its own rule, that a failed activation leaves nothing.
#include <windows.h>
#include <objbase.h>
#include <psapi.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "census.h"
#include "support/platform.h"
#include "support/test_support.h"
#include "vcodec/vcodec.h"

namespace orv::test {
namespace {

#define ONLY_UNDER_WINE(what)                                                                      \
    do {                                                                                           \
        if (!RunningOnWine())                                                                      \
            GTEST_SKIP() << "shows what Wine does (" << what << "); this is not Wine";             \
    } while (0)

const CLSID kRegisteredNowhere = {0x0badc0de, 0x7e57, 0x4c1a, {0x9e, 0x11, 0x5a, 0x4e, 0x00, 0x00, 0x00, 0x01}};

class WineShare : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_HR(S_OK, m_com.hr());
        // What the first activations of a process open once.
        for (int i = 0; i < 2; ++i)
            Activate(kRegisteredNowhere, CLSCTX_ALL);
        IMMDeviceEnumerator* e = nullptr;
        if (SUCCEEDED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&e))))
            e->Release();
    }
    static HRESULT Activate(REFCLSID clsid, DWORD context)
    {
        IUnknown* p = nullptr;
        const HRESULT hr = ::CoCreateInstance(clsid, nullptr, context, IID_IUnknown, reinterpret_cast<void**>(&p));
        if (p)
            p->Release();
        return hr;
    }
    static std::map<std::wstring, size_t> ByKind(const std::vector<HandleInfo>& handles)
    {
        std::map<std::wstring, size_t> kinds;
        for (const HandleInfo& h : handles)
            ++kinds[h.type + (h.name.empty() ? L"" : L" " + h.name)];
        return kinds;
    }

    ComScope m_com;
};

// GetProcessHandleCount answers 0 under Wine whatever the process holds: the
// census probes handle values instead.
TEST_F(WineShare, GetProcessHandleCountAnswersZeroWhileHandlesAreOpen)
{
    ONLY_UNDER_WINE("its GetProcessHandleCount answers 0");
    HANDLE events[8];
    for (HANDLE& h : events)
        h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD count = 12345;
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &count));
    const size_t probed = TakeCensus().handles.size();
    std::printf("wine share: GetProcessHandleCount answers %lu, the probe finds %zu handles\n", count, probed);
    EXPECT_GE(probed, std::size(events));
    EXPECT_EQ(0u, count) << "Wine counts handles now: the census could use GetProcessHandleCount";
    for (HANDLE h : events)
        ::CloseHandle(h);
}

// The probe stops after a run of unused values because Wine hands out the
// lowest free value first.
TEST_F(WineShare, HandleValuesAreHandedOutLowestFirst)
{
    ONLY_UNDER_WINE("it hands out the lowest free handle value first, which the census's probe relies on");
    HANDLE a = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(a && b);
    ::CloseHandle(a);
    HANDLE c = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(a, c) << "the freed value is handed out again";
    EXPECT_TRUE(HandleProbeIsComplete());
    ::CloseHandle(b);
    ::CloseHandle(c);
}

// PrivateUsage answers 0 under Wine; PagefileUsage carries the private
// commit, so the census measures that.
TEST_F(WineShare, PrivateMemoryIsSeenInPagefileUsage)
{
    const Census before = TakeCensus();
    constexpr SIZE_T kBytes = SIZE_T{32} << 20;
    void* block = ::VirtualAlloc(nullptr, kBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(nullptr, block);
    std::memset(block, 1, kBytes);
    const Census after = TakeCensus();
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    ASSERT_TRUE(::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                                       sizeof(memory)));
    std::printf("wine share: PrivateUsage %zu, PagefileUsage %zu KB after committing 32 MB\n", memory.PrivateUsage,
                memory.PagefileUsage / 1024);
    EXPECT_GE(after.privateBytes, before.privateBytes + kBytes);
    ::VirtualFree(block, 0, MEM_RELEASE);
}

// A CoCreateInstance whose context includes a local server, for a class that
// is registered nowhere, fails with REGDB_E_CLASSNOTREG and leaves exactly two
// registry-key handles to HKCR\Wow6432Node open; the same for an in-process
// context only leaves nothing, and neither does a registered class whose
// factory refuses the creation.
TEST_F(WineShare, AFailedActivationOfAClassRegisteredNowhereLeavesTwoKeysOpen)
{
    constexpr size_t kActivations = 50;
    struct Case
    {
        const char* name;
        REFCLSID clsid;
        DWORD context;
        HRESULT injected; // the virtual codec's factory refuses with it (S_OK: not)
        HRESULT expected;
        size_t keysPerActivation;
    };
    const Case cases[] = {
        {"registered nowhere, CLSCTX_ALL", kRegisteredNowhere, CLSCTX_ALL, S_OK, REGDB_E_CLASSNOTREG,
         HandlesPerUnregisteredActivation()},
        {"registered nowhere, CLSCTX_INPROC_SERVER", kRegisteredNowhere, CLSCTX_INPROC_SERVER, S_OK,
         REGDB_E_CLASSNOTREG, 0},
        {"GUID_NULL, CLSCTX_ALL", GUID_NULL, CLSCTX_ALL, S_OK, REGDB_E_CLASSNOTREG,
         HandlesPerUnregisteredActivation()},
        {"registered, its factory refusing, CLSCTX_ALL", __uuidof(MMDeviceEnumerator), CLSCTX_ALL, E_OUTOFMEMORY,
         E_OUTOFMEMORY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Census before = TakeCensus();
        for (size_t i = 0; i < kActivations; ++i) {
            if (FAILED(c.injected))
                ASSERT_HR(S_OK, VcInjectFault("IClassFactory", "CreateInstance", 1, c.injected));
            EXPECT_HR(c.expected, Activate(c.clsid, c.context));
        }
        VcClearFaults();
        const std::vector<HandleInfo> added = NewHandles(before, TakeCensus());
        size_t keys = 0;
        for (const HandleInfo& h : added)
            keys += IsWineActivationLeftover(h);
        EXPECT_EQ(c.keysPerActivation * kActivations, keys);
        EXPECT_LE(added.size(), keys + BackgroundAllowance().handles) << "other handles were left";
        std::printf("wine share: %zu activations (%s) leave %zu handles\n", kActivations, c.name, added.size());
        EXPECT_EQ(L"", CompareCensus(before, TakeCensus(), c.keysPerActivation ? kActivations : 0));
    }
}

// Threads that make such activations leave a few more of Wine's handles
// behind (events and pipes of its COM and RPC layers, once per thread): the
// allowance of the torture test's census for handles that neither the product
// nor the virtual codec made.
TEST_F(WineShare, ThreadsThatActivatedLeaveHandlesOfTheirOwn)
{
    ONLY_UNDER_WINE("threads of its COM and RPC layers keep handles");
    constexpr int kThreads = 8;
    constexpr int kActivations = 100;
    const Census before = TakeCensus();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            ComScope com;
            for (int i = 0; i < kActivations; ++i)
                Activate(kRegisteredNowhere, CLSCTX_ALL);
        });
    for (std::thread& t : threads)
        t.join();
    const std::vector<HandleInfo> added = NewHandles(before, TakeCensus());
    size_t keys = 0;
    for (const HandleInfo& h : added)
        keys += IsWineActivationLeftover(h);
    EXPECT_EQ(kWineHandlesPerUnregisteredActivation * kThreads * kActivations, keys);
    for (const auto& [kind, n] : ByKind(added))
        if (n < keys)
            std::printf("wine share: %d threads of %d activations leave %zu x %ls\n", kThreads, kActivations, n,
                        kind.c_str());
    for (const HandleInfo& h : added)
        EXPECT_TRUE(IsWineActivationLeftover(h) || h.type == L"Event" || h.type == L"File" || h.type == L"Thread")
            << h.type << " " << h.name;
}

} // namespace
} // namespace orv::test
