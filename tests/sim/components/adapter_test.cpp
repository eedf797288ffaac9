// The virtual keyword adapter, driven through COM as the product drives it.
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <shlwapi.h>

#include "components_fixture.h"

#include <cmath>
#include <vector>

namespace vcodec::test {
namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const KEYWORDSELECTOR kSelector{KwHeyCortana, 0x0409};

// A recording of 16 kHz float frames in a Media Foundation buffer, as the
// product passes recordings.
ComPtr<IMFMediaBuffer> Recording(const std::vector<float>& frames, DWORD extraBytes = 0)
{
    const DWORD bytes = static_cast<DWORD>(frames.size() * sizeof(float)) + extraBytes;
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_HR(S_OK, ::MFCreateMemoryBuffer(bytes, &buffer));
    BYTE* data = nullptr;
    EXPECT_HR(S_OK, buffer->Lock(&data, nullptr, nullptr));
    std::memset(data, 0, bytes);
    std::memcpy(data, frames.data(), frames.size() * sizeof(float));
    buffer->Unlock();
    EXPECT_HR(S_OK, buffer->SetCurrentLength(bytes));
    return buffer;
}

std::vector<float> Speech(size_t frames = 1600, float amplitude = 0.5f)
{
    std::vector<float> s(frames);
    for (size_t i = 0; i < frames; ++i)
        s[i] = amplitude * static_cast<float>(std::sin(static_cast<double>(i) * 0.17));
    return s;
}

class AdapterTest : public ComponentsTest
{
protected:
    void SetUp() override
    {
        ComponentsTest::SetUp();
        LoadKeywordMachine();
        m_adapter = CreateAdapter();
        ASSERT_TRUE(m_adapter);
        ASSERT_HR(S_OK, m_adapter.As(&m_settings));
        ASSERT_HR(S_OK, m_adapter.As(&m_settings2));
        ASSERT_HR(S_OK, m_settings->Initialize(1));
        VcClearAdapterCalls();
    }
    void TearDown() override
    {
        m_settings2.Reset();
        m_settings.Reset();
        m_adapter.Reset();
        ComponentsTest::TearDown();
    }

    // Trains a user model from three good recordings.
    void Train()
    {
        ComPtr<IMFMediaBuffer> r[3] = {Recording(Speech()), Recording(Speech(2000)), Recording(Speech(2400))};
        IMFMediaBuffer* buffers[3] = {r[0].Get(), r[1].Get(), r[2].Get()};
        LONG ends[3] = {1600 * 4 - 1, 2000 * 4 - 1, 2400 * 4 - 1};
        ASSERT_HR(S_OK, m_adapter->ComputeAndAddUserModelData(nullptr, kSelector, ends, buffers, 3));
    }

    VcAdapterCall LastCall()
    {
        VcAdapterCall call{};
        const UINT32 n = VcAdapterCallCount();
        EXPECT_GT(n, 0u);
        if (n)
            EXPECT_HR(S_OK, VcGetAdapterCall(n - 1, &call));
        return call;
    }

    // The pattern, checked for its size prefix; empty on failure.
    std::vector<BYTE> Pattern(HRESULT expected = S_OK)
    {
        SOUNDDETECTOR_PATTERNHEADER* header = reinterpret_cast<SOUNDDETECTOR_PATTERNHEADER*>(0x1);
        KEYWORDSELECTOR selector = kSelector;
        EXPECT_HR(expected, m_adapter->BuildArmingPatternData(nullptr, &selector, 1, &header));
        if (FAILED(expected)) {
            EXPECT_EQ(nullptr, header);
            return {};
        }
        std::vector<BYTE> bytes(reinterpret_cast<BYTE*>(header), reinterpret_cast<BYTE*>(header) + header->Size);
        ::CoTaskMemFree(header);
        return bytes;
    }
    static VcKwsPatternBody Body(const std::vector<BYTE>& pattern)
    {
        VcKwsPatternBody body{};
        if (pattern.size() >= sizeof(SOUNDDETECTOR_PATTERNHEADER) + sizeof(body))
            std::memcpy(&body, pattern.data() + sizeof(SOUNDDETECTOR_PATTERNHEADER), sizeof(body));
        return body;
    }

