// White-box helpers: a COrvWovApi built in the test without set-up, holding
// just the kernel objects a routine needs, and the recorder of SetEvent calls
// (set_event_recorder.h).
#pragma once

#include <windows.h>

#include <mutex>
#include <vector>

#include "api/orv_wov_api.h"
#include "set_event_recorder.h"
#include "support/api_peer.h"

namespace orv::test {

// The API object without the module's creators: IUnknown does nothing, and
// nothing of FinalConstruct runs. The test makes the kernel objects, which the
// object closes when it goes.
class ApiShell final : public COrvWovApi
{
public:
    ApiShell()
    {
        ApiPeer::ObjectMutex(*this).reset(::CreateMutexW(nullptr, FALSE, nullptr));
        ApiPeer::ArmingMutex(*this).reset(::CreateMutexW(nullptr, FALSE, nullptr));
        ApiPeer::KeywordEvent(*this).reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ApiPeer::StopEvent(*this).reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    }
    ~ApiShell()
    {
        StopWorker();
        ResetKwsEndpoint();
    }
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    void StartWorker()
    {
        ApiPeer::StartWorker(*this);
    }
    // Stops the worker as the object's release does; false if it did not end.
    bool StopWorker()
    {
        unique_handle& worker = ApiPeer::WorkerThread(*this);
        if (!worker)
            return true;
        ::SetEvent(ApiPeer::StopEvent(*this).get());
        const bool ended = ::WaitForSingleObject(worker.get(), 5000) == WAIT_OBJECT_0;
        worker.reset();
        return ended;
    }
    std::vector<HANDLE> Handles(const orv::HandleList& list)
    {
        std::vector<HANDLE> values;
        for (auto* node = list.Head(); node; node = node->pNext)
            values.push_back(node->hValue);
        return values;
    }
};

} // namespace orv::test
