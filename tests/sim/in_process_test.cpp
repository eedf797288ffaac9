// The virtual codec installed in one process without the registry
// (VcInstallInProcess), in a prefix where nothing of it is registered: this
// process creates every class of the virtual codec through COM and runs the
// real OrvWovApi.dll on it, while another process of the prefix still gets the
// system's own audio device enumerator.
#include <windows.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>

#include "OrvWovApi.h"
#include "platform/components.h"
#include "support/in_process.h"
#include "support/platform.h"
#include "support/test_files.h"
#include "support/test_support.h"
#include "tools/wovctl_runner.h"
#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"

#include <wrl/client.h>

#include <cmath>
#include <cwctype>
#include <functional>
#include <string>
#include <vector>

namespace vcodec::test {
namespace {

using Microsoft::WRL::ComPtr;
using orv::test::ComScope;
using orv::test::RunProgram;

constexpr DWORD kEventMs = 10000; // a safety net: each wait ends on its event

struct Class
{
    const CLSID* clsid;
    const char* name;
};
const Class kClasses[] = {
    {&__uuidof(MMDeviceEnumerator), "the audio device enumerator"},
    {&CLSID_VirtualKeywordAdapter, "the keyword adapter"},
    {&CLSID_SpeechApo, "the speech APO"},
    {&CLSID_EndpointPropertyService, "the endpoint property service"},
};

std::wstring Lower(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// The file name of the module that made a COM object (the one that holds its
// first method), or what the creation failed with.
std::string MadeBy(const CLSID& clsid)
{
    ComPtr<IUnknown> object;
    const HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&object));
    if (FAILED(hr))
        return orv::test::Hex(hr);
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = L"";
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(*reinterpret_cast<void**>(object.Get())), &module) ||
        !::GetModuleFileNameW(module, path, MAX_PATH))
        return "unknown module";
    const std::wstring name = Lower(path);
    return std::string(name.begin() + static_cast<ptrdiff_t>(name.find_last_of(L"\\/") + 1), name.end());
}

// Runs fn on a thread of its own in the given apartment (or with COM not
// initialised, for 0).
void OnThread(DWORD apartment, const std::function<void()>& fn)
{
    struct Job
    {
        DWORD apartment;
        const std::function<void()>* fn;
    } job{apartment, &fn};
    HANDLE thread = ::CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* j = static_cast<Job*>(p);
            if (j->apartment == 0) {
                (*j->fn)();
                return 0;
            }
            ComScope com(j->apartment);
            EXPECT_HR(S_OK, com.hr());
            (*j->fn)();
            return 0;
        },
        &job, 0, nullptr);
    ASSERT_TRUE(thread);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread, INFINITE));
    ::CloseHandle(thread);
}

void ExpectEveryClassMadeBy(const char* module)
{
    for (const auto& c : kClasses)
        EXPECT_EQ(module, MadeBy(*c.clsid)) << c.name;
}

void ExpectTheSystemsClasses()
{
    EXPECT_EQ("mmdevapi.dll", MadeBy(__uuidof(MMDeviceEnumerator)));
    for (const auto& c : kClasses) {
        if (c.clsid != &__uuidof(MMDeviceEnumerator)) {
            EXPECT_EQ(orv::test::Hex(REGDB_E_CLASSNOTREG), MadeBy(*c.clsid)) << c.name;
        }
    }
}

std::wstring RegisteredServer(const CLSID& clsid)
{
    std::wstring server;
    return orv::test::ClassRegistered(clsid, &server) ? Lower(server) : L"";
}

class InProcess : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_HR(S_OK, m_com.hr()); }
    void TearDown() override
    {
        // A case that failed half way leaves nothing installed for the next.
        orv::test::RemoveInProcess();
        ::VcRemoveInProcess();
        EXPECT_EQ(0, ::VcLiveObjects()) << "virtual-codec objects still alive after the case";
    }

    ComScope m_com;
};

