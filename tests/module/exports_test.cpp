// The exports of OrvWovApi.dll called directly, the class factory, the
// resources and the type library.
#include <windows.h>
#include <oleauto.h>

#include <cctype>
#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "support/platform.h"
#include "support/test_support.h"

namespace {

typedef HRESULT(WINAPI* PFN_DllGetClassObject)(REFCLSID, REFIID, void**);
typedef HRESULT(WINAPI* PFN_DllCanUnloadNow)();

std::wstring DllPath()
{
    WCHAR self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"OrvWovApi.dll";
}

class Exports : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_HR(S_OK, m_com.hr());
        m_dll = ::LoadLibraryW(DllPath().c_str());
        ASSERT_NE(nullptr, m_dll);
        m_getClassObject = reinterpret_cast<PFN_DllGetClassObject>(
            reinterpret_cast<void*>(::GetProcAddress(m_dll, "DllGetClassObject")));
        m_canUnloadNow = reinterpret_cast<PFN_DllCanUnloadNow>(
            reinterpret_cast<void*>(::GetProcAddress(m_dll, "DllCanUnloadNow")));
        ASSERT_NE(nullptr, m_getClassObject);
        ASSERT_NE(nullptr, m_canUnloadNow);
    }
    void TearDown() override
    {
        if (m_dll)
            ::FreeLibrary(m_dll);
    }
    IClassFactory* Factory()
    {
        IClassFactory* factory = nullptr;
        EXPECT_HR(S_OK, m_getClassObject(CLSID_OrvWovApi, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
        return factory;
    }

    orv::test::ComScope m_com;
    HMODULE m_dll = nullptr;
    PFN_DllGetClassObject m_getClassObject = nullptr;
    PFN_DllCanUnloadNow m_canUnloadNow = nullptr;
};

TEST_F(Exports, AllFiveAreExportedByName)
{
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer",
                             "DllInstall"})
        EXPECT_NE(nullptr, reinterpret_cast<void*>(::GetProcAddress(m_dll, name))) << name;
}

TEST_F(Exports, GetClassObjectChecksItsArguments)
{
    EXPECT_HR(E_POINTER, m_getClassObject(CLSID_OrvWovApi, IID_IClassFactory, nullptr));
    void* p = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_HR(CLASS_E_CLASSNOTAVAILABLE, m_getClassObject(IID_IOrvWovApi, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    p = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_HR(E_NOINTERFACE, m_getClassObject(CLSID_OrvWovApi, IID_IOrvWovApi, &p));
    EXPECT_EQ(nullptr, p);
}

TEST_F(Exports, GivesTheSameFactoryEveryTime)
{
    IClassFactory* first = Factory();
    IUnknown* second = nullptr;
    ASSERT_HR(S_OK, m_getClassObject(CLSID_OrvWovApi, IID_IUnknown, reinterpret_cast<void**>(&second)));
    EXPECT_EQ(static_cast<IUnknown*>(first), second);
    void* p = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_HR(E_NOINTERFACE, first->QueryInterface(IID_IOrvWovApi, &p));
    EXPECT_EQ(nullptr, p);
    second->Release();
    first->Release();
}

TEST_F(Exports, CanUnloadOnlyWithoutInstancesFactoryReferencesAndServerLocks)
{
    EXPECT_HR(S_OK, m_canUnloadNow());

    IClassFactory* factory = Factory();
    ASSERT_NE(nullptr, factory);
    EXPECT_HR(S_FALSE, m_canUnloadNow()); // a client reference to the factory
    factory->AddRef();
    factory->Release();
    EXPECT_HR(S_FALSE, m_canUnloadNow());

    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, factory->CreateInstance(nullptr, IID_IOrvWovApi, reinterpret_cast<void**>(&api)));
    EXPECT_HR(S_OK, factory->LockServer(TRUE));
    factory->Release();
    EXPECT_HR(S_FALSE, m_canUnloadNow()); // the instance and the server lock

    api->Release();
    EXPECT_HR(S_FALSE, m_canUnloadNow()); // the server lock
    IClassFactory* again = Factory();
    EXPECT_HR(S_OK, again->LockServer(FALSE));
    again->Release();
    EXPECT_HR(S_OK, m_canUnloadNow());
}

TEST_F(Exports, CreateInstanceChecksItsArguments)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(nullptr, factory);
    EXPECT_HR(E_POINTER, factory->CreateInstance(nullptr, IID_IOrvWovApi, nullptr));

    IUnknown* outer = factory; // any object serves as the outer one here: it is never called
    void* p = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_HR(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IOrvWovApi, &p));
    EXPECT_EQ(nullptr, p);
    p = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_HR(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IDispatch, &p));
    EXPECT_EQ(nullptr, p);
    factory->Release();
    EXPECT_HR(S_OK, m_canUnloadNow()); // the failed instance gave its lock back
}

