// The virtual speech APO: takes the initialisation record and the connection
// descriptors of a capture stream, delivers the endpoint's buffered speech as
// 16 kHz mono float, and records what it was given and what it saw.
#include <windows.h>
#include <propvarutil.h>

#include "class_table.h"
#include "com_object.h"
#include "infra.h"
#include "machine.h"

#include "components/files.h"
#include "components/sections.h"
#include "platform/apo.h"
#include "platform/components.h"
#include "vcodec/vcodec_components.h"

#include <functiondiscoverykeys_devpkey.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vcodec::components {
namespace {

constexpr GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

struct RecordSlot
{
    std::mutex mutex;
    VcApoRecord record{};
};

std::mutex g_recordsLock;
std::vector<std::shared_ptr<RecordSlot>> g_records;
std::atomic<int> g_mode{VcApoSpeech};
std::atomic<UINT32> g_instanceCounter{0};

// Numbered mode: the number of the next frame of each endpoint, counted over
// every instance from the machine's load on, so that a client reading the
// stream of several opens in turn sees one unbroken sequence.
std::mutex g_numbersLock;
std::map<std::wstring, UINT32> g_nextNumber;

UINT32 TakeNumbers(const std::wstring& endpointId, UINT32 frames)
{
    std::lock_guard<std::mutex> guard(g_numbersLock);
    UINT32& next = g_nextNumber.try_emplace(endpointId, 1u).first->second;
    const UINT32 first = next;
    next += frames;
    return first;
}

std::shared_ptr<RecordSlot> NewRecordSlot()
{
    auto slot = std::make_shared<RecordSlot>();
    slot->record.fAlive = TRUE;
    std::lock_guard<std::mutex> guard(g_recordsLock);
    g_records.push_back(slot);
    return slot;
}

VcApoConnection Describe(const APO_CONNECTION_DESCRIPTOR& d)
{
    return VcApoConnection{static_cast<UINT32>(d.Type), d.pBuffer, d.u32MaxFrameCount,
                           reinterpret_cast<UINT_PTR>(d.pFormat), d.u32Signature};
}

bool IsSpeechFormat(const UNCOMPRESSEDAUDIOFORMAT& f)
{
    return f.guidFormatType == kSubtypeIeeeFloat && f.dwSamplesPerFrame == 1 && f.dwBytesPerSampleContainer == 4 &&
           f.dwValidBitsPerSample == 32 && f.fFramesPerSecond == 16000.0f;
}

bool IsSpeechFormat(IAudioMediaType* type)
{
    UNCOMPRESSEDAUDIOFORMAT f{};
    return type && SUCCEEDED(type->GetUncompressedAudioFormat(&f)) && IsSpeechFormat(f);
}

// GetValue of a VT_UI4 property; *value stays as it is for another type.
HRESULT ReadUInt(IPropertyStore* store, const PROPERTYKEY& key, UINT32* value)
{
    PROPVARIANT v;
    ::PropVariantInit(&v);
    const HRESULT hr = store->GetValue(key, &v);
    if (SUCCEEDED(hr) && v.vt == VT_UI4)
        *value = v.ulVal;
    ::PropVariantClear(&v);
    return hr;
}

template <typename T>
void ReleaseAndClear(T*& p)
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

class SpeechApo final
    : public ComObject<IAudioProcessingObject, IAudioProcessingObjectConfiguration, IAudioProcessingObjectRT>
{
public:
    SpeechApo()
        : m_slot(NewRecordSlot()), m_mode(g_mode.load()), m_instance(++g_instanceCounter)
    {
    }
    ~SpeechApo() override
    {
        ReleaseAndClear(m_endpointProperties);
        ReleaseAndClear(m_fxProperties);
        ReleaseAndClear(m_devices);
        std::lock_guard<std::mutex> guard(m_slot->mutex);
        m_slot->record.fAlive = FALSE;
    }

    // --- IAudioProcessingObject ---

    HRESULT STDMETHODCALLTYPE Reset() override
    {
        VC_GATE("IAudioProcessingObject", "Reset");
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override
    {
        VC_GATE("IAudioProcessingObject", "GetLatency");
        if (!pTime)
            return E_POINTER;
        *pTime = 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) override
    {
        VC_GATE("IAudioProcessingObject", "GetRegistrationProperties");
        if (!ppRegProps)
            return E_POINTER;
        *ppRegProps = nullptr;
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override
    {
        VC_GATE("IAudioProcessingObject", "Initialize");
        try {
            const HRESULT hr = DoInitialize(cbDataSize, pbyData);
            std::lock_guard<std::mutex> guard(m_slot->mutex);
            m_slot->record.nInitializeCalls++;
            m_slot->record.hrInitialize = hr;
            return hr;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                     IAudioMediaType* pRequestedInputFormat,
                                                     IAudioMediaType** ppSupportedInputFormat) override
    {
        VC_GATE("IAudioProcessingObject", "IsInputFormatSupported");
        return FormatSupported(pOppositeFormat, pRequestedInputFormat, ppSupportedInputFormat);
    }

    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                      IAudioMediaType* pRequestedOutputFormat,
                                                      IAudioMediaType** ppSupportedOutputFormat) override
    {
        VC_GATE("IAudioProcessingObject", "IsOutputFormatSupported");
        return FormatSupported(pOppositeFormat, pRequestedOutputFormat, ppSupportedOutputFormat);
    }

    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) override
    {
        VC_GATE("IAudioProcessingObject", "GetInputChannelCount");
        if (!pu32ChannelCount)
            return E_POINTER;
        *pu32ChannelCount = 1;
        return S_OK;
    }

    // --- IAudioProcessingObjectConfiguration ---

    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 u32NumInputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                             UINT32 u32NumOutputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override
    {
        VC_GATE("IAudioProcessingObjectConfiguration", "LockForProcess");
        const HRESULT hr =
            DoLock(u32NumInputConnections, ppInputConnections, u32NumOutputConnections, ppOutputConnections);
        std::lock_guard<std::mutex> guard(m_slot->mutex);
        m_slot->record.nLockCalls++;
        m_slot->record.hrLock = hr;
        return hr;
    }

    HRESULT STDMETHODCALLTYPE UnlockForProcess() override
    {
        VC_GATE("IAudioProcessingObjectConfiguration", "UnlockForProcess");
        HRESULT hr = S_OK;
        {
            std::lock_guard<std::mutex> guard(m_stateLock);
            if (!m_locked)
                hr = APOERR_ALREADY_UNLOCKED;
            m_locked = false;
        }
        std::lock_guard<std::mutex> guard(m_slot->mutex);
        m_slot->record.nUnlockCalls++;
        m_slot->record.hrUnlock = hr;
        return hr;
    }

    // --- IAudioProcessingObjectRT ---

    void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections, APO_CONNECTION_PROPERTY** ppInputConnections,
                                      UINT32 u32NumOutputConnections,
                                      APO_CONNECTION_PROPERTY** ppOutputConnections) override
    {
        APO_CONNECTION_PROPERTY* in =
            u32NumInputConnections == 1 && ppInputConnections ? ppInputConnections[0] : nullptr;
        APO_CONNECTION_PROPERTY* out =
            u32NumOutputConnections == 1 && ppOutputConnections ? ppOutputConnections[0] : nullptr;
        // Pass-through stands in for a real-time APO that only copies, so that
        // a benchmark's packet costs the product's work plus that copy: no
        // call gate, no lock and no record.
        if (m_mode == VcApoPassThrough) {
            if (Processable(in, out))
                CopyInput(*in, *out);
            return;
        }
        // An injected failure makes the call do nothing, as a failing APO leaves
        // its output untouched.
        if (FAILED(EnterCall("IAudioProcessingObjectRT", "APOProcess")))
            return;
        std::lock_guard<std::mutex> state(m_stateLock);
        if (!Processable(in, out)) {
            std::lock_guard<std::mutex> guard(m_slot->mutex);
            m_slot->record.nProcessCalls++;
            m_slot->record.nProcessRefused++;
            return;
        }
        const UINT32 frames = std::min(out->u32ValidFrameCount, m_maxFrames.load());
        float* target = reinterpret_cast<float*>(out->pBuffer);
        size_t speech = 0;
        bool valid = false;
        if (m_mode == VcApoNumbered) {
            UINT32 number = 0;
            try {
                number = TakeNumbers(m_endpointId, frames);
            } catch (...) {
                number = 0;
            }
            for (UINT32 i = 0; i < frames; ++i) {
                const UINT32 n = number ? number + i : 0;
                std::memcpy(target + i, &n, sizeof(n));
            }
            valid = frames > 0;
        } else {
            bool noise = false;
            try {
                speech = ReadBufferedSpeech(m_endpointId, target, frames);
                // After the buffered speech the microphone goes on hearing the room.
                noise = FillBackgroundNoise(m_endpointId, target + speech, frames - speech);
            } catch (...) {
                speech = 0;
            }
            if (!noise)
                std::fill(target + speech, target + frames, 0.0f);
            valid = speech > 0 || (noise && frames > 0);
        }
        out->u32ValidFrameCount = frames;
        out->u32BufferFlags = valid ? BUFFER_VALID : BUFFER_SILENT;

        std::lock_guard<std::mutex> guard(m_slot->mutex);
        VcApoRecord& r = m_slot->record;
        r.nProcessCalls++;
        r.nFramesWritten += frames;
        r.nSpeechFrames += speech;
        r.pLastInputBuffer = in->pBuffer;
        r.pLastOutputBuffer = out->pBuffer;
        r.LastInputFrames = in->u32ValidFrameCount;
        r.LastOutputFrames = frames;
        r.LastInputFlags = static_cast<UINT32>(in->u32BufferFlags);
        r.LastInputSignature = in->u32Signature;
    }

    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) override
    {
        (void)EnterCall("IAudioProcessingObjectRT", "CalcInputFrames");
        return u32OutputFrameCount;
    }

    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) override
    {
        (void)EnterCall("IAudioProcessingObjectRT", "CalcOutputFrames");
        return u32InputFrameCount;
    }

