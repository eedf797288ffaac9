// White-box tests of the keyword endpoint refresh on the virtual codec: every
// failing call of the path gives its result, leaves no refresh field set and
// keeps no object of the codec; and the support check through COM reports 0.
#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <cstring>
#include <string>

#include "OrvWovApi.h"
#include "api_shell.h"
#include "detection/keyword_detector.h"
#include "vcodec/vcodec_components.h"
#include "vcodec_fixture.h"

using Microsoft::WRL::ComPtr;
using orv::test::ApiPeer;

namespace {

const HRESULT kInjected = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

struct Fault
{
    const char* iface;
    const char* method;
    UINT32 nth;        // 0: every call
    HRESULT expected;  // the refresh's result
};

// The virtual-codec calls of the refresh. A failure inside the search of one
// device makes that part lead nowhere, so the walk reports no connector.
const Fault kFaults[] = {
    {"IMMDeviceEnumerator", "EnumAudioEndpoints", 0, kInjected},
    {"IMMDeviceEnumerator", "GetDevice", 0, kInjected},
    {"IMMDeviceCollection", "GetCount", 0, kInjected},
    {"IMMDeviceCollection", "Item", 0, kInjected},
    {"IMMDevice", "GetId", 0, kInjected},
    {"IMMDevice", "OpenPropertyStore", 0, kInjected},
    {"IMMDevice", "Activate", 0, kInjected},
    {"IPropertyStore", "GetValue", 0, kInjected},
    {"IDeviceTopology", "GetConnector", 0, kInjected},
    {"IDeviceTopology", "GetConnectorCount", 0, kInjected},
    {"IConnector", "GetDataFlow", 0, kInjected},
    {"IConnector", "IsConnected", 0, kInjected},
    {"IConnector", "GetDeviceIdConnectedTo", 0, kInjected},
    {"IConnector", "GetConnectedTo", 0, kInjected},
    {"IConnector", "GetType", 0, kNotFound},
    {"IPart", "EnumPartsOutgoing", 0, kNotFound},
    {"IPart", "GetPartType", 0, kNotFound},
    {"IPart", "GetSubType", 0, kInjected},
    {"IPart", "GetLocalId", 0, kInjected},
    {"IPartsList", "GetPart", 0, kNotFound},
    {"IKsControl", "KsProperty", 1, kInjected}, // the binding probe
    {"IKsControl", "KsProperty", 2, kInjected}, // supported patterns
    {"IKsControl", "KsProperty", 3, kInjected}, // the keyword event
    {"IOrvKwsAdapterSettings", "Initialize", 0, kInjected},
    {"IOrvKwsAdapterSettings", "GetEngineType", 0, kInjected},
    {"IKeywordDetectorOemAdapter", "GetCapabilities", 0, kInjected},
};

class Refresh : public orv::test::VcodecTest
{
protected:
    void SetUp() override
    {
        VcodecTest::SetUp();
        vcodec::MachineBuilder m;
        m_mic = m.AddKeywordMicrophone("mic");
        ASSERT_HR(S_OK, Load(m));
    }
    void TearDown() override
    {
        EXPECT_EQ(VcAdapterInstances(), 0);
        VcodecTest::TearDown();
    }

    HRESULT RunRefresh(orv::test::ApiShell& api)
    {
        EXPECT_EQ(api.LockObject(), static_cast<DWORD>(WAIT_OBJECT_0));
        const HRESULT hr = api.RefreshKwsEndpoint();
        api.UnlockObject();
        return hr;
    }
    static void ExpectCleared(orv::test::ApiShell& api)
    {
        EXPECT_EQ(ApiPeer::KeywordDetector(api), nullptr);
        EXPECT_EQ(ApiPeer::KwsEndpointId(api).get(), nullptr);
        EXPECT_TRUE(ApiPeer::AdapterClsid(api) == GUID_NULL);
        EXPECT_EQ(ApiPeer::KeywordIds(api).get(), nullptr);
        EXPECT_EQ(ApiPeer::KeywordIdCount(api), 0u);
        EXPECT_EQ(ApiPeer::LangIds(api).get(), nullptr);
        EXPECT_EQ(ApiPeer::LangIdCount(api), 0u);
        EXPECT_EQ(ApiPeer::AdapterMediaType(api).Get(), nullptr);
        EXPECT_EQ(ApiPeer::KwsProvider(api), eKwsProvider_Unknown);
    }

