// Fixture of the tests that create the API object through COM, as a client
// that includes only the generated header does.
#pragma once

#include <windows.h>

#include "OrvWovApi.h"
#include "support/test_support.h"

namespace orv::test {

class ApiObject : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_HR(S_OK, m_com.hr()); }

    static HRESULT Create(IOrvWovApi** pp)
    {
        return ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                  reinterpret_cast<void**>(pp));
    }
    // One creation and release, so that what COM and the audio stack load once
    // per process is not counted against the object.
    static void WarmUp()
    {
        IOrvWovApi* api = nullptr;
        ASSERT_HR(S_OK, Create(&api));
        api->Release();
    }

    orv::test::ComScope m_com;
};

} // namespace orv::test
