// Keyword recording through the driver package's capture library: loaded when
// a recording starts, unloaded when it stops. Starting and stopping run
// entirely under the object lock.
#pragma once

#include <windows.h>

#include "OrvWovApi.h"
#include "common/object_lock.h"
#include "common/resource.h"
#include "common/white_box.h"
#include "platform/components.h"

namespace orv::settings {

class KeywordRecorder
{
public:
    explicit KeywordRecorder(ObjectLock& lock) noexcept : m_Lock(lock) {}
    KeywordRecorder(const KeywordRecorder&) = delete;
    KeywordRecorder& operator=(const KeywordRecorder&) = delete;

    // Records from the keyword endpoint, whose ID comes from the object's own
    // GetEndpointID, as a client would ask for it.
    HRESULT StartRecordingKeyword(IOrvWovApi& api) noexcept;
    HRESULT StopRecordingKeyword(unsigned char** UserRecording, long* pcbSize) noexcept;
    // The object goes while a recording runs: the capture is stopped before
    // its library goes, and what it captured is dropped, since nobody is left
    // to receive it. The caller is the object's last user.
    void StopRecordingOnRelease() noexcept;

private:
    friend class test::ApiPeer;

    HRESULT StartRecording(IOrvWovApi& api) noexcept;
    HRESULT StopRecording(unsigned char** UserRecording, long* pcbSize) noexcept;
    HRESULT CollectCapture(unsigned char** UserRecording, long* pcbSize) noexcept;
    // The library handle and the four exports are set and cleared together.
    void UnloadCaptureLibrary() noexcept;

    ObjectLock& m_Lock;
    LONG m_fRecording = 0;
    unique_hmodule m_hCaptureLib;
    PFN_StartCaptureRAW16kStream m_pfnStartCaptureRAW16kStream = nullptr;
    PFN_StopCaptureRAW16kStream m_pfnStopCaptureRAW16kStream = nullptr;
    PFN_GetCaptureBuf m_pfnGetCaptureBuf = nullptr;
    PFN_GetCapturePeakValue m_pfnGetCapturePeakValue = nullptr;
};

} // namespace orv::settings
