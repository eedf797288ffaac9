// The API object through COM as a client sees it: creation and release, the
// interfaces, the kernel objects it holds and gives back.
#include <windows.h>
#include <aclapi.h>

#include <string>
#include <thread>

#include "OrvWovApi.h"
#include "api/api_fixture.h"
#include "support/kernel_objects.h"
#include "support/test_support.h"

using orv::test::CountProcessHandles;
using orv::test::HandlesNamed;

namespace {

// {7991EEC9-7E89-4D85-8390-6C703CEC60C0}
const IID kIID_IMMNotificationClient = {0x7991eec9, 0x7e89, 0x4d85, {0x83, 0x90, 0x6c, 0x70, 0x3c, 0xec, 0x60, 0xc0}};

using orv::test::ApiObject;

TEST_F(ApiObject, CreatesAndReleasesOnAMachineWithoutEndpoints)
{
    IOrvWovApi* api = reinterpret_cast<IOrvWovApi*>(0x1);
    ASSERT_HR(S_OK, Create(&api));
    ASSERT_NE(nullptr, api);
    EXPECT_EQ(0u, api->Release());
}

TEST_F(ApiObject, AnswersItsFiveInterfacesAndNoOther)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    const IID* offered[] = {&IID_IUnknown, &IID_IOrvWovApi, &kIID_IMMNotificationClient, &IID_IOrvWovSettings,
                            &IID_IOrvWovTraining, &IID_IOrvWovSettings2};
    for (const IID* iid : offered) {
        IUnknown* p = nullptr;
        EXPECT_HR(S_OK, api->QueryInterface(*iid, reinterpret_cast<void**>(&p)));
        ASSERT_NE(nullptr, p);
        // Every interface leads back to one identity.
        IUnknown* identity = nullptr;
        ASSERT_HR(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
        EXPECT_EQ(static_cast<IUnknown*>(api), identity);
        identity->Release();
        p->Release();
    }
    const IID* refused[] = {&IID_IDispatch, &IID_ISupportErrorInfo, &IID_IMarshal, &IID_IClassFactory,
                            &IID_IPersist};
    for (const IID* iid : refused) {
        void* p = reinterpret_cast<void*>(0xdeadbeef);
        EXPECT_HR(E_NOINTERFACE, api->QueryInterface(*iid, &p));
        EXPECT_EQ(nullptr, p);
    }
    EXPECT_HR(E_POINTER, api->QueryInterface(IID_IOrvWovApi, nullptr));
    EXPECT_EQ(0u, api->Release());
}

TEST_F(ApiObject, AggregatesOnlyForIUnknown)
{
    // A minimal outer object: references counted, queries for its identity only.
    struct Outer : IUnknown
    {
        LONG refs = 1;
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            if (IsEqualIID(riid, IID_IUnknown)) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
    } outer;

    IUnknown* inner = nullptr;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&inner)));
    ASSERT_NE(nullptr, inner);
    EXPECT_NE(static_cast<IUnknown*>(&outer), inner);
    EXPECT_EQ(1, outer.refs);

    IOrvWovSettings* settings = nullptr;
    ASSERT_HR(S_OK, inner->QueryInterface(IID_IOrvWovSettings, reinterpret_cast<void**>(&settings)));
    EXPECT_EQ(2, outer.refs); // counted on the outer object
    IUnknown* identity = nullptr;
    ASSERT_HR(S_OK, settings->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    EXPECT_EQ(static_cast<IUnknown*>(&outer), identity);
    identity->Release();
    settings->Release();
    EXPECT_EQ(1, outer.refs);
    EXPECT_EQ(0u, inner->Release());

    void* p = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_HR(CLASS_E_NOAGGREGATION,
              ::CoCreateInstance(CLSID_OrvWovApi, &outer, CLSCTX_INPROC_SERVER, IID_IOrvWovApi, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, outer.refs);
}

TEST_F(ApiObject, ReleaseClosesEveryHandleItOpened)
{
    WarmUp();
    HandlesNamed(orv::test::kArmingMutexSuffix); // whatever looking up names opens once
    const ULONG before = CountProcessHandles();
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    // Arming mutex, object lock, keyword and stop events, worker thread.
    EXPECT_GE(CountProcessHandles(), before + 5);
    EXPECT_EQ(1u, HandlesNamed(orv::test::kArmingMutexSuffix).size());
    api->Release();
    EXPECT_LE(CountProcessHandles(), before + orv::test::BackgroundAllowance().handles);
    EXPECT_EQ(0u, HandlesNamed(orv::test::kArmingMutexSuffix).size());
}

TEST_F(ApiObject, AThousandCyclesLeaveTheHandleCountUnchanged)
{
    WarmUp();
    const ULONG before = CountProcessHandles();
    for (int i = 0; i < 1000; ++i) {
        IOrvWovApi* api = nullptr;
        const HRESULT hr = Create(&api);
        ASSERT_EQ(S_OK, hr) << orv::test::Hex(hr) << " in cycle " << i;
        ASSERT_EQ(0u, api->Release()) << "cycle " << i;
    }
    // Exactly as many under Wine; on Windows what the platform's own threads
    // hold, while a handle left per cycle would be a thousand.
    EXPECT_LE(CountProcessHandles(), before + orv::test::BackgroundAllowance().handles);
}

TEST_F(ApiObject, TwoObjectsShareOneArmingMutexWithAHandleEach)
{
    IOrvWovApi* first = nullptr;
    IOrvWovApi* second = nullptr;
    ASSERT_HR(S_OK, Create(&first));
    ASSERT_HR(S_OK, Create(&second));
    const auto handles = HandlesNamed(orv::test::kArmingMutexSuffix);
    ASSERT_EQ(2u, handles.size());
    EXPECT_NE(handles[0], handles[1]);

    // Owned through one handle, the mutex is not free through the other.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(handles[0], 10000));
    DWORD otherThread = 0;
    std::thread([&] { otherThread = ::WaitForSingleObject(handles[1], 0); }).join();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), otherThread);
    ::ReleaseMutex(handles[0]);

    first->Release();
    EXPECT_EQ(1u, HandlesNamed(orv::test::kArmingMutexSuffix).size());
    second->Release();
    EXPECT_EQ(0u, HandlesNamed(orv::test::kArmingMutexSuffix).size());
}

