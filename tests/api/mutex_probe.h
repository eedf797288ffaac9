// Whether a mutex is free: another thread of this process can take it now.
// The probe runs on a thread of its own, since the calling thread's own
// ownership (one that was never given back) would let its wait succeed.
#pragma once

#include <windows.h>

#include <thread>

namespace orv::test {

inline bool MutexFreeForAnotherThread(HANDLE mutex)
{
    DWORD wait = WAIT_FAILED;
    std::thread probe([&] {
        wait = ::WaitForSingleObject(mutex, 0);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
            ::ReleaseMutex(mutex);
    });
    probe.join();
    return wait == WAIT_OBJECT_0;
}

} // namespace orv::test
