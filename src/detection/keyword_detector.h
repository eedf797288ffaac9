// The keyword detector: the abstract interface through which the API object
// drives the keyword-spotting hardware, and its one implementation, which
// binds to the first microphone endpoint whose filter has the maker's
// detector pin and sends one kernel-streaming property request per operation.
#pragma once

#include <windows.h>
#include <ks.h>
#include <mmdeviceapi.h>

class CMyMMDeviceCollection;
struct IKsControl;

class CKeywordDetector
{
public:
    virtual ~CKeywordDetector() = default;
    virtual HRESULT LocateDetector() = 0;                                                // 1
    virtual HRESULT GetEndpointId(LPWSTR* ppwszId) = 0;                                  // 2
    virtual HRESULT WriteControlBlock() = 0;                                             // 3
    virtual HRESULT RegisterDetectionEvent(HANDLE hEvent) = 0;                           // 4
    virtual HRESULT UnregisterDetectionEvent(HANDLE hEvent) = 0;                         // 5
    virtual HRESULT GetTimestampAge(UINT32* pMs) = 0;                                    // 6
    virtual HRESULT GetSupportedPatterns(void* pBuffer, ULONG cbBuffer, ULONG* pcbReturned) = 0; // 7
    virtual HRESULT SetPatterns(void* pData, ULONG cbData) = 0;                          // 8
    virtual HRESULT SetArmed(BOOL fArmed) = 0;                                           // 9
    virtual HRESULT GetArmed(BOOL* pfArmed) = 0;                                         // 10
    virtual HRESULT SetAutoLogonParam(UINT32 value) = 0;                                 // 11
    virtual HRESULT GetAutoLogonParam(UINT32* pValue) = 0;                               // 12
    virtual HRESULT SetCortanaParam(UINT32 value) = 0;                                   // 13
    virtual HRESULT GetCortanaParam(UINT32* pValue) = 0;                                 // 14
    virtual HRESULT SetCortanaParamPair(UINT32 first, UINT32 second) = 0;                // 15
    virtual HRESULT SendKsProperty(void* pProperty, ULONG cbProperty, void* pData, ULONG cbData,
                                   ULONG* pcbReturned) = 0;                              // 16
    virtual HRESULT GetDetectorKind(UINT32* pKind) = 0;                                  // 17
};

// Creates a detector and binds it (LocateDetector). A detector that found no
// qualifying endpoint is still handed out, unbound.
HRESULT CreateKeywordDetector(CKeywordDetector** ppDetector);
