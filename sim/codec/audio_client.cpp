// WASAPI of the virtual codec: IAudioClient2 and IAudioCaptureClient of an
// endpoint, and the audio clock that delivers capture packets, in real time
// or in steps that a test drives, from a thread of its own.
#include "audio_clock.h"
#include "com_object.h"
#include "module.h"
#include "objects.h"
#include "speech_source.h"

#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vcodec {
namespace {

constexpr REFERENCE_TIME kDefaultPeriod = 100000; // 10 ms
constexpr REFERENCE_TIME kMinimumPeriod = 30000;

// The ring holds at most this many bytes, whatever buffer size the client is
// told: a description may report a buffer that no engine has (0xFFFFFFFF
// frames) to see how a client copes, and the virtual codec must not commit it.
constexpr size_t kMaxRingBytes = size_t{16} << 20;
// A packet larger than the ring (0x7FFFFFFF frames, say) has no storage: its
// data pointer is the last frame of a page that a no-access page follows, so a
// client that reads more of it than one frame faults at once instead of
// reading memory that is not the packet's.
struct GuardedPage
{
    BYTE* base = nullptr;
    size_t pageSize = 0;
    GuardedPage()
    {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        pageSize = info.dwPageSize;
        base = static_cast<BYTE*>(::VirtualAlloc(nullptr, 2 * pageSize, MEM_RESERVE, PAGE_NOACCESS));
        if (base && !::VirtualAlloc(base, pageSize, MEM_COMMIT, PAGE_READWRITE)) {
            ::VirtualFree(base, 0, MEM_RELEASE);
            base = nullptr;
        }
    }
    ~GuardedPage()
    {
        if (base)
            ::VirtualFree(base, 0, MEM_RELEASE);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;
    // The last `bytes` bytes before the no-access page.
    BYTE* Tail(size_t bytes) const { return base + pageSize - std::min(bytes, pageSize); }
};

// One stream: what the audio client was asked, the capture buffer (a ring of
// packets) and the clock's bookkeeping. Shared by the audio client, its
// capture client and the clock; guarded by mutex.
struct Stream
{
    std::mutex mutex;
    std::shared_ptr<Endpoint> endpoint;
    UINT32 departures = 0; // the endpoint's when the audio client was activated
    VcAudioClientState record{};
    WAVEFORMATEXTENSIBLE format{};
    HANDLE event = nullptr; // the client's own reference, closed with the audio client

    // The ring: slots of one packet each; no storage for an oversized packet.
    std::vector<BYTE> storage;
    std::unique_ptr<GuardedPage> guarded;
    UINT32 slots = 0;
    UINT32 head = 0;   // oldest queued packet
    UINT32 queued = 0; // packets queued
    bool outstanding = false; // GetBuffer handed out the head packet
    bool discontinuity = false;
    UINT64 framesCaptured = 0; // device position of the next packet
    std::vector<UINT64> positions, times;

    std::chrono::steady_clock::time_point due;

