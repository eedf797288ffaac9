// The keyword detector's operations on the virtual codec's detector: the
// request each one sends, its argument checks, the unbound detector, and the
// time-stamp age.
#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

#include "common/resource.h"
#include "detection/keyword_detector.h"
#include "ks_operations.h"
#include "vcodec_fixture.h"

using orv::test::Bytes;
using orv::test::KsOperation;
using orv::test::KsRequests;
using orv::test::PinPropertyBytes;
using orv::test::PropertyBytes;
using orv::test::Words;

namespace {

constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class Detector : public orv::test::VcodecTest
{
protected:
    void Bind(vcodec::MachineBuilder& m)
    {
        ASSERT_HR(S_OK, Load(m));
        CKeywordDetector* detector = reinterpret_cast<CKeywordDetector*>(0x1234);
        ASSERT_HR(S_OK, CreateKeywordDetector(&detector));
        ASSERT_NE(detector, nullptr);
        m_detector.reset(detector);
        VcClearLogs();
    }
    void TearDown() override
    {
        m_detector.reset();
        VcodecTest::TearDown();
    }
    COrvaneKeywordDetector* Orvane() { return static_cast<COrvaneKeywordDetector*>(m_detector.get()); }

    std::unique_ptr<CKeywordDetector> m_detector;
};

TEST_F(Detector, EachOperationSendsItsRequest)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    Bind(m);
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    BOOL armed = 7;
    UINT32 value = 7;
    BYTE patterns[24] = {};
    ULONG returned = 0xDEAD;
    BYTE pattern[72] = {72, 0, 0, 0, 1};

    struct Step
    {
        const char* name;
        HRESULT hr;
        std::vector<BYTE> property;
        std::vector<BYTE> value; // on entry, for SET requests; the size for GET
        const char* op;          // what the request decodes to, for the other tests
    };
    const Step steps[] = {
        {"WriteControlBlock", m_detector->WriteControlBlock(), PinPropertyBytes(KSPROPSETID_OrvWovDetector, 7, kSet, 2),
         Words({1, 101, 0}), "WriteControlBlock(1,101,0)"},
        {"RegisterDetectionEvent", m_detector->RegisterDetectionEvent(event),
         PinPropertyBytes(KSPROPSETID_OrvWovDetector, 5, kSet, 2), Bytes(event), "RegisterDetectionEvent()"},
        {"UnregisterDetectionEvent", m_detector->UnregisterDetectionEvent(event),
         PinPropertyBytes(KSPROPSETID_OrvWovDetector, 6, kSet, 2), Bytes(event), "UnregisterDetectionEvent()"},
        {"GetSupportedPatterns", m_detector->GetSupportedPatterns(patterns, sizeof(patterns), &returned),
         PropertyBytes(KSNODETYPE_OrvKeywordDetector, 1, kGet), std::vector<BYTE>(24), "GetSupportedPatterns(24)"},
        {"SetPatterns", m_detector->SetPatterns(pattern, sizeof(pattern)),
         PropertyBytes(KSNODETYPE_OrvKeywordDetector, 2, kSet), std::vector<BYTE>(pattern, pattern + 72),
         "SetPatterns(72)"},
        {"SetArmed", m_detector->SetArmed(TRUE), PropertyBytes(KSNODETYPE_OrvKeywordDetector, 3, kSet), Words({1}),
         "SetArmed(1)"},
        {"GetArmed", m_detector->GetArmed(&armed), PropertyBytes(KSNODETYPE_OrvKeywordDetector, 3, kGet),
         std::vector<BYTE>(4), "GetArmed()"},
        {"SetAutoLogonParam", m_detector->SetAutoLogonParam(0x11223344),
         PropertyBytes(KSPROPSETID_OrvWovDetector, 8, kSet), Words({0x11223344}), "SetAutoLogonParam(287454020)"},
        {"GetAutoLogonParam", m_detector->GetAutoLogonParam(&value), PropertyBytes(KSPROPSETID_OrvWovDetector, 8, kGet),
         std::vector<BYTE>(4), "GetAutoLogonParam()"},
        {"SetCortanaParam", m_detector->SetCortanaParam(5), PropertyBytes(KSPROPSETID_OrvWovDetector, 9, kSet),
         Words({5}), "SetCortanaParam(5)"},
        {"GetCortanaParam", m_detector->GetCortanaParam(&value), PropertyBytes(KSPROPSETID_OrvWovDetector, 9, kGet),
         std::vector<BYTE>(4), "GetCortanaParam()"},
        {"SetCortanaParamPair", m_detector->SetCortanaParamPair(6, 7),
         PropertyBytes(KSPROPSETID_OrvWovDetector, 10, kSet), Words({6, 7}), "SetCortanaParamPair(6,7)"},
    };
    const auto requests = KsRequests();
    ASSERT_EQ(requests.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        EXPECT_HR(S_OK, steps[i].hr);
        EXPECT_EQ(requests[i].device, mic.WaveId());
        EXPECT_EQ(requests[i].property, steps[i].property);
        if (requests[i].flags == kGet)
            EXPECT_EQ(requests[i].valueIn.size(), steps[i].value.size());
        else
            EXPECT_EQ(requests[i].valueIn, steps[i].value);
        EXPECT_EQ(KsOperation(requests[i]), steps[i].op);
    }
    EXPECT_EQ(returned, 24u) << "the bytes-returned count was not handed on";
    EXPECT_EQ(armed, TRUE) << "GetArmed did not read the armed state";
    EXPECT_EQ(value, 5u) << "GetCortanaParam did not read property 9";
    UINT32 kind = 0;
    EXPECT_HR(S_OK, m_detector->GetDetectorKind(&kind));
    EXPECT_EQ(kind, 2u);
    ::CloseHandle(event);
}

