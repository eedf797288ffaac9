#include "stream/speech_stream_impl.h"

#include <objbase.h>
#include <wrl/client.h>

#include <cstring>
#include <limits>

#include "common/hresult.h"
#include "platform/components.h"
#include "trace/trace.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr UINT32 kInitRecordSize = sizeof(APOInitSystemEffects2);     // 88
constexpr UINT32 kInitRecordInnerSize = sizeof(APOInitSystemEffects); // 56
constexpr REFERENCE_TIME kBufferDuration = 5000000;                   // 500 ms
// The longest audio-client buffer that Open accepts, in seconds of the mix
// format. A shared-mode engine grants about the 500 ms asked for, rounded to
// its period, and no engine holds more than a few seconds; twenty times the
// request is beyond every real buffer. The connection buffers are sized by the
// buffer, so a larger answer (0xFFFFFFFF frames: two 5.7 GB buffers, committed
// and zeroed) would exhaust the machine instead of failing.
constexpr UINT64 kMaxBufferSeconds = 10;
constexpr UINT32 kClientFormatSize = sizeof(WAVEFORMATEXTENSIBLE); // 40

const GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// What Open does, in order. A failing step is traced with its number, which
// tells a reader of the trace how far the open came.
enum OpenStep : UINT32
{
    kOpenEndpoint = 2,
    kOpenEndpointProperties = 3,
    kOpenEffectsProperties = 4,
    kOpenDeviceCollection = 5,
    kOpenSpeechApo = 6,
    kOpenInitializeApo = 7,
    kOpenAudioClient = 8,
    kOpenFormatBlock = 9,
    kOpenInitializeAudioClient = 11,
    kOpenEventHandle = 12,
    kOpenBufferSize = 13,
    kOpenConnectionBuffers = 14,
    kOpenCaptureClient = 15,
    kOpenMediaType = 16,
    kOpenLockForProcess = 17,
    kOpenStart = 18,
};

// The result of one step of Open, traced when it failed.
HRESULT Step(OpenStep step, HRESULT hr) noexcept
{
    if (FAILED(hr))
        ORV_TRACE_II(TRACE_ERROR, kStreamUnit, 10, "Open: step %d failed: 0x%08X", step, hr);
    return hr;
}

} // namespace

namespace orv::stream {

WAVEFORMATEXTENSIBLE ClientFormat() noexcept
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 1;
    f.Format.nSamplesPerSec = 16000;
    f.Format.nAvgBytesPerSec = 64000;
    f.Format.nBlockAlign = 4;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = 0;
    f.SubFormat = kSubtypeIeeeFloat;
    return f;
}

UINT32 ConvertFrames(UINT32 nFrames, UINT32 nClientRate, UINT32 nMixRate) noexcept
{
    // A 32-bit product wraps from 268436 frames on (x 16000); the 64-bit one
    // gives the same truncated quotient wherever the 32-bit one did not wrap.
    if (nMixRate == 0)
        return 0;
    const UINT64 n = UINT64{nFrames} * nClientRate / nMixRate;
    return n > std::numeric_limits<UINT32>::max() ? std::numeric_limits<UINT32>::max() : static_cast<UINT32>(n);
}

} // namespace orv::stream

COrvSpeechStream::COrvSpeechStream() noexcept : m_Format(orv::stream::ClientFormat()) {}

COrvSpeechStream::~COrvSpeechStream()
{
    if (m_fOpen) {
        ORV_TRACE(TRACE_FUNCTION, kStreamUnit, 32, "destroyed while open: closing the stream");
        ReleaseAll();
    }
}

void* COrvSpeechStream::operator new(size_t cb, const std::nothrow_t&) noexcept
{
    void* p = ::CoTaskMemAlloc(cb);
    if (p)
        std::memset(p, 0, cb);
    return p;
}

void COrvSpeechStream::operator delete(void* p) noexcept
{
    ::CoTaskMemFree(p);
}

