// White-box tests of the API object's set-up, release and object lock, against
// the product library: platform calls made to fail as they fail on a real
// system, the open-instead fallback of the arming mutex, an abandoned object
// lock, and the release waits.
#include <windows.h>
#include <mfapi.h>
#include <aclapi.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/import_patch.h"
#include "api/name_squatter.h"
#include "support/kernel_objects.h"
#include "api/orv_wov_api.h"
#include "detection/keyword_detector.h"
#include "module/class_factory.h"
#include "module/com_object.h"
#include "module/module.h"
#include "support/api_peer.h"
#include "support/in_process.h"
#include "support/platform.h"
#include "support/test_support.h"
#include "support/virtual_codec_test.h"
#include "support/trace_capture.h"
#include "trace/trace.h"
#include "trace/trace_seam.h"
#include "trace_messages.h"
#include "vcodec/vcodec_components.h"

using orv::test::ApiPeer;
using orv::test::CountProcessHandles;
using orv::test::HandlesNamed;
using orv::test::ImportPatch;
using orv::test::TraceCapture;

namespace {

namespace msg = orv::test::trace_msg::api;

COrvWovApi* Impl(IOrvWovApi* api)
{
    return static_cast<COrvWovApi*>(api);
}

HRESULT CreateImpl(IOrvWovApi** pp)
{
    return orv::module::CreateOrvWovApiInstance(nullptr, IID_IOrvWovApi, reinterpret_cast<void**>(pp));
}

class ApiWhiteBox : public orv::test::VirtualCodecTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VirtualCodecTest::SetUp());
        // What COM and the audio stack open once per process, some of it after
        // the first object, is not counted: cycles until one changes nothing.
        HandlesNamed(orv::test::kArmingMutexSuffix);
        ULONG last = 0;
        for (int i = 0; i < 8; ++i) {
            IOrvWovApi* api = nullptr;
            ASSERT_HR(S_OK, CreateImpl(&api));
            api->Release();
            const ULONG now = CountProcessHandles();
            if (now == last)
                break;
            last = now;
        }
    }
};

// ---- failing set-up steps ----------------------------------------------------

// Which call of a patched function fails; only calls of the creating thread count.
struct FailPlan
{
    DWORD thread = 0;
    int failOnCall = 0;
    int calls = 0;
    bool Fails()
    {
        if (::GetCurrentThreadId() != thread)
            return false;
        return ++calls == failOnCall;
    }
};
FailPlan g_plan;
ImportPatch* g_patch = nullptr;

BOOL WINAPI FailingAllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY a, BYTE n, DWORD s0, DWORD s1, DWORD s2,
                                            DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid)
{
    if (g_plan.Fails()) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return g_patch->Original<decltype(&FailingAllocateAndInitializeSid)>()(a, n, s0, s1, s2, s3, s4, s5, s6, s7, sid);
}
DWORD WINAPI FailingSetEntriesInAclW(ULONG n, PEXPLICIT_ACCESS_W e, PACL old, PACL* acl)
{
    if (g_plan.Fails())
        return ERROR_NOT_ENOUGH_MEMORY;
    return g_patch->Original<decltype(&FailingSetEntriesInAclW)>()(n, e, old, acl);
}
HLOCAL WINAPI FailingLocalAlloc(UINT flags, SIZE_T size)
{
    if (size == SECURITY_DESCRIPTOR_MIN_LENGTH && g_plan.Fails()) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_patch->Original<decltype(&FailingLocalAlloc)>()(flags, size);
}
HANDLE WINAPI FailingUnnamedCreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCWSTR name)
{
    if (!name && g_plan.Fails()) {
        ::SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return g_patch->Original<decltype(&FailingUnnamedCreateMutexW)>()(sa, owned, name);
}
HANDLE WINAPI FailingCreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name)
{
    if (g_plan.Fails()) {
        ::SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return g_patch->Original<decltype(&FailingCreateEventW)>()(sa, manual, initial, name);
}
HANDLE WINAPI FailingCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID arg,
                                  DWORD flags, LPDWORD id)
{
    if (g_plan.Fails()) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_patch->Original<decltype(&FailingCreateThread)>()(sa, stack, start, arg, flags, id);
}
HRESULT WINAPI FailingCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD ctx, REFIID iid, LPVOID* ppv)
{
    if (IsEqualCLSID(clsid, __uuidof(MMDeviceEnumerator)) && g_plan.Fails()) {
        *ppv = nullptr;
        return REGDB_E_CLASSNOTREG;
    }
    return g_patch->Original<decltype(&FailingCoCreateInstance)>()(clsid, outer, ctx, iid, ppv);
}

struct FailingStep
{
    const char* name;
    const char* function;
    void* replacement;
    int failOnCall;
    HRESULT expected;
};

