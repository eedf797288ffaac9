#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>

#include "components/media_type.h"

namespace vcodec::components {

HRESULT CreateSpeechMediaType(IMFMediaType** ppType) noexcept
{
    *ppType = nullptr;
    IMFMediaType* type = nullptr;
    HRESULT hr = ::MFCreateMediaType(&type);
    if (FAILED(hr))
        return hr;
    const struct
    {
        const GUID& key;
        UINT32 value;
    } numbers[] = {
        {MF_MT_AUDIO_NUM_CHANNELS, 1},       {MF_MT_AUDIO_SAMPLES_PER_SECOND, 16000},
        {MF_MT_AUDIO_BITS_PER_SAMPLE, 32},   {MF_MT_AUDIO_BLOCK_ALIGNMENT, 4},
        {MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 64000}, {MF_MT_ALL_SAMPLES_INDEPENDENT, 1},
    };
    hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr))
        hr = type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
    for (const auto& n : numbers) {
        if (SUCCEEDED(hr))
            hr = type->SetUINT32(n.key, n.value);
    }
    if (FAILED(hr)) {
        type->Release();
        return hr;
    }
    *ppType = type;
    return S_OK;
}

} // namespace vcodec::components