    ComPtr<IKeywordDetectorOemAdapter> m_adapter;
    ComPtr<IOrvKwsAdapterSettings> m_settings;
    ComPtr<IOrvKwsAdapterSettings2> m_settings2;
};

TEST_F(AdapterTest, ServesItsThreeInterfacesAndNoOther)
{
    ComPtr<IUnknown> unknown;
    EXPECT_HR(S_OK, m_adapter.As(&unknown));
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_HR(E_NOINTERFACE, m_adapter->QueryInterface(__uuidof(IAudioClient), &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(1, VcAdapterInstances());
    EXPECT_GE(VcLiveObjects(), 1);
}

TEST_F(AdapterTest, GetCapabilitiesHandsOutTaskMemArraysAndAReferencedMediaType)
{
    BOOL user = FALSE;
    KEYWORDID* keywords = nullptr;
    LANGID* langs = nullptr;
    ULONG nKeywords = 0, nLangs = 0;
    IMFMediaType* type = nullptr;
    ASSERT_HR(S_OK, m_adapter->GetCapabilities(&user, &keywords, &nKeywords, &langs, &nLangs, &type));
    EXPECT_TRUE(user);
    ASSERT_EQ(1u, nKeywords);
    EXPECT_EQ(KwHeyCortana, keywords[0]);
    ASSERT_EQ(1u, nLangs);
    EXPECT_EQ(0x0409, langs[0]);
    ASSERT_NE(nullptr, type);
    GUID major{}, subtype{};
    UINT32 channels = 0, rate = 0, bits = 0;
    EXPECT_HR(S_OK, type->GetGUID(MF_MT_MAJOR_TYPE, &major));
    EXPECT_HR(S_OK, type->GetGUID(MF_MT_SUBTYPE, &subtype));
    EXPECT_HR(S_OK, type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels));
    EXPECT_HR(S_OK, type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate));
    EXPECT_HR(S_OK, type->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits));
    EXPECT_EQ(MFMediaType_Audio, major);
    EXPECT_EQ(MFAudioFormat_Float, subtype);
    EXPECT_EQ(1u, channels);
    EXPECT_EQ(16000u, rate);
    EXPECT_EQ(32u, bits);
    EXPECT_EQ(0u, type->Release()) << "the caller's reference must be the only one";
    ::CoTaskMemFree(keywords);
    ::CoTaskMemFree(langs);
}

TEST_F(AdapterTest, GetCapabilitiesRefusesEachMissingPointer)
{
    for (int missing = 0; missing < 6; ++missing) {
        BOOL user = 7;
        KEYWORDID* keywords = reinterpret_cast<KEYWORDID*>(0x1);
        LANGID* langs = reinterpret_cast<LANGID*>(0x1);
        ULONG nKeywords = 7, nLangs = 7;
        IMFMediaType* type = reinterpret_cast<IMFMediaType*>(0x1);
        EXPECT_HR_MSG(E_POINTER, m_adapter->GetCapabilities(missing == 0 ? nullptr : &user,
                                                        missing == 1 ? nullptr : &keywords,
                                                        missing == 2 ? nullptr : &nKeywords,
                                                        missing == 3 ? nullptr : &langs,
                                                        missing == 4 ? nullptr : &nLangs,
                                                        missing == 5 ? nullptr : &type), "missing pointer " << missing);
        EXPECT_EQ(7, user);
        EXPECT_EQ(7u, nKeywords);
        EXPECT_EQ(reinterpret_cast<IMFMediaType*>(0x1), type);
    }
}

TEST_F(AdapterTest, PrivateMethodsWaitForInitializeOne)
{
    ComPtr<IOrvKwsAdapterSettings> fresh;
    ASSERT_HR(S_OK, CreateAdapter().As(&fresh));
    int engine = -5;
    EXPECT_HR(VC_KWS_E_NOT_INITIALIZED, fresh->GetEngineType(&engine));
    EXPECT_EQ(-5, engine);
    EXPECT_HR(E_INVALIDARG, fresh->Initialize(0));
    EXPECT_HR(VC_KWS_E_NOT_INITIALIZED, fresh->GetEngineType(&engine));
    EXPECT_HR(S_OK, fresh->Initialize(1));
    EXPECT_HR(S_OK, fresh->GetEngineType(&engine));
    EXPECT_EQ(0, engine);
}

TEST_F(AdapterTest, EngineTypeComesFromTheDescription)
{
    const struct
    {
        nlohmann::json engine;
        int expected;
    } cases[] = {{"cyberon", 0}, {"sensory", 1}, {7, 7}};
    for (const auto& c : cases) {
        LoadKeywordMachine({{"engine", c.engine}});
        ComPtr<IOrvKwsAdapterSettings> settings;
        ASSERT_HR(S_OK, CreateAdapter().As(&settings));
        ASSERT_HR(S_OK, settings->Initialize(1));
        int engine = -1;
        EXPECT_HR(S_OK, settings->GetEngineType(&engine));
        EXPECT_EQ(c.expected, engine) << c.engine.dump();
    }
}