const FailingStep kFailingSteps[] = {
    {"EveryoneSid", "AllocateAndInitializeSid", reinterpret_cast<void*>(FailingAllocateAndInitializeSid), 1, E_FAIL},
    {"Acl", "SetEntriesInAclW", reinterpret_cast<void*>(FailingSetEntriesInAclW), 1, E_FAIL},
    {"SecurityDescriptor", "LocalAlloc", reinterpret_cast<void*>(FailingLocalAlloc), 1, E_FAIL},
    {"ObjectLock", "CreateMutexW", reinterpret_cast<void*>(FailingUnnamedCreateMutexW), 1, E_FAIL},
    {"KeywordEvent", "CreateEventW", reinterpret_cast<void*>(FailingCreateEventW), 1, E_FAIL},
    {"StopEvent", "CreateEventW", reinterpret_cast<void*>(FailingCreateEventW), 2, E_FAIL},
    {"WorkerThread", "CreateThread", reinterpret_cast<void*>(FailingCreateThread), 1, E_FAIL},
    {"DeviceEnumerator", "CoCreateInstance", reinterpret_cast<void*>(FailingCoCreateInstance), 1, REGDB_E_CLASSNOTREG},
};

class FailingSetUpStep : public ApiWhiteBox, public ::testing::WithParamInterface<FailingStep>
{};

TEST_P(FailingSetUpStep, FailsCreationAndLeavesNothingBehind)
{
    const FailingStep& step = GetParam();
    const ULONG handlesBefore = CountProcessHandles();
    const size_t mutexesBefore = HandlesNamed(orv::test::kArmingMutexSuffix).size();
    const LONG locksBefore = orv::module::g_Module.GetLockCount();
    TraceCapture trace(4, orv::trace::TRACE_ERROR | orv::trace::TRACE_FUNCTION);
    HRESULT hr;
    void* object = reinterpret_cast<void*>(0xdeadbeef);
    {
        ImportPatch patch(step.function, step.replacement);
        ASSERT_TRUE(patch.Applied()) << step.function;
        g_patch = &patch;
        g_plan = {::GetCurrentThreadId(), step.failOnCall, 0};
        hr = orv::module::CreateOrvWovApiInstance(nullptr, IID_IOrvWovApi, &object);
        g_plan = {};
        g_patch = nullptr;
    }
    EXPECT_HR(step.expected, hr);
    EXPECT_EQ(nullptr, object);
    EXPECT_LE(CountProcessHandles(), handlesBefore + orv::test::BackgroundAllowance().handles);
    EXPECT_EQ(locksBefore, orv::module::g_Module.GetLockCount());
    EXPECT_EQ(mutexesBefore, HandlesNamed(orv::test::kArmingMutexSuffix).size());
    // Set-up traced its failing step and its result; the instance was torn
    // down and destroyed.
    EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, msg::kFinalConstructExit));
    EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, msg::kCOrvWovApiDestructorCOrvWovApiExit));
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingSetUpStep, ::testing::ValuesIn(kFailingSteps),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the arming mutex ----------------------------------------------------------

HANDLE WINAPI DeniedArmingMutex(LPSECURITY_ATTRIBUTES sa, BOOL owned, LPCWSTR name)
{
    if (name && wcscmp(name, orv::test::kArmingMutexName) == 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return g_patch->Original<decltype(&DeniedArmingMutex)>()(sa, owned, name);
}

// Wine does not enforce DACLs, so the creation that a process without the
// right to create the mutex sees denied is denied here by the patch.
TEST_F(ApiWhiteBox, OpensTheArmingMutexWhenCreatingItIsDenied)
{
    // Counted from here: an object that an earlier case of the process left
    // in memory on purpose keeps its handle.
    const size_t mutexesBefore = HandlesNamed(orv::test::kArmingMutexSuffix).size();
    HANDLE existing = ::CreateMutexW(nullptr, FALSE, orv::test::kArmingMutexName);
    ASSERT_NE(nullptr, existing);
    TraceCapture trace(4, orv::trace::TRACE_WARNING | orv::trace::TRACE_INFO);
    IOrvWovApi* api = nullptr;
    {
        ImportPatch patch("CreateMutexW", reinterpret_cast<void*>(DeniedArmingMutex));
        g_patch = &patch;
        ASSERT_HR(S_OK, CreateImpl(&api));
        g_patch = nullptr;
    }
    HANDLE h = ApiPeer::ArmingMutex(*Impl(api)).get();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(mutexesBefore + 2, HandlesNamed(orv::test::kArmingMutexSuffix).size());

    // The opened handle reaches the same mutex: owned through it, the mutex
    // is not free through the test's own handle.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(h, 10000));
    DWORD other = 0;
    std::thread([&] { other = ::WaitForSingleObject(existing, 0); }).join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), other);
    EXPECT_TRUE(::ReleaseMutex(h));

    // The warning with the creation's error code, then the opening.
    const auto records = TraceCapture::Records();
    ASSERT_GE(records.size(), 2u);
    bool warned = false;
    for (const auto& r : records) {
        if (r.number == msg::kCreatingTheArmingMutexFailedOpeningIt) {
            ASSERT_EQ(1u, r.args.size());
            DWORD code = 0;
            std::memcpy(&code, r.args[0].data(), sizeof(code));
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), code);
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, msg::kArmingMutexOpened));

    EXPECT_EQ(0u, api->Release());
    EXPECT_EQ(mutexesBefore + 1, HandlesNamed(orv::test::kArmingMutexSuffix).size());
    ::CloseHandle(existing);
}