TEST_F(InProcess, ThePrefixRegistersNothingOfTheVirtualCodec)
{
    EXPECT_EQ(std::wstring::npos, RegisteredServer(__uuidof(MMDeviceEnumerator)).find(L"orvvirtualcodec"))
        << "the system's enumerator is the registered one";
    EXPECT_NE(std::wstring::npos, RegisteredServer(__uuidof(MMDeviceEnumerator)).find(L"mmdevapi.dll"));
    for (const auto& c : kClasses) {
        if (c.clsid != &__uuidof(MMDeviceEnumerator)) {
            EXPECT_EQ(L"", RegisteredServer(*c.clsid)) << c.name;
        }
    }
    ExpectTheSystemsClasses();
}

TEST_F(InProcess, InstalledEveryClassComesFromTheVirtualCodecUntilRemoved)
{
    ASSERT_HR(S_OK, ::VcInstallInProcess());
    EXPECT_HR(S_FALSE, ::VcInstallInProcess());
    ExpectEveryClassMadeBy("orvvirtualcodec.dll");
    // The multithreaded apartment is the process's: its other threads, and
    // those that never initialised COM, see the same.
    OnThread(COINIT_MULTITHREADED, [] { ExpectEveryClassMadeBy("orvvirtualcodec.dll"); });
    OnThread(0, [] { ExpectEveryClassMadeBy("orvvirtualcodec.dll"); });
    EXPECT_EQ(0, ::VcLiveObjects()) << "the installed class objects are not live objects of the count";

    ASSERT_HR(S_OK, ::VcRemoveInProcess());
    EXPECT_HR(S_FALSE, ::VcRemoveInProcess());
    ExpectTheSystemsClasses();
    OnThread(COINIT_MULTITHREADED, [] { ExpectTheSystemsClasses(); });
}

// A single-threaded apartment installs and removes for itself; meanwhile the
// multithreaded apartment, where the DLL's notification handler runs, has
// the virtual codec too.
TEST_F(InProcess, ASingleThreadedApartmentInstallsAndRemovesForItself)
{
    HANDLE installed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE checked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(installed && checked);
    HANDLE events[2] = {installed, checked};
    HANDLE sta = ::CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* events = static_cast<HANDLE*>(p);
            ComScope com(COINIT_APARTMENTTHREADED);
            EXPECT_HR(S_OK, com.hr());
            EXPECT_HR(S_OK, ::VcInstallInProcess());
            EXPECT_HR(S_FALSE, ::VcInstallInProcess());
            ExpectEveryClassMadeBy("orvvirtualcodec.dll");
            ::SetEvent(events[0]);
            ::WaitForSingleObject(events[1], INFINITE);
            EXPECT_HR(S_OK, ::VcRemoveInProcess());
            EXPECT_HR(S_FALSE, ::VcRemoveInProcess());
            ExpectTheSystemsClasses();
            return 0;
        },
        events, 0, nullptr);
    ASSERT_TRUE(sta);
    // The thread is let go and waited for whatever happens here: it uses events.
    const DWORD waited = ::WaitForSingleObject(installed, kEventMs);
    EXPECT_EQ(WAIT_OBJECT_0, waited);
    if (waited == WAIT_OBJECT_0) {
        ExpectEveryClassMadeBy("orvvirtualcodec.dll");
        EXPECT_HR(S_FALSE, ::VcRemoveInProcess()); // this apartment installed nothing
        ExpectEveryClassMadeBy("orvvirtualcodec.dll");
    }
    ::SetEvent(checked);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(sta, INFINITE));
    ::CloseHandle(sta);
    ExpectTheSystemsClasses();
    ::CloseHandle(installed);
    ::CloseHandle(checked);
}

