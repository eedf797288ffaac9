/*
 * Brackets a test case between two readings of the virtual codec's counters. SetUp resets the
 * components and stores the counts, the case loads its machine and creates API objects through the
 * helpers here, and TearDown compares the counts before a second reset. Load, LoadJson and
 * CreateApi report what went wrong themselves and also return the HRESULT, so a caller still
 * decides whether to go on.
 */
#include "support/virtual_codec_test.h"

#include <mmdeviceapi.h>

#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"

namespace orv::test {

bool EnumeratorIsTheVirtualCodecs()
{
    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator))))
        return false;
    // The module that holds the object's first method is the one that made it.
    HMODULE module = nullptr;
    // A COM object begins with the pointer to its vtable, which normally lies in the image of the
    // DLL that implements it, so that address leads to the module. UNCHANGED_REFCOUNT leaves
    // nothing to free. When the virtual codec is not loaded, the second handle is null and cannot
    // equal the one found.
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                static_cast<LPCWSTR>(*reinterpret_cast<void**>(enumerator.Get())), &module) &&
           module == ::GetModuleHandleW(L"OrvVirtualCodec.dll");
}

HRESULT ModuleCanUnloadNow()
{
    HMODULE module = ::GetModuleHandleW(L"OrvWovApi.dll");
    if (!module)
        return S_OK;
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(::GetProcAddress(module, "DllCanUnloadNow")));
    // Without the export the answer is E_NOTIMPL, which TearDown's comparison with S_OK turns into
    // a failure.
    return canUnload ? canUnload() : E_NOTIMPL;
}

namespace {

// Every component back at the defaults of an empty machine.
void ResetVirtualCodec()
{
    ::VcResetMachine();
    ::VcResetAdapterState();
    ::VcClearAdapterCalls();
    ::VcResetCaptureSpeech();
    ::VcSetApoMode(VcApoSpeech);
    ::VcClearApoRecords();
    ::VcClearEndpointProperties();
}

} // namespace

void VirtualCodecTest::SetUp()
{
    ASSERT_HR(S_OK, m_com.hr());
    ASSERT_TRUE(EnumeratorIsTheVirtualCodecs()) << "the process's audio device enumerator is not the virtual codec's";
    ResetVirtualCodec();
    // What an earlier case of the program left was reported at its end; this
    // case answers for what it leaves itself.
    m_liveBefore = ::VcLiveObjects();
    m_clientsBefore = ::VcNotificationClientCount();
}

void VirtualCodecTest::TearDown()
{
    ::VcClearFaults(); // a blocked call would hold a release up
    // An upper bound, since objects an earlier case left may go away during this one. With 2 alive
    // before and 1 allowed by the case, 3 pass and 4 fail.
    EXPECT_LE(::VcLiveObjects(), m_liveBefore + m_liveAfterTheCase)
        << "objects of the virtual codec are still alive after the case";
    EXPECT_EQ(0, ::VcAdapterInstances()) << "keyword adapter instances are still alive after the case";
    EXPECT_LE(::VcNotificationClientCount(), m_clientsBefore)
        << "endpoint notification clients are still registered after the case";
    const HRESULT unload = ModuleCanUnloadNow();
    EXPECT_EQ(S_OK, unload) << "an object or a lock of OrvWovApi.dll is left after the case: DllCanUnloadNow "
                            << Hex(unload);
    ResetVirtualCodec();
}

HRESULT VirtualCodecTest::Load(const vcodec::MachineBuilder& machine)
{
    return LoadJson(machine.Json());
}

HRESULT VirtualCodecTest::LoadJson(const std::string& json)
{
    const HRESULT hr = ::VcLoadMachine(json.c_str());
    if (FAILED(hr))
        ADD_FAILURE() << "the virtual codec refused the machine: " << Hex(hr) << " " << ::VcLastError();
    return hr;
}

HRESULT VirtualCodecTest::CreateApi(REFIID riid, void** ppv)
{
    const UINT32 clients = ::VcNotificationClientCount();
    const HRESULT hr = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
    if (SUCCEEDED(hr)) {
        // Counted exactly, so no other client may register or leave during the creation.
        EXPECT_EQ(clients + 1, ::VcNotificationClientCount())
            << "the API object did not register its endpoint notifications with the virtual codec";
    }
    return hr;
}

void VirtualCodecTest::WarmUp()
{
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, CreateApi(&api));
    api->Release();
}

} // namespace orv::test