TEST_F(AdapterTest, KeywordEnableKeepsTheValueAndLogsTheArgumentsUnchanged)
{
    int code = -1;
    ASSERT_HR(S_OK, m_settings->SetKeywordEnable(KwsKeywordDefault, 5, &code));
    EXPECT_EQ(VC_KWS_ERROR_NONE, code);
    VcAdapterCall call = LastCall();
    EXPECT_STREQ("SetKeywordEnable", call.pszMethod);
    EXPECT_EQ(0u, call.Kind);
    EXPECT_EQ(5, call.fEnable);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(&code), call.Pointer[0]);
    EXPECT_HR(S_OK, call.hr);

    LONG enabled = -1;
    EXPECT_HR(S_OK, m_settings->GetKeywordEnable(KwsKeywordDefault, &enabled));
    EXPECT_EQ(1, enabled);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(&enabled), LastCall().Pointer[0]);
    ASSERT_HR(S_OK, m_settings->SetKeywordEnable(KwsKeywordDefault, 0, &code));
    EXPECT_HR(S_OK, m_settings->GetKeywordEnable(KwsKeywordDefault, &enabled));
    EXPECT_EQ(0, enabled);
}

TEST_F(AdapterTest, KeywordEnableRefusals)
{
    const struct
    {
        UINT32 kind;
        LONG enable;
        HRESULT hr;
        int code;
    } cases[] = {
        {KwsKeywordUser, 1, VC_KWS_E_NO_USER_MODEL, VC_KWS_ERROR_NO_USER_MODEL},
        {2, 1, E_INVALIDARG, VC_KWS_ERROR_BAD_KIND},
    };
    for (const auto& c : cases) {
        int code = -1;
        EXPECT_HR_MSG(c.hr, m_settings->SetKeywordEnable(c.kind, c.enable, &code), "kind " << c.kind);
        EXPECT_EQ(c.code, code) << "kind " << c.kind;
    }
    LONG enabled = -1;
    EXPECT_HR(S_OK, m_settings->GetKeywordEnable(KwsKeywordUser, &enabled));
    EXPECT_EQ(0, enabled);
    EXPECT_HR(E_INVALIDARG, m_settings->GetKeywordEnable(2, &enabled));
}

TEST_F(AdapterTest, UserModelsUnsupportedRefuseTheUserKeyword)
{
    LoadKeywordMachine({{"supportsUserModels", false}});
    ComPtr<IOrvKwsAdapterSettings> settings;
    ASSERT_HR(S_OK, CreateAdapter().As(&settings));
    ASSERT_HR(S_OK, settings->Initialize(1));
    int code = -1;
    EXPECT_HR(VC_KWS_E_NOT_SUPPORTED, settings->SetKeywordEnable(KwsKeywordUser, 1, &code));
    EXPECT_EQ(VC_KWS_ERROR_NOT_SUPPORTED, code);
}

TEST_F(AdapterTest, EveryPrivateOutPointerIsChecked)
{
    UINT32 a = 0, b = 0;
    const HRESULT results[] = {
        m_settings->GetTrainingResult(nullptr),
        m_settings->GetEngineType(nullptr),
        m_settings->SetKeywordEnable(KwsKeywordDefault, 0, nullptr),
        m_settings->GetKeywordEnable(KwsKeywordDefault, nullptr),
        m_settings->SetAutoLogon(1, nullptr),
        m_settings->GetAutoLogon(nullptr),
        m_settings->SetWakeupCortana(0, nullptr),
        m_settings->GetWakeupCortana(nullptr),
        m_settings->IsTrainedUser(nullptr),
        m_settings->GetCortanaDetectorParams(&a, &b, nullptr),
        m_settings->GetAutoLogonDetectorParams(nullptr, &b),
        m_settings2->GetKeywordEnableSettings(&a, nullptr),
        m_settings2->SwitchDefaultKeyword(1, nullptr),
    };
    for (size_t i = 0; i < std::size(results); ++i)
        EXPECT_HR_MSG(E_POINTER, results[i], "call " << i);
    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    EXPECT_TRUE(state.fDefaultKeyword) << "a refused setter changed nothing";
    EXPECT_FALSE(state.fAutoLogon);
    EXPECT_TRUE(state.fWakeupCortana);
    EXPECT_EQ(0u, state.DefaultKeywordIndex);
}

