// Not yet built: the speech stream.
#include "stream/speech_stream.h"

HRESULT CreateSpeechStream(CSpeechStream** ppStream)
{
    if (!ppStream)
        return E_INVALIDARG;
    *ppStream = nullptr;
    return E_NOTIMPL;
}
