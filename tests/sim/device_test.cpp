// IMMDevice, IMMEndpoint and the device property store, as a plain client
// sees them.
#include "sim_fixture.h"

#include <audioclient.h>
#include <devicetopology.h>
#include <ks.h>
#include <ksproxy.h>

namespace vcodec::test {
namespace {

const PROPERTYKEY kFormFactor = {{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

class Devices : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        m_mic = m_machine.AddKeywordMicrophone("mic");
        m_headset = m_machine.AddHeadset("headset");
        ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    }

    MachineBuilder m_machine;
    Shape m_mic, m_headset;
};

TEST_F(Devices, EndpointAnswersIdStateAndFlow)
{
    auto device = GetDevice(m_mic.EndpointId());
    ASSERT_TRUE(device);
    LPWSTR id = nullptr;
    ASSERT_HR(S_OK, device->GetId(&id));
    EXPECT_EQ(m_mic.EndpointId(), id);
    ::CoTaskMemFree(id);
    DWORD state = 0;
    ASSERT_HR(S_OK, device->GetState(&state));
    EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_ACTIVE), state);
    ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_UNPLUGGED));
    ASSERT_HR(S_OK, device->GetState(&state));
    EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_UNPLUGGED), state) << "a held device sees the change";

    ComPtr<IMMEndpoint> endpoint;
    ASSERT_HR(S_OK, device.As(&endpoint));
    EDataFlow flow = eAll;
    ASSERT_HR(S_OK, endpoint->GetDataFlow(&flow));
    EXPECT_EQ(eCapture, flow);
    ComPtr<IMMEndpoint> render;
    ASSERT_HR(S_OK, GetDevice(m_headset.RenderEndpointId()).As(&render));
    ASSERT_HR(S_OK, render->GetDataFlow(&flow));
    EXPECT_EQ(eRender, flow);

    EXPECT_HR(E_POINTER, device->GetId(nullptr));
    EXPECT_HR(E_POINTER, device->GetState(nullptr));
    EXPECT_HR(E_POINTER, endpoint->GetDataFlow(nullptr));
}

TEST_F(Devices, FilterDeviceIsNoEndpoint)
{
    auto filter = GetDevice(m_mic.WaveId());
    ASSERT_TRUE(filter);
    ComPtr<IMMEndpoint> endpoint;
    EXPECT_HR(E_NOINTERFACE, filter.As(&endpoint));
    DWORD state = 0;
    ASSERT_HR(S_OK, filter->GetState(&state));
    EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_ACTIVE), state);
    ComPtr<IAudioClient> client;
    EXPECT_HR(E_NOINTERFACE, filter->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client));
}

TEST_F(Devices, ActivateGivesWhatEachKindOfDeviceHas)
{
    auto endpoint = GetDevice(m_mic.EndpointId());
    auto filter = GetDevice(m_mic.WaveId());
    struct Case
    {
        IMMDevice* device;
        IID iid;
        HRESULT expected;
        const char* what;
    } cases[] = {
        {endpoint.Get(), __uuidof(IDeviceTopology), S_OK, "endpoint topology"},
        {endpoint.Get(), __uuidof(IAudioClient), S_OK, "endpoint audio client"},
        {endpoint.Get(), __uuidof(IKsControl), E_NOINTERFACE, "endpoint KS control"},
        {endpoint.Get(), __uuidof(IMMDeviceEnumerator), E_NOINTERFACE, "unknown interface"},
        {filter.Get(), __uuidof(IDeviceTopology), S_OK, "filter topology"},
        {filter.Get(), __uuidof(IKsControl), S_OK, "filter KS control"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IUnknown* object = reinterpret_cast<IUnknown*>(0x1234);
        EXPECT_HR(c.expected, c.device->Activate(c.iid, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&object)));
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(nullptr, object);
            object->Release();
        } else {
            EXPECT_EQ(nullptr, object);
        }
    }
    EXPECT_HR(E_POINTER, endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, nullptr));
}

TEST_F(Devices, InactiveEndpointGivesNoAudioClient)
{
    ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_DISABLED));
    ComPtr<IAudioClient> client;
    EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED,
              GetDevice(m_mic.EndpointId())->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client));
}

TEST_F(Devices, PropertyStoreHasFormFactorAndName)
{
    struct Case
    {
        std::wstring id;
        ULONG formFactor;
    } cases[] = {
        {m_mic.EndpointId(), 4},
        {m_headset.EndpointId(), 5},
        {m_headset.RenderEndpointId(), 3},
    };
    for (const auto& c : cases) {
        ComPtr<IPropertyStore> store;
        ASSERT_HR(S_OK, GetDevice(c.id)->OpenPropertyStore(STGM_READ, &store));
        PROPVARIANT value;
        ASSERT_HR(S_OK, store->GetValue(kFormFactor, &value));
        EXPECT_EQ(VT_UI4, value.vt);
        EXPECT_EQ(c.formFactor, value.ulVal);
        ::PropVariantClear(&value);
    }
    ComPtr<IPropertyStore> store;
    ASSERT_HR(S_OK, GetDevice(m_mic.EndpointId())->OpenPropertyStore(STGM_READ, &store));
    PROPVARIANT name;
    ASSERT_HR(S_OK, store->GetValue(kFriendlyName, &name));
    ASSERT_EQ(VT_LPWSTR, name.vt);
    EXPECT_STREQ(L"Microphone Array (Orvane High Definition Audio)", name.pwszVal);
    ::PropVariantClear(&name);

    const PROPERTYKEY unknown = {{0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}, 7};
    PROPVARIANT empty;
    empty.vt = VT_I4;
    ASSERT_HR(S_OK, store->GetValue(unknown, &empty));
    EXPECT_EQ(VT_EMPTY, empty.vt);

    DWORD count = 0;
    ASSERT_HR(S_OK, store->GetCount(&count));
    bool sawFormFactor = false;
    for (DWORD i = 0; i < count; ++i) {
        PROPERTYKEY key;
        ASSERT_HR(S_OK, store->GetAt(i, &key));
        sawFormFactor |= IsEqualGUID(key.fmtid, kFormFactor.fmtid) && key.pid == kFormFactor.pid;
    }
    EXPECT_TRUE(sawFormFactor);
    PROPERTYKEY key;
    EXPECT_HR(E_INVALIDARG, store->GetAt(count, &key));

    PROPVARIANT value;
    value.vt = VT_UI4;
    value.ulVal = 1;
    EXPECT_HR(STG_E_ACCESSDENIED, store->SetValue(kFormFactor, value));
    EXPECT_HR(STG_E_ACCESSDENIED, store->Commit());
    EXPECT_HR(E_POINTER, store->GetValue(kFormFactor, nullptr));
}

TEST_F(Devices, PropertyStoreOpensForReadingOnly)
{
    auto device = GetDevice(m_mic.EndpointId());
    IPropertyStore* store = reinterpret_cast<IPropertyStore*>(0x1234);
    EXPECT_HR(E_ACCESSDENIED, device->OpenPropertyStore(STGM_READWRITE, &store));
    EXPECT_EQ(nullptr, store);
    EXPECT_HR(E_INVALIDARG, device->OpenPropertyStore(0x1000, &store));
    EXPECT_HR(E_POINTER, device->OpenPropertyStore(STGM_READ, nullptr));
}

} // namespace
} // namespace vcodec::test