    size_t PacketBytes() const { return size_t{record.nPacketFrames} * format.Format.nBlockAlign; }
    BYTE* PacketData(UINT32 slot)
    {
        if (guarded)
            return guarded->Tail(format.Format.nBlockAlign);
        return storage.data() + static_cast<size_t>(slot) * PacketBytes();
    }
    bool Invalidated() const
    {
        return endpoint->state.load() != DEVICE_STATE_ACTIVE || endpoint->departures.load() != departures;
    }
    // Whether an initialised stream may serve a call; with the lock held.
    HRESULT Usable() const
    {
        if (!record.fInitialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        return Invalidated() ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    }
};

// --- Samples ------------------------------------------------------------------

void StoreSample(BYTE* p, const WAVEFORMATEXTENSIBLE& f, float v)
{
    v = std::clamp(v, -1.0f, 1.0f);
    if (IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        std::memcpy(p, &v, 4);
        return;
    }
    switch (f.Format.wBitsPerSample) {
    case 16: {
        const INT16 s = static_cast<INT16>(std::lrint(v * 32767.0f));
        std::memcpy(p, &s, 2);
        break;
    }
    case 24: {
        const INT32 s = static_cast<INT32>(std::lrint(v * 8388607.0f));
        p[0] = static_cast<BYTE>(s);
        p[1] = static_cast<BYTE>(s >> 8);
        p[2] = static_cast<BYTE>(s >> 16);
        break;
    }
    default: {
        const INT32 s = static_cast<INT32>(std::lrint(static_cast<double>(v) * 2147483647.0));
        std::memcpy(p, &s, 4);
        break;
    }
    }
}

// Called with the stream's lock held.
void CapturePacket(Stream& s)
{
    if (s.queued == s.slots) {
        ++s.record.nOverruns;
        s.discontinuity = true;
        s.framesCaptured += s.record.nPacketFrames;
        return;
    }
    const UINT32 slot = (s.head + s.queued) % s.slots;
    BYTE* out = s.PacketData(slot);
    const auto& speech = s.endpoint->speechSamples;
    if (s.guarded) {
        std::memset(out, 0, s.format.Format.nBlockAlign);
    } else if (!s.endpoint->captureSpeech || speech.empty()) {
        std::memset(out, 0, s.PacketBytes());
    } else {
        const UINT32 channels = s.format.Format.nChannels, bytes = s.format.Format.wBitsPerSample / 8;
        for (UINT32 f = 0; f < s.record.nPacketFrames; ++f) {
            const UINT64 at = (s.framesCaptured + f) * kSpeechRate / s.format.Format.nSamplesPerSec;
            const float v = speech[at % speech.size()];
            for (UINT32 c = 0; c < channels; ++c)
                StoreSample(out + (static_cast<size_t>(f) * channels + c) * bytes, s.format, v);
        }
    }
    LARGE_INTEGER qpc{}, frequency{};
    ::QueryPerformanceCounter(&qpc);
    ::QueryPerformanceFrequency(&frequency);
    s.positions[slot] = s.framesCaptured;
    s.times[slot] = static_cast<UINT64>(qpc.QuadPart * 10000000.0 / static_cast<double>(frequency.QuadPart));
    s.framesCaptured += s.record.nPacketFrames;
    ++s.queued;
    ++s.record.nPacketsDelivered;
}

// --- The clock ----------------------------------------------------------------

struct Clock
{
    std::mutex mutex;
    std::condition_variable changed;
    VcClockMode mode = VcClockRealTime;
    std::vector<std::shared_ptr<Stream>> running;
    UINT32 stepsPending = 0;
    UINT64 stepRequests = 0, stepsDone = 0;
    bool started = false;
    std::map<std::wstring, std::shared_ptr<Stream>> latest; // per endpoint, for the control API