TEST_F(AdapterTest, DetectorParamsFollowTheSettings)
{
    const struct
    {
        LONG cortana, autoLogon;
    } cases[] = {{1, 0}, {0, 1}, {0, 0}, {1, 1}};
    for (const auto& c : cases) {
        int code = -1;
        ASSERT_HR(S_OK, m_settings->SetWakeupCortana(c.cortana, &code));
        ASSERT_HR(S_OK, m_settings->SetAutoLogon(c.autoLogon, &code));
        LONG cortana = -1, autoLogon = -1;
        EXPECT_HR(S_OK, m_settings->GetWakeupCortana(&cortana));
        EXPECT_HR(S_OK, m_settings->GetAutoLogon(&autoLogon));
        EXPECT_EQ(c.cortana, cortana);
        EXPECT_EQ(c.autoLogon, autoLogon);
        UINT32 p[3] = {99, 99, 99};
        EXPECT_HR(S_OK, m_settings->GetCortanaDetectorParams(&p[0], &p[1], &p[2]));
        EXPECT_EQ(static_cast<UINT32>(c.cortana), p[0]);
        EXPECT_EQ(VC_KWS_CORTANA_PARAM_B, p[1]);
        EXPECT_EQ(VC_KWS_CORTANA_PARAM_C, p[2]);
        UINT32 q[2] = {99, 99};
        EXPECT_HR(S_OK, m_settings->GetAutoLogonDetectorParams(&q[0], &q[1]));
        EXPECT_EQ(VC_KWS_AUTOLOGON_PARAM_A, q[0]);
        EXPECT_EQ(static_cast<UINT32>(c.autoLogon), q[1]);
    }
}

TEST_F(AdapterTest, VerifyUserKeywordJudgesTheRecording)
{
    const struct
    {
        const char* name;
        std::vector<float> frames;
        LONG end; // -1: the whole recording
        HRESULT hr;
        int result;
    } cases[] = {
        {"speech", Speech(), -1, S_OK, VC_KWS_TRAIN_OK},
        {"silence", std::vector<float>(1600, 0.0f), -1, VC_KWS_E_BAD_RECORDING, VC_KWS_TRAIN_SILENT},
        {"short", Speech(100), -1, VC_KWS_E_BAD_RECORDING, VC_KWS_TRAIN_TOO_SHORT},
        {"partial frame", Speech(), 1600 * 4 - 2, VC_KWS_E_BAD_RECORDING, VC_KWS_TRAIN_BAD_FORMAT},
        {"end beyond buffer", Speech(), 1600 * 4, VC_KWS_E_BAD_RECORDING, VC_KWS_TRAIN_BAD_FORMAT},
        {"not a number", std::vector<float>(1600, NAN), -1, VC_KWS_E_BAD_RECORDING, VC_KWS_TRAIN_BAD_FORMAT},
    };
    for (const auto& c : cases) {
        auto buffer = Recording(c.frames);
        const LONG end = c.end >= 0 ? c.end : static_cast<LONG>(c.frames.size() * 4 - 1);
        EXPECT_HR_MSG(c.hr, m_adapter->VerifyUserKeyword(nullptr, KwHeyCortana, 0x0409, end, buffer.Get()), c.name);
        int result = -1;
        EXPECT_HR(S_OK, m_settings->GetTrainingResult(&result));
        EXPECT_EQ(c.result, result) << c.name;
    }
}

TEST_F(AdapterTest, VerifyUserKeywordLogsWhatArrived)
{
    const std::vector<float> frames = Speech();
    auto buffer = Recording(frames);
    const LONG end = static_cast<LONG>(frames.size() * 4 - 1);
    ASSERT_HR(S_OK, m_adapter->VerifyUserKeyword(nullptr, KwHeyCortana, 0x0409, end, buffer.Get()));
    const VcAdapterCall call = LastCall();
    EXPECT_STREQ("VerifyUserKeyword", call.pszMethod);
    EXPECT_EQ(1u, call.KeywordId);
    EXPECT_EQ(0x0409u, call.LangId);
    EXPECT_EQ(end, call.EndPosition[0]);
    EXPECT_EQ(frames.size() * 4, call.BufferLength[0]);
    EXPECT_EQ(VcHashBytes(frames.data(), static_cast<UINT32>(frames.size() * 4)), call.BufferHash[0]);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(buffer.Get()), call.Pointer[1]);

    EXPECT_HR(E_POINTER, m_adapter->VerifyUserKeyword(nullptr, KwHeyCortana, 0x0409, end, nullptr));
    EXPECT_HR(E_INVALIDARG, m_adapter->VerifyUserKeyword(nullptr, KwHeyCortana, 0x0407, end, buffer.Get()));
    EXPECT_HR(E_INVALIDARG, m_adapter->VerifyUserKeyword(nullptr, KwHeyCortana, 0x0409, -1, buffer.Get()));
}