// The DACL that another process gave the mutex grants this one SYNCHRONIZE
// only: creating it and opening it with MUTEX_MODIFY_STATE are denied, and a
// release through the handle opened for SYNCHRONIZE is denied too, as on
// Windows (Wine enforces none of it, so the patches do).
ImportPatch* g_openPatch = nullptr;
ImportPatch* g_releasePatch = nullptr;
HANDLE g_waitOnlyHandle = nullptr;
HANDLE WINAPI OpenMutexForSynchronizeOnly(DWORD access, BOOL inherit, LPCWSTR name)
{
    if (name && wcscmp(name, orv::test::kArmingMutexName) == 0) {
        if (access & ~SYNCHRONIZE) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        g_waitOnlyHandle = g_openPatch->Original<decltype(&OpenMutexForSynchronizeOnly)>()(access, inherit, name);
        return g_waitOnlyHandle;
    }
    return g_openPatch->Original<decltype(&OpenMutexForSynchronizeOnly)>()(access, inherit, name);
}
HANDLE g_deniedRelease = nullptr;
BOOL WINAPI DeniedReleaseMutex(HANDLE h)
{
    if (h && h == g_deniedRelease) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return g_releasePatch->Original<decltype(&DeniedReleaseMutex)>()(h);
}

// Whether another thread gets the mutex at once through its own handle.
bool FreeForOthers(HANDLE h)
{
    const orv::test::MutexState state = orv::test::ProbeMutex(h);
    return state == orv::test::MutexState::Free || state == orv::test::MutexState::Abandoned;
}

// A handle opened for SYNCHRONIZE only can take ownership of the mutex but not
// give it back: arming never waits through it, so the mutex stays free for
// every other process, and says so in its trace.
TEST_F(ApiWhiteBox, ArmingNeverTakesAMutexItCannotRelease)
{
    HANDLE existing = ::CreateMutexW(nullptr, FALSE, orv::test::kArmingMutexName);
    ASSERT_NE(nullptr, existing);
    IOrvWovApi* api = nullptr;
    ImportPatch createPatch("CreateMutexW", reinterpret_cast<void*>(DeniedArmingMutex));
    ImportPatch openPatch("OpenMutexW", reinterpret_cast<void*>(OpenMutexForSynchronizeOnly));
    ImportPatch releasePatch("ReleaseMutex", reinterpret_cast<void*>(DeniedReleaseMutex));
    ASSERT_TRUE(openPatch.Applied() && releasePatch.Applied());
    g_patch = &createPatch;
    g_openPatch = &openPatch;
    g_releasePatch = &releasePatch;
    g_waitOnlyHandle = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    ASSERT_NE(nullptr, g_waitOnlyHandle);
    EXPECT_EQ(g_waitOnlyHandle, ApiPeer::ArmingMutex(*Impl(api)).get());
    g_deniedRelease = g_waitOnlyHandle;

    {
        TraceCapture trace(4, orv::trace::TRACE_ERROR | orv::trace::TRACE_INFO);
        // No detector on this machine: arming itself fails, the mutex step runs.
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, msg::kArmingWithoutTheArmingMutexItsHandleCannotReleaseIt));
        EXPECT_FALSE(TraceCapture::Has(orv::trace::kApiUnit, msg::kReleasingTheArmingMutexFailed));
    }
    EXPECT_TRUE(FreeForOthers(existing)) << "the arming mutex is still owned through a handle that cannot release it";

    g_deniedRelease = nullptr;
    EXPECT_EQ(0u, api->Release());
    g_patch = g_openPatch = g_releasePatch = nullptr;
    ::CloseHandle(existing);
}

// A release of the arming mutex that fails is traced with its error code.
TEST_F(ApiWhiteBox, AFailedReleaseOfTheArmingMutexIsTraced)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    ImportPatch releasePatch("ReleaseMutex", reinterpret_cast<void*>(DeniedReleaseMutex));
    g_releasePatch = &releasePatch;
    g_deniedRelease = ApiPeer::ArmingMutex(*Impl(api)).get();
    {
        TraceCapture trace(4, orv::trace::TRACE_ERROR);
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        bool traced = false;
        for (const auto& r : TraceCapture::Records()) {
            if (IsEqualGUID(r.unit, orv::trace::kApiUnit) && r.number == msg::kReleasingTheArmingMutexFailed) {
                ASSERT_EQ(1u, r.args.size());
                DWORD code = 0;
                std::memcpy(&code, r.args[0].data(), sizeof(code));
                EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), code);
                traced = true;
            }
        }
        EXPECT_TRUE(traced);
    }
    // The thread still owns it: give it back for real.
    g_deniedRelease = nullptr;
    EXPECT_TRUE(::ReleaseMutex(ApiPeer::ArmingMutex(*Impl(api)).get()));
    EXPECT_EQ(0u, api->Release());
    g_releasePatch = nullptr;
}

