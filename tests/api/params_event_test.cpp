// The optional parameters-changed event that another process publishes. Its
// own prefix: any API object of the prefix opens the event while it exists.
#include <windows.h>

#include "api/api_fixture.h"
#include "support/kernel_objects.h"

using orv::test::ApiObject;
using orv::test::HandlesNamed;

namespace {

// Serialises, across the processes of the prefix, the cases that need to know
// whether the named parameters-changed event exists.
class ParamsEventLock
{
public:
    ParamsEventLock() : m_h(::CreateMutexW(nullptr, FALSE, L"Local\\orv-test-params-changed-event"))
    {
        ::WaitForSingleObject(m_h, INFINITE);
    }
    ~ParamsEventLock()
    {
        ::ReleaseMutex(m_h);
        ::CloseHandle(m_h);
    }

private:
    HANDLE m_h;
};

TEST_F(ApiObject, IsCreatedWithoutTheParametersChangedEvent)
{
    ParamsEventLock lock;
    ORV_SKIP_IF_PARAMS_CHANGED_EVENT_EXISTS();
    ASSERT_EQ(nullptr, ::OpenEventW(SYNCHRONIZE, FALSE, orv::test::kParamsChangedName));
    ASSERT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    EXPECT_EQ(0u, HandlesNamed(orv::test::kParamsChangedSuffix).size());
    EXPECT_EQ(0u, api->Release());
}

TEST_F(ApiObject, OpensThePublishedParametersChangedEventAndClosesItAgain)
{
    ParamsEventLock lock;
    ORV_SKIP_IF_PARAMS_CHANGED_EVENT_EXISTS();
    HANDLE published = ::CreateEventW(nullptr, FALSE, FALSE, orv::test::kParamsChangedName);
    ASSERT_NE(nullptr, published);
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    EXPECT_EQ(2u, HandlesNamed(orv::test::kParamsChangedSuffix).size());
    api->Release();
    EXPECT_EQ(1u, HandlesNamed(orv::test::kParamsChangedSuffix).size());
    ::CloseHandle(published);
}

} // namespace
