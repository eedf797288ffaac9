// The control API (vcodec.h): the exported functions a test drives the
// machine with.
#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"

#include "audio_clock.h"
#include "control.h"
#include "gate_control.h"
#include "ks_log.h"
#include "machine.h"
#include "notifications.h"
#include "objects.h"
#include "speech_source.h"
#include "text.h"

#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace vcodec;

namespace {

// Control calls that change the machine run one at a time.
std::mutex g_controlMutex;
std::string* g_lastError = new std::string;
// A load by hand happened: VcLastError tells of it, not of the default machine.
std::atomic<bool> g_loaded{false};

// Under g_controlMutex.
void Install(std::shared_ptr<Machine> machine) noexcept
{
    KsLogClear();
    ClearCalls();
    ClearKsReplies();
    ReplaceMachine(std::move(machine));
}

HRESULT Load(const std::string& json) noexcept
{
    std::lock_guard lock(g_controlMutex);
    std::shared_ptr<Machine> machine;
    try {
        machine = std::make_shared<Machine>();
        g_lastError->clear();
        g_loaded = true;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = ParseMachine(json, machine.get(), g_lastError);
    if (FAILED(hr))
        return hr;
    Install(std::move(machine));
    return S_OK;
}

// A control call that notifies, made from inside a notification callback,
// would wait for the callback that makes it.
const HRESULT kFromCallback = HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK);

bool ValidState(DWORD state)
{
    return state == DEVICE_STATE_ACTIVE || state == DEVICE_STATE_DISABLED || state == DEVICE_STATE_NOTPRESENT ||
           state == DEVICE_STATE_UNPLUGGED;
}

std::shared_ptr<Device> DetectorNamed(const wchar_t* name)
{
    return FindDetectorDevice(*CurrentMachine(), name);
}

// The caller holds g_controlMutex. With onlyIfChanged, an endpoint already in
// the state notifies nobody (S_FALSE).
HRESULT SetEndpointState(const std::wstring& endpointId, DWORD state, bool onlyIfChanged)
{
    auto endpoint = CurrentMachine()->FindEndpoint(endpointId);
    if (!endpoint)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    if (onlyIfChanged && endpoint->state == state)
        return S_FALSE;
    endpoint->SetState(state);
    const std::wstring id = endpoint->id;
    return DeliverNotification([&](IMMNotificationClient* c) { c->OnDeviceStateChanged(id.c_str(), state); });
}

// The caller holds g_controlMutex. A null endpoint leaves the role without a
// default.
HRESULT SetDefaultEndpoint(EDataFlow flow, ERole role, const wchar_t* endpointId, bool onlyIfChanged)
{
    auto machine = CopyMachine(*CurrentMachine());
    std::wstring id;
    if (endpointId) {
        auto endpoint = machine->FindEndpoint(endpointId);
        if (!endpoint || endpoint->flow != flow)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        id = endpoint->id;
    }
    if (onlyIfChanged && machine->defaults[flow][role] == id)
        return S_FALSE;
    machine->defaults[flow][role] = id;
    ReplaceMachine(machine, false);
    return DeliverNotification(
        [&](IMMNotificationClient* c) { c->OnDefaultDeviceChanged(flow, role, endpointId ? id.c_str() : nullptr); });
}

} // namespace