    vcodec::Shape m_mic;
};

TEST_F(Refresh, FillsEveryFieldOnSuccess)
{
    orv::test::ApiShell api;
    ASSERT_HR(S_OK, RunRefresh(api));
    ASSERT_NE(ApiPeer::KeywordDetector(api), nullptr);
    ASSERT_NE(ApiPeer::KwsEndpointId(api).get(), nullptr);
    EXPECT_EQ(std::wstring(ApiPeer::KwsEndpointId(api).get()), m_mic.EndpointId());
    EXPECT_TRUE(ApiPeer::AdapterClsid(api) == CLSID_VirtualKeywordAdapter);
    EXPECT_NE(ApiPeer::KeywordIds(api).get(), nullptr);
    EXPECT_GT(ApiPeer::KeywordIdCount(api), 0u);
    EXPECT_NE(ApiPeer::LangIds(api).get(), nullptr);
    EXPECT_NE(ApiPeer::AdapterMediaType(api).Get(), nullptr);
    EXPECT_NE(ApiPeer::KwsProvider(api), eKwsProvider_Unknown);
    UINT32 kind = 0;
    EXPECT_HR(S_OK, ApiPeer::KeywordDetector(api)->GetDetectorKind(&kind));
    EXPECT_EQ(kind, 2u);
    api.ResetKwsEndpoint();
}

TEST_F(Refresh, EveryFailingCallGivesItsResultAndClearsTheFields)
{
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(std::string(f.iface) + "::" + f.method + " #" + std::to_string(f.nth));
        const LONG live = VcLiveObjects();
        {
            orv::test::ApiShell api;
            ASSERT_HR(S_OK, VcInjectFault(f.iface, f.method, f.nth, kInjected));
            EXPECT_HR(f.expected, RunRefresh(api));
            VcClearFaults();
            ExpectCleared(api);
        }
        EXPECT_EQ(VcLiveObjects(), live) << "objects of the virtual codec leaked";
        EXPECT_EQ(VcAdapterInstances(), 0);
    }
}

TEST_F(Refresh, ADriverThatListsTwoPatternTypesIsNotSupported)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("two");
    m.Device(mic.wave)["detector"]["patternTypes"] = {VC_ADAPTER_CLSID_STRING,
                                                      "{0B5D2C6E-77A1-4E0F-9A3B-C2D4E6F80A1B}"};
    ASSERT_HR(S_OK, Load(m));
    orv::test::ApiShell api;
    EXPECT_TRUE(FAILED(RunRefresh(api)));
    ExpectCleared(api);
}

TEST_F(Refresh, AnAdapterThatIsNotRegisteredIsNotSupported)
{
    vcodec::MachineBuilder m;
    vcodec::MicOptions options;
    options.patternType = "{0B5D2C6E-77A1-4E0F-9A3B-C2D4E6F80A1B}";
    m.AddKeywordMicrophone("unknown", options);
    ASSERT_HR(S_OK, Load(m));
    orv::test::ApiShell api;
    EXPECT_HR(REGDB_E_CLASSNOTREG, RunRefresh(api));
    ExpectCleared(api);
}