// The result of a wait that did not simply obtain the arming mutex (here
// abandoned by a thread that ended while it held it) is an event worth noting,
// not a warning: TRACE_WARNING has one statement only, the opening of the
// mutex instead of creating it.
TEST_F(ApiWhiteBox, AnAbandonedArmingMutexIsNotedUnderInfo)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    HANDLE mutex = ApiPeer::ArmingMutex(*Impl(api)).get();
    for (ULONG flags : {ULONG{orv::trace::TRACE_WARNING}, ULONG{orv::trace::TRACE_INFO}}) {
        SCOPED_TRACE(flags);
        std::thread([&] { ::WaitForSingleObject(mutex, INFINITE); }).join(); // ends holding it
        TraceCapture trace(4, flags);
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        const bool noted = TraceCapture::Has(orv::trace::kApiUnit, msg::kArmingMutexWaitResult);
        EXPECT_EQ(flags == orv::trace::TRACE_INFO, noted);
        if (flags == orv::trace::TRACE_WARNING) {
            EXPECT_TRUE(TraceCapture::Records().empty());
        }
        EXPECT_TRUE(FreeForOthers(mutex)) << "the abandoned mutex was taken over and kept";
    }
    EXPECT_EQ(0u, api->Release());
}

size_t CountRecords(USHORT number)
{
    size_t n = 0;
    for (const auto& r : TraceCapture::Records())
        n += IsEqualGUID(r.unit, orv::trace::kApiUnit) && r.number == number;
    return n;
}

// Another process took the mutex's name first with an object of another kind,
// as any user of the machine can: the object is still created and arms
// without the machine-wide serialisation (the failure traced once), and each
// arming tries the name again, so that it is serialised from the first arming
// after the name is free.
TEST_F(ApiWhiteBox, AnotherKindOfObjectUnderTheMutexNameFailsNeitherTheObjectNorArming)
{
    if (HANDLE existing = ::OpenMutexW(SYNCHRONIZE, FALSE, orv::test::kArmingMutexName)) {
        ::CloseHandle(existing);
        GTEST_SKIP() << "the arming mutex exists: another process of the machine uses it, and the case cannot put "
                        "an object of another kind under its name";
    }
    const ULONG handlesBefore = CountProcessHandles();
    const LONG locksBefore = orv::module::g_Module.GetLockCount();
    {
        orv::test::NameSquatter squatter(L"event", orv::test::kArmingMutexName);
        ASSERT_TRUE(squatter.Holding());
        TraceCapture trace(4, orv::trace::TRACE_ERROR | orv::trace::TRACE_WARNING | orv::trace::TRACE_INFO);
        IOrvWovApi* api = nullptr;
        ASSERT_HR(S_OK, CreateImpl(&api));
        EXPECT_EQ(nullptr, ApiPeer::ArmingMutex(*Impl(api)).get());
        EXPECT_TRUE(HandlesNamed(orv::test::kArmingMutexSuffix).empty());

        // No detector on this machine: arming itself fails, the mutex step runs.
        for (int arming = 0; arming < 2; ++arming)
            EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_EQ(1u, CountRecords(msg::kOpeningTheArmingMutexFailed)) << "the failure to open the name, once";
        EXPECT_EQ(1u, CountRecords(msg::kArmingWithoutTheMachineWideArmingMutexUntilItsNameOpens)) << "arming without the mutex, once";
        EXPECT_EQ(2u, CountRecords(msg::kArmingWithoutTheArmingMutexItsNameDoesNotOpen)) << "each arming without it";

        EXPECT_EQ(0u, squatter.LetGo());
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, msg::kTheArmingMutexSNameOpensAgainArmingsAreSerialised));
        EXPECT_EQ(1u, CountRecords(msg::kOpeningTheArmingMutexFailed));
        HANDLE h = ApiPeer::ArmingMutex(*Impl(api)).get();
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(1u, HandlesNamed(orv::test::kArmingMutexSuffix).size());
        EXPECT_TRUE(FreeForOthers(h)) << "the arming kept the mutex";
        EXPECT_EQ(0u, api->Release());
    }
    EXPECT_LE(CountProcessHandles(), handlesBefore + orv::test::BackgroundAllowance().handles);
    EXPECT_EQ(locksBefore, orv::module::g_Module.GetLockCount());
}

// A process without the Global namespace (an AppContainer host) can neither
// create nor open the name: the object works, without the serialisation.
HANDLE WINAPI NoGlobalMutex(DWORD access, BOOL inherit, LPCWSTR name)
{
    if (name && wcscmp(name, orv::test::kArmingMutexName) == 0) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return g_openPatch->Original<decltype(&NoGlobalMutex)>()(access, inherit, name);
}

