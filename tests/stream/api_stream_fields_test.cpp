// The stream methods of an API object created in this process (white box):
// without a speech stream all five fail with E_FAIL and leave the object lock
// free; GetEndpointID waits for the object lock.
#include <windows.h>

#include <thread>

#include "api/orv_wov_api.h"
#include "module/com_object.h"
#include "stream/speech_stream.h"
#include "stream_machine.h"
#include "support/api_peer.h"

using orv::test::StreamMachine;

namespace {

class ApiStreamFields : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        Load(StreamMachine{});
        ASSERT_HR(S_OK, orv::com::ComObject<COrvWovApi>::CreateInstance(IID_IOrvWovApi,
                                                                         reinterpret_cast<void**>(&m_pItf)));
        m_api = static_cast<COrvWovApi*>(m_pItf);
    }
    void TearDown() override
    {
        if (m_pItf)
            m_pItf->Release();
        VirtualCodecFixture::TearDown();
    }
    // Whether another thread can take the object lock at once.
    bool LockIsFree() { return orv::test::MutexFree(orv::test::ApiPeer::ObjectMutex(*m_api).get()); }

    IOrvWovApi* m_pItf = nullptr;
    COrvWovApi* m_api = nullptr;
};

} // namespace

TEST_F(ApiStreamFields, WithoutASpeechStreamAllFiveFail)
{
    ASSERT_EQ(0u, m_api->LockObject());
    orv::test::ApiPeer::SpeechStream(*m_api).reset();
    m_api->UnlockObject();
    ASSERT_TRUE(LockIsFree());

    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0xdeadbeef;
    EXPECT_HR(E_FAIL, m_pItf->OpenBufferedSpeechStream(event, &format, &maxFrames));
    EXPECT_EQ(nullptr, format);
    EXPECT_EQ(0xdeadbeefu, maxFrames);
    EXPECT_TRUE(LockIsFree());
    EXPECT_HR(E_FAIL, m_pItf->CloseBufferedSpeechStream());
    EXPECT_TRUE(LockIsFree());
    unsigned char* data = nullptr;
    unsigned int frames = 0xdeadbeef;
    EXPECT_HR(E_FAIL, m_pItf->GetBuffer(&data, &frames));
    EXPECT_EQ(0xdeadbeefu, frames);
    EXPECT_HR(E_FAIL, m_pItf->ReleaseBuffer(0));
    EXPECT_HR(E_FAIL, m_pItf->GetNextPacketSize(&frames));
    EXPECT_TRUE(LockIsFree());
    ::CloseHandle(event);
}

// An endpoint notification that removes the detector runs under the object
// lock; GetEndpointID takes that lock too, so it never reads a detector being
// deleted. While another thread holds the lock it gives up after the wait.
TEST_F(ApiStreamFields, GetEndpointIdWaitsForTheObjectLock)
{
    HANDLE taken = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        ::WaitForSingleObject(orv::test::ApiPeer::ObjectMutex(*m_api).get(), INFINITE);
        ::SetEvent(taken);
        ::WaitForSingleObject(release, INFINITE);
        ::ReleaseMutex(orv::test::ApiPeer::ObjectMutex(*m_api).get());
    });
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(taken, 10000));
    unsigned short* id = nullptr;
    EXPECT_HR(E_FAIL, m_pItf->GetEndpointID(&id));
    EXPECT_EQ(nullptr, id);
    ::SetEvent(release);
    holder.join();
    ASSERT_HR(S_OK, m_pItf->GetEndpointID(&id));
    EXPECT_STREQ(orv::test::kStreamEndpoint, reinterpret_cast<wchar_t*>(id));
    ::CoTaskMemFree(id);
    ::CloseHandle(taken);
    ::CloseHandle(release);
}
