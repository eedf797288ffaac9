// COrvWovApi: the one COM class of the module. Every client call, every
// endpoint notification and the detection worker work on one instance. The
// class is the COM surface over the components that hold the object's state:
// it takes the object lock where a method needs it and calls into them.
//
// Locks, always taken in this order and never the other way:
//   1. the arming mutex (m_ArmingMutex)   machine-wide; 5000 ms; arming only
//   2. the object lock (m_ObjectLock)     3000 ms; taken through ObjectLockGuard
//   3. the client event lists' critical sections (m_ClientEvents), only while
//      a list is changed or walked
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <memory>

#include "OrvWovApi.h"
#include "common/client_events.h"
#include "common/object_lock.h"
#include "common/resource.h"
#include "detection/arming_mutex.h"
#include "detection/keyword_endpoint.h"
#include "detection/worker.h"
#include "module/com_root.h"
#include "platform/components.h"
#include "settings/recording.h"
#include "settings/settings.h"
#include "stream/speech_stream.h"

class COrvWovApi : public IOrvWovApi,
                   public IMMNotificationClient,
                   public IOrvWovSettings,
                   public IOrvWovTraining,
                   public IOrvWovSettings2,
                   public orv::com::ObjectRootMT
{
public:
    COrvWovApi();
    ~COrvWovApi();

    // Whether the constructor could initialise the client event lists; the
    // creators fail the creation with E_OUTOFMEMORY otherwise.
    bool IsConstructed() const noexcept { return m_fConstructed; }

    // Set-up and release, called by the creators of the module frame.
    HRESULT FinalConstruct();
    void FinalRelease();
    // False when a release or a failed set-up could not wait for a thread that
    // may still use the object (the wait itself failed): its creator then
    // leaves it in memory, with everything it holds, rather than free it
    // under that thread.
    bool MayBeFreed() const noexcept { return !m_fKeptAlive; }

    // The interface map: IOrvWovApi (also the identity IUnknown),
    // IMMNotificationClient, IOrvWovSettings, IOrvWovTraining, IOrvWovSettings2.
    HRESULT InternalQueryInterface(REFIID riid, void** ppv);

    // IOrvWovApi
    STDMETHODIMP RegisterDeviecStatusChangeEvent(void* hStatusChange) override;
    STDMETHODIMP UnregisterDeviecStatusChangeEvent(void* hStatusChange) override;
    STDMETHODIMP IsKwsSupported(long* pfSupported) override;
    STDMETHODIMP RegisterKeywordDetectedEvent(void* hKeywordDetected) override;
    STDMETHODIMP UnregisterKeywordDetectedEvent(void* hKeywordDetected) override;
    STDMETHODIMP ArmKeywordSpotter() override;
    STDMETHODIMP OpenBufferedSpeechStream(void* hDataReady, OrvWaveFormatEx** ppFormat,
                                          unsigned int* pMaxFramesToRead) override;
    STDMETHODIMP CloseBufferedSpeechStream() override;
    STDMETHODIMP GetBuffer(unsigned char** ppData, unsigned int* pNumFramesToRead) override;
    STDMETHODIMP ReleaseBuffer(unsigned int NumFramesRead) override;
    STDMETHODIMP GetNextPacketSize(unsigned int* pNumFramesInNextPacket) override;
    STDMETHODIMP GetEndpointID(unsigned short** ppEndpointId) override;

    // IMMNotificationClient
    STDMETHODIMP OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) override;
    STDMETHODIMP OnDeviceAdded(LPCWSTR pwstrDeviceId) override;
    STDMETHODIMP OnDeviceRemoved(LPCWSTR pwstrDeviceId) override;
    STDMETHODIMP OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) override;
    STDMETHODIMP OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) override;

    // IOrvWovSettings
    STDMETHODIMP SetDefaultKeywordEnable(long fEnable, int* ErrorCode) override;
    STDMETHODIMP GetDefaultKeywordEnable(long* pfEnable) override;
    STDMETHODIMP SetWakeupCortana(long fEnable, int* ErrorCode) override;
    STDMETHODIMP GetWakeupCortana(long* pfEnable) override;
    STDMETHODIMP SetUserKeywordEnable(long fEnable, int* ErrorCode) override;
    STDMETHODIMP GetUserKeywordEnable(long* pfEnable) override;
    STDMETHODIMP SetAutoLogon(long fEnable, int* ErrorCode) override;
    STDMETHODIMP GetAutoLogon(long* pfEnable) override;

    // IOrvWovTraining
    STDMETHODIMP GetCapabilities(eKwsProvider* pProvider) override;
    STDMETHODIMP VerifyUserKeyword(unsigned char* pUserRecording, long cbSize, int* pResult) override;
    STDMETHODIMP GenerateUserKeywordModel(unsigned long NumUserRecordings, unsigned char** paUserRecordings,
                                          long* pacbSize, int* pResult) override;
    STDMETHODIMP DeleteUserKeywordModel() override;
    STDMETHODIMP IsTrainedUser(long* pfTrained) override;
    STDMETHODIMP StartRecordingKeyword() override;
    STDMETHODIMP StopRecordingKeyword(unsigned char** UserRecording, long* pcbSize) override;

    // IOrvWovSettings2
    STDMETHODIMP GetKeywordEnableSettings(unsigned int* DefaultKeywordEnableCount,
                                          unsigned int* UserKeywordEnableCount) override;
    STDMETHODIMP ResetKeywordEnableSettings() override;
    STDMETHODIMP CheckCurrentProcessAccessToken(long* pfIsAdministrators) override;
    STDMETHODIMP SwitchDefaultKeyword(unsigned int kwIndex) override;

    // The object lock: 0 (WAIT_OBJECT_0) when it is held; anything else means
    // it was not obtained and the caller must not unlock.
    DWORD LockObject();
    BOOL UnlockObject();

    // Forgets the keyword endpoint. The caller holds the object lock.
    void ResetKwsEndpoint();

    // The keyword endpoint refresh. The caller holds the object lock and no
    // detector exists.
    HRESULT RefreshKwsEndpoint();

    // Sets every registered status-change event, in registration order.
    void SignalStatusEvents();