protected:
    // One object behind three interfaces: each Release, through whichever of
    // them, is logged under the first.
    const char* LoggedReleaseName() const noexcept override { return "IAudioProcessingObject"; }

private:
    bool Processable(const APO_CONNECTION_PROPERTY* in, const APO_CONNECTION_PROPERTY* out) const
    {
        return m_locked.load(std::memory_order_acquire) && in && out && out->pBuffer &&
               out->u32Signature == APO_CONNECTION_PROPERTY_SIGNATURE;
    }

    // Output = input, up to the locked maximum; silence after a shorter input.
    void CopyInput(const APO_CONNECTION_PROPERTY& in, APO_CONNECTION_PROPERTY& out) const
    {
        const UINT32 frames = std::min(out.u32ValidFrameCount, m_maxFrames.load(std::memory_order_relaxed));
        float* target = reinterpret_cast<float*>(out.pBuffer);
        const size_t copied = in.pBuffer ? std::min(in.u32ValidFrameCount, frames) : 0;
        if (copied)
            std::memmove(target, reinterpret_cast<const float*>(in.pBuffer), copied * sizeof(float));
        std::fill(target + copied, target + frames, 0.0f);
        out.u32ValidFrameCount = frames;
        out.u32BufferFlags = copied > 0 ? BUFFER_VALID : BUFFER_SILENT;
    }

    HRESULT DoInitialize(UINT32 cbDataSize, BYTE* pbyData)
    {
        if (!pbyData)
            return E_POINTER;
        std::lock_guard<std::mutex> state(m_stateLock);
        if (m_initialized)
            return APOERR_ALREADY_INITIALIZED;
        if (cbDataSize != sizeof(APOInitSystemEffects2) && cbDataSize != sizeof(APOInitSystemEffects))
            return E_INVALIDARG;
        // The record is copied first: the caller's block need not be aligned.
        APOInitSystemEffects2 init{};
        std::memcpy(&init, pbyData, cbDataSize);
        {
            std::lock_guard<std::mutex> guard(m_slot->mutex);
            VcApoRecord& r = m_slot->record;
            r.cbInitData = cbDataSize;
            r.cbInitRecord = init.APOInit.cbSize;
            r.InitClsid = init.APOInit.clsid;
            r.pEndpointProperties = reinterpret_cast<UINT_PTR>(init.pAPOEndpointProperties);
            r.pSystemEffectsProperties = reinterpret_cast<UINT_PTR>(init.pAPOSystemEffectsProperties);
            r.pReserved = reinterpret_cast<UINT_PTR>(init.pReserved);
            r.pDeviceCollection = reinterpret_cast<UINT_PTR>(init.pDeviceCollection);
            r.nSoftwareIoDevice = init.nSoftwareIoDeviceInCollection;
            r.nSoftwareIoConnector = init.nSoftwareIoConnectorIndex;
            r.AudioProcessingMode = init.AudioProcessingMode;
            r.fDiscoveryOnly = init.InitializeForDiscoveryOnly;
        }
        // Windows hands an APO either record with cbSize of either size; a
        // record that claims more than was passed is not one.
        if (init.APOInit.cbSize != sizeof(APOInitSystemEffects) &&
            init.APOInit.cbSize != sizeof(APOInitSystemEffects2))
            return E_INVALIDARG;
        if (init.APOInit.cbSize > cbDataSize && cbDataSize != sizeof(APOInitSystemEffects2))
            return E_INVALIDARG;
        if (init.APOInit.clsid != CLSID_SpeechApo)
            return APOERR_INVALID_APO_CLSID;

        ObserveDevices(init.pDeviceCollection);
        ObserveStores(init.pAPOEndpointProperties, init.pAPOSystemEffectsProperties);
        m_initialized = true;
        return S_OK;
    }

    // Reads what a real APO reads of its device collection, and takes the
    // endpoint whose speech it delivers from it: the first device that is an
    // endpoint of the machine (device 0 when the collection was filled from
    // the endpoint), else the machine's first endpoint.
    void ObserveDevices(IMMDeviceCollection* devices)
    {
        const std::vector<std::wstring> endpoints = EndpointIds();
        VcApoRecord seen{};
        std::wstring chosen;
        if (devices) {
            devices->AddRef();
            m_devices = devices;
            UINT count = 0;
            seen.hrDeviceCount = devices->GetCount(&count);
            seen.nDevices = SUCCEEDED(seen.hrDeviceCount) ? count : 0;
            for (UINT i = 0; i < seen.nDevices && i < VC_MAX_APO_DEVICES; ++i) {
                IMMDevice* device = nullptr;
                seen.hrItem[i] = devices->Item(i, &device);
                if (FAILED(seen.hrItem[i]) || !device)
                    continue;
                LPWSTR id = nullptr;
                if (SUCCEEDED(device->GetId(&id)) && id) {
                    CopyTruncated(seen.DeviceId[i], id);
                    if (chosen.empty() && std::find(endpoints.begin(), endpoints.end(), id) != endpoints.end())
                        chosen = id;
                    ::CoTaskMemFree(id);
                }
                device->Release();
            }
        }
        if (chosen.empty() && !endpoints.empty())
            chosen = endpoints.front();
        m_endpointId = chosen;
        std::lock_guard<std::mutex> guard(m_slot->mutex);
        VcApoRecord& r = m_slot->record;
        r.hrDeviceCount = seen.hrDeviceCount;
        r.nDevices = seen.nDevices;
        std::memcpy(r.hrItem, seen.hrItem, sizeof(r.hrItem));
        std::memcpy(r.DeviceId, seen.DeviceId, sizeof(r.DeviceId));
        CopyTruncated(r.EndpointId, chosen.c_str());
    }

    // Reads the endpoint's form factor, and writes and reads back a value of
    // its own in the effects store, as an APO keeps its settings there.
    void ObserveStores(IPropertyStore* endpoint, IPropertyStore* fx)
    {
        HRESULT hrFormFactor = E_POINTER, hrSet = E_POINTER, hrGet = E_POINTER;
        UINT32 formFactor = 0, valueRead = 0;
        if (endpoint) {
            endpoint->AddRef();
            m_endpointProperties = endpoint;
            hrFormFactor = ReadUInt(endpoint, PKEY_AudioEndpoint_FormFactor, &formFactor);
        }
        if (fx) {
            fx->AddRef();
            m_fxProperties = fx;
            PROPVARIANT v;
            ::PropVariantInit(&v);
            v.vt = VT_UI4;
            v.ulVal = m_instance;
            hrSet = fx->SetValue(VC_APO_PKEY_STATE, v);
            hrGet = ReadUInt(fx, VC_APO_PKEY_STATE, &valueRead);
        }
        std::lock_guard<std::mutex> guard(m_slot->mutex);
        VcApoRecord& r = m_slot->record;
        r.hrEndpointFormFactor = hrFormFactor;
        r.EndpointFormFactor = formFactor;
        r.hrFxSetValue = hrSet;
        r.hrFxGetValue = hrGet;
        r.FxValueRead = valueRead;
    }

    HRESULT DoLock(UINT32 nIn, APO_CONNECTION_DESCRIPTOR** ppIn, UINT32 nOut, APO_CONNECTION_DESCRIPTOR** ppOut)
    {
        std::lock_guard<std::mutex> state(m_stateLock);
        {
            std::lock_guard<std::mutex> guard(m_slot->mutex);
            m_slot->record.nInputConnections = nIn;
            m_slot->record.nOutputConnections = nOut;
        }
        if (!m_initialized)
            return APOERR_NOT_INITIALIZED;
        if (m_locked)
            return APOERR_APO_LOCKED;
        if (nIn != 1 || nOut != 1)
            return APOERR_NUM_CONNECTIONS_INVALID;
        if (!ppIn || !ppOut || !ppIn[0] || !ppOut[0])
            return E_POINTER;
        const APO_CONNECTION_DESCRIPTOR& in = *ppIn[0];
        const APO_CONNECTION_DESCRIPTOR& out = *ppOut[0];
        ObserveFormats(in, out);
        if (in.u32Signature != APO_CONNECTION_DESCRIPTOR_SIGNATURE ||
            out.u32Signature != APO_CONNECTION_DESCRIPTOR_SIGNATURE)
            return E_INVALIDARG;
        if (in.Type == APO_CONNECTION_BUFFER_TYPE_DEPENDANT || out.Type == APO_CONNECTION_BUFFER_TYPE_DEPENDANT)
            return E_INVALIDARG;
        if (!in.pFormat || !out.pFormat)
            return APOERR_INVALID_CONNECTION_FORMAT;
        if (!IsSpeechFormat(in.pFormat) || !IsSpeechFormat(out.pFormat))
            return APOERR_FORMAT_NOT_SUPPORTED;
        if (out.u32MaxFrameCount == 0 || in.u32MaxFrameCount != out.u32MaxFrameCount)
            return APOERR_INVALID_OUTPUT_MAXFRAMECOUNT;
        m_maxFrames.store(out.u32MaxFrameCount, std::memory_order_relaxed);
        m_locked.store(true, std::memory_order_release);
        return S_OK;
    }

    // The media type's answers, as the APO engine would ask them.
    void ObserveFormats(const APO_CONNECTION_DESCRIPTOR& in, const APO_CONNECTION_DESCRIPTOR& out)
    {
        VcApoRecord seen{};
        seen.hrIsEqual = seen.hrIsCompressed = seen.hrUncompressed = E_POINTER;
        if (in.pFormat) {
            seen.hrIsCompressed = in.pFormat->IsCompressedFormat(&seen.fCompressed);
            UNCOMPRESSEDAUDIOFORMAT f{};
            seen.hrUncompressed = in.pFormat->GetUncompressedAudioFormat(&f);
            seen.FormatType = f.guidFormatType;
            seen.SamplesPerFrame = f.dwSamplesPerFrame;
            seen.BytesPerSampleContainer = f.dwBytesPerSampleContainer;
            seen.ValidBitsPerSample = f.dwValidBitsPerSample;
            seen.FramesPerSecond = f.fFramesPerSecond;
            seen.ChannelMask = f.dwChannelMask;
            if (const WAVEFORMATEX* wfx = in.pFormat->GetAudioFormat()) {
                seen.cbAudioFormat = std::min<UINT32>(sizeof(seen.AudioFormat), sizeof(WAVEFORMATEX) + wfx->cbSize);
                std::memcpy(seen.AudioFormat, wfx, seen.cbAudioFormat);
            }
            if (out.pFormat)
                seen.hrIsEqual = in.pFormat->IsEqual(out.pFormat, &seen.IsEqualFlags);
        }
        std::lock_guard<std::mutex> guard(m_slot->mutex);
        VcApoRecord& r = m_slot->record;
        r.Input = Describe(in);
        r.Output = Describe(out);
        r.hrIsEqual = seen.hrIsEqual;
        r.IsEqualFlags = seen.IsEqualFlags;
        r.hrIsCompressed = seen.hrIsCompressed;
        r.fCompressed = seen.fCompressed;
        r.hrUncompressed = seen.hrUncompressed;
        r.FormatType = seen.FormatType;
        r.SamplesPerFrame = seen.SamplesPerFrame;
        r.BytesPerSampleContainer = seen.BytesPerSampleContainer;
        r.ValidBitsPerSample = seen.ValidBitsPerSample;
        r.FramesPerSecond = seen.FramesPerSecond;
        r.ChannelMask = seen.ChannelMask;
        std::memcpy(r.AudioFormat, seen.AudioFormat, sizeof(r.AudioFormat));
        r.cbAudioFormat = seen.cbAudioFormat;
    }

    static HRESULT FormatSupported(IAudioMediaType*, IAudioMediaType* requested, IAudioMediaType** ppSupported)
    {
        if (!ppSupported || !requested)
            return E_POINTER;
        *ppSupported = nullptr;
        if (!IsSpeechFormat(requested))
            return APOERR_FORMAT_NOT_SUPPORTED;
        requested->AddRef();
        *ppSupported = requested;
        return S_OK;
    }

    const std::shared_ptr<RecordSlot> m_slot;
    const int m_mode;
    const UINT32 m_instance;
    std::mutex m_stateLock; // guards the fields below against concurrent calls
    bool m_initialized = false;
    // Atomic as well, for the pass-through path, which takes no lock: the
    // maximum is stored before the locked flag and read after it.
    std::atomic<bool> m_locked{false};
    std::atomic<UINT32> m_maxFrames{0};
    std::wstring m_endpointId;
    IPropertyStore* m_endpointProperties = nullptr;
    IPropertyStore* m_fxProperties = nullptr;
    IMMDeviceCollection* m_devices = nullptr;
};

