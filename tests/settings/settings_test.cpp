// The keyword settings through COM on the virtual codec: each method forwards
// to one adapter operation with the client's arguments, and only its success
// re-arms the detector or pushes detector parameters.
#include <cstring>
#include <functional>

#include "kws_fixture.h"

namespace orv::test {
namespace {

// Two default keywords, so that SwitchDefaultKeyword can change something.
nlohmann::json TwoDefaultKeywords()
{
    return {{"defaultKeywords", {"Hey Orvane", "Hello Orvane"}}};
}

class SettingsTest : public KwsApiTest
{
public:
    // The virtual adapter refuses a null ErrorCode; calls that are about
    // something else pass this one.
    int m_error = kIntMarker;

protected:
    void SetUp() override
    {
        KwsApiTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(LoadMachine(true, TwoDefaultKeywords()));
        ASSERT_NO_FATAL_FAILURE(CreateApi());
        // A user model, so that the user keyword can be enabled.
        ChangeAdapterState([](VcAdapterState& s) { s.fUserModel = TRUE; });
        VcClearAdapterCalls();
        VcClearLogs();
    }
};

// One method of the settings interfaces, called with a client pointer (or
// null), and the adapter operation it must reach.
struct ForwardCase
{
    const char* label;
    std::function<HRESULT(SettingsTest&, void* pClient)> call;
    const char* iface;
    const char* method;
    UINT32 kind;        // SetKeywordEnable/GetKeywordEnable
    LONG fEnable;       // the setters' value, passed on unchanged
    bool clientPointer; // the client's pointer is the adapter's first pointer argument
};

#define API_CALL(expr) [](SettingsTest & t, void* p) -> HRESULT { (void)p; return expr; }

const ForwardCase kForwardCases[] = {
    {"SetDefaultKeywordEnable", API_CALL(t.m_settings->SetDefaultKeywordEnable(5, static_cast<int*>(p))),
     "IOrvKwsAdapterSettings", "SetKeywordEnable", 0, 5, true},
    {"GetDefaultKeywordEnable", API_CALL(t.m_settings->GetDefaultKeywordEnable(static_cast<long*>(p))),
     "IOrvKwsAdapterSettings", "GetKeywordEnable", 0, 0, true},
    {"SetWakeupCortana", API_CALL(t.m_settings->SetWakeupCortana(3, static_cast<int*>(p))),
     "IOrvKwsAdapterSettings", "SetWakeupCortana", 0, 3, true},
    {"GetWakeupCortana", API_CALL(t.m_settings->GetWakeupCortana(static_cast<long*>(p))),
     "IOrvKwsAdapterSettings", "GetWakeupCortana", 0, 0, true},
    {"SetUserKeywordEnable", API_CALL(t.m_settings->SetUserKeywordEnable(9, static_cast<int*>(p))),
     "IOrvKwsAdapterSettings", "SetKeywordEnable", 1, 9, true},
    {"GetUserKeywordEnable", API_CALL(t.m_settings->GetUserKeywordEnable(static_cast<long*>(p))),
     "IOrvKwsAdapterSettings", "GetKeywordEnable", 1, 0, true},
    {"SetAutoLogon", API_CALL(t.m_settings->SetAutoLogon(-2, static_cast<int*>(p))),
     "IOrvKwsAdapterSettings", "SetAutoLogon", 0, -2, true},
    {"GetAutoLogon", API_CALL(t.m_settings->GetAutoLogon(static_cast<long*>(p))),
     "IOrvKwsAdapterSettings", "GetAutoLogon", 0, 0, true},
    {"GetKeywordEnableSettings",
     API_CALL(t.m_settings2->GetKeywordEnableSettings(static_cast<unsigned*>(p), static_cast<unsigned*>(p))),
     "IOrvKwsAdapterSettings2", "GetKeywordEnableSettings", 0, 0, false},
    {"ResetKeywordEnableSettings", API_CALL(t.m_settings2->ResetKeywordEnableSettings()),
     "IOrvKwsAdapterSettings2", "ResetKeywordEnableSettings", 0, 0, false},
    {"SwitchDefaultKeyword", API_CALL(t.m_settings2->SwitchDefaultKeyword(1)),
     "IOrvKwsAdapterSettings2", "SwitchDefaultKeyword", 0, 0, false},
};

// Each method creates one adapter, initialises it with 1, forwards to one
// operation with the client's arguments unchanged, returns that operation's
// result and releases the adapter before it returns.
TEST_F(SettingsTest, EveryMethodForwardsToOneAdapterOperation)
{
    for (const ForwardCase& c : kForwardCases)
    {
        for (bool withPointer : {true, false})
        {
            SCOPED_TRACE(std::string(c.label) + (withPointer ? " with a pointer" : " with null"));
            VcClearAdapterCalls();
            INT64 clientValue = kIntMarker;
            void* pClient = withPointer ? &clientValue : nullptr;
            const HRESULT hr = c.call(*this, pClient);
            EXPECT_EQ(0, VcAdapterInstances());

            const auto operations = AdapterCalls(c.method);
            ASSERT_EQ(1u, operations.size());
            const VcAdapterCall& op = operations[0];
            EXPECT_STREQ(c.iface, op.pszInterface);
            EXPECT_HR(op.hr, hr);
            EXPECT_EQ(c.kind, op.Kind);
            EXPECT_EQ(c.fEnable, op.fEnable);
            if (c.clientPointer)
            {
                EXPECT_EQ(reinterpret_cast<UINT_PTR>(pClient), op.Pointer[0]);
            }

            // The instance that took the operation was initialised with 1 first.
            const auto calls = AdapterCalls();
            ASSERT_FALSE(calls.empty());
            EXPECT_STREQ("Initialize", calls[0].pszMethod);
            EXPECT_EQ(1u, calls[0].Kind);
            EXPECT_EQ(op.Instance, calls[0].Instance);
        }
    }
}

TEST_F(SettingsTest, GettersReturnWhatTheAdapterHolds)
{
    ChangeAdapterState([](VcAdapterState& s) {
        s.fDefaultKeyword = TRUE;
        s.fUserKeyword = FALSE;
        s.fWakeupCortana = TRUE;
        s.fAutoLogon = FALSE;
    });
    long value = kLongMarker;
    EXPECT_HR(S_OK, m_settings->GetDefaultKeywordEnable(&value));
    EXPECT_EQ(1, value);
    EXPECT_HR(S_OK, m_settings->GetUserKeywordEnable(&value));
    EXPECT_EQ(0, value);
    EXPECT_HR(S_OK, m_settings->GetWakeupCortana(&value));
    EXPECT_EQ(1, value);
    EXPECT_HR(S_OK, m_settings->GetAutoLogon(&value));
    EXPECT_EQ(0, value);
}

TEST_F(SettingsTest, SettersChangeTheAdapterAndPassItsErrorCode)
{
    int error = kIntMarker;
    EXPECT_HR(S_OK, m_settings->SetAutoLogon(1, &error));
    EXPECT_EQ(VC_KWS_ERROR_NONE, error);
    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    EXPECT_TRUE(state.fAutoLogon);

    // The adapter refuses the user keyword without a model; the client gets
    // exactly the adapter's failure and code.
    ChangeAdapterState([](VcAdapterState& s) { s.fUserModel = FALSE; });
    error = kIntMarker;
    EXPECT_HR(VC_KWS_E_NO_USER_MODEL, m_settings->SetUserKeywordEnable(1, &error));
    EXPECT_EQ(VC_KWS_ERROR_NO_USER_MODEL, error);
}

TEST_F(SettingsTest, KeywordEnableSettingsCopiesTheCountsOutAndAcceptsNull)
{
    ChangeAdapterState([](VcAdapterState& s) {
        s.fDefaultKeyword = TRUE;
        s.fUserKeyword = TRUE;
    });
    unsigned defaultCount = 77, userCount = 77;
    EXPECT_HR(S_OK, m_settings2->GetKeywordEnableSettings(&defaultCount, &userCount));
    EXPECT_EQ(1u, defaultCount);
    EXPECT_EQ(1u, userCount);

    // The adapter never sees the client's pointers: it fills locals.
    const auto calls = AdapterCalls("GetKeywordEnableSettings");
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(reinterpret_cast<UINT_PTR>(&defaultCount), calls[0].Pointer[0]);
    EXPECT_NE(0u, calls[0].Pointer[0]);

    defaultCount = 77;
    EXPECT_HR(S_OK, m_settings2->GetKeywordEnableSettings(&defaultCount, nullptr));
    EXPECT_EQ(1u, defaultCount);
    VcClearAdapterCalls();
    EXPECT_HR(S_OK, m_settings2->GetKeywordEnableSettings(nullptr, nullptr));
    EXPECT_EQ(1u, CountAdapterCalls("GetKeywordEnableSettings"));

    // After a failure nothing is written.
    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings2", "GetKeywordEnableSettings", 1, E_ACCESSDENIED));
    defaultCount = 77, userCount = 77;
    EXPECT_HR(E_ACCESSDENIED, m_settings2->GetKeywordEnableSettings(&defaultCount, &userCount));
    EXPECT_EQ(77u, defaultCount);
    EXPECT_EQ(77u, userCount);
}

TEST_F(SettingsTest, SwitchDefaultKeywordPassesTheIndexUnchecked)
{
    EXPECT_HR(E_INVALIDARG, m_settings2->SwitchDefaultKeyword(77));
    const auto calls = AdapterCalls("SwitchDefaultKeyword");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(77u, calls[0].kwIndex);
}

// --- Follow-ups -------------------------------------------------------------------

// A method whose success may re-arm the detector, and how to make its adapter
// operation fail.
struct ReArmCase
{
    const char* label;
    std::function<HRESULT(SettingsTest&)> call;
    const char* iface;
    const char* method;
    bool reArms;
};

#define API_CALL0(expr) [](SettingsTest & t) -> HRESULT { return expr; }

const ReArmCase kReArmCases[] = {
    {"SetDefaultKeywordEnable", API_CALL0(t.m_settings->SetDefaultKeywordEnable(1, &t.m_error)),
     "IOrvKwsAdapterSettings", "SetKeywordEnable", true},
    {"SetUserKeywordEnable", API_CALL0(t.m_settings->SetUserKeywordEnable(1, &t.m_error)),
     "IOrvKwsAdapterSettings", "SetKeywordEnable", true},
    {"ResetKeywordEnableSettings", API_CALL0(t.m_settings2->ResetKeywordEnableSettings()),
     "IOrvKwsAdapterSettings2", "ResetKeywordEnableSettings", true},
    {"SwitchDefaultKeyword to another keyword", API_CALL0(t.m_settings2->SwitchDefaultKeyword(1)),
     "IOrvKwsAdapterSettings2", "SwitchDefaultKeyword", true},
    {"SwitchDefaultKeyword to the same keyword", API_CALL0(t.m_settings2->SwitchDefaultKeyword(0)),
     "IOrvKwsAdapterSettings2", "SwitchDefaultKeyword", false},
    {"SetWakeupCortana", API_CALL0(t.m_settings->SetWakeupCortana(1, &t.m_error)), "IOrvKwsAdapterSettings",
     "SetWakeupCortana", false},
    {"SetAutoLogon", API_CALL0(t.m_settings->SetAutoLogon(1, &t.m_error)), "IOrvKwsAdapterSettings",
     "SetAutoLogon", false},
    {"GetDefaultKeywordEnable", [](SettingsTest& t) { long v; return t.m_settings->GetDefaultKeywordEnable(&v); },
     "IOrvKwsAdapterSettings", "GetKeywordEnable", false},
    {"GetKeywordEnableSettings", API_CALL0(t.m_settings2->GetKeywordEnableSettings(nullptr, nullptr)),
     "IOrvKwsAdapterSettings2", "GetKeywordEnableSettings", false},
};

// A re-arm shows as a fresh arming pattern that the adapter builds and the
// detector loads and arms.
TEST_F(SettingsTest, OnlyAKeywordChoiceThatSucceededReArms)
{
    ChangeAdapterState([](VcAdapterState& s) { s.fDefaultKeyword = TRUE; });
    for (const ReArmCase& c : kReArmCases)
    {
        SCOPED_TRACE(c.label);
        ChangeAdapterState([](VcAdapterState& s) { s.DefaultKeywordIndex = 0; });
        const UINT32 loadsBefore = DetectorState().nPatternLoads;
        VcClearAdapterCalls();
        EXPECT_HR(S_OK, c.call(*this));
        EXPECT_EQ(c.reArms ? 1u : 0u, CountAdapterCalls("BuildArmingPatternData"));
        EXPECT_EQ(loadsBefore + (c.reArms ? 1u : 0u), DetectorState().nPatternLoads);
        if (c.reArms)
        {
            EXPECT_TRUE(DetectorState().fArmed);
        }

        // The same call whose adapter operation fails: its failure, no re-arm.
        ChangeAdapterState([](VcAdapterState& s) { s.DefaultKeywordIndex = 0; });
        ASSERT_HR(S_OK, VcInjectFault(c.iface, c.method, 1, E_ACCESSDENIED));
        VcClearAdapterCalls();
        EXPECT_HR(E_ACCESSDENIED, c.call(*this));
        EXPECT_EQ(0u, CountAdapterCalls("BuildArmingPatternData"));
        VcClearFaults();
    }
}

// Support is checked at the moment of the re-arm: when the keyword endpoint
// went away while the adapter took the setting, the setting still succeeds and
// nothing is armed.
TEST_F(SettingsTest, NoReArmWithoutSupport)
{
    ASSERT_HR(S_OK, VcBlockCalls("IOrvKwsAdapterSettings", "SetKeywordEnable"));
    HRESULT hrSet = E_UNEXPECTED;
    std::thread client([&] {
        ComScope com;
        hrSet = m_settings->SetDefaultKeywordEnable(1, &m_error);
    });
    const HRESULT hrBlocked = VcWaitUntilBlocked("IOrvKwsAdapterSettings", "SetKeywordEnable", 10000);
    EXPECT_HR(S_OK, hrBlocked);
    EXPECT_HR(S_OK, VcRemoveEndpoint(m_mic.EndpointId().c_str()));
    ASSERT_HR(S_OK, VcUnblockCalls("IOrvKwsAdapterSettings", "SetKeywordEnable"));
    client.join();
    m_liveAfterCreate = VcLiveObjects(); // the endpoint's objects went with it

    EXPECT_HR(S_OK, hrSet);
    EXPECT_EQ(1u, CountAdapterCalls("SetKeywordEnable"));
    EXPECT_EQ(0u, CountAdapterCalls("BuildArmingPatternData"));
    long fSupported = kLongMarker;
    EXPECT_HR(S_OK, m_api->IsKwsSupported(&fSupported));
    EXPECT_EQ(0, fSupported);
}

// The wake-up-Cortana setting reaches detector properties 9 and 10 and the
// auto-logon setting property 8, without arming.
TEST_F(SettingsTest, CortanaAndAutoLogonReachTheDetectorProperties)
{
    for (long fEnable : {1, 0})
    {
        SCOPED_TRACE(fEnable);
        VcClearAdapterCalls();
        EXPECT_HR(S_OK, m_settings->SetWakeupCortana(fEnable, &m_error));
        VcDetectorState state = DetectorState();
        EXPECT_EQ(static_cast<UINT32>(fEnable), state.Cortana);
        EXPECT_EQ(VC_KWS_CORTANA_PARAM_B, state.CortanaPair[0]);
        EXPECT_EQ(VC_KWS_CORTANA_PARAM_C, state.CortanaPair[1]);

        EXPECT_HR(S_OK, m_settings->SetAutoLogon(fEnable, &m_error));
        state = DetectorState();
        EXPECT_EQ(static_cast<UINT32>(fEnable), state.AutoLogon);
        EXPECT_EQ(0u, CountAdapterCalls("BuildArmingPatternData"));
        // The parameters come from the instance that took the setting.
        const auto set = AdapterCalls("SetWakeupCortana");
        const auto params = AdapterCalls("GetCortanaDetectorParams");
        ASSERT_EQ(1u, set.size());
        ASSERT_EQ(1u, params.size());
        EXPECT_EQ(set[0].Instance, params[0].Instance);
    }
}

TEST_F(SettingsTest, AFailedSettingPushesNoParameter)
{
    ASSERT_HR(S_OK, m_settings->SetWakeupCortana(1, &m_error));
    ASSERT_HR(S_OK, m_settings->SetAutoLogon(1, &m_error));
    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings", "SetWakeupCortana", 1, E_ACCESSDENIED));
    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings", "SetAutoLogon", 1, E_ACCESSDENIED));
    ChangeAdapterState([](VcAdapterState& s) {
        s.fWakeupCortana = FALSE;
        s.fAutoLogon = FALSE;
    });
    VcClearAdapterCalls();
    EXPECT_HR(E_ACCESSDENIED, m_settings->SetWakeupCortana(0, &m_error));
    EXPECT_HR(E_ACCESSDENIED, m_settings->SetAutoLogon(0, &m_error));
    EXPECT_EQ(0u, CountAdapterCalls("GetCortanaDetectorParams"));
    EXPECT_EQ(0u, CountAdapterCalls("GetAutoLogonDetectorParams"));
    const VcDetectorState state = DetectorState();
    EXPECT_EQ(1u, state.Cortana);
    EXPECT_EQ(1u, state.AutoLogon);
}

TEST_F(SettingsTest, AFailedParameterReadKeepsTheSettingsSuccess)
{
    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings", "GetCortanaDetectorParams", 1, E_ACCESSDENIED));
    ASSERT_HR(S_OK, VcInjectFault("IOrvKwsAdapterSettings", "GetAutoLogonDetectorParams", 1, E_ACCESSDENIED));
    int error = kIntMarker;
    EXPECT_HR(S_OK, m_settings->SetWakeupCortana(1, &error));
    EXPECT_EQ(VC_KWS_ERROR_NONE, error);
    EXPECT_HR(S_OK, m_settings->SetAutoLogon(1, &error));
    const VcDetectorState state = DetectorState();
    EXPECT_EQ(0u, state.Cortana);
    EXPECT_EQ(0u, state.AutoLogon);
}

// The adapter takes the settings although every detector property is
// refused: the pushes were tried (the pair too, after the refused single
// value) and nothing reached the driver.
TEST_F(SettingsTest, AFailingDetectorPropertyKeepsTheSettingsSuccess)
{
    ChangeAdapterState([](VcAdapterState& s) {
        s.fWakeupCortana = FALSE;
        s.fAutoLogon = FALSE;
    });
    ASSERT_HR(S_OK, VcInjectFault("IKsControl", "KsProperty", 0, E_FAIL));
    m_error = kIntMarker;
    EXPECT_HR(S_OK, m_settings->SetWakeupCortana(1, &m_error));
    EXPECT_EQ(VC_KWS_ERROR_NONE, m_error);
    EXPECT_EQ(2u, VcCountCalls("IKsControl", "KsProperty")) << "the Cortana value and the pair";
    m_error = kIntMarker;
    EXPECT_HR(S_OK, m_settings->SetAutoLogon(1, &m_error));
    EXPECT_EQ(VC_KWS_ERROR_NONE, m_error);
    EXPECT_EQ(3u, VcCountCalls("IKsControl", "KsProperty")) << "and the auto-logon value";
    VcClearFaults();

    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    EXPECT_TRUE(state.fWakeupCortana) << "the adapter did not take the setting";
    EXPECT_TRUE(state.fAutoLogon) << "the adapter did not take the setting";
    const VcDetectorState detector = DetectorState();
    EXPECT_EQ(0u, detector.Cortana);
    EXPECT_EQ(0u, detector.CortanaPair[0]);
    EXPECT_EQ(0u, detector.AutoLogon);
}

// Each Cortana property stands on its own in the driver: the pair still goes
// out when the single value is refused, and the setting keeps its success.
TEST_F(SettingsTest, ThePairStillGoesOutWhenTheSingleCortanaValueIsRefused)
{
    ASSERT_HR(S_OK, VcInjectFault("IKsControl", "KsProperty", 1, E_ACCESSDENIED));
    EXPECT_HR(S_OK, m_settings->SetWakeupCortana(1, &m_error));
    VcClearFaults();
    EXPECT_EQ(2u, VcCountCalls("IKsControl", "KsProperty"));
    const VcDetectorState state = DetectorState();
    EXPECT_EQ(0u, state.Cortana) << "the refused value reached the driver";
    EXPECT_EQ(VC_KWS_CORTANA_PARAM_B, state.CortanaPair[0]);
    EXPECT_EQ(VC_KWS_CORTANA_PARAM_C, state.CortanaPair[1]);
}

// --- Before any detector was found ------------------------------------------------

// The adapter's CLSID is read under the object lock. While another thread
// holds the lock (an open blocked inside the audio client) for longer than
// its wait, a settings method fails with E_FAIL, as for any lock not
// obtained, and creates no adapter: not with the answer to creating GUID_NULL.
TEST_F(SettingsTest, AMethodThatCannotReadTheAdapterClsidFailsWithEFail)
{
    WhileAnotherThreadHoldsTheObjectLock([&] {
        VcClearAdapterCalls();
        long value = kLongMarker;
        EXPECT_HR(E_FAIL, m_settings->GetDefaultKeywordEnable(&value));
        EXPECT_EQ(kLongMarker, value);
        EXPECT_EQ(0u, VcAdapterCallCount());
    });
}

using SettingsWithoutDetectorTest = KwsApiWithoutDetectorTest;

TEST_F(SettingsWithoutDetectorTest, EveryMethodFailsWithTheAdapterCreationAndCallsNothing)
{
    // No adapter CLSID is known: the empty CLSID is registered nowhere, which
    // is what a client (wovctl's exit code 4) tells the missing endpoint by.
    const HRESULT expected = REGDB_E_CLASSNOTREG;
    int error = kIntMarker;
    long value = kLongMarker;
    unsigned defaultCount = 77, userCount = 77;
    EXPECT_HR(expected, m_settings->SetDefaultKeywordEnable(1, &error));
    EXPECT_HR(expected, m_settings->GetDefaultKeywordEnable(&value));
    EXPECT_HR(expected, m_settings->SetWakeupCortana(1, &error));
    EXPECT_HR(expected, m_settings->GetWakeupCortana(&value));
    EXPECT_HR(expected, m_settings->SetUserKeywordEnable(1, &error));
    EXPECT_HR(expected, m_settings->GetUserKeywordEnable(&value));
    EXPECT_HR(expected, m_settings->SetAutoLogon(1, &error));
    EXPECT_HR(expected, m_settings->GetAutoLogon(&value));
    EXPECT_HR(expected, m_settings2->GetKeywordEnableSettings(&defaultCount, &userCount));
    EXPECT_HR(expected, m_settings2->ResetKeywordEnableSettings());
    EXPECT_HR(expected, m_settings2->SwitchDefaultKeyword(1));
    EXPECT_EQ(kIntMarker, error);
    EXPECT_EQ(kLongMarker, value);
    EXPECT_EQ(77u, defaultCount);
    EXPECT_EQ(77u, userCount);
    EXPECT_EQ(0u, VcAdapterCallCount());
}

} // namespace
} // namespace orv::test
