// Fixture of the tests of the driver-package components: the virtual-codec
// fixture with a machine that has one keyword microphone, and the components'
// control API.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <wrl/client.h>

#include "platform/apo.h"
#include "platform/components.h"
#include "platform/endpoint_property_service.h"
#include "platform/keyword_adapter.h"
#include "sim_fixture.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec_components.h"

#include <cstring>
#include <string>

namespace vcodec::test {

class ComponentsTest : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        VcClearAdapterCalls();
        VcClearApoRecords();
        VcClearEndpointProperties();
    }
    void TearDown() override
    {
        VcResetCaptureSpeech();
        VcSetApoMode(VcApoSpeech);
        SimTest::TearDown();
    }

    // A machine with one keyword microphone and speakers; adapter is its
    // "adapter" section.
    static std::string KeywordMachineJson(const nlohmann::json& adapter = nlohmann::json(),
                                          MachineBuilder* builder = nullptr)
    {
        MachineBuilder local;
        MachineBuilder& m = builder ? *builder : local;
        m.AddKeywordMicrophone("mic");
        m.AddRenderEndpoint("speakers");
        if (!adapter.is_null())
            m.Section("adapter") = adapter;
        return m.Json();
    }
    void LoadKeywordMachine(const nlohmann::json& adapter = nlohmann::json())
    {
        ASSERT_HR(S_OK, VcLoadMachine(KeywordMachineJson(adapter).c_str())) << VcLastError();
    }
    static std::wstring MicId() { return Shape::Wide(MachineBuilder::EndpointIdFor("mic")); }

    template <typename T = IKeywordDetectorOemAdapter>
    static ComPtr<T> CreateAdapter()
    {
        ComPtr<T> adapter;
        EXPECT_HR(S_OK, ::CoCreateInstance(CLSID_VirtualKeywordAdapter, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&adapter)));
        return adapter;
    }
};

} // namespace vcodec::test
