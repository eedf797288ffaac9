// COrvWovApi: construction, set-up, release, the object lock and the endpoint
// reset.
#include "api/orv_wov_api.h"

#include <objbase.h>

#include "common/hresult.h"
#include "trace/trace.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr DWORD kWorkerStopWaitMs = 5000;

// Whether the calling thread is a single-threaded apartment. Another thread
// may be inside a COM call that only this thread can deliver (the creation of
// a component that lives in this apartment, for one): a plain wait here for
// that thread would never end.
bool OnSingleThreadedApartment() noexcept
{
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    return SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
}

// WaitForSingleObject, except that on a single-threaded apartment the wait
// lets COM deliver the calls that other threads make into the apartment.
DWORD WaitLettingCallsIn(HANDLE h, DWORD timeoutMs) noexcept
{
    if (!OnSingleThreadedApartment())
        return ::WaitForSingleObject(h, timeoutMs);
    DWORD index = 0;
    // The index of a mutex wait is only reliable with the error cleared first.
    ::SetLastError(ERROR_SUCCESS);
    const HRESULT hr = ::CoWaitForMultipleHandles(0, timeoutMs, 1, &h, &index);
    if (hr == RPC_S_CALLPENDING)
        return WAIT_TIMEOUT;
    return SUCCEEDED(hr) ? index : WAIT_FAILED;
}

struct UnregisterRequest
{
    IMMDeviceEnumerator* pEnumerator;
    IMMNotificationClient* pClient;
    HRESULT hr;
};

DWORD WINAPI UnregisterNotificationsProc(LPVOID pParameter)
{
    auto* request = static_cast<UnregisterRequest*>(pParameter);
    const HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    request->hr = request->pEnumerator->UnregisterEndpointNotificationCallback(request->pClient);
    if (SUCCEEDED(hrCom))
        ::CoUninitialize();
    return 0;
}

// Takes the object off the platform's endpoint notifications through the
// enumerator it registered with. The platform's unregistration waits for a
// notification of this object that is under way. On a single-threaded
// apartment that notification may be inside a call into the apartment, which
// this thread must go on delivering: the unregistration then runs on a thread
// of its own, and this one waits for it letting calls in. Elsewhere (or
// without a thread) it runs here.
HRESULT UnregisterLettingCallsIn(IMMDeviceEnumerator* pEnumerator, IMMNotificationClient* pClient) noexcept
{
    if (!pEnumerator)
        return E_UNEXPECTED;
    if (OnSingleThreadedApartment()) {
        UnregisterRequest request{pEnumerator, pClient, E_FAIL};
        orv::unique_handle thread(::CreateThread(nullptr, 0, UnregisterNotificationsProc, &request, 0, nullptr));
        if (thread) {
            WaitLettingCallsIn(thread.get(), INFINITE);
            return request.hr;
        }
    }
    return pEnumerator->UnregisterEndpointNotificationCallback(pClient);
}

} // namespace

COrvWovApi::COrvWovApi()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 10, "COrvWovApi::COrvWovApi entry");
    m_fConstructed = m_ClientEvents.Initialize();
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 11, "COrvWovApi::COrvWovApi exit");
}

COrvWovApi::~COrvWovApi()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 12, "COrvWovApi::~COrvWovApi entry");
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 13, "COrvWovApi::~COrvWovApi exit");
}

HRESULT COrvWovApi::FinalConstruct()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 14, "FinalConstruct entry");
    // Released after the exit statement, on every path.
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr;
    {
        // The arming mutex's SID, ACL and descriptor go with the set-up,
        // whatever its outcome.
        orv::detection::ArmingMutexSecurity security;
        hr = SetUpSteps(security, enumerator);
        if (FAILED(hr))
            CloseAfterFailedSetUp();
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 32, "FinalConstruct exit: 0x%08X", hr);
    return hr;
}