UINT32 COrvSpeechStream::ToClientFrames(UINT32 nMixFrames) const noexcept
{
    return m_pMixFormat
               ? orv::stream::ConvertFrames(nMixFrames, m_Format.Format.nSamplesPerSec, m_pMixFormat->nSamplesPerSec)
               : 0;
}

HRESULT COrvSpeechStream::Open(LPCWSTR pwszEndpointId, HANDLE hDataReady, WAVEFORMATEX** ppFormat,
                               UINT32* pMaxFramesToRead)
{
    if (!pwszEndpointId || !hDataReady)
        return E_INVALIDARG;
    if (!ppFormat || !pMaxFramesToRead)
        return E_POINTER;
    if (m_fOpen)
        return E_FAIL;

    WAVEFORMATEX* pWritten = nullptr;
    const HRESULT hr = OpenSteps(pwszEndpointId, hDataReady, ppFormat, pMaxFramesToRead, &pWritten);
    if (FAILED(hr)) {
        // A failed open keeps nothing: no half-opened audio client or APO is
        // left for GetBuffer to touch, and no format block for a client that
        // (as COM clients do) frees nothing after a failure. Whether the block
        // was handed out is known from the step that wrote it, not from the
        // value the caller passed in: a caller that freed the block of an
        // earlier open can get the same address back.
        ORV_TRACE(TRACE_FUNCTION, kStreamUnit, 31, "Open failed: releasing what it acquired");
        ReleaseAll();
        if (pWritten) {
            ::CoTaskMemFree(pWritten);
            *ppFormat = nullptr;
        }
    }
    return hr;
}

// What an open holds only while it runs: released on every return, in the
// reverse order of their declaration.
struct COrvSpeechStream::OpenScope
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IUnknown> apo;
    ComPtr<IAudioClient2> audioClient2;
    // Not kept: the APO holds its own reference if it needs one after
    // LockForProcess.
    ComPtr<IAudioMediaType> mediaType;
};

HRESULT COrvSpeechStream::OpenSteps(LPCWSTR pwszEndpointId, HANDLE hDataReady, WAVEFORMATEX** ppFormat,
                                    UINT32* pMaxFramesToRead, WAVEFORMATEX** ppWritten)
{
    OpenScope scope;
    ORV_RETURN_IF_FAILED(OpenEndpoint(scope, pwszEndpointId));
    ORV_RETURN_IF_FAILED(InitializeSpeechApo(scope));
    ORV_RETURN_IF_FAILED(OpenAudioClient(scope, hDataReady, ppFormat, ppWritten));

    ORV_RETURN_IF_FAILED(Step(kOpenBufferSize, m_pAudioClient->GetBufferSize(&m_nBufferFrames)));
    if (UINT64{m_nBufferFrames} > UINT64{m_pMixFormat->nSamplesPerSec} * kMaxBufferSeconds) {
        ORV_TRACE_II(TRACE_ERROR, kStreamUnit, 30, "Open: a buffer of %d frames at %d Hz is no audio buffer",
                     m_nBufferFrames, m_pMixFormat->nSamplesPerSec);
        return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    m_nMaxFrames = ToClientFrames(m_nBufferFrames);
    *pMaxFramesToRead = m_nMaxFrames;
    ORV_RETURN_IF_FAILED(AllocateConnectionBuffers());
    ORV_RETURN_IF_FAILED(
        Step(kOpenCaptureClient, m_pAudioClient->GetService(IID_PPV_ARGS(m_pCaptureClient.ReleaseAndGetAddressOf()))));
    ORV_RETURN_IF_FAILED(LockApoForProcess(scope));

    ORV_RETURN_IF_FAILED(Step(kOpenStart, m_pAudioClient->Start()));
    m_nPacketFrames = 0;
    m_fOpen = TRUE;
    ORV_TRACE_II(TRACE_INFO, kStreamUnit, 11, "Open: %d buffer frames, at most %d client frames", m_nBufferFrames,
                 m_nMaxFrames);
    return S_OK;
}

// The endpoint device, its own property store, and the effects property store
// and device collection that the APO is given for it.
HRESULT COrvSpeechStream::OpenEndpoint(OpenScope& scope, LPCWSTR pwszEndpointId)
{
    ORV_RETURN_IF_FAILED(
        Step(kOpenEndpoint, ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                               IID_PPV_ARGS(scope.enumerator.GetAddressOf()))));
    ORV_RETURN_IF_FAILED(Step(kOpenEndpoint, scope.enumerator->GetDevice(pwszEndpointId, scope.device.GetAddressOf())));
    ORV_RETURN_IF_FAILED(Step(kOpenEndpointProperties, scope.device->OpenPropertyStore(
                                                           STGM_READ, m_pEndpointProperties.ReleaseAndGetAddressOf())));

    m_pFxProperties = new (std::nothrow) COrvPropertyStore();
    ORV_RETURN_IF_FAILED(Step(kOpenEffectsProperties, m_pFxProperties ? S_OK : E_OUTOFMEMORY));
    ORV_RETURN_IF_FAILED(Step(kOpenEffectsProperties, m_pFxProperties->SetEndpointId(pwszEndpointId)));

    // Whatever the collection's fill finds, the open goes on.
    m_pDeviceCollection = new (std::nothrow) COrvMMDeviceCollection();
    ORV_RETURN_IF_FAILED(Step(kOpenDeviceCollection, m_pDeviceCollection ? S_OK : E_OUTOFMEMORY));
    m_pDeviceCollection->Fill(pwszEndpointId);
    m_nSoftwareIoDevice = m_pDeviceCollection->m_nSoftwareIoDevice;
    m_nSoftwareIoConnector = m_pDeviceCollection->m_nSoftwareIoConnector;
    return S_OK;
}

