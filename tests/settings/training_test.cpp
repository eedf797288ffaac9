// User keyword training through COM on the virtual codec: argument checks
// before any adapter exists, the recordings as the adapter receives them, the
// detailed result, and the re-arm conditions of Generate and Delete.
#include <mfobjects.h>

#include <cmath>
#include <vector>

#include "kws_fixture.h"

namespace orv::test {
namespace {

// Recordings the virtual adapter accepts: whole float frames loud enough.
std::vector<BYTE> SpokenRecording(UINT32 frames, float amplitude = 0.5f)
{
    std::vector<float> samples(frames);
    for (UINT32 i = 0; i < frames; ++i)
        samples[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
    const auto* bytes = reinterpret_cast<const BYTE*>(samples.data());
    return {bytes, bytes + frames * sizeof(float)};
}

nlohmann::json ShortRecordingsAccepted()
{
    return {{"minRecordingFrames", 16}};
}

class TrainingTest : public KwsApiTest
{
protected:
    void SetUp() override
    {
        KwsApiTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadMachine(true, ShortRecordingsAccepted()));
        ASSERT_NO_FATAL_FAILURE(CreateApi());
        VcClearAdapterCalls();
        VcClearLogs();
    }

    HRESULT Generate(std::vector<std::vector<BYTE>>& recordings, int* pResult)
    {
        std::vector<unsigned char*> pointers;
        std::vector<long> sizes;
        for (auto& r : recordings)
        {
            pointers.push_back(r.data());
            sizes.push_back(static_cast<long>(r.size()));
        }
        return m_training->GenerateUserKeywordModel(static_cast<unsigned long>(recordings.size()), pointers.data(),
                                                    sizes.data(), pResult);
    }
};

TEST_F(TrainingTest, GetCapabilitiesReportsTheEngineOfTheLastRefresh)
{
    struct
    {
        nlohmann::json engine;
        eKwsProvider expected;
    } const cases[] = {
        {"cyberon", eKwsProvider_Cyberon},
        {"sensory", eKwsProvider_Sensory},
        {7, eKwsProvider_Unknown},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.engine.dump());
        ASSERT_NO_FATAL_FAILURE(LoadMachine(true, {{"engine", c.engine}}));
        ASSERT_NO_FATAL_FAILURE(CreateApi());
        VcClearAdapterCalls();
        eKwsProvider provider = static_cast<eKwsProvider>(kIntMarker);
        EXPECT_HR(S_OK, m_training->GetCapabilities(&provider));
        EXPECT_EQ(c.expected, provider);
        EXPECT_EQ(0u, VcAdapterCallCount()) << "GetCapabilities asks no adapter";
    }
    EXPECT_HR(E_INVALIDARG, m_training->GetCapabilities(nullptr));
}

TEST_F(TrainingTest, VerifyPassesTheRecordingWithItsEndIndex)
{
    for (UINT32 frames : {16u, 1000u})
    {
        SCOPED_TRACE(frames);
        std::vector<BYTE> recording = SpokenRecording(frames);
        VcClearAdapterCalls();
        int result = kIntMarker;
        EXPECT_HR(S_OK, m_training->VerifyUserKeyword(recording.data(), static_cast<long>(recording.size()), &result));
        EXPECT_EQ(VC_KWS_TRAIN_OK, result);

        const auto calls = AdapterCalls("VerifyUserKeyword");
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(1u, calls[0].KeywordId);
        EXPECT_EQ(0x0409u, calls[0].LangId);
        EXPECT_EQ(static_cast<LONG>(recording.size()) - 1, calls[0].EndPosition[0]);
        EXPECT_EQ(recording.size(), calls[0].BufferLength[0]);
        EXPECT_EQ(VcHashBytes(recording.data(), static_cast<UINT32>(recording.size())), calls[0].BufferHash[0]);
        EXPECT_NE(0u, calls[0].Pointer[0]) << "a model stream";
        EXPECT_EQ(1u, CountAdapterCalls("GetTrainingResult"));
        EXPECT_EQ(0, VcAdapterInstances());
    }
}

// A 1-byte recording goes out with end index 0; the adapter refuses it, and
// the client still gets the adapter's detailed result.
TEST_F(TrainingTest, AFailedVerificationStillFillsTheResult)
{
    BYTE oneByte[1] = {0x42};
    int result = kIntMarker;
    EXPECT_HR(VC_KWS_E_BAD_RECORDING, m_training->VerifyUserKeyword(oneByte, 1, &result));
    EXPECT_EQ(VC_KWS_TRAIN_BAD_FORMAT, result);
    const auto calls = AdapterCalls("VerifyUserKeyword");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0, calls[0].EndPosition[0]);
    EXPECT_EQ(1u, calls[0].BufferLength[0]);

    // Without a result pointer the adapter is not asked for it.
    VcClearAdapterCalls();
    EXPECT_HR(VC_KWS_E_BAD_RECORDING, m_training->VerifyUserKeyword(oneByte, 1, nullptr));
    EXPECT_EQ(0u, CountAdapterCalls("GetTrainingResult"));
}