// Half a second of a recognisable signal: every sample differs.
std::vector<float> Speech()
{
    std::vector<float> speech(8000);
    for (size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.5f * std::sin(0.01f * static_cast<float>(i)) + 1e-6f * static_cast<float>(i);
    return speech;
}

// What a client's test on a Windows machine does, and the suite's programs
// do: the real DLL, through COM, on the virtual codec of its own process, with
// the DLL's class object registered in the process too (nothing registered).
TEST_F(InProcess, TheDllRunsOnTheVirtualCodecOfItsProcess)
{
    ASSERT_HR(S_OK, orv::test::InstallInProcess());
    const std::wstring laptop = orv::test::TestDataPath(L"machines\\laptop-kws.json");
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(laptop.c_str())) << ::VcLastError();
    ASSERT_HR(S_OK, ::VcSetClockMode(VcClockStepped));
    {
        ComPtr<IOrvWovApi> api;
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&api)));
        long supported = 0;
        ASSERT_HR(S_OK, api->IsKwsSupported(&supported));
        ASSERT_EQ(1, supported);

        HANDLE keyword = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_HR(S_OK, api->RegisterKeywordDetectedEvent(keyword));
        ASSERT_HR(S_OK, api->ArmKeywordSpotter());
        const std::vector<float> speech = Speech();
        BOOL signalled = FALSE;
        ASSERT_HR(S_OK, ::VcHearKeyword(nullptr, speech.data(), static_cast<UINT32>(speech.size()), &signalled));
        ASSERT_TRUE(signalled);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(keyword, kEventMs)) << "the client was not woken";

        OrvWaveFormatEx* format = nullptr;
        unsigned int maxFrames = 0;
        ASSERT_HR(S_OK, api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames));
        ::CoTaskMemFree(format);
        std::vector<float> received;
        for (int packet = 0; packet < 1000 && received.size() < speech.size(); ++packet) {
            ASSERT_HR(S_OK, ::VcAdvanceClock(1));
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(dataReady, kEventMs));
            unsigned char* data = nullptr;
            unsigned int frames = 0;
            ASSERT_HR(S_OK, api->GetBuffer(&data, &frames));
            const float* samples = reinterpret_cast<const float*>(data);
            received.insert(received.end(), samples, samples + frames);
            ASSERT_HR(S_OK, api->ReleaseBuffer(frames));
        }
        ASSERT_GE(received.size(), speech.size());
        for (size_t i = 0; i < speech.size(); ++i)
            ASSERT_EQ(speech[i], received[i]) << "sample " << i;
        EXPECT_HR(S_OK, api->CloseBufferedSpeechStream());
        api->UnregisterKeywordDetectedEvent(keyword);
        ::CloseHandle(keyword);
        ::CloseHandle(dataReady);
    }
    EXPECT_EQ(0, ::VcLiveObjects());
    EXPECT_HR(S_OK, ::VcResetMachine());
    EXPECT_HR(S_OK, orv::test::RemoveInProcess());
}

TEST_F(InProcess, AnotherProcessOfThePrefixStillGetsTheSystemsAudio)
{
    ASSERT_HR(S_OK, ::VcInstallInProcess());
    const std::wstring laptop = orv::test::TestDataPath(L"machines\\laptop-kws.json");
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(laptop.c_str())) << ::VcLastError();
    ASSERT_EQ("orvvirtualcodec.dll", MadeBy(__uuidof(MMDeviceEnumerator)));

    const auto probe = RunProgram(L"audio-owner-probe.exe", {});
    ASSERT_EQ(0, probe.exitCode) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("enumerator mmdevapi.dll")) << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("virtual-codec not-loaded")) << probe.out;
    EXPECT_HR(S_OK, ::VcResetMachine());
}

// The registered DLL in that other process finds no keyword hardware on the
// system's audio.
TEST_F(InProcess, TheDllInAnotherProcessFindsNoKeywordHardwareOnTheSystemsAudio)
{
    ORV_SKIP_UNLESS_REGISTERED(orv::test::ClassRegistered(CLSID_OrvWovApi),
                               "OrvWovApi is not registered here, so wovctl cannot create it in its process");
    ASSERT_HR(S_OK, ::VcInstallInProcess());
    const std::wstring laptop = orv::test::TestDataPath(L"machines\\laptop-kws.json");
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(laptop.c_str())) << ::VcLastError();
    const auto status = orv::test::RunWovctl({L"status", L"--json"});
    EXPECT_EQ(false, status.json["supported"]) << status.out;
    EXPECT_HR(S_OK, ::VcResetMachine());
}

} // namespace
} // namespace vcodec::test
