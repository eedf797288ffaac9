// The virtual endpoint property service, through COM.
#include "components_fixture.h"

#include <propvarutil.h>

namespace vcodec::test {
namespace {

const PROPERTYKEY kKeyA = {{0x1b4d9e2a, 0x7c31, 0x4f05, {0x9a, 0x6e, 0x52, 0xd0, 0x83, 0x14, 0xc7, 0x2f}}, 3};
const PROPERTYKEY kKeyB = {{0x1b4d9e2a, 0x7c31, 0x4f05, {0x9a, 0x6e, 0x52, 0xd0, 0x83, 0x14, 0xc7, 0x2f}}, 4};
constexpr wchar_t kEndpoint[] = L"{0.0.1.00000000}.{vcodec-mic}";

PROPVARIANT UInt(ULONG value)
{
    PROPVARIANT v;
    ::PropVariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return v;
}

class PropertyServiceTest : public ComponentsTest
{
protected:
    void SetUp() override
    {
        ComponentsTest::SetUp();
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_EndpointPropertyService, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(&m_service)));
    }
    void TearDown() override
    {
        m_service.Reset();
        ComponentsTest::TearDown();
    }
    ULONG ReadUInt(const wchar_t* id, UINT32 store, const PROPERTYKEY& key, VARTYPE* type = nullptr)
    {
        PROPVARIANT v;
        ::PropVariantInit(&v);
        EXPECT_HR(S_OK, m_service->ReadEndpointProperty(id, store, key, &v));
        if (type)
            *type = v.vt;
        const ULONG value = v.vt == VT_UI4 ? v.ulVal : 0;
        ::PropVariantClear(&v);
        return value;
    }

    ComPtr<IEndpointPropertyService> m_service;
};

TEST_F(PropertyServiceTest, WrittenValuesReadBackPerEndpointAndStore)
{
    const PROPVARIANT five = UInt(5), six = UInt(6);
    ASSERT_HR(S_OK, m_service->WriteEndpointProperty(kEndpoint, 1, kKeyA, &five));
    ASSERT_HR(S_OK, m_service->WriteEndpointProperty(kEndpoint, 0, kKeyA, &six));
    EXPECT_EQ(5u, ReadUInt(kEndpoint, 1, kKeyA));
    EXPECT_EQ(6u, ReadUInt(kEndpoint, 0, kKeyA));
    VARTYPE type = VT_ILLEGAL;
    ReadUInt(L"{0.0.1.00000000}.{other}", 1, kKeyA, &type);
    EXPECT_EQ(VT_EMPTY, type) << "another endpoint has its own stores";
    ReadUInt(kEndpoint, 1, kKeyB, &type);
    EXPECT_EQ(VT_EMPTY, type) << "a key never written reads as empty";
    const PROPVARIANT seven = UInt(7);
    ASSERT_HR(S_OK, m_service->WriteEndpointProperty(kEndpoint, 1, kKeyA, &seven));
    EXPECT_EQ(7u, ReadUInt(kEndpoint, 1, kKeyA));
}

TEST_F(PropertyServiceTest, StringsAreCopied)
{
    PROPVARIANT text;
    ASSERT_HR(S_OK, ::InitPropVariantFromString(L"array", &text));
    ASSERT_HR(S_OK, m_service->WriteEndpointProperty(kEndpoint, 1, kKeyA, &text));
    ::PropVariantClear(&text);
    PROPVARIANT back;
    ::PropVariantInit(&back);
    ASSERT_HR(S_OK, m_service->ReadEndpointProperty(kEndpoint, 1, kKeyA, &back));
    ASSERT_EQ(VT_LPWSTR, back.vt);
    EXPECT_STREQ(L"array", back.pwszVal);
    ::PropVariantClear(&back);
}