TEST_F(ApiWhiteBox, AHostWithoutTheGlobalNamespaceStillGetsAWorkingObject)
{
    IOrvWovApi* api = nullptr;
    {
        ImportPatch createPatch("CreateMutexW", reinterpret_cast<void*>(DeniedArmingMutex));
        ImportPatch openPatch("OpenMutexW", reinterpret_cast<void*>(NoGlobalMutex));
        ASSERT_TRUE(createPatch.Applied() && openPatch.Applied());
        g_patch = &createPatch;
        g_openPatch = &openPatch;
        ASSERT_HR(S_OK, CreateImpl(&api));
        EXPECT_EQ(nullptr, ApiPeer::ArmingMutex(*Impl(api)).get());
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_EQ(nullptr, ApiPeer::ArmingMutex(*Impl(api)).get());
        g_patch = g_openPatch = nullptr;
    }
    EXPECT_TRUE(HandlesNamed(orv::test::kArmingMutexSuffix).empty());
    EXPECT_EQ(0u, api->Release());
}

// The waits for the arming mutex, by their time-outs. A wait of 5000 ms
// stands for itself: the mutex is held by another process throughout, so
// its answer is the time-out, given at once.
HANDLE g_watchedMutex = nullptr;
bool g_armingWaitTimesOut = false;
std::vector<DWORD> g_armingWaits;
ImportPatch* g_waitPatch = nullptr;
DWORD WINAPI WatchedWaitForSingleObject(HANDLE h, DWORD timeoutMs)
{
    if (h && h == g_watchedMutex) {
        g_armingWaits.push_back(timeoutMs);
        if (timeoutMs == 5000 && g_armingWaitTimesOut)
            return WAIT_TIMEOUT;
    }
    return g_waitPatch->Original<decltype(&WatchedWaitForSingleObject)>()(h, timeoutMs);
}

// Another process holds the mutex and does not let go, as a squatter of the
// name or a hung process would: the first arming waits the whole time that
// peers meet on, the later ones only try the mutex, until one obtains it;
// from then on armings wait for it again.
TEST_F(ApiWhiteBox, AMutexThatStaysHeldIsWaitedForOnceThenOnlyTried)
{
    orv::test::NameSquatter squatter(L"mutex", orv::test::kArmingMutexName);
    ASSERT_TRUE(squatter.Holding());
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    HANDLE h = ApiPeer::ArmingMutex(*Impl(api)).get();
    ASSERT_NE(nullptr, h);
    TraceCapture trace(4, orv::trace::TRACE_INFO);
    {
        ImportPatch waitPatch("WaitForSingleObject", reinterpret_cast<void*>(WatchedWaitForSingleObject));
        ASSERT_TRUE(waitPatch.Applied());
        g_waitPatch = &waitPatch;
        g_watchedMutex = h;
        g_armingWaits.clear();
        g_armingWaitTimesOut = true;
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_EQ(1u, CountRecords(259));
        g_armingWaitTimesOut = false;
        EXPECT_EQ(0u, squatter.LetGo());
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, msg::kTheArmingMutexIsObtainedAgainArmingsWaitForIt));
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        g_watchedMutex = nullptr;
        g_waitPatch = nullptr;
    }
    EXPECT_EQ((std::vector<DWORD>{5000, 0, 0, 0, 5000}), g_armingWaits);
    EXPECT_TRUE(FreeForOthers(h));
    EXPECT_EQ(0u, api->Release());
}

// ---- the object lock -------------------------------------------------------------

TEST_F(ApiWhiteBox, AnAbandonedObjectLockIsTakenOverAndTheObjectStaysUsable)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    COrvWovApi* impl = Impl(api);

    DWORD taken = 99;
    std::thread([&] { taken = impl->LockObject(); }).join(); // ends holding the lock
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), taken);

    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), impl->LockObject());
    EXPECT_TRUE(impl->UnlockObject());

    // Another thread gets the lock at once: nobody holds it any more.
    DWORD later = 99;
    std::thread([&] {
        later = impl->LockObject();
        if (later == WAIT_OBJECT_0)
            impl->UnlockObject();
    }).join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), later);
    EXPECT_EQ(0u, api->Release());
}

TEST_F(ApiWhiteBox, LockRoutinesWithoutTheLockAnswerAsAgreed)
{
    auto* object = new (std::nothrow) orv::com::ComObject<COrvWovApi>();
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(0xFFFFFFFFu, object->LockObject());
    EXPECT_TRUE(object->UnlockObject());
    delete object;
}

// ---- the endpoint reset -------------------------------------------------------------

// What a detector went through, kept outside it: release deletes it.
struct DetectorLog
{
    int deleted = 0;
    int unregistered = 0;
    HANDLE lastEvent = nullptr;
};