TEST_F(AdapterTest, ComputeAndAddUserModelDataCreatesTheModel)
{
    LONG trained = -1;
    EXPECT_HR(S_OK, m_settings->IsTrainedUser(&trained));
    EXPECT_EQ(0, trained);
    ComPtr<IStream> stream;
    stream = Adopt(::SHCreateMemStream(nullptr, 0));
    ASSERT_TRUE(stream);
    ComPtr<IMFMediaBuffer> r[3] = {Recording(Speech()), Recording(Speech(2000)), Recording(Speech(2400))};
    IMFMediaBuffer* buffers[3] = {r[0].Get(), r[1].Get(), r[2].Get()};
    LONG ends[3] = {1600 * 4 - 1, 2000 * 4 - 1, 2400 * 4 - 1};
    ASSERT_HR(S_OK, m_adapter->ComputeAndAddUserModelData(stream.Get(), kSelector, ends, buffers, 3));
    const VcAdapterCall call = LastCall();
    EXPECT_EQ(3u, call.Count);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ends[i], call.EndPosition[i]);
        EXPECT_EQ(static_cast<UINT32>(ends[i] + 1), call.BufferLength[i]);
    }
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(ends), call.Pointer[1]);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(buffers), call.Pointer[2]);
    EXPECT_HR(S_OK, m_settings->IsTrainedUser(&trained));
    EXPECT_EQ(1, trained);
    STATSTG stat{};
    EXPECT_HR(S_OK, stream->Stat(&stat, STATFLAG_NONAME));
    EXPECT_GT(stat.cbSize.QuadPart, 0u) << "the model is written into the caller's stream too";
    int result = -1;
    EXPECT_HR(S_OK, m_settings->GetTrainingResult(&result));
    EXPECT_EQ(VC_KWS_TRAIN_OK, result);
}

TEST_F(AdapterTest, ComputeAndAddUserModelDataRefusesTooFewOrBadRecordings)
{
    auto good = Recording(Speech());
    auto silent = Recording(std::vector<float>(1600, 0.0f));
    IMFMediaBuffer* two[2] = {good.Get(), good.Get()};
    LONG ends[3] = {1600 * 4 - 1, 1600 * 4 - 1, 1600 * 4 - 1};
    int result = -1;
    EXPECT_HR(E_INVALIDARG, m_adapter->ComputeAndAddUserModelData(nullptr, kSelector, ends, two, 2));
    EXPECT_HR(S_OK, m_settings->GetTrainingResult(&result));
    EXPECT_EQ(VC_KWS_TRAIN_TOO_FEW, result);

    IMFMediaBuffer* withSilence[3] = {good.Get(), silent.Get(), good.Get()};
    EXPECT_HR(VC_KWS_E_BAD_RECORDING, m_adapter->ComputeAndAddUserModelData(nullptr, kSelector, ends, withSilence, 3));
    EXPECT_HR(S_OK, m_settings->GetTrainingResult(&result));
    EXPECT_EQ(VC_KWS_TRAIN_SILENT, result);

    IMFMediaBuffer* withNull[3] = {good.Get(), nullptr, good.Get()};
    EXPECT_HR(E_POINTER, m_adapter->ComputeAndAddUserModelData(nullptr, kSelector, ends, withNull, 3));
    EXPECT_HR(E_POINTER, m_adapter->ComputeAndAddUserModelData(nullptr, kSelector, nullptr, withSilence, 3));

    LONG trained = -1;
    EXPECT_HR(S_OK, m_settings->IsTrainedUser(&trained));
    EXPECT_EQ(0, trained);
}

TEST_F(AdapterTest, ArmingPatternIsSizePrefixedAndTellsWhatIsArmed)
{
    std::vector<BYTE> pattern = Pattern();
    ASSERT_EQ(100u, pattern.size());
    SOUNDDETECTOR_PATTERNHEADER header{};
    std::memcpy(&header, pattern.data(), sizeof(header));
    EXPECT_EQ(CLSID_VirtualKeywordAdapter, header.PatternType);
    VcKwsPatternBody body = Body(pattern);
    EXPECT_EQ(VC_KWS_PATTERN_MAGIC, body.Magic);
    EXPECT_EQ(1u, body.KeywordId);
    EXPECT_EQ(0x0409u, body.LangId);
    EXPECT_EQ(1u, body.fDefaultKeyword);
    EXPECT_EQ(0u, body.fUserKeyword);

    Train();
    int code = -1;
    ASSERT_HR(S_OK, m_settings->SetKeywordEnable(KwsKeywordUser, 1, &code));
    ASSERT_HR(S_OK, m_settings->SetKeywordEnable(KwsKeywordDefault, 0, &code));
    body = Body(Pattern());
    EXPECT_EQ(0u, body.fDefaultKeyword);
    EXPECT_EQ(1u, body.fUserKeyword);
    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    EXPECT_EQ(state.UserModelHash, body.UserModelHash);
    EXPECT_NE(0u, body.UserModelHash);
}