TEST_F(Detector, ArgumentChecksComeBeforeAnyRequest)
{
    vcodec::MachineBuilder m;
    m.AddKeywordMicrophone("mic");
    Bind(m);
    EXPECT_HR(E_INVALIDARG, m_detector->GetEndpointId(nullptr));
    EXPECT_HR(E_INVALIDARG, m_detector->RegisterDetectionEvent(nullptr));
    EXPECT_HR(E_INVALIDARG, m_detector->UnregisterDetectionEvent(nullptr));
    EXPECT_HR(E_INVALIDARG, m_detector->GetArmed(nullptr));
    EXPECT_HR(E_INVALIDARG, m_detector->GetAutoLogonParam(nullptr));
    EXPECT_HR(E_INVALIDARG, m_detector->GetCortanaParam(nullptr));
    EXPECT_HR(E_INVALIDARG, m_detector->GetDetectorKind(nullptr));
    EXPECT_HR(E_INVALIDARG, m_detector->GetTimestampAge(nullptr));
    EXPECT_EQ(VcKsRequestCount(), 0u);
}

TEST_F(Detector, AnUnboundDetectorAnswersNotFound)
{
    vcodec::MachineBuilder m;
    m.AddMicrophone("plain");
    Bind(m);
    LPWSTR id = reinterpret_cast<LPWSTR>(0x1234);
    EXPECT_HR(kNotFound, m_detector->GetEndpointId(&id));
    EXPECT_HR(kNotFound, m_detector->SetArmed(TRUE));
    EXPECT_HR(kNotFound, m_detector->SetCortanaParamPair(1, 2));
    EXPECT_HR(kNotFound, m_detector->WriteControlBlock());
    KSPROPERTY property{};
    EXPECT_HR(kNotFound, m_detector->SendKsProperty(&property, sizeof(property), nullptr, 0, nullptr));
    UINT32 kind = 7;
    EXPECT_HR(S_OK, m_detector->GetDetectorKind(&kind));
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(VcKsRequestCount(), 0u);
}

TEST_F(Detector, TheEndpointIdIsThatOfTheBoundEndpoint)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    Bind(m);
    orv::unique_cotaskmem_string id;
    ASSERT_HR(S_OK, m_detector->GetEndpointId(id.put()));
    EXPECT_EQ(std::wstring(id.get()), mic.EndpointId());
    EXPECT_EQ(std::wstring(Orvane()->m_pwszEndpointId.get()), mic.EndpointId());
}

TEST_F(Detector, RequestFailuresArePassedOnUnchanged)
{
    vcodec::MachineBuilder m;
    m.AddKeywordMicrophone("mic");
    Bind(m);
    ASSERT_HR(S_OK, VcInjectFault("IKsControl", "KsProperty", 0, E_ACCESSDENIED));
    EXPECT_HR(E_ACCESSDENIED, m_detector->SetArmed(FALSE));
    BYTE buffer[24];
    ULONG returned = 0xDEAD;
    EXPECT_HR(E_ACCESSDENIED, m_detector->GetSupportedPatterns(buffer, sizeof(buffer), &returned));
    VcClearFaults();
    ASSERT_HR(S_OK, VcInjectFault("IMMDevice", "Activate", 0, E_NOINTERFACE));
    EXPECT_HR(E_NOINTERFACE, m_detector->SetCortanaParam(1));
}

TEST_F(Detector, TimestampAge)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    m.Device(mic.wave)["detector"]["timestampLagMs"] = 1500;
    Bind(m);
    UINT32 age = 0;
    ASSERT_HR(S_OK, m_detector->GetTimestampAge(&age));
    EXPECT_GE(age, 1500u);
    EXPECT_LT(age, 60000u);
    const auto requests = KsRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].property, PinPropertyBytes(KSPROPSETID_OrvWovDetector, 4, kGet, 2));
    EXPECT_EQ(KsOperation(requests[0]), "GetTimestamp(pin 2)");

    // Without a frequency the check comes first, before the pointer's.
    const LONGLONG frequency = Orvane()->m_qpcFrequency;
    Orvane()->m_qpcFrequency = 0;
    EXPECT_HR(E_FAIL, m_detector->GetTimestampAge(nullptr));
    Orvane()->m_qpcFrequency = frequency;
}

TEST_F(Detector, ATimestampInTheFutureOrVeryOld)
{
    struct Case
    {
        const char* name;
        long long lagMs;
        HRESULT expected;
        UINT32 age; // when it succeeds
    };
    const Case cases[] = {
        {"in the future", -5000, E_UNEXPECTED, 0},
        {"2^32 ms old or more", 0x100000000LL + 10, S_OK, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcodec::MachineBuilder m;
        auto mic = m.AddKeywordMicrophone("mic");
        m.Device(mic.wave)["detector"]["timestampLagMs"] = c.lagMs;
        Bind(m);
        UINT32 age = 0x5A5A;
        EXPECT_HR(c.expected, m_detector->GetTimestampAge(&age));
        EXPECT_EQ(age, SUCCEEDED(c.expected) ? c.age : 0x5A5Au);
        m_detector.reset();
    }
}

} // namespace