struct CountingDetector : CKeywordDetector
{
    explicit CountingDetector(DetectorLog* log) : m_log(log) {}
    ~CountingDetector() override { ++m_log->deleted; }
    HRESULT LocateDetector() override { return E_NOTIMPL; }
    HRESULT GetEndpointId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT WriteControlBlock() override { return E_NOTIMPL; }
    HRESULT RegisterDetectionEvent(HANDLE) override { return E_NOTIMPL; }
    HRESULT UnregisterDetectionEvent(HANDLE h) override
    {
        ++m_log->unregistered;
        m_log->lastEvent = h;
        return unregisterResult;
    }
    HRESULT GetTimestampAge(UINT32*) override { return E_NOTIMPL; }
    HRESULT GetSupportedPatterns(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT SetPatterns(void*, ULONG) override { return E_NOTIMPL; }
    HRESULT SetArmed(BOOL) override { return E_NOTIMPL; }
    HRESULT GetArmed(BOOL*) override { return E_NOTIMPL; }
    HRESULT SetAutoLogonParam(UINT32) override { return E_NOTIMPL; }
    HRESULT GetAutoLogonParam(UINT32*) override { return E_NOTIMPL; }
    HRESULT SetCortanaParam(UINT32) override { return E_NOTIMPL; }
    HRESULT GetCortanaParam(UINT32*) override { return E_NOTIMPL; }
    HRESULT SetCortanaParamPair(UINT32, UINT32) override { return E_NOTIMPL; }
    HRESULT SendKsProperty(void*, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetDetectorKind(UINT32*) override { return E_NOTIMPL; }

    DetectorLog* m_log;
    HRESULT unregisterResult = S_OK;
};

// Fills the keyword-endpoint fields as a refresh would.
IMFMediaType* FillEndpoint(COrvWovApi* impl, CKeywordDetector* detector)
{
    ApiPeer::KeywordDetector(*impl).reset(detector);
    ApiPeer::KwsEndpointId(*impl).reset(static_cast<LPWSTR>(::CoTaskMemAlloc(16)));
    ApiPeer::KeywordIdCount(*impl) = 2;
    ApiPeer::KeywordIds(*impl).reset(static_cast<KEYWORDID*>(::CoTaskMemAlloc(2 * sizeof(KEYWORDID))));
    ApiPeer::LangIdCount(*impl) = 1;
    ApiPeer::LangIds(*impl).reset(static_cast<LANGID*>(::CoTaskMemAlloc(sizeof(LANGID))));
    ApiPeer::AdapterClsid(*impl) = IID_IUnknown;
    ApiPeer::KwsProvider(*impl) = eKwsProvider_Sensory;
    IMFMediaType* type = nullptr;
    if (SUCCEEDED(::MFCreateMediaType(&type))) {
        type->AddRef(); // the test's own reference
        *ApiPeer::AdapterMediaType(*impl).ReleaseAndGetAddressOf() = type; // takes over the creation's reference
    }
    return type;
}

TEST_F(ApiWhiteBox, EndpointResetDeletesTheDetectorAndEmptiesTheEndpointFields)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    COrvWovApi* impl = Impl(api);
    DetectorLog log;
    ASSERT_EQ(WAIT_OBJECT_0, impl->LockObject());
    IMFMediaType* type = FillEndpoint(impl, new CountingDetector(&log));
    ASSERT_NE(nullptr, type);
    impl->ResetKwsEndpoint();
    impl->UnlockObject();

    EXPECT_EQ(1, log.deleted);
    EXPECT_EQ(0, log.unregistered); // the reset leaves the driver's event alone
    EXPECT_EQ(nullptr, ApiPeer::KeywordDetector(*impl).get());
    EXPECT_EQ(nullptr, ApiPeer::KwsEndpointId(*impl).get());
    EXPECT_EQ(nullptr, ApiPeer::KeywordIds(*impl).get());
    EXPECT_EQ(nullptr, ApiPeer::LangIds(*impl).get());
    EXPECT_EQ(nullptr, ApiPeer::AdapterMediaType(*impl).Get());
    EXPECT_EQ(0u, ApiPeer::KeywordIdCount(*impl));
    EXPECT_EQ(0u, ApiPeer::LangIdCount(*impl));
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, ApiPeer::AdapterClsid(*impl)));
    EXPECT_EQ(eKwsProvider_Unknown, ApiPeer::KwsProvider(*impl));
    EXPECT_EQ(0u, type->Release()); // the reset gave back the object's reference
    EXPECT_EQ(0u, api->Release());
}

TEST_F(ApiWhiteBox, ReleaseTakesTheKeywordEventBackAndDeletesTheDetectorEvenWhenThatFails)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    COrvWovApi* impl = Impl(api);
    DetectorLog log;
    auto* detector = new CountingDetector(&log);
    detector->unregisterResult = E_UNEXPECTED;
    ASSERT_EQ(WAIT_OBJECT_0, impl->LockObject());
    IMFMediaType* type = FillEndpoint(impl, detector);
    ASSERT_NE(nullptr, type);
    impl->UnlockObject();
    const HANDLE keywordEvent = ApiPeer::KeywordEvent(*impl).get();

    TraceCapture trace(4, orv::trace::TRACE_ERROR);
    EXPECT_EQ(0u, api->Release());
    EXPECT_EQ(1, log.unregistered);
    EXPECT_EQ(keywordEvent, log.lastEvent);
    EXPECT_EQ(1, log.deleted);
    EXPECT_TRUE(
        TraceCapture::Has(orv::trace::kApiUnit, msg::kTakingBackTheKeywordEventFailed)); // the failure is traced only
    EXPECT_EQ(0u, type->Release());
}