TEST_F(AdapterTest, NothingEnabledGivesNotFound)
{
    int code = -1;
    ASSERT_HR(S_OK, m_settings->SetKeywordEnable(KwsKeywordDefault, 0, &code));
    Pattern(kNotFound);
    EXPECT_HR(kNotFound, LastCall().hr);
}

TEST_F(AdapterTest, ArmingPatternArguments)
{
    KEYWORDSELECTOR selector = kSelector;
    KEYWORDSELECTOR german{KwHeyCortana, 0x0407};
    SOUNDDETECTOR_PATTERNHEADER* header = reinterpret_cast<SOUNDDETECTOR_PATTERNHEADER*>(0x1);
    EXPECT_HR(E_POINTER, m_adapter->BuildArmingPatternData(nullptr, &selector, 1, nullptr));
    EXPECT_HR(E_POINTER, m_adapter->BuildArmingPatternData(nullptr, nullptr, 1, &header));
    EXPECT_HR(E_INVALIDARG, m_adapter->BuildArmingPatternData(nullptr, &selector, 0, &header));
    EXPECT_EQ(nullptr, header);
    EXPECT_HR(E_INVALIDARG, m_adapter->BuildArmingPatternData(nullptr, &german, 1, &header));
    EXPECT_EQ(nullptr, header);
}

TEST_F(AdapterTest, PatternSizeComesFromTheDescription)
{
    LoadKeywordMachine({{"patternBytes", 64}});
    m_adapter = CreateAdapter();
    EXPECT_EQ(64u, Pattern().size());
    EXPECT_HR_MSG(E_INVALIDARG, VcLoadMachine(KeywordMachineJson({{"patternBytes", 8}}).c_str()), "a pattern must hold its header and body");
}

TEST_F(AdapterTest, CountsDeleteAndReset)
{
    UINT32 def = 9, user = 9;
    EXPECT_HR(S_OK, m_settings2->GetKeywordEnableSettings(&def, &user));
    EXPECT_EQ(1u, def);
    EXPECT_EQ(0u, user);
    Train();
    int code = -1;
    ASSERT_HR(S_OK, m_settings->SetKeywordEnable(KwsKeywordUser, 1, &code));
    EXPECT_HR(S_OK, m_settings2->GetKeywordEnableSettings(&def, &user));
    EXPECT_EQ(1u, user);

    ASSERT_HR(S_OK, m_settings->DeleteUserModel());
    LONG trained = -1, enabled = -1;
    EXPECT_HR(S_OK, m_settings->IsTrainedUser(&trained));
    EXPECT_EQ(0, trained);
    EXPECT_HR(S_OK, m_settings->GetKeywordEnable(KwsKeywordUser, &enabled));
    EXPECT_EQ(0, enabled) << "no user keyword without a model";
    EXPECT_HR(S_OK, m_settings2->GetKeywordEnableSettings(&def, &user));
    EXPECT_EQ(0u, user);

    ASSERT_HR(S_OK, m_settings->SetKeywordEnable(KwsKeywordDefault, 0, &code));
    BOOL changed = FALSE;
    ASSERT_HR(S_OK, m_settings2->SwitchDefaultKeyword(2, &changed));
    ASSERT_HR(S_OK, m_settings2->ResetKeywordEnableSettings());
    EXPECT_HR(S_OK, m_settings->GetKeywordEnable(KwsKeywordDefault, &enabled));
    EXPECT_EQ(1, enabled);
    EXPECT_EQ(0u, Body(Pattern()).DefaultKeywordIndex);
}

TEST_F(AdapterTest, SwitchDefaultKeywordReportsAChange)
{
    const struct
    {
        UINT32 index;
        HRESULT hr;
        BOOL changed; // expected out value; 7 = untouched
    } steps[] = {{1, S_OK, TRUE}, {1, S_OK, FALSE}, {3, E_INVALIDARG, 7}, {0, S_OK, TRUE}, {2, S_OK, TRUE}};
    for (const auto& s : steps) {
        BOOL changed = 7;
        EXPECT_HR_MSG(s.hr, m_settings2->SwitchDefaultKeyword(s.index, &changed), "index " << s.index);
        EXPECT_EQ(s.changed, changed) << "index " << s.index;
        EXPECT_EQ(s.index, LastCall().kwIndex);
    }
    EXPECT_EQ(2u, Body(Pattern()).DefaultKeywordIndex);
}