// The speech APO with its three interfaces, initialised for the endpoint.
HRESULT COrvSpeechStream::InitializeSpeechApo(OpenScope& scope)
{
    ORV_RETURN_IF_FAILED(Step(kOpenSpeechApo, ::CoCreateInstance(CLSID_SpeechApo, nullptr, CLSCTX_INPROC_SERVER,
                                                                 IID_PPV_ARGS(scope.apo.GetAddressOf()))));
    ORV_RETURN_IF_FAILED(
        Step(kOpenSpeechApo, scope.apo->QueryInterface(IID_PPV_ARGS(m_pApo.ReleaseAndGetAddressOf()))));
    ORV_RETURN_IF_FAILED(
        Step(kOpenSpeechApo, scope.apo->QueryInterface(IID_PPV_ARGS(m_pApoConfig.ReleaseAndGetAddressOf()))));
    ORV_RETURN_IF_FAILED(
        Step(kOpenSpeechApo, scope.apo->QueryInterface(IID_PPV_ARGS(m_pApoRT.ReleaseAndGetAddressOf()))));

    // The inner cbSize is that of the older APOInitSystemEffects record, while
    // the size passed is that of the whole record: the APO reads the newer
    // fields by the size passed.
    APOInitSystemEffects2 init{};
    init.APOInit.cbSize = kInitRecordInnerSize;
    init.APOInit.clsid = CLSID_SpeechApo;
    init.pAPOEndpointProperties = m_pEndpointProperties.Get();
    init.pAPOSystemEffectsProperties = m_pFxProperties.Get();
    init.pReserved = nullptr;
    init.pDeviceCollection = m_pDeviceCollection.Get();
    init.nSoftwareIoDeviceInCollection = m_nSoftwareIoDevice;
    init.nSoftwareIoConnectorIndex = m_nSoftwareIoConnector;
    init.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    init.InitializeForDiscoveryOnly = FALSE;
    return Step(kOpenInitializeApo, m_pApo->Initialize(kInitRecordSize, reinterpret_cast<BYTE*>(&init)));
}