namespace vcodec {

HRESULT FollowEndpointState(unsigned generation, const std::wstring& id, DWORD state) noexcept
{
    if (!ValidState(state))
        return E_INVALIDARG;
    try {
        std::lock_guard lock(g_controlMutex);
        if (MachineGeneration() != generation)
            return S_FALSE;
        return SetEndpointState(id, state, true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT FollowDefaultEndpoint(unsigned generation, ERole role, const std::wstring& id) noexcept
{
    if (role < eConsole || role >= ERole_enum_count)
        return E_INVALIDARG;
    try {
        std::lock_guard lock(g_controlMutex);
        if (MachineGeneration() != generation)
            return S_FALSE;
        auto endpoint = CurrentMachine()->FindEndpoint(id);
        if (!endpoint)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return SetDefaultEndpoint(endpoint->flow, role, id.c_str(), true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace vcodec

// --- Machine ----------------------------------------------------------------

VCAPI HRESULT VcLoadMachine(const char* pszJson)
{
    if (!pszJson)
        return E_INVALIDARG;
    try {
        return Load(pszJson);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcLoadMachineFile(const wchar_t* pwszPath)
{
    if (!pwszPath)
        return E_INVALIDARG;
    std::lock_guard lock(g_controlMutex);
    try {
        g_lastError->clear();
        g_loaded = true;
        // A file that cannot be read is a failure VcLastError explains too.
        HRESULT hr = E_FAIL;
        auto machine = LoadMachineFile(pwszPath, g_lastError, &hr);
        if (!machine)
            return hr;
        Install(std::move(machine));
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcResetMachine(void)
{
    ClearFaults();
    ResetAudio();
    return Load("{}");
}

VCAPI const char* VcLastError(void)
{
    return g_loaded.load() ? g_lastError->c_str() : DefaultMachineError();
}

// --- Notifications ------------------------------------------------------------

VCAPI HRESULT VcSetEndpointState(const wchar_t* pwszEndpointId, DWORD dwState)
{
    if (OnNotificationThread())
        return kFromCallback;
    if (!pwszEndpointId || !ValidState(dwState))
        return E_INVALIDARG;
    try {
        std::lock_guard lock(g_controlMutex);
        return SetEndpointState(pwszEndpointId, dwState, false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcAddEndpoints(const char* pszJson)
{
    if (OnNotificationThread())
        return kFromCallback;
    if (!pszJson)
        return E_INVALIDARG;
    try {
        std::lock_guard lock(g_controlMutex);
        auto machine = CopyMachine(*CurrentMachine());
        std::vector<std::shared_ptr<Endpoint>> added;
        g_lastError->clear();
        const HRESULT hr = ParseMachine(pszJson, machine.get(), g_lastError, &added);
        if (FAILED(hr))
            return hr;
        ReplaceMachine(machine, false);
        for (const auto& e : added) {
            const HRESULT delivered =
                DeliverNotification([&](IMMNotificationClient* c) { c->OnDeviceAdded(e->id.c_str()); });
            if (FAILED(delivered))
                return delivered;
        }
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcRemoveEndpoint(const wchar_t* pwszEndpointId)
{
    if (OnNotificationThread())
        return kFromCallback;
    if (!pwszEndpointId)
        return E_INVALIDARG;
    try {
        std::lock_guard lock(g_controlMutex);
        auto machine = CopyMachine(*CurrentMachine());
        auto endpoint = machine->FindEndpoint(pwszEndpointId);
        if (!endpoint)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        std::erase(machine->endpoints, endpoint);
        std::erase(machine->devices, endpoint->device);
        for (auto& d : machine->devices)
            if (!d->isEndpoint)
                for (auto& p : d->parts)
                    if (p.connectedTo && p.connectedTo->device == endpoint->id)
                        p.connectedTo.reset();
        for (auto& flow : machine->defaults)
            for (auto& id : flow)
                if (id == endpoint->id)
                    id.clear();
        // Objects still held see the endpoint gone.
        endpoint->SetState(DEVICE_STATE_NOTPRESENT);
        ReplaceMachine(machine, false);
        const std::wstring id = endpoint->id;
        return DeliverNotification([&](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcFireDefaultDeviceChanged(EDataFlow flow, ERole role, const wchar_t* pwszEndpointId)
{
    if (OnNotificationThread())
        return kFromCallback;
    if ((flow != eRender && flow != eCapture) || role < eConsole || role >= ERole_enum_count)
        return E_INVALIDARG;
    try {
        std::lock_guard lock(g_controlMutex);
        return SetDefaultEndpoint(flow, role, pwszEndpointId, false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcFirePropertyValueChanged(const wchar_t* pwszEndpointId, const PROPERTYKEY* pKey)
{
    if (OnNotificationThread())
        return kFromCallback;
    if (!pwszEndpointId || !pKey)
        return E_INVALIDARG;
    try {
        std::lock_guard lock(g_controlMutex);
        auto endpoint = CurrentMachine()->FindEndpoint(pwszEndpointId);
        if (!endpoint)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        const std::wstring id = endpoint->id;
        const PROPERTYKEY key = *pKey;
        return DeliverNotification([&](IMMNotificationClient* c) { c->OnPropertyValueChanged(id.c_str(), key); });
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI UINT32 VcNotificationClientCount(void)
{
    return NotificationClientCount();
}

// --- Keyword detection ----------------------------------------------------------

VCAPI HRESULT VcHearKeyword(const wchar_t* pwszDetector, const float* pSpeech, UINT32 nFrames, BOOL* pfSignalled)
{
    return HearKeyword(pwszDetector, pSpeech, nFrames, pfSignalled, nullptr);
}

HRESULT vcodec::HearKeyword(const wchar_t* pwszDetector, const float* pSpeech, UINT32 nFrames, BOOL* pfSignalled,
                            HANDLE hAnswer) noexcept
{
    if (pfSignalled)
        *pfSignalled = FALSE;
    if (!pSpeech && nFrames)
        return E_INVALIDARG;
    try {
        auto machine = CurrentMachine();
        auto device = FindDetectorDevice(*machine, pwszDetector);
        if (!device)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        auto endpoint = pwszDetector ? machine->FindEndpoint(pwszDetector) : nullptr;
        if (!endpoint)
            endpoint = EndpointOfDevice(*machine, *device);
        DetectorState& state = *device->detectorState;
        std::lock_guard lock(state.mutex);
        if (!state.armed)
            return S_OK;
        // The hardware disarms itself on a detection; the speech is buffered
        // before the event goes, so that a woken client finds it.
        state.armed = false;
        if (endpoint) {
            std::lock_guard speechLock(endpoint->speechMutex);
            if (pSpeech)
                endpoint->buffered.assign(pSpeech, pSpeech + nFrames);
            else
                endpoint->buffered = endpoint->speechSamples;
            endpoint->readPos = 0;
        }
        if (!state.eventRef)
            return S_OK;
        if (hAnswer)
            ::SetEvent(hAnswer);
        const BOOL signalled = ::SetEvent(state.eventRef);
        if (!signalled && hAnswer)
            ::ResetEvent(hAnswer);
        if (signalled)
            ++state.detections;
        if (pfSignalled)
            *pfSignalled = signalled;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcGetDetectorState(const wchar_t* pwszDetector, VcDetectorState* pState)
{
    if (!pState)
        return E_INVALIDARG;
    auto device = DetectorNamed(pwszDetector);
    if (!device)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    DetectorState& s = *device->detectorState;
    std::lock_guard lock(s.mutex);
    VcDetectorState out{};
    out.fArmed = s.armed;
    out.hEvent = s.event;
    out.nEventRegistrations = s.registrations;
    out.nEventUnregistrations = s.unregistrations;
    out.cbPattern = static_cast<UINT32>(s.pattern.size());
    out.nPatternLoads = s.patternLoads;
    out.AutoLogon = s.autoLogon;
    out.Cortana = s.cortana;
    out.CortanaPair[0] = s.cortanaPair[0];
    out.CortanaPair[1] = s.cortanaPair[1];
    out.nDetections = s.detections;
    std::copy(s.controlBlock.begin(), s.controlBlock.end(), out.ControlBlock);
    *pState = out;
    return S_OK;
}

VCAPI HRESULT VcGetDetectorPattern(const wchar_t* pwszDetector, BYTE* pBuffer, UINT32 cbBuffer, UINT32* pcbPattern)
{
    if (!pcbPattern || (!pBuffer && cbBuffer))
        return E_INVALIDARG;
    auto device = DetectorNamed(pwszDetector);
    if (!device)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    DetectorState& s = *device->detectorState;
    std::lock_guard lock(s.mutex);
    *pcbPattern = static_cast<UINT32>(s.pattern.size());
    if (cbBuffer < s.pattern.size())
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::copy(s.pattern.begin(), s.pattern.end(), pBuffer);
    return S_OK;
}

VCAPI UINT32 VcBufferedSpeechFrames(const wchar_t* pwszEndpointId)
{
    if (!pwszEndpointId)
        return 0;
    try {
        return static_cast<UINT32>(BufferedSpeechFrames(pwszEndpointId));
    } catch (...) {
        return 0;
    }
}

VCAPI HRESULT VcGetSpeechSource(const wchar_t* pwszEndpointId, VcSpeechSourceInfo* pInfo)
{
    if (!pwszEndpointId || !pInfo)
        return E_INVALIDARG;
    try {
        auto endpoint = CurrentMachine()->FindEndpoint(pwszEndpointId);
        if (!endpoint)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        const SpeechSource& source = endpoint->speech;
        VcSpeechSourceInfo info{};
        info.nFrames = static_cast<UINT32>(endpoint->speechSamples.size());
        info.nKeywordEndFrame = source.keywordEndSeconds
                                    ? static_cast<UINT32>(*source.keywordEndSeconds * kSpeechRate + 0.5)
                                    : VC_KEYWORD_END_UNKNOWN;
        info.fNoise = source.noiseDbfs.has_value();
        info.NoiseDbfs = source.noiseDbfs.value_or(0.0);
        *pInfo = info;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// --- Logs -----------------------------------------------------------------------

VCAPI UINT32 VcKsRequestCount(void) { return KsLogCount(); }
VCAPI HRESULT VcGetKsRequest(UINT32 index, VcKsRequest* pRequest) { return KsLogGet(index, pRequest); }
VCAPI HRESULT VcSetKsReply(const GUID* pSet, ULONG Id, const VcKsReply* pReply)
{
    if (!pSet || (pReply && !pReply->pValue && pReply->cbValue))
        return E_INVALIDARG;
    return SetKsReply(*pSet, Id, pReply);
}
VCAPI UINT32 VcCallCount(void) { return CallCount(); }
VCAPI HRESULT VcGetCall(UINT32 index, VcCall* pCall) { return GetCall(index, pCall); }
VCAPI UINT32 VcCountCalls(const char* pszInterface, const char* pszMethod)
{
    return CountCalls(pszInterface, pszMethod);
}
VCAPI void VcClearLogs(void)
{
    KsLogClear();
    ClearCalls();
    // The components' logs (vcodec_components.h) go with the others.
    VcClearAdapterCalls();
    VcClearApoRecords();
}

// --- Faults and blocking --------------------------------------------------------

VCAPI HRESULT VcInjectFault(const char* pszInterface, const char* pszMethod, UINT32 nth, HRESULT hr)
{
    return InjectFault(pszInterface, pszMethod, nth, hr);
}
VCAPI HRESULT VcBlockCalls(const char* pszInterface, const char* pszMethod)
{
    return BlockCalls(pszInterface, pszMethod);
}
VCAPI HRESULT VcUnblockCalls(const char* pszInterface, const char* pszMethod)
{
    return UnblockCalls(pszInterface, pszMethod);
}
VCAPI HRESULT VcWaitUntilBlocked(const char* pszInterface, const char* pszMethod, DWORD dwTimeoutMs)
{
    return WaitUntilBlocked(pszInterface, pszMethod, dwTimeoutMs);
}
VCAPI void VcClearFaults(void) { ClearFaults(); }

// --- Objects and clock ------------------------------------------------------------

VCAPI LONG VcLiveObjects(void) { return LiveObjects(); }
VCAPI HRESULT VcSetClockMode(VcClockMode mode) { return SetClockMode(mode); }
VCAPI HRESULT VcAdvanceClock(UINT32 nPackets) { return AdvanceClock(nPackets); }
VCAPI HRESULT VcGetAudioClientState(const wchar_t* pwszEndpointId, VcAudioClientState* pState)
{
    if (!pwszEndpointId || !pState)
        return E_INVALIDARG;
    try {
        return GetAudioClientState(pwszEndpointId, pState);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcSetMixFormat(const wchar_t* pwszEndpointId, const WAVEFORMATEX* pFormat)
{
    if (!pwszEndpointId)
        return E_INVALIDARG;
    constexpr WORD kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    if (pFormat && pFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE && pFormat->cbSize < kExtensibleExtra)
        return E_INVALIDARG;
    try {
        auto endpoint = CurrentMachine()->FindEndpoint(pwszEndpointId);
        if (!endpoint)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        if (!pFormat) {
            endpoint->SetMixOverride(nullptr);
            return S_OK;
        }
        WAVEFORMATEXTENSIBLE format{};
        std::memcpy(&format, pFormat,
                    pFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX));
        if (pFormat->wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
            // The capture tells float from integer samples by the subformat.
            format.Format.cbSize = 0;
            format.SubFormat = pFormat->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
                                                                              : KSDATAFORMAT_SUBTYPE_PCM;
        }
        endpoint->SetMixOverride(&format);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
