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

// EXPECT_HR and ASSERT_HR with a message of context (streamable parts).
#define EXPECT_HR_MSG(expected, actual, message)                                                   \
    do {                                                                                           \
        const HRESULT vc_e_ = (expected), vc_a_ = (actual);                                        \
        EXPECT_EQ(vc_e_, vc_a_) << #actual << " returned " << ::orv::test::Hex(vc_a_)              \
                                << ", expected " << ::orv::test::Hex(vc_e_) << "; " << message;    \
    } while (0)
#define ASSERT_HR_MSG(expected, actual, message)                                                   \
    do {                                                                                           \
        const HRESULT vc_e_ = (expected), vc_a_ = (actual);                                        \
        ASSERT_EQ(vc_e_, vc_a_) << #actual << " returned " << ::orv::test::Hex(vc_a_)              \
                                << ", expected " << ::orv::test::Hex(vc_e_) << "; " << message;    \
    } while (0)

namespace vcodec::test {

// Takes over the creator's reference. mingw-w64's ComPtr::Attach adds a
// reference of its own, unlike the platform's, so it cannot be used for this.
template <typename T>
ComPtr<T> Adopt(T* object)
{
    ComPtr<T> owner(object);
    if (object)
        object->Release();
    return owner;
}

// The components start from their defaults and are set back to them after
// each case by the virtual-codec fixture.
class ComponentsTest : public SimTest
{
protected:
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
        ASSERT_HR_MSG(S_OK, VcLoadMachine(KeywordMachineJson(adapter).c_str()), VcLastError());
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