TEST_F(AdapterTest, InstancesShareOneState)
{
    ComPtr<IOrvKwsAdapterSettings> other;
    ASSERT_HR(S_OK, CreateAdapter().As(&other));
    ASSERT_HR(S_OK, other->Initialize(1));
    int code = -1;
    ASSERT_HR(S_OK, other->SetAutoLogon(1, &code));
    LONG autoLogon = 0;
    EXPECT_HR(S_OK, m_settings->GetAutoLogon(&autoLogon));
    EXPECT_EQ(1, autoLogon);
    EXPECT_EQ(2, VcAdapterInstances());
    VcAdapterCall first{}, second{};
    const UINT32 n = VcAdapterCallCount();
    ASSERT_GE(n, 2u);
    ASSERT_HR(S_OK, VcGetAdapterCall(n - 2, &first));
    ASSERT_HR(S_OK, VcGetAdapterCall(n - 1, &second));
    EXPECT_NE(first.Instance, second.Instance);
}

TEST_F(AdapterTest, InjectedFaultsReachTheCallerAndChangeNothing)
{
    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings", "SetKeywordEnable", 1, E_ACCESSDENIED));
    int code = -1;
    EXPECT_HR(E_ACCESSDENIED, m_settings->SetKeywordEnable(KwsKeywordDefault, 0, &code));
    EXPECT_EQ(-1, code);
    EXPECT_HR(E_ACCESSDENIED, LastCall().hr);
    LONG enabled = -1;
    EXPECT_HR(S_OK, m_settings->GetKeywordEnable(KwsKeywordDefault, &enabled));
    EXPECT_EQ(1, enabled);

    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings2", "QueryInterface", 0, E_NOINTERFACE));
    ComPtr<IOrvKwsAdapterSettings2> settings2;
    EXPECT_HR(E_NOINTERFACE, m_adapter.As(&settings2));
    ComPtr<IOrvKwsAdapterSettings> settings;
    EXPECT_HR_MSG(S_OK, m_adapter.As(&settings), "only the named interface's query fails");
}

TEST_F(AdapterTest, LogKeepsTheOrderOfCalls)
{
    int code = 0;
    LONG value = 0;
    m_settings->SetWakeupCortana(1, &code);
    m_settings->GetWakeupCortana(&value);
    m_settings->DeleteUserModel();
    const char* expected[] = {"SetWakeupCortana", "GetWakeupCortana", "DeleteUserModel"};
    ASSERT_EQ(std::size(expected), VcAdapterCallCount());
    for (UINT32 i = 0; i < std::size(expected); ++i) {
        VcAdapterCall call{};
        ASSERT_HR(S_OK, VcGetAdapterCall(i, &call));
        EXPECT_STREQ(expected[i], call.pszMethod);
        EXPECT_EQ(::GetCurrentThreadId(), call.ThreadId);
    }
    VcAdapterCall none{};
    EXPECT_HR(kNotFound, VcGetAdapterCall(3, &none));
    VcClearLogs();
    EXPECT_EQ(0u, VcAdapterCallCount()) << "the adapter's log goes with the others";
}

TEST_F(AdapterTest, ParseDetectionResultData)
{
    // A result is a pattern header, optionally followed at once (byte 20) by
    // the keyword's start and end performance-counter values.
    const ULONG64 counters[2] = {1000, 2000};
    BYTE bytes[sizeof(SOUNDDETECTOR_PATTERNHEADER) + sizeof(counters)] = {};
    SOUNDDETECTOR_PATTERNHEADER header{sizeof(bytes), CLSID_VirtualKeywordAdapter};
    std::memcpy(bytes, &header, sizeof(header));
    std::memcpy(bytes + sizeof(header), counters, sizeof(counters));
    auto* result = reinterpret_cast<SOUNDDETECTOR_PATTERNHEADER*>(bytes);
    KEYWORDID keyword = KwInvalid;
    LANGID lang = 0;
    BOOL user = 7;
    ULONG64 start = 0, end = 0;
    ASSERT_HR(S_OK, m_adapter->ParseDetectionResultData(nullptr, result, &keyword, &lang, &user, &start, &end));
    EXPECT_EQ(KwHeyCortana, keyword);
    EXPECT_EQ(0x0409, lang);
    EXPECT_FALSE(user);
    EXPECT_EQ(1000u, start);
    EXPECT_EQ(2000u, end);
    header.Size = 4;
    std::memcpy(bytes, &header, sizeof(header));
    EXPECT_HR(E_INVALIDARG, m_adapter->ParseDetectionResultData(nullptr, result, &keyword, &lang, &user, &start, &end));
    EXPECT_HR(E_POINTER, m_adapter->ParseDetectionResultData(nullptr, nullptr, &keyword, &lang, &user, &start, &end));
}

