// Keyword recording through COM on the virtual codec, with the capture library
// placed in the system folder for each case: every row of the recording state
// table, an empty capture, a lost allocation, and the release of an object that
// is still recording. White-box, a capture library that moves the pointer it
// is given.
#include <cstring>
#include <thread>
#include <vector>

#include "capture_library.h"
#include "detection/api_shell.h"
#include "kws_fixture.h"

namespace orv::test {
namespace {

class RecordingTest : public KwsApiTest
{
protected:
    void SetUp() override
    {
        m_placed.Library(CaptureLibrary::Complete, SystemFolder());
        ORV_SKIP_IF_REFUSED(m_placed);
        KwsApiTest::SetUp();
        VcResetCaptureSpeech();
    }
    void TearDown() override
    {
        VcResetCaptureSpeech();
        KwsApiTest::TearDown();
        EXPECT_FALSE(CaptureLibraryLoaded());
        EXPECT_EQ("", m_placed.Remove()) << "the placed capture library could not be removed";
    }

    CaptureLibraryPlacement m_placed;

    static VcCaptureState CaptureState()
    {
        VcCaptureState state{};
        EXPECT_HR(S_OK, VcGetCaptureState(&state));
        return state;
    }

    // What the next recording holds.
    static std::vector<float> SetSpeech(UINT32 frames)
    {
        std::vector<float> speech(frames);
        for (UINT32 i = 0; i < frames; ++i)
            speech[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
        EXPECT_HR(S_OK, VcSetCaptureSpeech(speech.data(), frames));
        return speech;
    }
};

// Idle, start succeeds: Recording on the keyword endpoint. Recording, stop:
// the bytes, and Idle again with the library unloaded.
TEST_F(RecordingTest, StartThenStopHandsOutTheCapture)
{
    const std::vector<float> speech = SetSpeech(1600);
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());
    EXPECT_TRUE(CaptureLibraryLoaded());
    VcCaptureState state = CaptureState();
    EXPECT_TRUE(state.fRunning);
    EXPECT_EQ(1u, state.nStarts);
    EXPECT_EQ(m_mic.EndpointId(), std::wstring(state.EndpointId));

    unsigned char* recording = nullptr;
    long cbRecording = kLongMarker;
    ASSERT_HR(S_OK, m_training->StopRecordingKeyword(&recording, &cbRecording));
    ASSERT_NE(nullptr, recording);
    ASSERT_EQ(static_cast<long>(speech.size() * sizeof(float)), cbRecording);
    EXPECT_EQ(0, std::memcmp(speech.data(), recording, cbRecording));
    ::CoTaskMemFree(recording);

    EXPECT_FALSE(CaptureLibraryLoaded());
    state = CaptureState();
    EXPECT_FALSE(state.fRunning);
    EXPECT_EQ(1u, state.nStops);

    // Idle again: a stop has nothing to hand out.
    recording = reinterpret_cast<unsigned char*>(0x1);
    cbRecording = kLongMarker;
    EXPECT_HR(E_FAIL, m_training->StopRecordingKeyword(&recording, &cbRecording));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(0x1), recording);
    EXPECT_EQ(kLongMarker, cbRecording);
}

// Recording, start: S_OK, and neither a reload nor a restart of the capture.
TEST_F(RecordingTest, ASecondStartLeavesTheCaptureAlone)
{
    SetSpeech(160);
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());
    EXPECT_HR(S_OK, m_training->StartRecordingKeyword());
    const VcCaptureState state = CaptureState();
    EXPECT_EQ(1u, state.nStarts);
    EXPECT_EQ(0u, state.nRefusedStarts);

    unsigned char* recording = nullptr;
    long cbRecording = 0;
    ASSERT_HR(S_OK, m_training->StopRecordingKeyword(&recording, &cbRecording));
    ::CoTaskMemFree(recording);
    // One stop unloads it: the second start took no reference of its own.
    EXPECT_FALSE(CaptureLibraryLoaded());
}

// Recording, stop with a null argument: E_INVALIDARG and still Recording; a
// later stop still returns the recording.
TEST_F(RecordingTest, AStopWithANullArgumentKeepsRecording)
{
    const std::vector<float> speech = SetSpeech(320);
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());

    unsigned char* recording = reinterpret_cast<unsigned char*>(0x1);
    long cbRecording = kLongMarker;
    EXPECT_HR(E_INVALIDARG, m_training->StopRecordingKeyword(nullptr, &cbRecording));
    EXPECT_HR(E_INVALIDARG, m_training->StopRecordingKeyword(&recording, nullptr));
    EXPECT_HR(E_INVALIDARG, m_training->StopRecordingKeyword(nullptr, nullptr));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(0x1), recording);
    EXPECT_EQ(kLongMarker, cbRecording);
    EXPECT_TRUE(CaptureState().fRunning);
    EXPECT_TRUE(CaptureLibraryLoaded());

    recording = nullptr;
    ASSERT_HR(S_OK, m_training->StopRecordingKeyword(&recording, &cbRecording));
    ASSERT_EQ(static_cast<long>(speech.size() * sizeof(float)), cbRecording);
    EXPECT_EQ(0, std::memcmp(speech.data(), recording, cbRecording));
    ::CoTaskMemFree(recording);
}

// Idle, stop: E_FAIL, nothing written, nothing loaded.
TEST_F(RecordingTest, AStopWithoutAStartFails)
{
    unsigned char* recording = reinterpret_cast<unsigned char*>(0x1);
    long cbRecording = kLongMarker;
    EXPECT_HR(E_FAIL, m_training->StopRecordingKeyword(&recording, &cbRecording));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(0x1), recording);
    EXPECT_EQ(kLongMarker, cbRecording);
    EXPECT_FALSE(CaptureLibraryLoaded());
    EXPECT_EQ(0u, CaptureState().nStops);
}