bool CheckApoSection(const nlohmann::json& section, std::string* error)
{
    if (!section.is_object()) {
        *error = "apo must be an object";
        return false;
    }
    const auto mode = section.find("mode");
    if (mode != section.end() && *mode != "speech" && *mode != "passthrough" && *mode != "numbered") {
        *error = "apo.mode must be \"speech\", \"passthrough\" or \"numbered\"";
        return false;
    }
    return CheckRegisteredKey("apo", section, error);
}
[[maybe_unused]] const bool g_checked = RegisterSectionCheck("apo", &CheckApoSection);

// A new machine empties the records, numbers frames from 1 again and takes
// the mode of its "apo" section ("mode": "speech", "passthrough" or
// "numbered").
void OnMachineChangedHook()
{
    int mode = VcApoSpeech;
    try {
        const nlohmann::json section = MachineSection("apo");
        const std::string name = section.is_object() ? section.value("mode", std::string()) : std::string();
        if (name == "passthrough")
            mode = VcApoPassThrough;
        else if (name == "numbered")
            mode = VcApoNumbered;
    } catch (...) {
        // A section that cannot be read leaves the default mode.
    }
    g_mode = mode;
    {
        std::lock_guard<std::mutex> guard(g_numbersLock);
        g_nextNumber.clear();
    }
    std::lock_guard<std::mutex> guard(g_recordsLock);
    g_records.clear();
}
[[maybe_unused]] const bool g_hooked = (OnMachineChanged(&OnMachineChangedHook), true);

