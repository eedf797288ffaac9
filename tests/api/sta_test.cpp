// The class is registered "Both": a single-threaded apartment creates and
// releases its objects directly.
#include <windows.h>

#include <thread>

#include "api/api_fixture.h"
#include "support/in_process.h"

using orv::test::ApiObject;

namespace {

TEST_F(ApiObject, IsCreatedAndReleasedInASingleThreadedApartment)
{
    HRESULT created = E_FAIL;
    ULONG remaining = 1;
    std::thread([&] {
        orv::test::SingleThreadedApartment sta;
        ASSERT_HR(S_OK, sta.hr());
        IOrvWovApi* api = nullptr;
        created = Create(&api);
        if (SUCCEEDED(created))
            remaining = api->Release();
    }).join();
    EXPECT_HR(S_OK, created);
    EXPECT_EQ(0u, remaining);
}

} // namespace