TEST_F(TrainingTest, VerifyRefusesAMissingOrEmptyRecordingBeforeAnyAdapter)
{
    BYTE data[8] = {};
    struct
    {
        unsigned char* pRecording;
        long cbSize;
    } const cases[] = {{nullptr, 8}, {data, 0}, {data, -1}, {nullptr, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.cbSize);
        int result = kIntMarker;
        EXPECT_HR(E_INVALIDARG, m_training->VerifyUserKeyword(c.pRecording, c.cbSize, &result));
        EXPECT_EQ(kIntMarker, result);
    }
    EXPECT_EQ(0u, VcAdapterCallCount());
}

TEST_F(TrainingTest, GenerateRefusesBadArgumentsBeforeAnyAdapter)
{
    BYTE a[8] = {}, b[8] = {}, c[8] = {};
    unsigned char* three[] = {a, b, c};
    unsigned char* secondNull[] = {a, nullptr, c};
    long sizes[] = {8, 8, 8};
    long secondEmpty[] = {8, 0, 8};
    long thirdNegative[] = {8, 8, -4};
    struct
    {
        const char* label;
        unsigned long count;
        unsigned char** recordings;
        long* sizes;
    } const cases[] = {
        {"two recordings", 2, three, sizes},
        {"no recordings", 0, three, sizes},
        {"null recording array", 3, nullptr, sizes},
        {"null size array", 3, three, nullptr},
        {"second recording null", 3, secondNull, sizes},
        {"second recording empty", 3, three, secondEmpty},
        {"third size negative", 3, three, thirdNegative},
    };
    for (const auto& t : cases)
    {
        SCOPED_TRACE(t.label);
        int result = kIntMarker;
        EXPECT_HR(E_INVALIDARG, m_training->GenerateUserKeywordModel(t.count, t.recordings, t.sizes, &result));
        EXPECT_EQ(kIntMarker, result);
    }
    EXPECT_EQ(0u, VcAdapterCallCount());
}

// The adapter receives every recording in its own media buffer, the end
// indices (size - 1; 0 for a 1-byte recording), the fixed keyword selector and
// the count; a refusal still fills the result.
TEST_F(TrainingTest, GeneratePassesEveryRecordingWithItsEndIndex)
{
    std::vector<std::vector<BYTE>> recordings = {{0x42}, SpokenRecording(16), SpokenRecording(400),
                                                 SpokenRecording(20)};
    int result = kIntMarker;
    const HRESULT hr = Generate(recordings, &result);
    EXPECT_HR(VC_KWS_E_BAD_RECORDING, hr);
    EXPECT_EQ(VC_KWS_TRAIN_BAD_FORMAT, result);

    const auto calls = AdapterCalls("ComputeAndAddUserModelData");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(4u, calls[0].Count);
    EXPECT_EQ(1u, calls[0].KeywordId);
    EXPECT_EQ(0x0409u, calls[0].LangId);
    for (size_t i = 0; i < recordings.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<LONG>(recordings[i].size()) - 1, calls[0].EndPosition[i]);
        EXPECT_EQ(recordings[i].size(), calls[0].BufferLength[i]);
        EXPECT_EQ(VcHashBytes(recordings[i].data(), static_cast<UINT32>(recordings[i].size())),
                  calls[0].BufferHash[i]);
    }
    EXPECT_EQ(1u, CountAdapterCalls("GetTrainingResult"));
    EXPECT_EQ(0u, CountAdapterCalls("BuildArmingPatternData"));
    EXPECT_EQ(0, VcAdapterInstances());
}

// No memory for the end indices or for the buffer array: E_OUTOFMEMORY before
// the adapter is called, and the result untouched.
TEST_F(TrainingTest, NoMemoryForTheRecordingArraysFailsBeforeTheAdapter)
{
    // Seven recordings: arrays of 28 and 56 bytes, sizes nothing else of the
    // call allocates.
    constexpr unsigned long kCount = 7;
    for (SIZE_T cb : {kCount * sizeof(LONG), kCount * sizeof(IMFMediaBuffer*)})
    {
        SCOPED_TRACE(cb);
        std::vector<std::vector<BYTE>> recordings(kCount, SpokenRecording(40));
        VcClearAdapterCalls();
        int result = kIntMarker;
        HRESULT hr = E_UNEXPECTED;
        int failed = 0;
        {
            MallocSpy spy;
            ASSERT_HR(S_OK, spy.RegisterResult());
            spy.FailSize(cb);
            hr = Generate(recordings, &result);
            failed = spy.FailedCount();
        }
        EXPECT_HR(E_OUTOFMEMORY, hr);
        EXPECT_GE(failed, 1);
        EXPECT_EQ(kIntMarker, result);
        EXPECT_EQ(0u, CountAdapterCalls("ComputeAndAddUserModelData"));
        EXPECT_EQ(0u, CountAdapterCalls("GetTrainingResult"));
    }
}

