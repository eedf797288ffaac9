// The fixture of every test that runs on the virtual codec: COM in the
// multithreaded apartment, the proof that the process's audio stack is the
// virtual codec's (on a machine where it is not, a negative test would pass
// without testing anything), an empty machine with the components at their
// defaults before each case, and after it the full leak check: no object of
// the virtual codec alive that was not before, no keyword adapter instance, no
// endpoint notification registration, and no object or lock of OrvWovApi.dll
// left.
// The folders' fixtures add their machines and helpers on top of it.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <string>

#include "OrvWovApi.h"
#include "support/test_support.h"
#include "vcodec/machine_builder.h"

namespace orv::test {

class VirtualCodecTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a machine; one the virtual codec refuses fails the case with the
    // reason it gives.
    HRESULT Load(const vcodec::MachineBuilder& machine);
    HRESULT LoadJson(const std::string& json);

    // An API object through COM, as a client creates it. One that was created
    // must have registered its endpoint notifications with the virtual codec:
    // anything else means it runs on another audio stack.
    static HRESULT CreateApi(REFIID riid, void** ppv);
    static HRESULT CreateApi(IOrvWovApi** pp) { return CreateApi(IID_IOrvWovApi, reinterpret_cast<void**>(pp)); }
    // One creation and release, so that what COM and the audio stack load once
    // per process is not counted against an object.
    static void WarmUp();

    ComScope m_com;
    // Objects of the virtual codec alive when the case began (none, unless an
    // earlier case of the program left some), and notification clients.
    LONG m_liveBefore = 0;
    UINT32 m_clientsBefore = 0;
    // Objects of the virtual codec that a case leaves alive on purpose, or that
    // the platform keeps, rather than the code under test leaks (set by the
    // case that knows why).
    LONG m_liveAfterTheCase = 0;
};

// Whether the audio device enumerator that COM gives this process is served
// by OrvVirtualCodec.dll.
bool EnumeratorIsTheVirtualCodecs();

// S_OK when OrvWovApi.dll is not loaded or its DllCanUnloadNow answers S_OK:
// no object and no lock of the module is left.
HRESULT ModuleCanUnloadNow();

} // namespace orv::test
