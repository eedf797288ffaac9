// No class that the module activates may start a process: the keyword
// adapter, whose CLSID is whatever the driver answers, and the device
// enumerator are activated in process only. Each case registers a class as a
// local server of the prefix (detection_local_server.exe, which signals an
// event as soon as it runs) and drives the module as a client does, through
// COM. The registrations change the prefix: it is a copy of its own.
#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <string>

#include "OrvWovApi.h"
#include "common/resource.h"
#include "local_server.h"
#include "support/in_process.h"
#include "support/platform.h"
#include "vcodec_fixture.h"

using Microsoft::WRL::ComPtr;

namespace {

const wchar_t kForeignClsid[] = L"{6E1B0F4A-93C2-4D57-8A1E-2F7C05B9D3E6}";
const wchar_t kEnumeratorKey[] = L"Software\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}";

std::wstring ClassKey(const wchar_t* clsid)
{
    return std::wstring(L"Software\\Classes\\CLSID\\") + clsid;
}

std::wstring LocalServerProgram()
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\') + 1) + orv::test::kLocalServerProgram;
}

LONG SetDefaultValue(const std::wstring& key, const std::wstring& value)
{
    HKEY h = nullptr;
    LONG e = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    if (e != ERROR_SUCCESS)
        return e;
    e = ::RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(h);
    return e;
}

std::wstring DefaultValue(const std::wstring& key)
{
    wchar_t value[1024] = {};
    DWORD size = sizeof(value) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return {};
    return value;
}

// The class registered as a local server only, for the life of the scope;
// an in-process registration it had is put back afterwards.
class LocalServerOnly
{
public:
    explicit LocalServerOnly(const wchar_t* clsid) : m_key(ClassKey(clsid))
    {
        m_inproc = DefaultValue(m_key + L"\\InprocServer32");
        m_threading = ThreadingModel();
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (m_key + L"\\InprocServer32").c_str());
        m_result = SetDefaultValue(m_key + L"\\LocalServer32", L"\"" + LocalServerProgram() + L"\" " + clsid);
    }
    ~LocalServerOnly()
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (m_key + L"\\LocalServer32").c_str());
        if (!m_inproc.empty()) {
            SetDefaultValue(m_key + L"\\InprocServer32", m_inproc);
            ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, (m_key + L"\\InprocServer32").c_str(), L"ThreadingModel", REG_SZ,
                              m_threading.c_str(), static_cast<DWORD>((m_threading.size() + 1) * sizeof(wchar_t)));
        } else {
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_key.c_str());
            ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_key.c_str());
        }
    }
    LONG Result() const { return m_result; }

private:
    std::wstring ThreadingModel() const
    {
        wchar_t value[64] = {};
        DWORD size = sizeof(value) - sizeof(wchar_t);
        ::RegGetValueW(HKEY_LOCAL_MACHINE, (m_key + L"\\InprocServer32").c_str(), L"ThreadingModel", RRF_RT_REG_SZ,
                       nullptr, value, &size);
        return value;
    }

    std::wstring m_key;
    std::wstring m_inproc;
    std::wstring m_threading;
    LONG m_result = ERROR_SUCCESS;
};

class ForeignServer : public orv::test::VcodecTest
{
protected:
    void SetUp() override
    {
        // A user's machine keeps its class registrations: these cases change
        // machine-wide ones, and so run only in the build's own prefix.
        if (!orv::test::RegistrationExpected())
            GTEST_SKIP() << "the case changes machine-wide class registrations (HKLM), which it does only in the "
                            "build's own Wine prefix";
        VcodecTest::SetUp();
        ASSERT_TRUE(m_started) << ::GetLastError();
        ::ResetEvent(m_started.get());
    }
    bool Started() const { return ::WaitForSingleObject(m_started.get(), 0) == WAIT_OBJECT_0; }

    orv::unique_handle m_started{::CreateEventW(nullptr, TRUE, FALSE, orv::test::kLocalServerStartedEvent)};
};

// A driver whose detector names a class registered only as a local server:
// the support check, a setting and arming all go without an adapter, and no
// process is started in the caller's context.
TEST_F(ForeignServer, AnAdapterClassOfTheDriversAnswerIsNeverStartedAsAProcess)
{
    LocalServerOnly registration(kForeignClsid);
    ASSERT_EQ(ERROR_SUCCESS, registration.Result());
    vcodec::MachineBuilder m;
    vcodec::MicOptions options;
    char clsid[64] = {};
    ::WideCharToMultiByte(CP_ACP, 0, kForeignClsid, -1, clsid, sizeof(clsid), nullptr, nullptr);
    options.patternType = clsid;
    m.AddKeywordMicrophone("mic", options);
    ASSERT_HR(S_OK, Load(m));

    {
        ComPtr<IOrvWovSettings> settings;
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovSettings,
                                           reinterpret_cast<void**>(settings.GetAddressOf())));
        ComPtr<IOrvWovApi> api;
        ASSERT_HR(S_OK, settings.As(&api));
        long supported = 0x5A5A;
        EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
        EXPECT_EQ(0, supported);
        long enabled = 0x5A5A;
        EXPECT_HR(REGDB_E_CLASSNOTREG, settings->GetDefaultKeywordEnable(&enabled));
        EXPECT_HR(E_FAIL, api->ArmKeywordSpotter());
    }
    EXPECT_FALSE(Started()) << "the driver's answer started a process";
}

// The device enumerator registered only as a local server: the object cannot
// be set up, and no process is started.
TEST_F(ForeignServer, TheDeviceEnumeratorIsNeverStartedAsAProcess)
{
    ASSERT_FALSE(DefaultValue(std::wstring(kEnumeratorKey) + L"\\InprocServer32").empty());
    {
        // What the registry serves, not the class objects of this process.
        orv::test::RegistryOnly registryOnly;
        LocalServerOnly registration(L"{BCDE0395-E52F-467C-8E3D-C4579291692E}");
        ASSERT_EQ(ERROR_SUCCESS, registration.Result());
        IOrvWovApi* api = reinterpret_cast<IOrvWovApi*>(0x1);
        EXPECT_HR(REGDB_E_CLASSNOTREG, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER,
                                                          IID_IOrvWovApi, reinterpret_cast<void**>(&api)));
        EXPECT_EQ(nullptr, api);
    }
    EXPECT_FALSE(Started()) << "creating the device enumerator started a process";
    EXPECT_FALSE(DefaultValue(std::wstring(kEnumeratorKey) + L"\\InprocServer32").empty());
}

} // namespace