// ---- resources -----------------------------------------------------------------

std::string ResourceText(HMODULE dll, UINT id, const wchar_t* type)
{
    HRSRC resource = ::FindResourceW(dll, MAKEINTRESOURCEW(id), type);
    if (!resource)
        return {};
    const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(dll, resource)));
    return std::string(bytes, ::SizeofResource(dll, resource));
}

std::string Squeezed(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out.push_back(c);
    return out;
}

TEST_F(Exports, CarriesItsResources)
{
    EXPECT_EQ("HKCR{}", Squeezed(ResourceText(m_dll, 101, L"REGISTRY")));
    EXPECT_EQ("HKCR{NoRemoveCLSID{ForceRemove{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}=s'OrvWovApiClass'{"
              "ForceRemoveProgrammableInprocServer32=s'%MODULE%'{valThreadingModel=s'Both'}"
              "TypeLib=s'{6C1D8E27-F4B9-4A03-9E5D-21B7C3A8F460}'Version=s'1.0'}}}",
              Squeezed(ResourceText(m_dll, 107, L"REGISTRY")));
    EXPECT_NE(nullptr, ::FindResourceW(m_dll, MAKEINTRESOURCEW(1), L"TYPELIB"));

    WCHAR name[64] = {};
    EXPECT_EQ(9, ::LoadStringW(m_dll, 105, name, 64));
    EXPECT_STREQ(L"OrvWovApi", name);

    const std::string manifest = ResourceText(m_dll, 2, MAKEINTRESOURCEW(24));
    EXPECT_NE(std::string::npos, manifest.find("level=\"asInvoker\""));
    EXPECT_NE(std::string::npos, manifest.find("uiAccess=\"false\""));
    EXPECT_NE(std::string::npos, manifest.find(">true<"));

    HRSRC version = ::FindResourceW(m_dll, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    ASSERT_NE(nullptr, version);
    const BYTE* block = static_cast<const BYTE*>(::LockResource(::LoadResource(m_dll, version)));
    // VS_VERSIONINFO: header, L"VS_VERSION_INFO", padding, then VS_FIXEDFILEINFO.
    const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(block + 40);
    ASSERT_EQ(0xFEEF04BDu, fixed->dwSignature);
    EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
    EXPECT_EQ(0x0000000Au, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
    EXPECT_EQ(0x0000000Au, fixed->dwProductVersionLS);
}

// ---- type library -----------------------------------------------------------------

struct InterfaceMethods
{
    const IID* iid;
    const wchar_t* name;
    std::vector<std::vector<std::wstring>> methods; // name, then parameter names
};

const InterfaceMethods kInterfaces[] = {
    {&IID_IOrvWovApi, L"IOrvWovApi",
     {{L"RegisterDeviecStatusChangeEvent", L"hStatusChange"},
      {L"UnregisterDeviecStatusChangeEvent", L"hStatusChange"},
      {L"IsKwsSupported", L"pfSupported"},
      {L"RegisterKeywordDetectedEvent", L"hKeywordDetected"},
      {L"UnregisterKeywordDetectedEvent", L"hKeywordDetected"},
      {L"ArmKeywordSpotter"},
      {L"OpenBufferedSpeechStream", L"hDataReady", L"ppFormat", L"pMaxFramesToRead"},
      {L"CloseBufferedSpeechStream"},
      {L"GetBuffer", L"ppData", L"pNumFramesToRead"},
      {L"ReleaseBuffer", L"NumFramesRead"},
      {L"GetNextPacketSize", L"pNumFramesInNextPacket"},
      {L"GetEndpointID", L"ppEndpointId"}}},
    {&IID_IOrvWovSettings, L"IOrvWovSettings",
     {{L"SetDefaultKeywordEnable", L"fEnable", L"ErrorCode"},
      {L"GetDefaultKeywordEnable", L"pfEnable"},
      {L"SetWakeupCortana", L"fEnable", L"ErrorCode"},
      {L"GetWakeupCortana", L"pfEnable"},
      {L"SetUserKeywordEnable", L"fEnable", L"ErrorCode"},
      {L"GetUserKeywordEnable", L"pfEnable"},
      {L"SetAutoLogon", L"fEnable", L"ErrorCode"},
      {L"GetAutoLogon", L"pfEnable"}}},
    {&IID_IOrvWovTraining, L"IOrvWovTraining",
     {{L"GetCapabilities", L"pProvider"},
      {L"VerifyUserKeyword", L"pUserRecording", L"cbSize", L"pResult"},
      {L"GenerateUserKeywordModel", L"NumUserRecordings", L"paUserRecordings", L"pacbSize", L"pResult"},
      {L"DeleteUserKeywordModel"},
      {L"IsTrainedUser", L"pfTrained"},
      {L"StartRecordingKeyword"},
      {L"StopRecordingKeyword", L"UserRecording", L"pcbSize"}}},
    {&IID_IOrvWovSettings2, L"IOrvWovSettings2",
     {{L"GetKeywordEnableSettings", L"DefaultKeywordEnableCount", L"UserKeywordEnableCount"},
      {L"ResetKeywordEnableSettings"},
      {L"CheckCurrentProcessAccessToken", L"pfIsAdministrators"},
      {L"SwitchDefaultKeyword", L"kwIndex"}}},
};

void ExpectTypeLibrary(ITypeLib* lib)
{
    TLIBATTR* attr = nullptr;
    ASSERT_HR(S_OK, lib->GetLibAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(LIBID_OrvWovApiLib, attr->guid));
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    EXPECT_EQ(0x0409u, attr->lcid);
    lib->ReleaseTLibAttr(attr);

    ITypeInfo* coclass = nullptr;
    ASSERT_HR(S_OK, lib->GetTypeInfoOfGuid(CLSID_OrvWovApi, &coclass));
    TYPEATTR* classAttr = nullptr;
    ASSERT_HR(S_OK, coclass->GetTypeAttr(&classAttr));
    EXPECT_EQ(TKIND_COCLASS, classAttr->typekind);
    EXPECT_TRUE(classAttr->wTypeFlags & TYPEFLAG_FCANCREATE);
    ASSERT_EQ(4, classAttr->cImplTypes);
    for (UINT i = 0; i < 4; ++i) {
        HREFTYPE ref = 0;
        ITypeInfo* implemented = nullptr;
        ASSERT_HR(S_OK, coclass->GetRefTypeOfImplType(i, &ref));
        ASSERT_HR(S_OK, coclass->GetRefTypeInfo(ref, &implemented));
        TYPEATTR* a = nullptr;
        ASSERT_HR(S_OK, implemented->GetTypeAttr(&a));
        EXPECT_TRUE(IsEqualGUID(*kInterfaces[i].iid, a->guid)) << "implemented interface " << i;
        implemented->ReleaseTypeAttr(a);
        implemented->Release();
        INT flags = 0;
        ASSERT_HR(S_OK, coclass->GetImplTypeFlags(i, &flags));
        EXPECT_EQ(i == 0, (flags & IMPLTYPEFLAG_FDEFAULT) != 0);
    }
    coclass->ReleaseTypeAttr(classAttr);
    coclass->Release();

    for (const InterfaceMethods& expected : kInterfaces) {
        ITypeInfo* info = nullptr;
        ASSERT_HR(S_OK, lib->GetTypeInfoOfGuid(*expected.iid, &info));
        TYPEATTR* a = nullptr;
        ASSERT_HR(S_OK, info->GetTypeAttr(&a));
        EXPECT_EQ(TKIND_INTERFACE, a->typekind);
        ASSERT_EQ(expected.methods.size(), static_cast<size_t>(a->cFuncs)) << expected.name;
        for (UINT f = 0; f < a->cFuncs; ++f) {
            FUNCDESC* func = nullptr;
            ASSERT_HR(S_OK, info->GetFuncDesc(f, &func));
            const auto& want = expected.methods[f];
            BSTR names[8] = {};
            UINT count = 0;
            ASSERT_HR(S_OK, info->GetNames(func->memid, names, 8, &count));
            ASSERT_EQ(want.size(), static_cast<size_t>(count)) << want[0];
            for (UINT n = 0; n < count; ++n) {
                EXPECT_STREQ(want[n].c_str(), names[n]);
                ::SysFreeString(names[n]);
            }
            // Slots after the three of IUnknown, in order.
            EXPECT_EQ(static_cast<SHORT>((3 + f) * sizeof(void*)), func->oVft) << want[0];
            EXPECT_EQ(VT_HRESULT, func->elemdescFunc.tdesc.vt) << want[0];
            info->ReleaseFuncDesc(func);
        }
        info->ReleaseTypeAttr(a);
        info->Release();
    }
}

TEST_F(Exports, TypeLibraryOfTheFileShowsTheClassAndEveryMethodInSlotOrder)
{
    ITypeLib* lib = nullptr;
    ASSERT_HR(S_OK, ::LoadTypeLibEx(DllPath().c_str(), REGKIND_NONE, &lib));
    ExpectTypeLibrary(lib);
    lib->Release();
}

// The type library is registered with the class (DllRegisterServer).
TEST_F(Exports, RegisteredTypeLibraryLoadsByItsLibid)
{
    ORV_SKIP_UNLESS_REGISTERED(orv::test::ClassRegistered(CLSID_OrvWovApi), "OrvWovApi is not registered here, and with it its type library");
    ITypeLib* lib = nullptr;
    ASSERT_HR(S_OK, ::LoadRegTypeLib(LIBID_OrvWovApiLib, 1, 0, 0x0409, &lib));
    ExpectTypeLibrary(lib);
    lib->Release();
}

} // namespace
