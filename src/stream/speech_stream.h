// CSpeechStream: the buffered speech of the keyword endpoint, captured through
// the audio client in shared event-driven mode and passed packet by packet
// through the speech APO, handed to the client as 16 kHz mono float frames.
#pragma once

#include <windows.h>
#include <mmreg.h>

class CSpeechStream
{
public:
    virtual ~CSpeechStream() = default;
    virtual HRESULT Open(LPCWSTR pwszEndpointId, HANDLE hDataReady, WAVEFORMATEX** ppFormat,
                         UINT32* pMaxFramesToRead) = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead) = 0;
    virtual HRESULT ReleaseBuffer(UINT32 NumFramesRead) = 0;
    virtual HRESULT GetNextPacketSize(UINT32* pNumFramesInNextPacket) = 0;
};

// Allocates a closed stream with the fixed client format.
HRESULT CreateSpeechStream(CSpeechStream** ppStream);
