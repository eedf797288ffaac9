// White-box tests of arming on an API object with a recording detector and an
// in-test keyword adapter, for what the virtual codec's adapter cannot answer:
// patterns with hostile size fields. The bytes and order on the virtual codec
// are tested through COM in detection_com_test.
#include <windows.h>
#include <objidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_shell.h"
#include "detection/keyword_detector.h"
#include "detector_operations.h"
#include "support/malloc_spy.h"
#include "support/test_support.h"

using orv::test::ApiPeer;
using orv::test::ApiShell;

namespace {

// {8E4F3C21-6A0B-4D7E-9C15-3B2A7F60E914}
const CLSID CLSID_TestAdapter = {0x8e4f3c21, 0x6a0b, 0x4d7e, {0x9c, 0x15, 0x3b, 0x2a, 0x7f, 0x60, 0xe9, 0x14}};

// What the detector was asked to do, as text, in order.
struct DetectorLog
{
    std::vector<std::string> ops;
    std::vector<BYTE> patterns; // the buffer of the last SetPatterns
    HANDLE event = nullptr;     // the last RegisterDetectionEvent's
    std::map<std::string, HRESULT> failures;

    HRESULT Note(const std::string& name, const std::string& args)
    {
        ops.push_back(orv::test::DetectorOp(name, {args}));
        auto it = failures.find(name);
        return it == failures.end() ? S_OK : it->second;
    }
};

class RecordingDetector final : public CKeywordDetector
{
public:
    explicit RecordingDetector(DetectorLog* log) : m_log(log) {}
    HRESULT LocateDetector() override { return S_OK; }
    HRESULT GetEndpointId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT WriteControlBlock() override { return E_NOTIMPL; }
    HRESULT RegisterDetectionEvent(HANDLE hEvent) override
    {
        m_log->event = hEvent;
        return m_log->Note("RegisterDetectionEvent", "");
    }
    HRESULT UnregisterDetectionEvent(HANDLE) override { return E_NOTIMPL; }
    HRESULT GetTimestampAge(UINT32*) override { return E_NOTIMPL; }
    HRESULT GetSupportedPatterns(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT SetPatterns(void* pData, ULONG cbData) override
    {
        m_log->patterns.assign(static_cast<BYTE*>(pData), static_cast<BYTE*>(pData) + cbData);
        return m_log->Note("SetPatterns", std::to_string(cbData));
    }
    HRESULT SetArmed(BOOL fArmed) override { return m_log->Note("SetArmed", std::to_string(fArmed)); }
    HRESULT GetArmed(BOOL*) override { return E_NOTIMPL; }
    HRESULT SetAutoLogonParam(UINT32 value) override { return m_log->Note("SetAutoLogonParam", std::to_string(value)); }
    HRESULT GetAutoLogonParam(UINT32*) override { return E_NOTIMPL; }
    HRESULT SetCortanaParam(UINT32 value) override { return m_log->Note("SetCortanaParam", std::to_string(value)); }
    HRESULT GetCortanaParam(UINT32*) override { return E_NOTIMPL; }
    HRESULT SetCortanaParamPair(UINT32 first, UINT32 second) override
    {
        return m_log->Note("SetCortanaParamPair", std::to_string(first) + "," + std::to_string(second));
    }
    HRESULT SendKsProperty(void*, ULONG, void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetDetectorKind(UINT32*) override { return E_NOTIMPL; }

private:
    DetectorLog* m_log;
};

// What the in-test adapter answers.
struct AdapterScript
{
    UINT32 sizeField = 100;    // the pattern's first 32 bits
    UINT32 allocated = 100;    // bytes of its block
    HRESULT buildResult = S_OK;
    bool nullPattern = false;
    UINT32 cortana[3] = {1, 60, 1200};
    UINT32 autoLogon[2] = {2, 7};
    // Filled by the adapter.
    void* pattern = nullptr;
    KEYWORDSELECTOR selector = {};
    ULONG selectors = 0;
    bool streamGiven = false;
    UINT32 initializeMode = 0;
    LONG instances = 0;
};
AdapterScript g_script;

class TestAdapter final : public IKeywordDetectorOemAdapter, public IOrvKwsAdapterSettings
{
public:
    TestAdapter() { ++g_script.instances; }
    ~TestAdapter() { --g_script.instances; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IKeywordDetectorOemAdapter))
            *ppv = static_cast<IKeywordDetectorOemAdapter*>(this);
        else if (riid == __uuidof(IOrvKwsAdapterSettings))
            *ppv = static_cast<IOrvKwsAdapterSettings*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG refs = --m_refs;
        if (!refs)
            delete this;
        return refs;
    }
    STDMETHODIMP GetCapabilities(BOOL*, KEYWORDID**, ULONG*, LANGID**, ULONG*, IMFMediaType**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP VerifyUserKeyword(IStream*, KEYWORDID, LANGID, LONG, IMFMediaBuffer*) override { return E_NOTIMPL; }
    STDMETHODIMP ComputeAndAddUserModelData(IStream*, KEYWORDSELECTOR, LONG*, IMFMediaBuffer**, ULONG) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP BuildArmingPatternData(IStream* stream, KEYWORDSELECTOR* selectors, ULONG count,
                                        SOUNDDETECTOR_PATTERNHEADER** ppPattern) override
    {
        g_script.streamGiven = stream != nullptr;
        g_script.selector = selectors[0];
        g_script.selectors = count;
        *ppPattern = nullptr;
        if (FAILED(g_script.buildResult) || g_script.nullPattern)
            return g_script.buildResult;
        auto* bytes = static_cast<BYTE*>(::CoTaskMemAlloc(g_script.allocated));
        for (UINT32 i = 0; i < g_script.allocated; ++i)
            bytes[i] = static_cast<BYTE>(0xA0 + i % 31);
        // As much of the size field as the block holds.
        std::memcpy(bytes, &g_script.sizeField, std::min<UINT32>(sizeof(UINT32), g_script.allocated));
        g_script.pattern = bytes;
        *ppPattern = reinterpret_cast<SOUNDDETECTOR_PATTERNHEADER*>(bytes);
        return S_OK;
    }
    STDMETHODIMP ParseDetectionResultData(IStream*, SOUNDDETECTOR_PATTERNHEADER*, KEYWORDID*, LANGID*, BOOL*,
                                          ULONG64*, ULONG64*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP Initialize(UINT32 mode) override
    {
        g_script.initializeMode = mode;
        return S_OK;
    }
    STDMETHODIMP GetTrainingResult(int*) override { return E_NOTIMPL; }
    STDMETHODIMP GetEngineType(int*) override { return E_NOTIMPL; }
    STDMETHODIMP SetKeywordEnable(UINT32, LONG, int*) override { return E_NOTIMPL; }
    STDMETHODIMP GetKeywordEnable(UINT32, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetAutoLogon(LONG, int*) override { return E_NOTIMPL; }
    STDMETHODIMP GetAutoLogon(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetWakeupCortana(LONG, int*) override { return E_NOTIMPL; }
    STDMETHODIMP GetWakeupCortana(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP DeleteUserModel() override { return E_NOTIMPL; }
    STDMETHODIMP IsTrainedUser(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCortanaDetectorParams(UINT32* a, UINT32* b, UINT32* c) override
    {
        *a = g_script.cortana[0];
        *b = g_script.cortana[1];
        *c = g_script.cortana[2];
        return S_OK;
    }
    STDMETHODIMP GetAutoLogonDetectorParams(UINT32* a, UINT32* b) override
    {
        *a = g_script.autoLogon[0];
        *b = g_script.autoLogon[1];
        return S_OK;
    }

private:
    ULONG m_refs = 1;
};

class TestAdapterFactory final : public IClassFactory
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* adapter = new TestAdapter();
        const HRESULT hr = adapter->QueryInterface(riid, ppv);
        adapter->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

class Arming : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_script = AdapterScript{};
        ASSERT_HR(S_OK, ::CoRegisterClassObject(CLSID_TestAdapter, &m_factory, CLSCTX_INPROC_SERVER,
                                                REGCLS_MULTIPLEUSE, &m_cookie));
        ApiPeer::KeywordDetector(m_api).reset(new RecordingDetector(&m_log));
        ApiPeer::AdapterClsid(m_api) = CLSID_TestAdapter;
    }
    void TearDown() override
    {
        ::CoRevokeClassObject(m_cookie);
        EXPECT_EQ(g_script.instances, 0) << "an adapter was not released";
    }

    // ArmKeywordSpotter with every CoTaskMem block of the thread counted: the
    // blocks it left allocated.
    HRESULT Arm(LONG* pLeftAllocated)
    {
        orv::test::MallocSpy spy;
        EXPECT_HR(S_OK, spy.RegisterResult());
        if (m_pageEnd.size)
            spy.RelocateSize(m_pageEnd.size, m_pageEnd.Block());
        const HRESULT hr = m_api.ArmKeywordSpotter();
        *pLeftAllocated = spy.LiveBlocks();
        return hr;
    }

    // A block handed out for the first allocation of `size` bytes, at the very
    // end of a page whose next page cannot be read, so that reading past it
    // faults.
    struct PageEnd
    {
        static constexpr SIZE_T kPage = 4096;
        ~PageEnd()
        {
            if (pages)
                ::VirtualFree(pages, 0, MEM_RELEASE);
        }
        void* Block()
        {
            if (!pages) {
                pages = static_cast<BYTE*>(::VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
                DWORD old = 0;
                EXPECT_TRUE(pages && ::VirtualProtect(pages + kPage, kPage, PAGE_NOACCESS, &old)) << ::GetLastError();
            }
            return pages + kPage - size;
        }
        SIZE_T size = 0;
        BYTE* pages = nullptr;
    };

    orv::test::ComScope m_com;
    PageEnd m_pageEnd;
    TestAdapterFactory m_factory;
    DWORD m_cookie = 0;
    DetectorLog m_log;
    ApiShell m_api;
};

// What the in-test adapter gives arming (AdapterScript): Cortana 1, 60 and
// 1200, auto-logon 7, a pattern of 100 bytes in a buffer of 136; then the
// object's keyword event goes to the driver with the arming.
const std::vector<std::string> kFullArming = orv::test::ArmingOperations({1, {60, 1200}, 7, 136});

TEST_F(Arming, SendsParametersThenThePaddedPatternThenArms)
{
    LONG left = -1;
    ASSERT_HR(S_OK, Arm(&left));
    EXPECT_EQ(m_log.ops, kFullArming);
    EXPECT_EQ(m_log.event, ApiPeer::KeywordEvent(m_api).get()) << "not the object's keyword event";
    EXPECT_EQ(left, 0) << "a pattern or buffer was not freed";
    EXPECT_TRUE(g_script.streamGiven);
    EXPECT_EQ(g_script.selectors, 1u);
    EXPECT_EQ(g_script.selector.KeywordId, KwHeyCortana);
    EXPECT_EQ(g_script.selector.LangId, 0x0409);
    EXPECT_EQ(g_script.initializeMode, 1u);

    ASSERT_EQ(m_log.patterns.size(), 136u);
    UINT32 header[2];
    std::memcpy(header, m_log.patterns.data(), sizeof(header));
    EXPECT_EQ(header[0], 136u);
    EXPECT_EQ(header[1], 1u);
    std::vector<BYTE> expectedPattern(100);
    for (UINT32 i = 0; i < 100; ++i)
        expectedPattern[i] = static_cast<BYTE>(0xA0 + i % 31);
    UINT32 size = 100;
    std::memcpy(expectedPattern.data(), &size, sizeof(size));
    EXPECT_TRUE(std::equal(expectedPattern.begin(), expectedPattern.end(), m_log.patterns.begin() + 8));
    EXPECT_EQ(std::vector<BYTE>(m_log.patterns.begin() + 108, m_log.patterns.end()), std::vector<BYTE>(28, 0));
}

// Sizes below the size field's own four bytes included: the adapter counts
// its pattern, and that many of its bytes are copied.
TEST_F(Arming, PadsToMultiplesOf64)
{
    struct Case
    {
        UINT32 size;
        UINT32 total;
    };
    for (const Case c : {Case{0, 8}, Case{1, 72}, Case{3, 72}, Case{4, 72}, Case{63, 72}, Case{64, 72}, Case{65, 136},
                         Case{128, 136}, Case{4000, 4040}}) {
        SCOPED_TRACE(c.size);
        g_script.sizeField = c.size;
        g_script.allocated = std::max<UINT32>(c.size, sizeof(UINT32));
        m_log.ops.clear();
        LONG left = -1;
        ASSERT_HR(S_OK, Arm(&left));
        EXPECT_EQ(left, 0);
        ASSERT_EQ(m_log.patterns.size(), c.total);
        UINT32 header[2];
        std::memcpy(header, m_log.patterns.data(), sizeof(header));
        EXPECT_EQ(header[0], c.total);
        EXPECT_EQ(header[1], 1u);
        // The adapter's block: its size field, then bytes of the pattern.
        std::vector<BYTE> block(g_script.allocated);
        for (UINT32 i = 0; i < g_script.allocated; ++i)
            block[i] = static_cast<BYTE>(0xA0 + i % 31);
        std::memcpy(block.data(), &g_script.sizeField, sizeof(UINT32));
        EXPECT_EQ(std::vector<BYTE>(m_log.patterns.begin() + 8, m_log.patterns.begin() + 8 + c.size),
                  std::vector<BYTE>(block.begin(), block.begin() + c.size))
            << "the pattern's bytes";
        EXPECT_EQ(std::vector<BYTE>(m_log.patterns.begin() + 8 + c.size, m_log.patterns.end()),
                  std::vector<BYTE>(c.total - 8 - c.size, 0));
    }
}

TEST_F(Arming, RefusesAPatternWithAHostileSizeBeforeSendingAnything)
{
    struct Case
    {
        const char* name;
        UINT32 sizeField;
        UINT32 allocated;
    };
    const Case cases[] = {
        {"a block of 2 bytes, which cannot hold the size field", 2, 2},
        {"an empty block", 0, 0},
        {"size 2^32 - 63, the padding wraps", 0xFFFFFFC1u, 100},
        {"size 2^32 - 1", 0xFFFFFFFFu, 100},
        {"the largest size that does not wrap, beyond its block", 0xFFFFFFC0u, 100},
        {"one byte more than its block", 101, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_script.sizeField = c.sizeField;
        g_script.allocated = c.allocated;
        m_log.ops.clear();
        m_log.patterns.clear();
        LONG left = -1;
        const HRESULT hr = Arm(&left);
        EXPECT_TRUE(FAILED(hr)) << orv::test::Hex(hr);
        EXPECT_EQ(m_log.ops, std::vector<std::string>{"SetArmed(0)"}) << "something was sent after the disarm";
        EXPECT_TRUE(m_log.patterns.empty());
        EXPECT_EQ(left, 0) << "the adapter's pattern was not freed";
    }
}

// A block too small for the size field is refused without that field being
// read: the block ends where the readable memory ends.
TEST_F(Arming, ABlockTooSmallForItsSizeFieldIsRefusedUnread)
{
    g_script.sizeField = 2;
    g_script.allocated = 2;
    m_pageEnd.size = 2;
    LONG left = -1;
    const HRESULT hr = Arm(&left);
    EXPECT_TRUE(FAILED(hr)) << orv::test::Hex(hr);
    EXPECT_EQ(m_log.ops, std::vector<std::string>{"SetArmed(0)"});
    EXPECT_EQ(left, 0) << "the adapter's pattern was not freed";
}

TEST_F(Arming, ASuccessWithoutAPatternIsRefused)
{
    g_script.nullPattern = true;
    LONG left = -1;
    EXPECT_TRUE(FAILED(Arm(&left)));
    EXPECT_EQ(m_log.ops, std::vector<std::string>{"SetArmed(0)"});
}

TEST_F(Arming, NothingToArmLeavesTheDetectorDisarmed)
{
    g_script.buildResult = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    LONG left = -1;
    EXPECT_HR(S_OK, Arm(&left));
    EXPECT_EQ(m_log.ops, std::vector<std::string>{"SetArmed(0)"});
    EXPECT_EQ(left, 0);
}

TEST_F(Arming, AFailureEndsArmingWithItsResultAndKeepsTheStepsBefore)
{
    const HRESULT kFailure = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    for (size_t failing = 0; failing < kFullArming.size(); ++failing) {
        const std::string op = kFullArming[failing].substr(0, kFullArming[failing].find('('));
        SCOPED_TRACE(kFullArming[failing]);
        m_log.ops.clear();
        m_log.failures.clear();
        m_log.failures[op] = kFailure;
        LONG left = -1;
        EXPECT_HR(kFailure, Arm(&left));
        // SetArmed fails on the disarm already when it is the failing one.
        const size_t sent = op == "SetArmed" ? 1 : failing + 1;
        EXPECT_EQ(m_log.ops, std::vector<std::string>(kFullArming.begin(), kFullArming.begin() + sent));
        EXPECT_EQ(left, 0);
    }
    m_log.failures.clear();
    g_script.buildResult = E_ACCESSDENIED;
    m_log.ops.clear();
    LONG left = -1;
    EXPECT_HR(E_ACCESSDENIED, Arm(&left));
    EXPECT_EQ(m_log.ops, std::vector<std::string>{"SetArmed(0)"});
}

TEST_F(Arming, WithoutADetectorNothingIsSent)
{
    m_api.ResetKwsEndpoint();
    ApiPeer::AdapterClsid(m_api) = CLSID_TestAdapter;
    EXPECT_HR(E_FAIL, m_api.ArmKeywordSpotter());
    EXPECT_EQ(g_script.instances, 0);
    EXPECT_EQ(g_script.selectors, 0u) << "the adapter was asked for a pattern";
}

using orv::test::MutexFree;

TEST_F(Arming, ReleasesTheArmingMutexAlsoAfterItWasAbandoned)
{
    LONG left = -1;
    ASSERT_HR(S_OK, Arm(&left));
    EXPECT_TRUE(MutexFree(ApiPeer::ArmingMutex(m_api).get()));

    // A thread that ends while it owns the mutex abandons it.
    HANDLE thread = ::CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return ::WaitForSingleObject(static_cast<HANDLE>(p), 0); },
        ApiPeer::ArmingMutex(m_api).get(), 0, nullptr);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    ASSERT_HR(S_OK, Arm(&left));
    EXPECT_EQ(m_log.ops.size(), 2 * kFullArming.size()) << "arming did not run after the abandoned wait";
    EXPECT_TRUE(MutexFree(ApiPeer::ArmingMutex(m_api).get())) << "the abandoned mutex stayed owned";
}

} // namespace