    std::chrono::steady_clock::duration Period(const Stream& s) const
    {
        return std::chrono::microseconds(static_cast<long long>(s.record.nPacketFrames) * 1000000 /
                                         s.format.Format.nSamplesPerSec);
    }
    // Back to real time: the next packet of each stream is one period away, so
    // the time spent stepping does not come out as a burst.
    void EnterRealTime()
    {
        const auto now = std::chrono::steady_clock::now();
        for (auto& s : running)
            s->due = now + Period(*s);
        mode = VcClockRealTime;
        changed.notify_all();
    }
};

Clock& TheClock()
{
    static Clock* clock = new Clock; // outlives static destruction
    return *clock;
}

void Deliver(Stream& s)
{
    std::lock_guard lock(s.mutex);
    if (!s.record.fStarted)
        return;
    CapturePacket(s);
    if (s.event)
        ::SetEvent(s.event);
}

DWORD WINAPI RunClock(void*)
{
    Clock& c = TheClock();
    std::unique_lock lock(c.mutex);
    for (;;) {
        if (c.mode == VcClockStepped) {
            c.changed.wait(lock, [&] { return c.stepsPending > 0 || c.mode != VcClockStepped; });
            if (c.mode != VcClockStepped)
                continue;
            const UINT32 steps = c.stepsPending;
            auto running = c.running;
            lock.unlock();
            for (UINT32 i = 0; i < steps; ++i)
                for (auto& s : running)
                    Deliver(*s);
            lock.lock();
            c.stepsPending -= steps;
            c.stepsDone += steps;
            c.changed.notify_all();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        std::vector<std::shared_ptr<Stream>> dueNow;
        for (auto& s : c.running) {
            if (s->due <= now) {
                dueNow.push_back(s);
                s->due += c.Period(*s);
                if (s->due < now) // a stall must not turn into a burst of packets
                    s->due = now + c.Period(*s);
            }
            next = std::min(next, s->due);
        }
        if (!dueNow.empty()) {
            lock.unlock();
            for (auto& s : dueNow)
                Deliver(*s);
            lock.lock();
            continue;
        }
        c.changed.wait_until(lock, next);
    }
}

HRESULT StartClockThread(Clock& c)
{
    if (c.started)
        return S_OK;
    PinModule();
    HANDLE thread = ::CreateThread(nullptr, 0, RunClock, nullptr, 0, nullptr);
    if (!thread)
        return HRESULT_FROM_WIN32(::GetLastError());
    ::CloseHandle(thread);
    c.started = true;
    return S_OK;
}

HRESULT StartStream(const std::shared_ptr<Stream>& s)
{
    Clock& c = TheClock();
    std::lock_guard lock(c.mutex);
    const HRESULT hr = StartClockThread(c);
    if (FAILED(hr))
        return hr;
    try {
        c.running.push_back(s);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    s->due = std::chrono::steady_clock::now() + c.Period(*s);
    c.changed.notify_all();
    return S_OK;
}

void StopStream(const std::shared_ptr<Stream>& s)
{
    Clock& c = TheClock();
    std::lock_guard lock(c.mutex);
    std::erase(c.running, s);
}

bool SameFormat(const WAVEFORMATEX* a, const WAVEFORMATEXTENSIBLE& mix)
{
    const WAVEFORMATEX& b = mix.Format;
    if (a->nChannels != b.nChannels || a->nSamplesPerSec != b.nSamplesPerSec ||
        a->wBitsPerSample != b.wBitsPerSample || a->nBlockAlign != b.nBlockAlign)
        return false;
    if (a->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (a->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return false;
        return IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(a)->SubFormat, mix.SubFormat);
    }
    const bool isFloat = IsEqualGUID(mix.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    return a->wFormatTag == (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
}

// Only an overridden mix format (VcSetMixFormat) can be one that the capture
// cannot produce: the clock divides by the rate, and the samples are written
// as 16, 24 or 32 bits.
bool Runnable(const WAVEFORMATEXTENSIBLE& mix)
{
    const WAVEFORMATEX& f = mix.Format;
    const WORD bits = f.wBitsPerSample;
    return f.nSamplesPerSec != 0 && f.nChannels != 0 && (bits == 16 || bits == 24 || bits == 32) &&
           f.nBlockAlign == f.nChannels * bits / 8;
}

// --- IAudioCaptureClient -------------------------------------------------------

class CaptureClient final : public ComObject<IAudioCaptureClient>
{
public:
    explicit CaptureClient(std::shared_ptr<Stream> stream) : m_stream(std::move(stream)) {}

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                                        UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) override
    {
        VC_GATE("IAudioCaptureClient", "GetBuffer");
        if (!ppData || !pNumFramesToRead || !pdwFlags)
            return E_POINTER;
        *ppData = nullptr;
        *pNumFramesToRead = 0;
        *pdwFlags = 0;
        Stream& s = *m_stream;
        std::lock_guard lock(s.mutex);
        if (s.Invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (s.outstanding)
            return AUDCLNT_E_OUT_OF_ORDER;
        if (s.queued == 0) {
            if (pu64DevicePosition)
                *pu64DevicePosition = s.framesCaptured;
            if (pu64QPCPosition)
                *pu64QPCPosition = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        *ppData = s.PacketData(s.head);
        *pNumFramesToRead = s.record.nPacketFrames;
        if (s.discontinuity)
            *pdwFlags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        if (!s.endpoint->captureSpeech)
            *pdwFlags |= AUDCLNT_BUFFERFLAGS_SILENT;
        if (pu64DevicePosition)
            *pu64DevicePosition = s.positions[s.head];
        if (pu64QPCPosition)
            *pu64QPCPosition = s.times[s.head];
        s.outstanding = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) override
    {
        VC_GATE("IAudioCaptureClient", "ReleaseBuffer");
        Stream& s = *m_stream;
        std::lock_guard lock(s.mutex);
        if (s.Invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!s.outstanding)
            return NumFramesRead == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        // A capture packet is released whole or not at all.
        if (NumFramesRead != 0 && NumFramesRead != s.record.nPacketFrames)
            return AUDCLNT_E_INVALID_SIZE;
        s.outstanding = false;
        if (NumFramesRead) {
            s.head = (s.head + 1) % s.slots;
            --s.queued;
            s.discontinuity = false;
            ++s.record.nPacketsReleased;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* pNumFramesInNextPacket) override
    {
        VC_GATE("IAudioCaptureClient", "GetNextPacketSize");
        if (!pNumFramesInNextPacket)
            return E_POINTER;
        Stream& s = *m_stream;
        std::lock_guard lock(s.mutex);
        if (s.Invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        *pNumFramesInNextPacket = s.queued ? s.record.nPacketFrames : 0;
        return S_OK;
    }

protected:
    const char* LoggedReleaseName() const noexcept override { return "IAudioCaptureClient"; }

private:
    std::shared_ptr<Stream> m_stream;
};

// --- IAudioClient2 ---------------------------------------------------------------

class AudioClient final : public ComObject<IAudioClient2>
{
public:
    explicit AudioClient(std::shared_ptr<Endpoint> endpoint) : m_stream(std::make_shared<Stream>())
    {
        m_stream->endpoint = std::move(endpoint);
        m_stream->departures = m_stream->endpoint->departures.load();
        m_stream->format = m_stream->endpoint->MixFormat();
    }
    ~AudioClient() override
    {
        StopStream(m_stream);
        std::lock_guard lock(m_stream->mutex);
        m_stream->record.fStarted = FALSE;
        if (m_stream->event)
            ::CloseHandle(m_stream->event);
        m_stream->event = nullptr;
    }

    // IAudioClient
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                                         REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity,
                                         const WAVEFORMATEX* pFormat, LPCGUID) override
    {
        VC_GATE("IAudioClient", "Initialize");
        constexpr DWORD kKnownFlags = AUDCLNT_STREAMFLAGS_CROSSPROCESS | AUDCLNT_STREAMFLAGS_LOOPBACK |
                                      AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                                      AUDCLNT_STREAMFLAGS_RATEADJUST | AUDCLNT_SESSIONFLAGS_EXPIREWHENUNOWNED |
                                      AUDCLNT_SESSIONFLAGS_DISPLAY_HIDE |
                                      AUDCLNT_SESSIONFLAGS_DISPLAY_HIDEWHENEXPIRED | 0x08000000u | 0x80000000u;
        if (!pFormat)
            return E_POINTER;
        Stream& s = *m_stream;
        std::lock_guard lock(s.mutex);
        if (s.record.fInitialized)
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (s.Invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        if (ShareMode != AUDCLNT_SHAREMODE_SHARED && ShareMode != AUDCLNT_SHAREMODE_EXCLUSIVE)
            return E_INVALIDARG;
        if (StreamFlags & ~kKnownFlags)
            return E_INVALIDARG;
        if (ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE)
            return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        if ((StreamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) && s.endpoint->flow != eRender)
            return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        if (hnsPeriodicity != 0 || hnsBufferDuration < 0)
            return E_INVALIDARG;
        if (!SameFormat(pFormat, s.format))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (!Runnable(s.format))
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        const UINT32 rate = s.format.Format.nSamplesPerSec;
        UINT32 frames = s.endpoint->bufferFrames;
        if (frames == 0) {
            const REFERENCE_TIME duration = std::max(hnsBufferDuration, 2 * kDefaultPeriod);
            frames = static_cast<UINT32>((duration * rate + 9999999) / 10000000);
        }
        // A packet may be larger than the buffer the client is told of: no
        // engine does that, but a client must survive it (it clamps).
        const UINT32 packet = s.endpoint->packetFrames;
        try {
            const size_t packetBytes = size_t{packet} * s.format.Format.nBlockAlign;
            s.slots = std::max<UINT32>(1, frames / packet);
            if (packetBytes > kMaxRingBytes) {
                s.slots = std::min<UINT32>(s.slots, 64);
                s.guarded = std::make_unique<GuardedPage>();
                if (!s.guarded->base)
                    return E_OUTOFMEMORY;
            } else {
                s.slots = static_cast<UINT32>(std::min<size_t>(s.slots, kMaxRingBytes / packetBytes));
                s.storage.assign(static_cast<size_t>(s.slots) * packetBytes, 0);
            }
            s.positions.assign(s.slots, 0);
            s.times.assign(s.slots, 0);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        s.record.fInitialized = TRUE;
        s.record.ShareMode = ShareMode;
        s.record.StreamFlags = StreamFlags;
        s.record.hnsBufferDuration = hnsBufferDuration;
        s.record.hnsPeriodicity = hnsPeriodicity;
        s.record.nBufferFrames = frames;
        s.record.nPacketFrames = packet;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* pNumBufferFrames) override
    {
        VC_GATE("IAudioClient", "GetBufferSize");
        if (!pNumBufferFrames)
            return E_POINTER;
        std::lock_guard lock(m_stream->mutex);
        if (const HRESULT hr = m_stream->Usable(); FAILED(hr))
            return hr;
        *pNumBufferFrames = m_stream->record.nBufferFrames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* phnsLatency) override
    {
        VC_GATE("IAudioClient", "GetStreamLatency");
        if (!phnsLatency)
            return E_POINTER;
        std::lock_guard lock(m_stream->mutex);
        if (!m_stream->record.fInitialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        *phnsLatency = static_cast<REFERENCE_TIME>(m_stream->record.nPacketFrames) * 10000000 /
                       m_stream->format.Format.nSamplesPerSec;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* pNumPaddingFrames) override
    {
        VC_GATE("IAudioClient", "GetCurrentPadding");
        if (!pNumPaddingFrames)
            return E_POINTER;
        std::lock_guard lock(m_stream->mutex);
        if (const HRESULT hr = m_stream->Usable(); FAILED(hr))
            return hr;
        *pNumPaddingFrames = m_stream->queued * m_stream->record.nPacketFrames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX* pFormat,
                                                WAVEFORMATEX** ppClosestMatch) override
    {
        VC_GATE("IAudioClient", "IsFormatSupported");
        if (ppClosestMatch)
            *ppClosestMatch = nullptr;
        if (!pFormat || (ShareMode == AUDCLNT_SHAREMODE_SHARED && !ppClosestMatch))
            return E_POINTER;
        if (ShareMode != AUDCLNT_SHAREMODE_SHARED && ShareMode != AUDCLNT_SHAREMODE_EXCLUSIVE)
            return E_INVALIDARG;
        if (SameFormat(pFormat, m_stream->format))
            return S_OK;
        if (ShareMode == AUDCLNT_SHAREMODE_EXCLUSIVE)
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        const HRESULT hr = GetMixFormatCopy(ppClosestMatch);
        return SUCCEEDED(hr) ? S_FALSE : hr;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** ppDeviceFormat) override
    {
        VC_GATE("IAudioClient", "GetMixFormat");
        if (!ppDeviceFormat)
            return E_POINTER;
        *ppDeviceFormat = nullptr;
        if (m_stream->Invalidated())
            return AUDCLNT_E_DEVICE_INVALIDATED;
        return GetMixFormatCopy(ppDeviceFormat);
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                                              REFERENCE_TIME* phnsMinimumDevicePeriod) override
    {
        VC_GATE("IAudioClient", "GetDevicePeriod");
        if (!phnsDefaultDevicePeriod && !phnsMinimumDevicePeriod)
            return E_POINTER;
        // The engine's period is the endpoint's packet: a shared-mode client
        // that asks learns the size of the packets it will get.
        const UINT32 rate = m_stream->format.Format.nSamplesPerSec;
        const REFERENCE_TIME period =
            rate ? static_cast<REFERENCE_TIME>((UINT64{m_stream->endpoint->packetFrames} * 10000000 + rate / 2) / rate)
                 : kDefaultPeriod;
        if (phnsDefaultDevicePeriod)
            *phnsDefaultDevicePeriod = period;
        if (phnsMinimumDevicePeriod)
            *phnsMinimumDevicePeriod = std::min(kMinimumPeriod, period);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Start() override
    {
        VC_GATE("IAudioClient", "Start");
        {
            Stream& s = *m_stream;
            std::lock_guard lock(s.mutex);
            if (const HRESULT hr = s.Usable(); FAILED(hr))
                return hr;
            if (s.record.fStarted)
                return AUDCLNT_E_NOT_STOPPED;
            if ((s.record.StreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !s.event)
                return AUDCLNT_E_EVENTHANDLE_NOT_SET;
            s.record.fStarted = TRUE;
        }
        const HRESULT hr = StartStream(m_stream);
        if (FAILED(hr)) {
            std::lock_guard lock(m_stream->mutex);
            m_stream->record.fStarted = FALSE;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Stop() override
    {
        VC_GATE("IAudioClient", "Stop");
        {
            std::lock_guard lock(m_stream->mutex);
            if (!m_stream->record.fInitialized)
                return AUDCLNT_E_NOT_INITIALIZED;
            if (!m_stream->record.fStarted)
                return S_FALSE;
            m_stream->record.fStarted = FALSE;
        }
        StopStream(m_stream);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        VC_GATE("IAudioClient", "Reset");
        Stream& s = *m_stream;
        std::lock_guard lock(s.mutex);
        if (!s.record.fInitialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (s.record.fStarted)
            return AUDCLNT_E_NOT_STOPPED;
        if (s.outstanding)
            return AUDCLNT_E_BUFFER_OPERATION_PENDING;
        s.queued = 0;
        s.head = 0;
        s.framesCaptured = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override
    {
        VC_GATE("IAudioClient", "SetEventHandle");
        Stream& s = *m_stream;
        std::lock_guard lock(s.mutex);
        if (!s.record.fInitialized)
            return AUDCLNT_E_NOT_INITIALIZED;
        if (!(s.record.StreamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK))
            return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        if (!eventHandle)
            return E_INVALIDARG;
        // The engine keeps a reference of its own, as the platform's does.
        HANDLE ref = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), eventHandle, ::GetCurrentProcess(), &ref, EVENT_MODIFY_STATE,
                               FALSE, 0))
            return E_INVALIDARG;
        if (s.event)
            ::CloseHandle(s.event);
        s.event = ref;
        s.record.fEventHandleSet = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) override
    {
        VC_GATE("IAudioClient", "GetService");
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        {
            std::lock_guard lock(m_stream->mutex);
            if (const HRESULT hr = m_stream->Usable(); FAILED(hr))
                return hr;
        }
        if (riid == __uuidof(IAudioCaptureClient)) {
            if (m_stream->endpoint->flow != eCapture)
                return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
            return CreateAndQuery<CaptureClient>(riid, ppv, m_stream);
        }
        return E_NOINTERFACE;
    }

    // IAudioClient2
    HRESULT STDMETHODCALLTYPE IsOffloadCapable(AUDIO_STREAM_CATEGORY, WINBOOL* pbOffloadCapable) override
    {
        VC_GATE("IAudioClient2", "IsOffloadCapable");
        if (!pbOffloadCapable)
            return E_POINTER;
        *pbOffloadCapable = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetClientProperties(const AudioClientProperties* pProperties) override
    {
        VC_GATE("IAudioClient2", "SetClientProperties");
        if (!pProperties)
            return E_POINTER;
        std::lock_guard lock(m_stream->mutex);
        if (m_stream->record.fInitialized)
            return AUDCLNT_E_ALREADY_INITIALIZED;
        if (pProperties->cbSize != sizeof(AudioClientProperties))
            return E_INVALIDARG;
        m_stream->record.fClientPropertiesSet = TRUE;
        m_stream->record.ClientProperties = *pProperties;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSizeLimits(const WAVEFORMATEX* pFormat, WINBOOL,
                                                  REFERENCE_TIME* phnsMinBufferDuration,
                                                  REFERENCE_TIME* phnsMaxBufferDuration) override
    {
        VC_GATE("IAudioClient2", "GetBufferSizeLimits");
        if (!pFormat || !phnsMinBufferDuration || !phnsMaxBufferDuration)
            return E_POINTER;
        *phnsMinBufferDuration = 2 * kDefaultPeriod;
        *phnsMaxBufferDuration = 20000000;
        return S_OK;
    }

    const std::shared_ptr<Stream>& StreamOf() const { return m_stream; }

protected:
    void* QueryExtra(REFIID riid) override
    {
        return riid == __uuidof(IAudioClient) ? static_cast<IAudioClient*>(this) : nullptr;
    }
    const char* LoggedReleaseName() const noexcept override { return "IAudioClient"; }

private:
    HRESULT GetMixFormatCopy(WAVEFORMATEX** out)
    {
        auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(::CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (!copy)
            return E_OUTOFMEMORY;
        *copy = m_stream->format;
        *out = &copy->Format;
        return S_OK;
    }

    std::shared_ptr<Stream> m_stream;
};

} // namespace

HRESULT CreateAudioClient(const std::shared_ptr<Endpoint>& endpoint, REFIID riid, void** ppv) noexcept
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    AudioClient* client = nullptr;
    HRESULT hr = CreateObject(&client, endpoint);
    if (FAILED(hr))
        return hr;
    try {
        Clock& c = TheClock();
        std::lock_guard lock(c.mutex);
        c.latest[endpoint->id] = client->StreamOf();
    } catch (...) {
        client->Release();
        return E_OUTOFMEMORY;
    }
    hr = client->QueryInterface(riid, ppv);
    client->Release();
    return hr;
}

HRESULT SetClockMode(VcClockMode mode) noexcept
{
    if (mode != VcClockRealTime && mode != VcClockStepped)
        return E_INVALIDARG;
    Clock& c = TheClock();
    std::lock_guard lock(c.mutex);
    if (mode == VcClockRealTime) {
        if (c.mode != mode)
            c.EnterRealTime();
        return S_OK;
    }
    c.mode = mode;
    c.changed.notify_all();
    return S_OK;
}

HRESULT AdvanceClock(UINT32 packets) noexcept
{
    Clock& c = TheClock();
    std::unique_lock lock(c.mutex);
    if (c.mode != VcClockStepped)
        return E_FAIL;
    if (packets == 0)
        return S_OK;
    const HRESULT hr = StartClockThread(c);
    if (FAILED(hr))
        return hr;
    const UINT64 target = c.stepsDone + c.stepsPending + packets;
    c.stepsPending += packets;
    c.changed.notify_all();
    c.changed.wait(lock, [&] { return c.stepsDone >= target || c.mode != VcClockStepped; });
    return c.stepsDone >= target ? S_OK : E_ABORT;
}

HRESULT GetAudioClientState(const std::wstring& endpointId, VcAudioClientState* state) noexcept
{
    Clock& c = TheClock();
    std::shared_ptr<Stream> s;
    {
        std::lock_guard lock(c.mutex);
        auto it = c.latest.find(endpointId);
        if (it == c.latest.end())
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        s = it->second;
    }
    std::lock_guard lock(s->mutex);
    *state = s->record;
    state->nQueuedPackets = s->queued;
    return S_OK;
}

void ResetAudio() noexcept
{
    Clock& c = TheClock();
    std::lock_guard lock(c.mutex);
    c.latest.clear();
    if (c.mode != VcClockRealTime)
        c.EnterRealTime();
}

} // namespace vcodec