private:
    friend class orv::test::ApiPeer;

    HRESULT SetUpSteps(orv::detection::ArmingMutexSecurity& security,
                       Microsoft::WRL::ComPtr<IMMDeviceEnumerator>& enumerator);
    void CloseAfterFailedSetUp();
    bool StartWorkerThread();
    bool StopWorkerThread();
    bool TearDown();
    orv::ObjectLockGuard LockForRelease();
    void ActivationSteps();
    void LossSteps(LPCWSTR pwstrDeviceId);
    HRESULT ArmKeywordDetector(BOOL fArm);
    orv::settings::MethodContext SettingsContext() noexcept;

    // Declared so that they would go in the order of FinalRelease, which
    // empties them explicitly in that order: a member goes before what it uses.
    LONG m_fInitialized = 0;
    // The enumerator the endpoint notifications were registered with, from
    // set-up to release, so that the unregistration goes through it.
    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> m_pDeviceEnumerator;
    orv::ClientEventRegistry m_ClientEvents;
    orv::detection::ArmingMutex m_ArmingMutex;
    orv::unique_handle m_hStopEvent;
    orv::unique_handle m_hParamsChangedEvent;
    orv::unique_handle m_hKeywordEvent;
    orv::ObjectLock m_ObjectLock;
    std::unique_ptr<CSpeechStream> m_pSpeechStream;
    orv::detection::KeywordEndpoint m_KeywordEndpoint{m_ObjectLock};
    orv::settings::KeywordRecorder m_Recorder{m_ObjectLock};
    // What the detection worker works with, from its start to its end.
    orv::detection::DetectionWorkerContext m_WorkerContext;
    orv::unique_handle m_hWorkerThread;
    bool m_fConstructed = false;
    bool m_fKeptAlive = false;
};