TEST_F(AdapterTest, StatePersistsInTheFileTheDescriptionNames)
{
    WCHAR folder[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    const std::wstring file = std::wstring(folder) + L"vcodec-adapter-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"\\state.json";
    ::DeleteFileW(file.c_str());
    const std::string path(file.begin(), file.end());
    LoadKeywordMachine({{"stateFile", path}});
    EXPECT_EQ(file, VcAdapterStateFile());
    {
        ComPtr<IOrvKwsAdapterSettings> settings;
        ASSERT_HR(S_OK, CreateAdapter().As(&settings));
        ASSERT_HR(S_OK, settings->Initialize(1));
        int code = -1;
        ASSERT_HR(S_OK, settings->SetAutoLogon(1, &code));
        ASSERT_HR(S_OK, settings->SetWakeupCortana(0, &code));
    }
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(file.c_str()));

    // A new load of the same description, as a new process would see it.
    LoadKeywordMachine({{"stateFile", path}});
    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    EXPECT_TRUE(state.fAutoLogon);
    EXPECT_FALSE(state.fWakeupCortana);

    // Without the file name the adapter starts from its defaults.
    LoadKeywordMachine();
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    EXPECT_FALSE(state.fAutoLogon);
    EXPECT_STREQ(L"", VcAdapterStateFile());
    ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW(file.substr(0, file.rfind(L'\\')).c_str());
}

TEST_F(AdapterTest, InitializeSeesWhatAnotherProcessWrote)
{
    WCHAR folder[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    const std::wstring file =
        std::wstring(folder) + L"vcodec-adapter-other-" + std::to_wstring(::GetCurrentProcessId()) + L".json";
    ::DeleteFileW(file.c_str());
    LoadKeywordMachine({{"stateFile", std::string(file.begin(), file.end())}});
    ComPtr<IOrvKwsAdapterSettings> settings;
    ASSERT_HR(S_OK, CreateAdapter().As(&settings));
    ASSERT_HR(S_OK, settings->Initialize(1));
    LONG autoLogon = -1;
    ASSERT_HR(S_OK, settings->GetAutoLogon(&autoLogon));
    EXPECT_EQ(0, autoLogon);

    // What another process's adapter leaves in the file.
    const char text[] = R"({"version": 1, "autoLogon": true, "defaultKeywordIndex": 2})";
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(h, text, sizeof(text) - 1, &written, nullptr));
    ::CloseHandle(h);

    ComPtr<IOrvKwsAdapterSettings> next;
    ASSERT_HR(S_OK, CreateAdapter().As(&next));
    ASSERT_HR(S_OK, next->Initialize(1));
    ASSERT_HR(S_OK, next->GetAutoLogon(&autoLogon));
    EXPECT_EQ(1, autoLogon);
    EXPECT_EQ(2u, Body(Pattern()).DefaultKeywordIndex);
    ::DeleteFileW(file.c_str());
}

TEST_F(AdapterTest, AChangeTheFileCannotTakeIsRefused)
{
    // A folder stands where the file should be, so it cannot be replaced.
    WCHAR folder[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    const std::wstring blocked =
        std::wstring(folder) + L"vcodec-adapter-blocked-" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(blocked.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    LoadKeywordMachine({{"stateFile", std::string(blocked.begin(), blocked.end())}});
    ComPtr<IOrvKwsAdapterSettings> settings;
    ASSERT_HR(S_OK, CreateAdapter().As(&settings));
    ASSERT_HR(S_OK, settings->Initialize(1));
    int code = -1;
    EXPECT_TRUE(FAILED(settings->SetAutoLogon(1, &code)));
    EXPECT_EQ(VC_KWS_ERROR_STORE_FAILED, code);
    LONG autoLogon = -1;
    ASSERT_HR(S_OK, settings->GetAutoLogon(&autoLogon));
    EXPECT_EQ(0, autoLogon) << "nothing changed";
    ::RemoveDirectoryW(blocked.c_str());
}

TEST_F(AdapterTest, ControlApiSetsAndResetsTheState)
{
    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    EXPECT_EQ(3u, state.nDefaultKeywords);
    state.fUserModel = TRUE;
    state.fUserKeyword = TRUE;
    state.UserModelHash = 0x1234;
    ASSERT_HR(S_OK, VcSetAdapterState(&state));
    LONG trained = 0;
    EXPECT_HR(S_OK, m_settings->IsTrainedUser(&trained));
    EXPECT_EQ(1, trained);
    state.DefaultKeywordIndex = 3;
    EXPECT_HR(E_INVALIDARG, VcSetAdapterState(&state));
    ASSERT_HR(S_OK, VcResetAdapterState());
    EXPECT_HR(S_OK, m_settings->IsTrainedUser(&trained));
    EXPECT_EQ(0, trained);
    EXPECT_HR(E_INVALIDARG, VcGetAdapterState(nullptr));
}

} // namespace
} // namespace vcodec::test