TEST_F(PropertyServiceTest, CountsKeysDeletesAndCommits)
{
    const PROPVARIANT one = UInt(1), two = UInt(2);
    ASSERT_HR(S_OK, m_service->WriteEndpointProperty(kEndpoint, 1, kKeyA, &one));
    ASSERT_HR(S_OK, m_service->WriteEndpointProperty(kEndpoint, 1, kKeyB, &two));
    UINT32 version = 0, stores = 0, count = 0;
    EXPECT_HR(S_OK, m_service->GetVersion(&version));
    EXPECT_EQ(1u, version);
    EXPECT_HR(S_OK, m_service->GetStoreCount(kEndpoint, &stores));
    EXPECT_EQ(2u, stores);
    EXPECT_HR(S_OK, m_service->GetPropertyCount(kEndpoint, 1, &count));
    EXPECT_EQ(2u, count);
    PROPERTYKEY key{};
    EXPECT_HR(S_OK, m_service->GetPropertyKey(kEndpoint, 1, 1, &key));
    EXPECT_EQ(kKeyB.pid, key.pid);
    EXPECT_HR(E_INVALIDARG, m_service->GetPropertyKey(kEndpoint, 1, 2, &key));

    ASSERT_HR(S_OK, m_service->CommitEndpointProperties(kEndpoint, 1));
    ASSERT_HR(S_OK, m_service->DeleteEndpointProperty(kEndpoint, 1, kKeyA));
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), m_service->DeleteEndpointProperty(kEndpoint, 1, kKeyA));
    EXPECT_HR(S_OK, m_service->GetPropertyCount(kEndpoint, 1, &count));
    EXPECT_EQ(1u, count);
    ASSERT_HR(S_OK, m_service->RevertEndpointProperties(kEndpoint, 1));
    EXPECT_EQ(1u, ReadUInt(kEndpoint, 1, kKeyA)) << "revert goes back to the last commit";
}

TEST_F(PropertyServiceTest, RefusesBadArguments)
{
    const PROPVARIANT one = UInt(1);
    PROPVARIANT v = UInt(99);
    UINT32 count = 99;
    const struct
    {
        const char* name;
        HRESULT expected, actual;
    } cases[] = {
        {"read null id", E_POINTER, m_service->ReadEndpointProperty(nullptr, 1, kKeyA, &v)},
        {"read empty id", E_INVALIDARG, m_service->ReadEndpointProperty(L"", 1, kKeyA, &v)},
        {"read store 2", E_INVALIDARG, m_service->ReadEndpointProperty(kEndpoint, 2, kKeyA, &v)},
        {"read null value", E_POINTER, m_service->ReadEndpointProperty(kEndpoint, 1, kKeyA, nullptr)},
        {"write null value", E_POINTER, m_service->WriteEndpointProperty(kEndpoint, 1, kKeyA, nullptr)},
        {"write store 9", E_INVALIDARG, m_service->WriteEndpointProperty(kEndpoint, 9, kKeyA, &one)},
        {"count null", E_POINTER, m_service->GetPropertyCount(kEndpoint, 1, nullptr)},
        {"count store 2", E_INVALIDARG, m_service->GetPropertyCount(kEndpoint, 2, &count)},
        {"version null", E_POINTER, m_service->GetVersion(nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_HR_MSG(c.expected, c.actual, c.name);
    EXPECT_EQ(VT_UI4, v.vt) << "a refused read leaves the value alone";
    EXPECT_EQ(99u, v.ulVal);
    EXPECT_EQ(99u, count);
}

TEST_F(PropertyServiceTest, SharedByInstancesAndClearedWithTheMachine)
{
    ComPtr<IEndpointPropertyService> other;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_EndpointPropertyService, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_PPV_ARGS(&other)));
    const PROPVARIANT three = UInt(3);
    ASSERT_HR(S_OK, other->WriteEndpointProperty(kEndpoint, 1, kKeyA, &three));
    EXPECT_EQ(3u, ReadUInt(kEndpoint, 1, kKeyA));
    PROPVARIANT v;
    ::PropVariantInit(&v);
    EXPECT_HR(S_OK, VcReadEndpointProperty(kEndpoint, 1, &kKeyA, &v));
    EXPECT_EQ(3u, v.ulVal);
    ASSERT_HR(S_OK, VcResetMachine());
    VARTYPE type = VT_ILLEGAL;
    ReadUInt(kEndpoint, 1, kKeyA, &type);
    EXPECT_EQ(VT_EMPTY, type);
}

TEST_F(PropertyServiceTest, InjectedFaultReachesTheCaller)
{
    ASSERT_HR(S_OK, VcInjectFault("IEndpointPropertyService", "ReadEndpointProperty", 0, E_ACCESSDENIED));
    PROPVARIANT v = UInt(42);
    EXPECT_HR(E_ACCESSDENIED, m_service->ReadEndpointProperty(kEndpoint, 1, kKeyA, &v));
    EXPECT_EQ(42u, v.ulVal);
    EXPECT_EQ(1u, VcCountCalls("IEndpointPropertyService", "ReadEndpointProperty"));
}

} // namespace
} // namespace vcodec::test
