// The one implementation of CSpeechStream. Only the stream unit and white-box
// tests see it.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propsys.h>
#include <wrl/client.h>

#include <new>

#include "common/resource.h"
#include "platform/apo.h"
#include "stream/device_collection.h"
#include "stream/property_store.h"
#include "stream/speech_stream.h"

class COrvSpeechStream final : public CSpeechStream
{
public:
    COrvSpeechStream() noexcept;
    ~COrvSpeechStream() override;

    HRESULT Open(LPCWSTR pwszEndpointId, HANDLE hDataReady, WAVEFORMATEX** ppFormat, UINT32* pMaxFramesToRead) override;
    HRESULT Close() override;
    HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead) override;
    HRESULT ReleaseBuffer(UINT32 NumFramesRead) override;
    HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket) override;

    // Mix-format frames as client frames, truncated.
    UINT32 ToClientFrames(UINT32 nMixFrames) const noexcept;

    // From task memory, zero-filled, so that an allocation failure can be
    // produced like any other of the stream's.
    static void* operator new(size_t cb, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;

    // What an open holds, emptied by ReleaseAll in its own order.
    BOOL m_fOpen = FALSE;
    Microsoft::WRL::ComPtr<IAudioClient> m_pAudioClient;
    Microsoft::WRL::ComPtr<IAudioCaptureClient> m_pCaptureClient;
    orv::unique_cotaskmem_ptr<WAVEFORMATEX> m_pMixFormat;
    UINT32 m_nBufferFrames = 0;
    UINT32 m_nPacketFrames = 0;
    WAVEFORMATEXTENSIBLE m_Format{};
    UINT32 m_nMaxFrames = 0;
    Microsoft::WRL::ComPtr<IAudioProcessingObject> m_pApo;
    Microsoft::WRL::ComPtr<IAudioProcessingObjectConfiguration> m_pApoConfig;
    Microsoft::WRL::ComPtr<IAudioProcessingObjectRT> m_pApoRT;
    Microsoft::WRL::ComPtr<IPropertyStore> m_pEndpointProperties;
    Microsoft::WRL::ComPtr<COrvPropertyStore> m_pFxProperties;
    Microsoft::WRL::ComPtr<COrvMMDeviceCollection> m_pDeviceCollection;
    UINT32 m_nSoftwareIoDevice = 0;
    UINT32 m_nSoftwareIoConnector = 0;
    orv::unique_cotaskmem_ptr<BYTE> m_pInputBuffer;
    orv::unique_cotaskmem_ptr<BYTE> m_pOutputBuffer;

private:
    struct OpenScope;

    // *ppWritten receives the format block once it has been handed out.
    HRESULT OpenSteps(LPCWSTR pwszEndpointId, HANDLE hDataReady, WAVEFORMATEX** ppFormat, UINT32* pMaxFramesToRead,
                      WAVEFORMATEX** ppWritten);
    HRESULT OpenEndpoint(OpenScope& scope, LPCWSTR pwszEndpointId);
    HRESULT InitializeSpeechApo(OpenScope& scope);
    HRESULT OpenAudioClient(OpenScope& scope, HANDLE hDataReady, WAVEFORMATEX** ppFormat, WAVEFORMATEX** ppWritten);
    HRESULT AllocateConnectionBuffers();
    HRESULT LockApoForProcess(OpenScope& scope);
    // What Close does; a failed open and the destructor do it too, each
    // tracing a statement of its own rather than a Close the client never made.
    void ReleaseAll() noexcept;
};

namespace orv::stream {

// The fixed client format: 16 kHz, mono, 32-bit float, extensible, no speaker
// bit in the channel mask.
WAVEFORMATEXTENSIBLE ClientFormat() noexcept;

// m x clientRate / mixRate, truncated. Computed in 64 bits; a result beyond
// 32 bits (only possible for a mix rate below the client rate) is clamped.
UINT32 ConvertFrames(UINT32 nFrames, UINT32 nClientRate, UINT32 nMixRate) noexcept;

} // namespace orv::stream