TEST_F(ApiObject, ArmingMutexLetsEveryoneOnlySynchronizeAndRelease)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    HANDLE h = ::OpenMutexW(READ_CONTROL, FALSE, orv::test::kArmingMutexName);
    ASSERT_NE(nullptr, h) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              ::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd));
    ASSERT_NE(nullptr, dacl);
    ASSERT_EQ(1u, dacl->AceCount);
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, reinterpret_cast<void**>(&header)));
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, header->AceType);
    EXPECT_EQ(0, header->AceFlags); // not inherited, not inheritable
    const auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    EXPECT_EQ(static_cast<DWORD>(SYNCHRONIZE | MUTEX_MODIFY_STATE), ace->Mask);
    EXPECT_EQ(0u, ace->Mask & (WRITE_DAC | WRITE_OWNER | DELETE));
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    EXPECT_TRUE(::EqualSid(everyone, const_cast<DWORD*>(&ace->SidStart)));
    ::FreeSid(everyone);
    ::LocalFree(sd);
    ::CloseHandle(h);
    api->Release();
}

TEST_F(ApiObject, TwoProcessesShareOneArmingMutex)
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    const auto handles = HandlesNamed(orv::test::kArmingMutexSuffix);
    ASSERT_EQ(1u, handles.size());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(handles[0], 10000));

    const std::wstring tag = std::to_wstring(::GetCurrentProcessId());
    const std::wstring readyName = L"Local\\orv-mutex-child-ready-" + tag;
    const std::wstring goName = L"Local\\orv-mutex-child-go-" + tag;
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, goName.c_str());

    WCHAR self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring child(self);
    child = child.substr(0, child.find_last_of(L'\\') + 1) + L"api_arming_mutex_child.exe";
    std::wstring command = L"\"" + child + L"\" " + readyName + L" " + goName;
    STARTUPINFOW si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(::CreateProcessW(child.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << ::GetLastError();
    HANDLE waitSet[] = {ready, pi.hProcess};
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, waitSet, FALSE, 60000));
    ::SetEvent(go);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 60000));
    DWORD exitCode = 99;
    ::GetExitCodeProcess(pi.hProcess, &exitCode);
    // 0: the child's object held its own handle of the mutex that this process owns.
    EXPECT_EQ(0u, exitCode);
    ::ReleaseMutex(handles[0]);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(ready);
    ::CloseHandle(go);
    api->Release();
}

} // namespace
