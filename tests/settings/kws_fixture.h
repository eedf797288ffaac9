// Fixture of the tests that drive the API object through COM on the virtual
// codec: the virtual-codec fixture with a machine with a keyword microphone
// (or without a detector), the API object's four interfaces, and nothing
// alive after a case but what the object holds for its keyword endpoint.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "support/malloc_spy.h"
#include "support/test_support.h"
#include "support/virtual_codec_test.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"

namespace orv::test {

using Microsoft::WRL::ComPtr;

inline constexpr int kIntMarker = 0x5A5A5A5A;
inline constexpr long kLongMarker = 0x1234567;
inline const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class KwsApiTest : public VirtualCodecTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the machine: a keyword microphone, or the same microphone
    // without its detector pin; `adapter` becomes the adapter section.
    void LoadMachine(bool withDetector, const nlohmann::json& adapter = nlohmann::json::object());
    // Creates the API object afresh through COM; its set-up binds the detector.
    void CreateApi();
    void ReleaseApi();
    // Runs whileHeld while another thread holds the object lock (its open of
    // the buffered speech stream is blocked inside the audio client) for
    // longer than the lock's wait.
    void WhileAnotherThreadHoldsTheObjectLock(const std::function<void()>& whileHeld);
    // Changes the adapter state through the control API.
    template <typename Change>
    void ChangeAdapterState(Change change)
    {
        VcAdapterState state{};
        ASSERT_HR(S_OK, VcGetAdapterState(&state));
        change(state);
        ASSERT_HR(S_OK, VcSetAdapterState(&state));
    }

public:
    // Public, so that case tables outside the fixture can call through them.
    vcodec::Shape m_mic;
    ComPtr<IOrvWovApi> m_api;
    ComPtr<IOrvWovSettings> m_settings;
    ComPtr<IOrvWovSettings2> m_settings2;
    ComPtr<IOrvWovTraining> m_training;
    // Virtual-codec objects alive right after the object was created: what
    // the object holds for its keyword endpoint.
    LONG m_liveAfterCreate = 0;
};

// The same machine without the detector pin: no keyword endpoint, so no
// adapter CLSID, is ever found.
class KwsApiWithoutDetectorTest : public KwsApiTest
{
protected:
    void SetUp() override
    {
        KwsApiTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadMachine(false));
        ASSERT_NO_FATAL_FAILURE(CreateApi());
        VcClearAdapterCalls();
    }
};

// The adapter calls logged since the last clear, optionally of one method.
std::vector<VcAdapterCall> AdapterCalls(const char* method = nullptr);
UINT32 CountAdapterCalls(const char* method);
// The state of the machine's one detector.
VcDetectorState DetectorState();

} // namespace orv::test