// ---- the release waits -----------------------------------------------------------------

// A thread that holds the object lock while the last reference goes: release
// waits for it instead of freeing what it works on.
TEST_F(ApiWhiteBox, ReleaseWaitsForTheHolderOfTheObjectLock)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    COrvWovApi* impl = Impl(api);

    HANDLE locked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE releaseWaits = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE letGo = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TraceCapture trace(4, orv::trace::TRACE_ERROR);
    TraceCapture::SetHook([&](const orv::test::TraceRecord& r) {
        if (IsEqualGUID(r.unit, orv::trace::kApiUnit) && r.number == msg::kObjectLockNotObtainedStillWaiting)
            ::SetEvent(releaseWaits);
    });

    std::atomic<bool> fieldsIntact{false};
    std::thread holder([&] {
        if (impl->LockObject() != WAIT_OBJECT_0)
            return;
        ::SetEvent(locked);
        ::WaitForSingleObject(releaseWaits, INFINITE);
        // Release is past its lock wait and has freed nothing yet.
        fieldsIntact = ApiPeer::ObjectMutex(*impl) && ApiPeer::KeywordEvent(*impl) && ApiPeer::ArmingMutex(*impl);
        impl->UnlockObject();
        ::SetEvent(letGo);
    });
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(locked, 10000));
    ULONG remaining = 1;
    std::thread releaser([&] { remaining = api->Release(); });
    releaser.join();
    holder.join();
    TraceCapture::SetHook(nullptr);
    EXPECT_TRUE(fieldsIntact);
    EXPECT_EQ(0u, remaining);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(letGo, 0));
    ::CloseHandle(locked);
    ::CloseHandle(releaseWaits);
    ::CloseHandle(letGo);
}

// A thread that holds the object lock is inside a call into the releasing
// thread's single-threaded apartment (it creates a component of the
// single-threaded kind, which COM creates in the process's main apartment):
// the release's wait for the lock lets that call in, so both go on.
TEST_F(ApiWhiteBox, ReleaseOnAnApartmentLetsInTheCallOfTheLockHolder)
{
    ORV_SKIP_UNLESS_REGISTERED(orv::test::ClassRegistered(CLSID_VirtualKeywordAdapterMainSta), "the virtual codec's keyword adapter of the single-threaded kind is not registered here: "
                        "COM creates a class in the main apartment only when its registration names no "
                        "threading model");
    orv::test::RegistryOnly registryOnly;
    // COM keeps the class object through which its host apartment created
    // the component, past the apartment's end under Wine.
    m_liveAfterTheCase = 1;
    HANDLE created = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE locked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    COrvWovApi* impl = nullptr;
    IOrvWovApi* api = nullptr;
    HRESULT hrHolder = E_UNEXPECTED;
    ULONG remaining = 1;
    bool callPending = false;
    std::thread apartment([&] {
        orv::test::ComScope sta(COINIT_APARTMENTTHREADED);
        if (FAILED(CreateImpl(&api)))
            return;
        impl = Impl(api);
        ::SetEvent(created);
        ::WaitForSingleObject(locked, INFINITE);
        callPending = ::MsgWaitForMultipleObjectsEx(0, nullptr, 30000, QS_ALLINPUT, 0) == WAIT_OBJECT_0;
        remaining = api->Release();
    });
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(created, 30000));
    std::thread holder([&] {
        orv::test::ComScope mta;
        if (impl->LockObject() != WAIT_OBJECT_0)
            return;
        ::SetEvent(locked);
        IUnknown* adapter = nullptr;
        hrHolder = ::CoCreateInstance(CLSID_VirtualKeywordAdapterMainSta, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IUnknown, reinterpret_cast<void**>(&adapter));
        if (adapter)
            adapter->Release();
        impl->UnlockObject();
    });
    holder.join();
    apartment.join();
    EXPECT_TRUE(callPending);
    EXPECT_HR(S_OK, hrHolder);
    EXPECT_EQ(0u, remaining);
    ::CloseHandle(created);
    ::CloseHandle(locked);
}

// The stop request is held back, so the worker outlives the 5000 ms wait; the
// release keeps waiting for it and closes nothing under it.
HANDLE g_swallowedStop = nullptr;
std::atomic<int> g_swallowed{0};
BOOL WINAPI SwallowingSetEvent(HANDLE h)
{
    if (h == g_swallowedStop && g_swallowed.fetch_add(1) == 0)
        return TRUE;
    return g_patch->Original<decltype(&SwallowingSetEvent)>()(h);
}

