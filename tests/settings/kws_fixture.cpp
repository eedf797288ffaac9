#include "kws_fixture.h"

#include <cstring>
#include <thread>

namespace orv::test {

void KwsApiTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(VirtualCodecTest::SetUp());
    LoadMachine(true);
    CreateApi();
    VcClearAdapterCalls();
    VcClearLogs();
}

void KwsApiTest::TearDown()
{
    VcClearFaults();
    if (m_api)
    {
        EXPECT_EQ(m_liveAfterCreate, VcLiveObjects()) << "the case left virtual-codec objects alive";
    }
    EXPECT_EQ(0, VcAdapterInstances()) << "keyword adapter instances still alive after the case";
    ReleaseApi();
    VirtualCodecTest::TearDown();
}

void KwsApiTest::LoadMachine(bool withDetector, const nlohmann::json& adapter)
{
    vcodec::MachineBuilder machine;
    vcodec::MicOptions options;
    options.detector = withDetector;
    m_mic = machine.AddKeywordMicrophone("mic", options);
    machine.Section("adapter") = adapter;
    const HRESULT hr = machine.Load();
    ASSERT_EQ(S_OK, hr) << Hex(hr) << ": " << VcLastError();
    ASSERT_HR(S_OK, VcResetAdapterState());
}

void KwsApiTest::CreateApi()
{
    ReleaseApi();
    ASSERT_HR(S_OK, VirtualCodecTest::CreateApi(m_api.GetAddressOf()));
    ASSERT_HR(S_OK, m_api.As(&m_settings));
    ASSERT_HR(S_OK, m_api.As(&m_settings2));
    ASSERT_HR(S_OK, m_api.As(&m_training));
    m_liveAfterCreate = VcLiveObjects();
}

void KwsApiTest::ReleaseApi()
{
    m_training.Reset();
    m_settings2.Reset();
    m_settings.Reset();
    m_api.Reset();
}

void KwsApiTest::WhileAnotherThreadHoldsTheObjectLock(const std::function<void()>& whileHeld)
{
    ASSERT_HR(S_OK, VcBlockCalls("IAudioClient", "Initialize"));
    HANDLE hDataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread opener([&] {
        ComScope com;
        OrvWaveFormatEx* pFormat = nullptr;
        unsigned maxFrames = 0;
        if (SUCCEEDED(m_api->OpenBufferedSpeechStream(hDataReady, &pFormat, &maxFrames)))
        {
            ::CoTaskMemFree(pFormat);
            m_api->CloseBufferedSpeechStream();
        }
    });
    const HRESULT hrBlocked = VcWaitUntilBlocked("IAudioClient", "Initialize", 10000);
    EXPECT_HR(S_OK, hrBlocked);
    if (SUCCEEDED(hrBlocked))
        whileHeld();
    VcUnblockCalls("IAudioClient", "Initialize");
    opener.join();
    ::CloseHandle(hDataReady);
}

std::vector<VcAdapterCall> AdapterCalls(const char* method)
{
    std::vector<VcAdapterCall> calls;
    const UINT32 count = VcAdapterCallCount();
    for (UINT32 i = 0; i < count; ++i)
    {
        VcAdapterCall call{};
        if (SUCCEEDED(VcGetAdapterCall(i, &call)) && (!method || std::strcmp(call.pszMethod, method) == 0))
            calls.push_back(call);
    }
    return calls;
}

UINT32 CountAdapterCalls(const char* method)
{
    return static_cast<UINT32>(AdapterCalls(method).size());
}

VcDetectorState DetectorState()
{
    VcDetectorState state{};
    EXPECT_HR(S_OK, VcGetDetectorState(nullptr, &state));
    return state;
}

} // namespace orv::test
