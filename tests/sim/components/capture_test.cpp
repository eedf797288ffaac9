// VoxCapLib64.dll, loaded by path and called through its exports as the
// product calls them; and its variant without GetCapturePeakValue.
#include "components_fixture.h"
#include "support/test_files.h"

#include <vector>

namespace vcodec::test {
namespace {

class CaptureTest : public ComponentsTest
{
protected:
    void SetUp() override
    {
        ComponentsTest::SetUp();
        LoadKeywordMachine();
        m_library = ::LoadLibraryW(orv::test::TestFilePath(orv::test::TestFile::CaptureLibrary).c_str());
        ASSERT_NE(nullptr, m_library) << "error " << ::GetLastError();
        m_start = Export<PFN_StartCaptureRAW16kStream>("StartCaptureRAW16kStream");
        m_stop = Export<PFN_StopCaptureRAW16kStream>("StopCaptureRAW16kStream");
        m_get = Export<PFN_GetCaptureBuf>("GetCaptureBuf");
        m_peak = Export<PFN_GetCapturePeakValue>("GetCapturePeakValue");
        ASSERT_TRUE(m_start && m_stop && m_get && m_peak);
    }
    void TearDown() override
    {
        if (m_library)
            ::FreeLibrary(m_library);
        ComponentsTest::TearDown();
    }
    template <typename T>
    T Export(const char* name)
    {
        return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(m_library, name)));
    }
    // The bytes of the last recording, fetched as the product fetches them.
    std::vector<float> Fetch()
    {
        const ULONG_PTR bytes = m_get(nullptr);
        EXPECT_EQ(0u, bytes % sizeof(float));
        std::vector<float> frames(bytes / sizeof(float));
        BYTE* destination = reinterpret_cast<BYTE*>(frames.data());
        EXPECT_EQ(bytes, m_get(&destination));
        return frames;
    }

    HMODULE m_library = nullptr;
    PFN_StartCaptureRAW16kStream m_start = nullptr;
    PFN_StopCaptureRAW16kStream m_stop = nullptr;
    PFN_GetCaptureBuf m_get = nullptr;
    PFN_GetCapturePeakValue m_peak = nullptr;
};

// The library's start and stop pass the call gate: a refused start leaves
// nothing running, a refused stop leaves the capture running and nothing to
// fetch, and the next stop ends it.
TEST_F(CaptureTest, StartAndStopCanBeMadeToFail)
{
    ASSERT_HR(S_OK, VcInjectFault("VoxCapLib64", "StartCaptureRAW16kStream", 1, E_OUTOFMEMORY));
    EXPECT_EQ(0u, m_start(MicId().c_str()));
    VcCaptureState state{};
    ASSERT_HR(S_OK, VcGetCaptureState(&state));
    EXPECT_FALSE(state.fRunning);
    ASSERT_EQ(1u, m_start(MicId().c_str()));
    ASSERT_HR(S_OK, VcInjectFault("VoxCapLib64", "StopCaptureRAW16kStream", 1, E_FAIL));
    EXPECT_EQ(0u, m_stop());
    EXPECT_EQ(0u, m_get(nullptr));
    ASSERT_HR(S_OK, VcGetCaptureState(&state));
    EXPECT_TRUE(state.fRunning);
    EXPECT_EQ(2u, VcCountCalls("VoxCapLib64", "StartCaptureRAW16kStream"));
    EXPECT_EQ(0u, m_stop()) << "the library itself no longer records";
    ASSERT_HR(S_OK, VcCaptureStop());
}

TEST_F(CaptureTest, RecordsTheEndpointsSpeechSource)
{
    ASSERT_EQ(1u, m_start(MicId().c_str()));
    VcCaptureState state{};
    ASSERT_HR(S_OK, VcGetCaptureState(&state));
    EXPECT_TRUE(state.fRunning);
    EXPECT_EQ(MicId(), state.EndpointId);
    ASSERT_EQ(1u, m_stop());
    const std::vector<float> frames = Fetch();
    EXPECT_EQ(16000u, frames.size()) << "the default source: one second of tone";
    float peak = 0.0f;
    for (float f : frames)
        peak = std::max(peak, std::fabs(f));
    EXPECT_NEAR(0.25f, peak, 0.01f);
    EXPECT_NEAR(0.25 * 32767, static_cast<double>(m_peak()), 330.0);
    ASSERT_HR(S_OK, VcGetCaptureState(&state));
    EXPECT_FALSE(state.fRunning);
    EXPECT_EQ(16000u, state.nFrames);
}

TEST_F(CaptureTest, RecordsWhatTheControlApiSet)
{
    const float frames[] = {0.5f, -0.25f, 0.125f};
    ASSERT_HR(S_OK, VcSetCaptureSpeech(frames, 3));
    ASSERT_EQ(1u, m_start(MicId().c_str()));
    ASSERT_EQ(1u, m_stop());
    EXPECT_EQ(std::vector<float>(frames, frames + 3), Fetch());
    EXPECT_EQ(16384u, m_peak());

    ASSERT_HR(S_OK, VcSetCaptureSpeech(nullptr, 0));
    ASSERT_EQ(1u, m_start(MicId().c_str()));
    ASSERT_EQ(1u, m_stop());
    EXPECT_EQ(0u, m_get(nullptr)) << "an empty recording";
}

TEST_F(CaptureTest, TheCaptureSectionSetsTheLength)
{
    MachineBuilder m;
    KeywordMachineJson(nlohmann::json(), &m);
    m.Section("capture") = {{"seconds", 0.5}};
    ASSERT_HR(S_OK, m.Load());
    ASSERT_EQ(1u, m_start(MicId().c_str()));
    ASSERT_EQ(1u, m_stop());
    EXPECT_EQ(8000u * sizeof(float), m_get(nullptr));
    m.Section("capture") = {{"seconds", -1}};
    EXPECT_HR(E_INVALIDARG, m.Load());
}

TEST_F(CaptureTest, RefusesWhatCannotBeRecorded)
{
    EXPECT_EQ(0u, m_start(nullptr));
    EXPECT_EQ(0u, m_start(L"{0.0.1.00000000}.{no-such-endpoint}"));
    EXPECT_EQ(0u, m_stop()) << "nothing runs";
    ASSERT_EQ(1u, m_start(MicId().c_str()));
    EXPECT_EQ(0u, m_start(MicId().c_str())) << "a second start while one runs";
    VcCaptureState state{};
    ASSERT_HR(S_OK, VcGetCaptureState(&state));
    EXPECT_EQ(1u, state.nStarts);
    EXPECT_EQ(1u, state.nRefusedStarts) << "the two refused before reaching the virtual codec are not counted";
    ASSERT_EQ(1u, m_stop());
    BYTE* none = nullptr;
    EXPECT_EQ(0u, m_get(&none));
}

TEST(CaptureVariant, WithoutPeakExportsOnlyThree)
{
    HMODULE library = ::LoadLibraryW(orv::test::TestFilePath(orv::test::TestFile::CaptureLibraryWithoutPeak).c_str());
    ASSERT_NE(nullptr, library) << "error " << ::GetLastError();
    for (const char* name : {"StartCaptureRAW16kStream", "StopCaptureRAW16kStream", "GetCaptureBuf"})
        EXPECT_NE(nullptr, reinterpret_cast<void*>(::GetProcAddress(library, name))) << name;
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(::GetProcAddress(library, "GetCapturePeakValue")));
    ::FreeLibrary(library);
}

} // namespace
} // namespace vcodec::test