// The supported-patterns answer of a driver that does not name one pattern
// type in a whole KSMULTIPLE_ITEM: the refresh takes nothing from it and
// creates no adapter (GUID_NULL or the leftovers of a short answer would be
// activated as a CLSID).
TEST_F(Refresh, ASupportedPatternsAnswerWithoutOneWholePatternTypeIsRefused)
{
    struct Row
    {
        const char* name;
        ULONG cbReturned;
        ULONG size;
        ULONG count;
        GUID type;
        HRESULT expected;
    };
    const Row rows[] = {
        {"a whole answer", 24, 24, 1, CLSID_VirtualKeywordAdapter, S_OK},
        {"a larger list: its first type", 24, 40, 2, CLSID_VirtualKeywordAdapter, S_OK},
        {"no bytes returned", 0, 24, 1, CLSID_VirtualKeywordAdapter, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"23 bytes returned", 23, 24, 1, CLSID_VirtualKeywordAdapter, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"a count of 0", 24, 24, 0, CLSID_VirtualKeywordAdapter, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"a size of 8, the header alone", 24, 8, 1, CLSID_VirtualKeywordAdapter,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"a size of 23", 24, 23, 1, CLSID_VirtualKeywordAdapter, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"GUID_NULL", 24, 24, 1, GUID_NULL, HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BYTE value[24] = {};
        std::memcpy(value, &row.size, 4);
        std::memcpy(value + 4, &row.count, 4);
        std::memcpy(value + 8, &row.type, 16);
        const VcKsReply reply{S_OK, row.cbReturned, value, sizeof(value)};
        ASSERT_HR(S_OK,
                  VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, &reply));
        VcClearLogs();
        orv::test::ApiShell api;
        EXPECT_HR(row.expected, RunRefresh(api));
        if (SUCCEEDED(row.expected)) {
            EXPECT_TRUE(ApiPeer::AdapterClsid(api) == row.type);
            api.ResetKwsEndpoint();
        } else {
            ExpectCleared(api);
            EXPECT_EQ(VcCountCalls("IOrvKwsAdapterSettings", "Initialize"), 0u) << "an adapter was created";
        }
        ASSERT_HR(S_OK,
                  VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, nullptr));
    }
}

TEST_F(Refresh, SupportIsZeroThroughComWhenTheRefreshFails)
{
    for (const Fault& f : kFaults) {
        if (f.nth != 0)
            continue;
        SCOPED_TRACE(std::string(f.iface) + "::" + f.method);
        const LONG live = VcLiveObjects();
        ASSERT_HR(S_OK, VcInjectFault(f.iface, f.method, 0, kInjected));
        {
            ComPtr<IOrvWovApi> api;
            // A machine without a keyword endpoint still gives a working object.
            ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                               reinterpret_cast<void**>(api.GetAddressOf())));
            long supported = 0x5A5A;
            EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
            EXPECT_EQ(supported, 0);
            EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
        }
        VcClearFaults();
        EXPECT_EQ(VcLiveObjects(), live) << "objects of the virtual codec leaked";
    }
}

// While no detector is known, every support check runs a whole refresh: after
// a set-up whose refresh failed, the first check that finds the platform
// healthy binds the detector and answers 1.
TEST_F(Refresh, WithoutADetectorEverySupportCheckRefreshes)
{
    ASSERT_HR(S_OK, VcInjectFault("IKeywordDetectorOemAdapter", "GetCapabilities", 0, kInjected));
    ComPtr<IOrvWovApi> api;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                       reinterpret_cast<void**>(api.GetAddressOf())));
    EXPECT_EQ(VcCountCalls("IKeywordDetectorOemAdapter", "GetCapabilities"), 1u) << "the refresh of the set-up";
    for (UINT32 check = 1; check <= 3; ++check) {
        SCOPED_TRACE(check);
        long supported = 0x5A5A;
        EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
        EXPECT_EQ(supported, 0);
        EXPECT_EQ(VcCountCalls("IKeywordDetectorOemAdapter", "GetCapabilities"), 1u + check)
            << "a support check without a detector did not refresh";
    }
    unsigned short* id = nullptr;
    EXPECT_HR(kNotFound, api->GetEndpointID(&id));

    VcClearFaults();
    long supported = 0;
    EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
    EXPECT_EQ(supported, 1);
    ASSERT_HR(S_OK, api->GetEndpointID(&id));
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(id)), m_mic.EndpointId());
    ::CoTaskMemFree(id);
    EXPECT_HR(S_OK, api->ArmKeywordSpotter());
}

TEST_F(Refresh, SupportCheckArgumentsAndARepeatedCheck)
{
    ComPtr<IOrvWovApi> api;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                       reinterpret_cast<void**>(api.GetAddressOf())));
    EXPECT_HR(E_INVALIDARG, api->IsKwsSupported(nullptr));
    VcClearLogs();
    long supported = 0;
    EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
    EXPECT_EQ(supported, 1);
    EXPECT_EQ(VcKsRequestCount(), 0u) << "a known detector was looked up again";
}

} // namespace