HRESULT COrvWovApi::SetUpSteps(orv::detection::ArmingMutexSecurity& security, ComPtr<IMMDeviceEnumerator>& enumerator)
{
    ORV_RETURN_IF_FAILED(security.Build());
    m_ArmingMutex.Create(security.Attributes());
    // Owned by this thread until set-up ends, so that endpoint notifications
    // and the worker wait for it.
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 23, "creating the object lock failed: %d",
                                     m_ObjectLock.CreateOwnedBySetUp());
    m_hKeywordEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 24, "creating the keyword event failed: %d", m_hKeywordEvent);
    m_hStopEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 25, "creating the stop event failed: %d", m_hStopEvent);
    // Exists only while another process publishes it; set-up goes on without it.
    m_hParamsChangedEvent.reset(::OpenEventW(SYNCHRONIZE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME));
    if (!m_hParamsChangedEvent)
        ORV_TRACE_I(TRACE_INFO, kApiUnit, 26, "no parameters-changed event: %d", ::GetLastError());
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 27, "starting the worker failed: %d", StartWorkerThread());

    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 28, "creating the device enumerator failed: 0x%08X",
                             ::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IMMDeviceEnumerator,
                                                reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())));
    ORV_RETURN_IF_FAILED_MSG(
        kApiUnit, 29, "registering for endpoint notifications failed: 0x%08X",
        enumerator->RegisterEndpointNotificationCallback(static_cast<IMMNotificationClient*>(this)));
    // Kept for the unregistration: release must not depend on creating an
    // enumerator again, which can fail and would leave the platform calling a
    // destroyed object at the next device change.
    m_pDeviceEnumerator.Swap(enumerator);

    // Neither a missing keyword endpoint nor a missing stream makes the
    // object unusable: the methods that need them report their own errors.
    HRESULT hrStep = RefreshKwsEndpoint();
    ORV_TRACE_I(TRACE_INFO, kApiUnit, 30, "first keyword endpoint refresh: 0x%08X", hrStep);
    hrStep = CreateSpeechStream(orv::out_ptr(m_pSpeechStream));
    ORV_TRACE_I(TRACE_INFO, kApiUnit, 31, "speech stream creation: 0x%08X", hrStep);

    m_fInitialized = 1;
    m_ObjectLock.EndSetUp();
    return S_OK;
}

// What a failed set-up had opened, closed again. The worker goes first: it
// uses the events and the object lock, so none of them may be closed while it
// can still run, and if it cannot be waited for, nothing is.
void COrvWovApi::CloseAfterFailedSetUp()
{
    if (!StopWorkerThread()) {
        m_fKeptAlive = true;
        return;
    }
    m_ArmingMutex.Close();
    m_ObjectLock.Close();
    m_hKeywordEvent.reset();
    m_hStopEvent.reset();
    m_hParamsChangedEvent.reset();
}

void COrvWovApi::FinalRelease()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 40, "FinalRelease entry");
    if (m_fInitialized != 1) {
        ORV_TRACE(TRACE_FUNCTION, kApiUnit, 41, "FinalRelease exit: never set up");
        return;
    }

    // The tear-down talks to the detector through COM, also from a thread
    // that has not initialised it.
    const HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Through the enumerator the object registered with: a registration left
    // behind would call into freed memory.
    const HRESULT hr = UnregisterLettingCallsIn(m_pDeviceEnumerator.Get(), static_cast<IMMNotificationClient*>(this));
    if (FAILED(hr))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 42, "unregistering the endpoint notifications failed: 0x%08X", hr);

    const bool fTornDown = TearDown();
    if (SUCCEEDED(hrCom))
        ::CoUninitialize();
    if (!fTornDown) {
        m_fKeptAlive = true;
        ORV_TRACE(TRACE_FUNCTION, kApiUnit, 47, "FinalRelease exit: the object is left in memory");
        return;
    }
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 45, "FinalRelease exit");
}

// The release after the unregistration: the worker stopped, then under the
// object lock the endpoint and the stream, then the kernel objects. False,
// with nothing freed, when the worker or the holder of the lock could not be
// waited for: another thread may still be using all of it.
bool COrvWovApi::TearDown()
{
    if (!StopWorkerThread())
        return false;
    {
        const orv::ObjectLockGuard lock = LockForRelease();
        if (!lock)
            return false;
        // The driver gives the event back before the detector that holds it goes.
        CKeywordDetector* detector = m_KeywordEndpoint.KeywordDetector();
        if (detector && m_hKeywordEvent) {
            const HRESULT hr = detector->UnregisterDetectionEvent(m_hKeywordEvent.get());
            if (FAILED(hr))
                ORV_TRACE_I(TRACE_ERROR, kApiUnit, 44, "taking back the keyword event failed: 0x%08X", hr);
        }
        m_Recorder.StopRecordingOnRelease();
        ResetKwsEndpoint();
        m_pSpeechStream.reset();
    }

    m_ObjectLock.Close();
    m_hKeywordEvent.reset();
    m_hParamsChangedEvent.reset();
    m_hStopEvent.reset();
    m_ArmingMutex.Close();
    m_pDeviceEnumerator.Reset();
    return true;
}