TEST_F(ApiWhiteBox, ReleaseWaitsForAWorkerThatOutlivesTheStopWait)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    COrvWovApi* impl = Impl(api);
    HANDLE worker = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ApiPeer::WorkerThread(*impl).get(), ::GetCurrentProcess(), &worker,
                                  SYNCHRONIZE, FALSE, 0));
    const HANDLE stop = ApiPeer::StopEvent(*impl).get();

    std::atomic<bool> workerAliveWhenLate{false};
    std::atomic<bool> stopEventOpenWhenLate{false};
    TraceCapture trace(4, orv::trace::TRACE_ERROR);
    ImportPatch patch("SetEvent", reinterpret_cast<void*>(SwallowingSetEvent));
    g_patch = &patch;
    g_swallowed = 0;
    g_swallowedStop = stop;
    TraceCapture::SetHook([&](const orv::test::TraceRecord& r) {
        if (IsEqualGUID(r.unit, orv::trace::kApiUnit) && r.number == msg::kWorkerNotEndedInTimeStillWaiting) {
            workerAliveWhenLate = ::WaitForSingleObject(worker, 0) == WAIT_TIMEOUT;
            DWORD flags = 0;
            stopEventOpenWhenLate = ::GetHandleInformation(stop, &flags) != FALSE;
            patch.Original<decltype(&SwallowingSetEvent)>()(stop); // the stop arrives late
        }
    });
    EXPECT_EQ(0u, api->Release());
    TraceCapture::SetHook(nullptr);
    g_swallowedStop = nullptr;
    g_patch = nullptr;

    EXPECT_EQ(1, g_swallowed.load());
    EXPECT_TRUE(workerAliveWhenLate);
    EXPECT_TRUE(stopEventOpenWhenLate);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(worker, 0));
    ::CloseHandle(worker);
}

// Release when even the unbounded wait fails: the worker, or the holder of
// the object lock, may still be using the object, which is then left in
// memory with everything it holds (its kernel objects still open, the module
// still locked, since that thread runs its code), and the release says so.
HANDLE g_failingWait = nullptr;
DWORD WINAPI FailingWaitForSingleObject(HANDLE h, DWORD ms)
{
    if (h == g_failingWait) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return g_patch->Original<decltype(&FailingWaitForSingleObject)>()(h, ms);
}

struct FailingReleaseWait
{
    const char* name;
    HANDLE (*handle)(COrvWovApi&);
    USHORT failure; // the message of the failed wait
};

class ReleaseWhenTheWaitFails : public ApiWhiteBox, public ::testing::WithParamInterface<FailingReleaseWait>
{};

TEST_P(ReleaseWhenTheWaitFails, LeavesTheObjectInMemory)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateImpl(&api));
    COrvWovApi* impl = Impl(api);
    // The object stays, and with it its device enumerator of the virtual codec.
    m_liveAfterTheCase = 1;
    const LONG locksBefore = orv::module::g_Module.GetLockCount();
    TraceCapture trace(4, orv::trace::TRACE_ERROR | orv::trace::TRACE_FUNCTION);
    {
        ImportPatch patch("WaitForSingleObject", reinterpret_cast<void*>(FailingWaitForSingleObject));
        ASSERT_TRUE(patch.Applied());
        g_patch = &patch;
        g_failingWait = GetParam().handle(*impl);
        EXPECT_EQ(0u, api->Release());
        g_failingWait = nullptr;
        g_patch = nullptr;
    }
    EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, GetParam().failure));
    EXPECT_TRUE(TraceCapture::Has(orv::trace::kApiUnit, msg::kFinalReleaseExitTheObjectIsLeftInMemory))
        << "the exit of a release that kept the object";
    EXPECT_FALSE(TraceCapture::Has(orv::trace::kApiUnit, msg::kFinalReleaseExit));
    EXPECT_FALSE(TraceCapture::Has(orv::trace::kApiUnit, msg::kCOrvWovApiDestructorCOrvWovApiEntry))
        << "the object was destroyed";
    EXPECT_EQ(locksBefore, orv::module::g_Module.GetLockCount()) << "the module was let go";
    // Left as it was: nothing is closed or freed under the other thread.
    DWORD flags = 0;
    for (HANDLE h : {ApiPeer::ObjectMutex(*impl).get(), ApiPeer::KeywordEvent(*impl).get(),
                     ApiPeer::StopEvent(*impl).get(), ApiPeer::ArmingMutex(*impl).get()})
        EXPECT_TRUE(::GetHandleInformation(h, &flags)) << h;
    EXPECT_TRUE(ApiPeer::SpeechStream(*impl));
    // The object stays, but not its handle of the machine-wide arming mutex,
    // which the later cases of the process count and probe.
    ApiPeer::ArmingMutex(*impl).reset();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ReleaseWhenTheWaitFails,
    ::testing::Values(FailingReleaseWait{"Worker", [](COrvWovApi& a) { return ApiPeer::WorkerThread(a).get(); },
                                         msg::kWaitingForTheWorkerFailedErrorTheObjectIsLeftInMemory},
                      FailingReleaseWait{"ObjectLock", [](COrvWovApi& a) { return ApiPeer::ObjectMutex(a).get(); },
                                         msg::kWaitingForTheObjectLockFailedErrorTheObjectIsLeftInMemory}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
