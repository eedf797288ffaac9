// The shipped machine descriptions load, and give the machines they describe.
#include "components_fixture.h"
#include "support/test_files.h"

#include <string>

namespace vcodec::test {
namespace {

constexpr wchar_t kMic[] = L"{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}";
constexpr UINT32 kSampleFrames = 45216; // sim/data/hey-orvane.wav

class MachinesTest : public ComponentsTest
{
protected:
    UINT Count(EDataFlow flow)
    {
        ComPtr<IMMDeviceCollection> devices;
        UINT n = 0;
        EXPECT_HR(S_OK, Enumerator()->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &devices));
        if (devices)
            EXPECT_HR(S_OK, devices->GetCount(&n));
        return n;
    }
};

TEST_F(MachinesTest, EachShippedDescriptionLoads)
{
    const struct
    {
        const wchar_t* file;
        UINT capture, render;
        bool keywordMicrophone;
        UINT detectors;
    } machines[] = {
        {L"laptop-kws.json", 1, 1, true, 1},
        {L"no-kws.json", 1, 1, false, 0},
        {L"two-detectors.json", 2, 1, true, 2},
        {L"usb-headset.json", 2, 2, true, 1},
    };
    for (const auto& m : machines) {
        const std::wstring path = orv::test::TestDataPath(std::wstring(L"machines\\") + m.file);
        ASSERT_HR_MSG(S_OK, VcLoadMachineFile(path.c_str()), VcLastError());
        EXPECT_EQ(m.capture, Count(eCapture));
        EXPECT_EQ(m.render, Count(eRender));
        VcDetectorState state{};
        EXPECT_HR(m.keywordMicrophone ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND), VcGetDetectorState(kMic, &state));

        // The keyword microphone speaks the committed sample.
        ASSERT_HR(S_OK, VcCaptureStart(kMic));
        ASSERT_HR(S_OK, VcCaptureStop());
        UINT32 frames = 0;
        EXPECT_HR(S_OK, VcCaptureRecording(nullptr, 0, &frames));
        EXPECT_EQ(kSampleFrames, frames);
        UINT32 detectors = 0;
        for (const wchar_t* id : {kMic, L"{0.0.1.00000000}.{7a3c9e21-5b40-4f86-9d12-c0e4a8f7b602}"})
            detectors += SUCCEEDED(VcGetDetectorState(id, &state)) ? 1 : 0;
        EXPECT_EQ(m.detectors, detectors);
    }
}

TEST_F(MachinesTest, ShippedMachinesKeepTheAdapterStateInThePrefix)
{
    const std::wstring path = orv::test::TestDataPath(L"machines\\laptop-kws.json");
    ASSERT_HR(S_OK, VcLoadMachineFile(path.c_str()));
    const std::wstring file = VcAdapterStateFile();
    EXPECT_NE(std::wstring::npos, file.find(L"\\Orvane\\VirtualCodec\\adapter-state.json")) << file.c_str();
}

} // namespace
} // namespace vcodec::test