TEST_F(TrainingTest, AGeneratedModelReArmsOnlyWhileTheUserKeywordIsEnabled)
{
    for (BOOL fUserKeyword : {FALSE, TRUE})
    {
        SCOPED_TRACE(fUserKeyword);
        ChangeAdapterState([&](VcAdapterState& s) {
            s.fUserModel = fUserKeyword; // the user keyword can be on only with a model
            s.fUserKeyword = fUserKeyword;
        });
        std::vector<std::vector<BYTE>> recordings = {SpokenRecording(16), SpokenRecording(32), SpokenRecording(48)};
        const UINT32 loadsBefore = DetectorState().nPatternLoads;
        VcClearAdapterCalls();
        int result = kIntMarker;
        EXPECT_HR(S_OK, Generate(recordings, &result));
        EXPECT_EQ(VC_KWS_TRAIN_OK, result);
        EXPECT_EQ(fUserKeyword ? 1u : 0u, CountAdapterCalls("BuildArmingPatternData"));
        EXPECT_EQ(loadsBefore + (fUserKeyword ? 1u : 0u), DetectorState().nPatternLoads);

        long fTrained = kLongMarker;
        EXPECT_HR(S_OK, m_training->IsTrainedUser(&fTrained));
        EXPECT_EQ(1, fTrained);
    }
}

TEST_F(TrainingTest, AFailedGenerationDoesNotReArm)
{
    ChangeAdapterState([](VcAdapterState& s) {
        s.fUserModel = TRUE;
        s.fUserKeyword = TRUE;
    });
    ASSERT_HR(S_OK, VcInjectFault("IKeywordDetectorOemAdapter", "ComputeAndAddUserModelData", 1, E_ACCESSDENIED));
    std::vector<std::vector<BYTE>> recordings = {SpokenRecording(16), SpokenRecording(32), SpokenRecording(48)};
    int result = kIntMarker;
    EXPECT_HR(E_ACCESSDENIED, Generate(recordings, &result));
    EXPECT_NE(kIntMarker, result) << "the result is read after a failing adapter call too";
    EXPECT_EQ(0u, CountAdapterCalls("BuildArmingPatternData"));
}

// Deleting re-arms whenever keyword spotting is supported, also with the user
// keyword disabled; a failed delete does not.
TEST_F(TrainingTest, DeleteReArmsWheneverSupported)
{
    ChangeAdapterState([](VcAdapterState& s) {
        s.fUserModel = TRUE;
        s.fUserKeyword = FALSE;
        s.fDefaultKeyword = TRUE;
    });
    EXPECT_HR(S_OK, m_training->DeleteUserKeywordModel());
    EXPECT_EQ(1u, CountAdapterCalls("DeleteUserModel"));
    EXPECT_EQ(1u, CountAdapterCalls("BuildArmingPatternData"));
    long fTrained = kLongMarker;
    EXPECT_HR(S_OK, m_training->IsTrainedUser(&fTrained));
    EXPECT_EQ(0, fTrained);

    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings", "DeleteUserModel", 1, E_ACCESSDENIED));
    VcClearAdapterCalls();
    EXPECT_HR(E_ACCESSDENIED, m_training->DeleteUserKeywordModel());
    EXPECT_EQ(0u, CountAdapterCalls("BuildArmingPatternData"));
}

TEST_F(TrainingTest, IsTrainedUserPassesTheClientsPointer)
{
    long fTrained = kLongMarker;
    EXPECT_HR(S_OK, m_training->IsTrainedUser(&fTrained));
    EXPECT_EQ(0, fTrained);
    auto calls = AdapterCalls("IsTrainedUser");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(&fTrained), calls[0].Pointer[0]);

    VcClearAdapterCalls();
    const HRESULT hr = m_training->IsTrainedUser(nullptr);
    calls = AdapterCalls("IsTrainedUser");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].Pointer[0]);
    EXPECT_HR(calls[0].hr, hr);
}

using TrainingWithoutDetectorTest = KwsApiWithoutDetectorTest;

TEST_F(TrainingWithoutDetectorTest, EveryAdapterMethodFailsAndTheProviderIsUnknown)
{
    eKwsProvider provider = static_cast<eKwsProvider>(kIntMarker);
    EXPECT_HR(S_OK, m_training->GetCapabilities(&provider));
    EXPECT_EQ(eKwsProvider_Unknown, provider);

    // No adapter CLSID is known: the empty CLSID is registered nowhere.
    const HRESULT expected = REGDB_E_CLASSNOTREG;
    std::vector<BYTE> a = SpokenRecording(16), b = SpokenRecording(16), c = SpokenRecording(16);
    unsigned char* recordings[] = {a.data(), b.data(), c.data()};
    long sizes[] = {64, 64, 64};
    int result = kIntMarker;
    long fTrained = kLongMarker;
    EXPECT_HR(expected, m_training->VerifyUserKeyword(a.data(), 64, &result));
    EXPECT_HR(expected, m_training->GenerateUserKeywordModel(3, recordings, sizes, &result));
    EXPECT_HR(expected, m_training->DeleteUserKeywordModel());
    EXPECT_HR(expected, m_training->IsTrainedUser(&fTrained));
    EXPECT_EQ(kIntMarker, result);
    EXPECT_EQ(kLongMarker, fTrained);
    EXPECT_EQ(0u, VcAdapterCallCount());
}

} // namespace
} // namespace orv::test