HRESULT CreateSpeechApo(REFIID riid, void** ppv)
{
    if (!ComponentRegistered("apo"))
        return REGDB_E_CLASSNOTREG;
    return CreateAndQuery<SpeechApo>(riid, ppv);
}

} // namespace
} // namespace vcodec::components

VC_REGISTER_CLASS(CLSID_SpeechApo, L"Virtual speech APO", vcodec::components::CreateSpeechApo);

VCAPI HRESULT VcSetApoMode(VcApoMode mode)
{
    if (mode != VcApoSpeech && mode != VcApoPassThrough && mode != VcApoNumbered)
        return E_INVALIDARG;
    vcodec::components::g_mode = mode;
    return S_OK;
}

VCAPI HRESULT VcFillBufferedSpeech(const wchar_t* pwszEndpointId, const float* pFrames, UINT32 nFrames)
{
    if (!pwszEndpointId || (!pFrames && nFrames))
        return E_INVALIDARG;
    try {
        auto endpoint = vcodec::CurrentMachine()->FindEndpoint(pwszEndpointId);
        if (!endpoint)
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        std::lock_guard<std::mutex> guard(endpoint->speechMutex);
        endpoint->buffered.assign(pFrames, pFrames + nFrames);
        endpoint->readPos = 0;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI UINT32 VcApoRecordCount(void)
{
    std::lock_guard<std::mutex> guard(vcodec::components::g_recordsLock);
    return static_cast<UINT32>(vcodec::components::g_records.size());
}

VCAPI HRESULT VcGetApoRecord(UINT32 index, VcApoRecord* pRecord)
{
    if (!pRecord)
        return E_INVALIDARG;
    std::shared_ptr<vcodec::components::RecordSlot> slot;
    {
        std::lock_guard<std::mutex> guard(vcodec::components::g_recordsLock);
        if (index >= vcodec::components::g_records.size())
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        slot = vcodec::components::g_records[index];
    }
    std::lock_guard<std::mutex> guard(slot->mutex);
    *pRecord = slot->record;
    return S_OK;
}

VCAPI void VcClearApoRecords(void)
{
    std::lock_guard<std::mutex> guard(vcodec::components::g_recordsLock);
    vcodec::components::g_records.clear();
}
