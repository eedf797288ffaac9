// The object and COM's apartments, through COM on the virtual codec. The class
// is registered with ThreadingModel "Both", so every apartment creates an
// object of its own directly, and its interfaces are local: the type library
// describes them, but a call through them cannot be marshalled (GetBuffer
// hands out a pointer into the stream's own buffer, a registration method a
// handle of the caller's process). A client that hands an interface pointer to
// another apartment through COM's marshalling (a stream of
// CoMarshalInterThreadInterfaceInStream or the global interface table) is
// refused at once, from a single-threaded apartment to the multithreaded one
// and the other way; the object stays usable where it was made, and goes
// without leaving anything behind. An object made in each apartment works
// there, side by side.
#include <windows.h>
#include <objbase.h>

#include <wrl/client.h>

#include <functional>
#include <thread>

#include "OrvWovApi.h"
#include "detection/event_set.h"
#include "stream/stream_machine.h"
#include "support/in_process.h"
#include "vcodec/vcodec_components.h"

using Microsoft::WRL::ComPtr;
using orv::test::EventSet;
using orv::test::StreamMachine;

namespace {

constexpr DWORD kWaitMs = 10000;

bool RefusedMarshalling(HRESULT hr)
{
    // No proxy or stub for the interface: COM answers that the interface is
    // not there or not registered.
    return hr == E_NOINTERFACE || hr == REGDB_E_IIDNOTREG;
}

// Runs `body` on a thread of its own in the apartment given.
void OnThread(DWORD model, const std::function<void()>& body)
{
    std::thread thread([&] {
        if (model == COINIT_APARTMENTTHREADED) {
            // With the classes of the process installed for it too.
            orv::test::SingleThreadedApartment sta;
            ASSERT_HR(S_OK, sta.hr());
            body();
        } else {
            orv::test::ComScope com(model);
            ASSERT_HR(S_OK, com.hr());
            body();
        }
    });
    thread.join();
}

class Apartments : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        Load(StreamMachine{});
    }
    void TearDown() override
    {
        EXPECT_EQ(0, ::VcAdapterInstances()) << "a keyword adapter was not released";
        VirtualCodecFixture::TearDown();
    }
    static ComPtr<IOrvWovApi> Create()
    {
        ComPtr<IOrvWovApi> api;
        EXPECT_HR(S_OK,
                  ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(api.GetAddressOf())));
        return api;
    }
    // The object's four interfaces, each offered to another apartment both
    // ways a client would: every offer is refused, and nothing is handed out.
    static void ExpectEveryInterfaceRefused(IOrvWovApi* api)
    {
        ComPtr<IGlobalInterfaceTable> table;
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(table.GetAddressOf())));
        for (const IID* iid : {&IID_IOrvWovApi, &IID_IOrvWovSettings, &IID_IOrvWovSettings2, &IID_IOrvWovTraining}) {
            ComPtr<IUnknown> itf;
            ASSERT_HR(S_OK, api->QueryInterface(*iid, reinterpret_cast<void**>(itf.GetAddressOf())));
            IStream* stream = reinterpret_cast<IStream*>(0x1234);
            const HRESULT hrStream = ::CoMarshalInterThreadInterfaceInStream(*iid, itf.Get(), &stream);
            EXPECT_TRUE(RefusedMarshalling(hrStream)) << orv::test::Hex(hrStream);
            if (SUCCEEDED(hrStream))
                stream->Release();
            DWORD cookie = 0;
            const HRESULT hrTable = table->RegisterInterfaceInGlobal(itf.Get(), *iid, &cookie);
            EXPECT_TRUE(RefusedMarshalling(hrTable)) << orv::test::Hex(hrTable);
            if (SUCCEEDED(hrTable))
                table->RevokeInterfaceFromGlobal(cookie);
        }
    }
    void MadeInOneOfferedToTheOther(DWORD creator, DWORD other);

    // The object works in its own apartment: support, arming, a detection.
    static void ExpectWorking(IOrvWovApi* api)
    {
        long supported = 0;
        EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
        EXPECT_EQ(1, supported);
        EventSet keyword(1);
        ASSERT_HR(S_OK, api->RegisterKeywordDetectedEvent(keyword[0]));
        ASSERT_HR(S_OK, api->ArmKeywordSpotter());
        BOOL signalled = FALSE;
        ASSERT_HR(S_OK, ::VcHearKeyword(nullptr, nullptr, 0, &signalled));
        EXPECT_TRUE(signalled);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(keyword[0], kWaitMs)) << "the client was not woken";
        ASSERT_HR(S_OK, api->UnregisterKeywordDetectedEvent(keyword[0]));
    }
};

// Made in one apartment and offered to the other: refused; the other
// apartment makes an object of its own, and both work.
void Apartments::MadeInOneOfferedToTheOther(DWORD creator, DWORD other)
{
    OnThread(creator, [&] {
        ComPtr<IOrvWovApi> api = Create();
        ASSERT_TRUE(api);
        ExpectEveryInterfaceRefused(api.Get());
        OnThread(other, [] {
            ComPtr<IOrvWovApi> own = Create();
            ASSERT_TRUE(own);
            ExpectWorking(own.Get());
        });
        ExpectWorking(api.Get());
        api.Reset();
        EXPECT_EQ(m_liveBefore, ::VcLiveObjects());
    });
}

TEST_F(Apartments, AnObjectOfTheMultithreadedApartmentIsNotMarshalledToASingleThreadedOne)
{
    MadeInOneOfferedToTheOther(COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED);
}

TEST_F(Apartments, AnObjectOfASingleThreadedApartmentIsNotMarshalledToTheMultithreadedOne)
{
    MadeInOneOfferedToTheOther(COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED);
}

} // namespace