// The audio client in shared, event-driven mode in the mix format, with the
// client's copy of the client format handed out on the way.
HRESULT COrvSpeechStream::OpenAudioClient(OpenScope& scope, HANDLE hDataReady, WAVEFORMATEX** ppFormat,
                                          WAVEFORMATEX** ppWritten)
{
    ORV_RETURN_IF_FAILED(Step(
        kOpenAudioClient, scope.device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                                                 reinterpret_cast<void**>(m_pAudioClient.ReleaseAndGetAddressOf()))));
    // IAudioClient2 is optional.
    if (FAILED(m_pAudioClient->QueryInterface(IID_PPV_ARGS(scope.audioClient2.GetAddressOf()))))
        scope.audioClient2.Reset();
    ORV_RETURN_IF_FAILED(Step(kOpenAudioClient, m_pAudioClient->GetMixFormat(m_pMixFormat.put())));
    if (!m_pMixFormat || m_pMixFormat->nSamplesPerSec == 0) {
        // Every frame count is divided by the mix rate.
        ORV_TRACE(TRACE_ERROR, kStreamUnit, 17, "Open: the mix format has no sample rate");
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    *ppFormat = static_cast<WAVEFORMATEX*>(::CoTaskMemAlloc(kClientFormatSize));
    ORV_RETURN_IF_FAILED(Step(kOpenFormatBlock, *ppFormat ? S_OK : E_OUTOFMEMORY));
    *ppWritten = *ppFormat;
    std::memcpy(*ppFormat, &m_Format, kClientFormatSize);

    // Raw processing, when the client can be told; its result does not matter.
    if (scope.audioClient2) {
        AudioClientProperties properties{};
        properties.cbSize = sizeof(properties);
        properties.bIsOffload = FALSE;
        properties.eCategory = AudioCategory_Other;
        properties.Options = AUDCLNT_STREAMOPTIONS_RAW;
        (void)scope.audioClient2->SetClientProperties(&properties);
    }

    ORV_RETURN_IF_FAILED(Step(kOpenInitializeAudioClient,
                              m_pAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                                         kBufferDuration, 0, m_pMixFormat.get(), nullptr)));
    return Step(kOpenEventHandle, m_pAudioClient->SetEventHandle(hDataReady));
}

// Both connection buffers at their largest size. The input buffer is never
// written by the stream: it starts silent rather than with heap garbage that
// the APO would read.
HRESULT COrvSpeechStream::AllocateConnectionBuffers()
{
    const SIZE_T cbBuffer = SIZE_T{m_Format.Format.nBlockAlign} * m_nMaxFrames;
    m_pInputBuffer.reset(static_cast<BYTE*>(::CoTaskMemAlloc(cbBuffer)));
    ORV_RETURN_IF_FAILED(Step(kOpenConnectionBuffers, m_pInputBuffer ? S_OK : E_OUTOFMEMORY));
    m_pOutputBuffer.reset(static_cast<BYTE*>(::CoTaskMemAlloc(cbBuffer)));
    ORV_RETURN_IF_FAILED(Step(kOpenConnectionBuffers, m_pOutputBuffer ? S_OK : E_OUTOFMEMORY));
    std::memset(m_pInputBuffer.get(), 0, cbBuffer);
    std::memset(m_pOutputBuffer.get(), 0, cbBuffer);
    return S_OK;
}

// The APO locked for one input and one output connection in the client format.
HRESULT COrvSpeechStream::LockApoForProcess(OpenScope& scope)
{
    ORV_RETURN_IF_FAILED(Step(
        kOpenMediaType, CreateAudioMediaType(&m_Format.Format, kClientFormatSize, scope.mediaType.GetAddressOf())));
    APO_CONNECTION_DESCRIPTOR input{};
    input.Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
    input.pBuffer = 0;
    input.u32MaxFrameCount = m_nMaxFrames;
    input.pFormat = scope.mediaType.Get();
    input.u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;
    APO_CONNECTION_DESCRIPTOR output = input;
    APO_CONNECTION_DESCRIPTOR* pInput = &input;
    APO_CONNECTION_DESCRIPTOR* pOutput = &output;
    return Step(kOpenLockForProcess, m_pApoConfig->LockForProcess(1, &pInput, 1, &pOutput));
}

