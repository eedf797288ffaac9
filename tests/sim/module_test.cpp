// The module of OrvVirtualCodec.dll: class factory and self-registration.
// Runs in a prefix of its own, since it unregisters and registers the codec.
// Its registration takes the system's audio device enumerator over for every
// program of the machine and hands it back to Wine's builtin: it is the Wine
// prefix's way of running clients on the virtual codec, and its case runs
// only under Wine, in an elevated process, leaving the registration as it
// found it.
#include "sim_fixture.h"

#include <thread>

#include "support/in_process.h"
#include "support/platform.h"

namespace vcodec::test {
namespace {

const CLSID kEnumerator = __uuidof(MMDeviceEnumerator);

template <typename Fn>
Fn Export(const char* name)
{
    HMODULE module = ::GetModuleHandleW(L"OrvVirtualCodec.dll");
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name))) : nullptr;
}

std::wstring InprocServer(const CLSID& clsid)
{
    wchar_t text[40];
    ::StringFromGUID2(clsid, text, 40);
    const std::wstring key = std::wstring(L"Software\\Classes\\CLSID\\") + text + L"\\InprocServer32";
    wchar_t value[MAX_PATH] = {};
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return L"";
    return value;
}

class Module : public SimTest
{
};

TEST_F(Module, FactoryServesTheEnumeratorWithoutAggregation)
{
    auto getClassObject = Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>("DllGetClassObject");
    ASSERT_NE(nullptr, getClassObject);
    ComPtr<IClassFactory> factory;
    ASSERT_HR(S_OK, getClassObject(kEnumerator, IID_PPV_ARGS(&factory)));
    ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_HR(S_OK, factory->CreateInstance(nullptr, IID_PPV_ARGS(&enumerator)));
    IUnknown* object = reinterpret_cast<IUnknown*>(0x1234);
    EXPECT_HR(CLASS_E_NOAGGREGATION, factory->CreateInstance(enumerator.Get(), IID_IUnknown,
                                                              reinterpret_cast<void**>(&object)));
    EXPECT_EQ(nullptr, object);
    EXPECT_HR(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&object)));
    const CLSID unknown = {0x01234567, 0x89ab, 0xcdef, {1, 2, 3, 4, 5, 6, 7, 8}};
    ComPtr<IClassFactory> none;
    EXPECT_HR(CLASS_E_CLASSNOTAVAILABLE, getClassObject(unknown, IID_PPV_ARGS(&none)));

    auto canUnloadNow = Export<HRESULT(STDAPICALLTYPE*)()>("DllCanUnloadNow");
    ASSERT_NE(nullptr, canUnloadNow);
    // Objects are alive.
    EXPECT_HR(S_FALSE, canUnloadNow());
}

TEST_F(Module, RegistrationTakesTheEnumeratorOverAndGivesItBack)
{
    auto registerServer = Export<HRESULT(STDAPICALLTYPE*)()>("DllRegisterServer");
    auto unregisterServer = Export<HRESULT(STDAPICALLTYPE*)()>("DllUnregisterServer");
    ASSERT_NE(nullptr, registerServer);
    ASSERT_NE(nullptr, unregisterServer);
    if (!orv::test::RunningOnWine())
        GTEST_SKIP() << "the virtual codec's registration would take the system's audio over for every program of "
                        "this machine; it is for Wine prefixes";
    if (!orv::test::ProcessIsElevated())
        GTEST_SKIP() << "machine-wide registration needs an elevated process; this one is not";
    const bool registered = InprocServer(kEnumerator).find(L"OrvVirtualCodec.dll") != std::wstring::npos;

    ASSERT_HR(S_OK, registerServer());
    ASSERT_HR(S_OK, registerServer()); // twice is harmless
    EXPECT_NE(std::wstring::npos, InprocServer(kEnumerator).find(L"OrvVirtualCodec.dll"));
    ASSERT_HR(S_OK, unregisterServer());
    EXPECT_EQ(L"C:\\windows\\system32\\mmdevapi.dll", InprocServer(kEnumerator));
    if (registered) {
        ASSERT_HR(S_OK, registerServer());
        EXPECT_NE(std::wstring::npos, InprocServer(kEnumerator).find(L"OrvVirtualCodec.dll"));
    }
}

TEST_F(Module, EnumeratorOfAnApartmentThreadIsTheVirtualCodecsToo)
{
    ORV_SKIP_UNLESS_REGISTERED(orv::test::ClassRegisteredTo(kEnumerator, L"OrvVirtualCodec.dll"),
                               "the virtual codec is not registered here");
    // What the registry serves, not the class objects of this process.
    orv::test::RegistryOnly registryOnly;
    VcClearLogs();
    HRESULT created = E_FAIL, enumerated = E_FAIL;
    std::thread sta([&] {
        orv::test::ComScope com(COINIT_APARTMENTTHREADED);
        ComPtr<IMMDeviceEnumerator> enumerator;
        created = ::CoCreateInstance(kEnumerator, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator));
        if (SUCCEEDED(created)) {
            ComPtr<IMMDeviceCollection> devices;
            enumerated = enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &devices);
        }
    });
    sta.join();
    EXPECT_HR(S_OK, created);
    EXPECT_HR(S_OK, enumerated);
    EXPECT_EQ(1u, VcCountCalls("IMMDeviceEnumerator", "EnumAudioEndpoints"));
}

} // namespace
} // namespace vcodec::test