TEST_F(RecordingTest, AnEmptyCaptureGivesAnEmptyBlock)
{
    ASSERT_HR(S_OK, VcSetCaptureSpeech(nullptr, 0));
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());
    unsigned char* recording = nullptr;
    long cbRecording = kLongMarker;
    ASSERT_HR(S_OK, m_training->StopRecordingKeyword(&recording, &cbRecording));
    EXPECT_EQ(0, cbRecording);
    EXPECT_NE(nullptr, recording) << "a zero-length block the client frees";
    ::CoTaskMemFree(recording);
    EXPECT_FALSE(CaptureLibraryLoaded());
}


// Recording, stop without memory for the bytes: E_OUTOFMEMORY, the recording
// is lost and the library unloaded.
TEST_F(RecordingTest, NoMemoryForTheBytesLosesTheRecording)
{
    // A size that nothing else of the stop allocates.
    const UINT32 frames = 12345;
    SetSpeech(frames);
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());

    unsigned char* recording = reinterpret_cast<unsigned char*>(0x1);
    long cbRecording = kLongMarker;
    HRESULT hr = E_UNEXPECTED;
    int failed = 0;
    {
        MallocSpy spy;
        ASSERT_HR(S_OK, spy.RegisterResult());
        spy.FailSize(frames * sizeof(float));
        hr = m_training->StopRecordingKeyword(&recording, &cbRecording);
        failed = spy.FailedCount();
    }
    EXPECT_HR(E_OUTOFMEMORY, hr);
    EXPECT_EQ(1, failed);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(0x1), recording);
    EXPECT_EQ(kLongMarker, cbRecording);
    EXPECT_FALSE(CaptureLibraryLoaded());
    EXPECT_FALSE(CaptureState().fRunning);

    EXPECT_HR(E_FAIL, m_training->StopRecordingKeyword(&recording, &cbRecording));
}

// The object goes while recording: the capture is stopped, its bytes dropped
// and the library unloaded.
TEST_F(RecordingTest, ReleasingTheObjectStopsTheRecording)
{
    SetSpeech(160);
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());
    ASSERT_TRUE(CaptureState().fRunning);
    ReleaseApi();
    const VcCaptureState state = CaptureState();
    EXPECT_FALSE(state.fRunning);
    EXPECT_EQ(1u, state.nStops);
    EXPECT_FALSE(CaptureLibraryLoaded());
}

// Idle, start fails when no keyword detector is known: the failure of
// GetEndpointID, nothing captured, the library unloaded again.
TEST_F(RecordingTest, AStartWithoutADetectorLoadsNothing)
{
    ASSERT_NO_FATAL_FAILURE(LoadMachine(false));
    ASSERT_NO_FATAL_FAILURE(CreateApi());
    EXPECT_HR(kNotFound, m_training->StartRecordingKeyword());
    EXPECT_FALSE(CaptureLibraryLoaded());
    EXPECT_EQ(0u, CaptureState().nStarts);

    unsigned char* recording = nullptr;
    long cbRecording = 0;
    EXPECT_HR(E_FAIL, m_training->StopRecordingKeyword(&recording, &cbRecording));
}

// The object lock held elsewhere for longer than its wait: E_FAIL, and
// nothing loaded or started.
TEST_F(RecordingTest, AStartThatCannotTakeTheObjectLockChangesNothing)
{
    WhileAnotherThreadHoldsTheObjectLock([&] {
        EXPECT_HR(E_FAIL, m_training->StartRecordingKeyword());
        EXPECT_FALSE(CaptureLibraryLoaded());
        EXPECT_EQ(0u, CaptureState().nStarts);
    });
}

// A capture library that moves the pointer it is handed, to the end of what it
// wrote, as a cursor.
constexpr BYTE kCaptured[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
ULONG_PTR WINAPI StopCapture()
{
    return 1;
}
ULONG_PTR WINAPI GetCaptureBufMovingThePointer(BYTE** ppDestination)
{
    if (!ppDestination)
        return sizeof(kCaptured);
    std::memcpy(*ppDestination, kCaptured, sizeof(kCaptured));
    *ppDestination += sizeof(kCaptured);
    return sizeof(kCaptured);
}

// The client still gets the block's own address, which it can free: the
// library was given a copy of it.
TEST(RecordingWhiteBox, ALibraryThatMovesThePointerItIsGivenStillHandsOutTheBlock)
{
    ComScope com;
    ApiShell api;
    // The recorder frees the library at the stop: a reference of the test's own.
    ApiPeer::SetRecording(api, ::LoadLibraryW(L"kernel32.dll"), StopCapture, GetCaptureBufMovingThePointer);
    unsigned char* recording = nullptr;
    long cbRecording = 0;
    ASSERT_HR(S_OK, api.StopRecordingKeyword(&recording, &cbRecording));
    ASSERT_EQ(static_cast<long>(sizeof(kCaptured)), cbRecording);
    ComPtr<IMalloc> malloc;
    ASSERT_HR(S_OK, ::CoGetMalloc(1, &malloc));
    ASSERT_EQ(1, malloc->DidAlloc(recording)) << "not a block of the task allocator";
    EXPECT_EQ(sizeof(kCaptured), malloc->GetSize(recording));
    EXPECT_EQ(0, std::memcmp(kCaptured, recording, sizeof(kCaptured)));
    ::CoTaskMemFree(recording);
}

} // namespace
} // namespace orv::test