// The object lock for the tear-down, which must not free what another thread
// works on: whoever holds the lock works on this object (an endpoint
// notification still in flight, a client call that outlived the last
// reference), and the detector, the stream, the handles and the object's
// memory all go after it. Waiting on is the only way not to free them under
// that thread; every holder lets go after a bounded operation.
orv::ObjectLockGuard COrvWovApi::LockForRelease()
{
    orv::ObjectLockGuard lock(m_ObjectLock);
    if (lock)
        return lock;
    ORV_TRACE_I(TRACE_ERROR, kApiUnit, 43, "object lock not obtained (%d); still waiting", lock.Result());
    const DWORD wait = WaitLettingCallsIn(m_ObjectLock.Handle(), INFINITE);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        return orv::ObjectLockGuard::Adopt(m_ObjectLock);
    ORV_TRACE_II(TRACE_ERROR, kApiUnit, 48,
                 "waiting for the object lock failed (%d, error %d): the object is left in memory", wait,
                 ::GetLastError());
    return lock;
}

// Starts the detection worker over the object's events, its client events and
// its keyword endpoint; release stops it before any of them goes. False, with
// the thread's last error, when the thread cannot be created.
bool COrvWovApi::StartWorkerThread()
{
    m_WorkerContext = {m_hStopEvent.get(), m_hKeywordEvent.get(), m_hParamsChangedEvent.get(), &m_ClientEvents,
                       &m_KeywordEndpoint};
    m_hWorkerThread.reset(
        ::CreateThread(nullptr, 0, orv::detection::DetectionWorkerProc, &m_WorkerContext, 0, nullptr));
    return static_cast<bool>(m_hWorkerThread);
}

// Stops the worker: the stop event, then a wait for the thread to end. False
// when even the unbounded wait failed: the thread may still run, and its
// handle stays open.
bool COrvWovApi::StopWorkerThread()
{
    if (!m_hWorkerThread)
        return true;
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 50, "StopWorkerThread entry");
    ::SetEvent(m_hStopEvent.get());
    // The worker may be inside a call into this thread's apartment (creating
    // a keyword adapter that lives there): the wait lets it be delivered.
    DWORD wait = WaitLettingCallsIn(m_hWorkerThread.get(), kWorkerStopWaitMs);
    if (wait != WAIT_OBJECT_0) {
        // The worker reads the events, the detector and this object itself,
        // all of which are freed right after; a late worker is waited for
        // rather than left running on freed memory.
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 51, "worker not ended in time (%d); still waiting", wait);
        wait = WaitLettingCallsIn(m_hWorkerThread.get(), INFINITE);
    }
    const bool fEnded = wait == WAIT_OBJECT_0;
    if (fEnded)
        m_hWorkerThread.reset();
    else
        ORV_TRACE_II(TRACE_ERROR, kApiUnit, 46,
                     "waiting for the worker failed (%d, error %d): the object is left in memory", wait,
                     ::GetLastError());
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 52, "StopWorkerThread exit: %d", wait);
    return fEnded;
}

HRESULT COrvWovApi::InternalQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    IUnknown* pInterface = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOrvWovApi))
        pInterface = static_cast<IOrvWovApi*>(this);
    else if (IsEqualIID(riid, __uuidof(IMMNotificationClient)))
        pInterface = static_cast<IMMNotificationClient*>(this);
    else if (IsEqualIID(riid, IID_IOrvWovSettings))
        pInterface = static_cast<IOrvWovSettings*>(this);
    else if (IsEqualIID(riid, IID_IOrvWovTraining))
        pInterface = static_cast<IOrvWovTraining*>(this);
    else if (IsEqualIID(riid, IID_IOrvWovSettings2))
        pInterface = static_cast<IOrvWovSettings2*>(this);
    if (!pInterface) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    pInterface->AddRef();
    *ppv = pInterface;
    return S_OK;
}

DWORD COrvWovApi::LockObject()
{
    return m_ObjectLock.Lock();
}

BOOL COrvWovApi::UnlockObject()
{
    return m_ObjectLock.Unlock();
}

void COrvWovApi::ResetKwsEndpoint()
{
    m_KeywordEndpoint.ResetKwsEndpoint();
}

HRESULT COrvWovApi::RefreshKwsEndpoint()
{
    return m_KeywordEndpoint.RefreshKwsEndpoint(m_hKeywordEvent.get());
}