HRESULT COrvSpeechStream::GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead)
{
    if (!m_pCaptureClient || !m_pApoRT)
        return E_FAIL;
    if (!ppData || !pNumFramesToRead)
        return E_POINTER;

    // Only the frame count of the captured packet is used: the speech comes
    // out of the APO.
    BYTE* pCaptured = nullptr;
    DWORD flags = 0;
    const HRESULT hr = m_pCaptureClient->GetBuffer(&pCaptured, &m_nPacketFrames, &flags, nullptr, nullptr);

    UINT32 n = ToClientFrames(m_nPacketFrames);
    ORV_TRACE_II(TRACE_STREAM, kStreamUnit, 12, "GetBuffer: %d frames captured, %d client frames", m_nPacketFrames, n);
    if (n > m_nMaxFrames) {
        n = m_nMaxFrames;
        ORV_TRACE_I(TRACE_STREAM, kStreamUnit, 13, "GetBuffer: clamped to %d frames", m_nMaxFrames);
    }

    APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(m_pInputBuffer.get()), n, BUFFER_VALID,
                                  APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(m_pOutputBuffer.get()), n, BUFFER_VALID,
                                   APO_CONNECTION_PROPERTY_SIGNATURE};
    APO_CONNECTION_PROPERTY* pInput = &input;
    APO_CONNECTION_PROPERTY* pOutput = &output;
    m_pApoRT->APOProcess(1, &pInput, 1, &pOutput);

    *ppData = m_pOutputBuffer.get();
    *pNumFramesToRead = n;
    return hr;
}

HRESULT COrvSpeechStream::ReleaseBuffer(UINT32 /*NumFramesRead*/)
{
    if (!m_pCaptureClient)
        return E_FAIL;
    // Always the whole packet of the last GetBuffer, in mix-format frames: the
    // client's count is in client frames and may have been clamped.
    ORV_TRACE_I(TRACE_STREAM, kStreamUnit, 14, "ReleaseBuffer: %d frames", m_nPacketFrames);
    return m_pCaptureClient->ReleaseBuffer(m_nPacketFrames);
}

HRESULT COrvSpeechStream::GetNextPacketSize(UINT32* pNumFramesInNextPacket)
{
    if (!m_pCaptureClient)
        return E_FAIL;
    if (!pNumFramesInNextPacket)
        return E_POINTER;
    const HRESULT hr = m_pCaptureClient->GetNextPacketSize(pNumFramesInNextPacket);
    const UINT32 nMixFrames = *pNumFramesInNextPacket;
    *pNumFramesInNextPacket = ToClientFrames(nMixFrames);
    ORV_TRACE_II(TRACE_STREAM, kStreamUnit, 15, "GetNextPacketSize: %d frames, %d client frames", nMixFrames,
                 *pNumFramesInNextPacket);
    return hr;
}

HRESULT COrvSpeechStream::Close()
{
    ORV_TRACE(TRACE_FUNCTION, kStreamUnit, 16, "Close");
    ReleaseAll();
    return S_OK;
}

void COrvSpeechStream::ReleaseAll() noexcept
{
    m_pMixFormat.reset();
    if (m_pAudioClient)
        (void)m_pAudioClient->Stop();
    m_pAudioClient.Reset();
    m_pCaptureClient.Reset();
    if (m_pApoConfig)
        (void)m_pApoConfig->UnlockForProcess();
    m_pApo.Reset();
    m_pApoConfig.Reset();
    m_pApoRT.Reset();
    m_pEndpointProperties.Reset();
    m_pFxProperties.Reset();
    m_pDeviceCollection.Reset();
    m_pInputBuffer.reset();
    m_pOutputBuffer.reset();
    m_fOpen = FALSE;
}

HRESULT CreateSpeechStream(CSpeechStream** ppStream)
{
    if (!ppStream)
        return E_INVALIDARG;
    *ppStream = new (std::nothrow) COrvSpeechStream();
    return *ppStream ? S_OK : E_OUTOFMEMORY;
}
