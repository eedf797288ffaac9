// Keyword recording through the capture library.
#include "settings/recording.h"

#include <shlobj.h>
#include <shlwapi.h>

#include "common/hresult.h"
#include "trace/trace.h"

namespace orv::settings {

namespace {

// The capture library is looked for only in the application's folder and the
// system folder: a plain LoadLibrary would also search the current directory
// and PATH, where any user could plant a DLL of that name.
HMODULE LoadCaptureLibraryFromSafeFolders() noexcept
{
    return ::LoadLibraryExA(ORV_CAPTURE_LIBRARY_NAME, nullptr,
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The driver package's own folder under Program Files.
HRESULT LoadCaptureLibraryFromProgramFiles(unique_hmodule* phModule) noexcept
{
    WCHAR path[MAX_PATH] = {};
    ORV_RETURN_HR_IF_FAILED_MSG(
        E_NOT_FOUND, kApiUnit, 704, "SHGetFolderPathW(CSIDL_PROGRAM_FILES) failed 0x%08X",
        ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES | CSIDL_FLAG_DONT_VERIFY, nullptr, SHGFP_TYPE_CURRENT, path));
    // A path too long for the buffer leaves it unchanged, and the load then fails.
    ::PathAppendW(path, ORV_CAPTURE_LIBRARY_SUBPATH);
    // The library's own imports come from its folder and the system folder:
    // the plain search order would take them from the current directory and
    // PATH as well, where any user could plant a DLL of that name.
    phModule->reset(::LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_NOT_FOUND, kApiUnit, 705, "capture library not under Program Files: %d",
                                     *phModule);
    return S_OK;
}

// The capture library from the safe folders, or else from the driver
// package's folder.
HRESULT LoadCaptureLibrary(unique_hmodule* phModule) noexcept
{
    phModule->reset(LoadCaptureLibraryFromSafeFolders());
    if (*phModule)
        return S_OK;
    ORV_TRACE_I(TRACE_INFO, kApiUnit, 703, "capture library not in the default folders: %d", ::GetLastError());
    return LoadCaptureLibraryFromProgramFiles(phModule);
}

template <typename Pfn>
bool ResolveExport(HMODULE hModule, const char* name, Pfn* ppfn) noexcept
{
    // Through void*: FARPROC and the export's own type are unrelated function types.
    *ppfn = reinterpret_cast<Pfn>(reinterpret_cast<void*>(::GetProcAddress(hModule, name)));
    return *ppfn != nullptr;
}

// The four exports, resolved together: a library without one of them is refused.
struct CaptureExports
{
    PFN_StartCaptureRAW16kStream pfnStart = nullptr;
    PFN_StopCaptureRAW16kStream pfnStop = nullptr;
    PFN_GetCaptureBuf pfnGetBuf = nullptr;
    PFN_GetCapturePeakValue pfnPeak = nullptr;

    bool Resolve(HMODULE hModule) noexcept
    {
        return ResolveExport(hModule, "StartCaptureRAW16kStream", &pfnStart) &&
               ResolveExport(hModule, "StopCaptureRAW16kStream", &pfnStop) &&
               ResolveExport(hModule, "GetCaptureBuf", &pfnGetBuf) &&
               ResolveExport(hModule, "GetCapturePeakValue", &pfnPeak);
    }
};

} // namespace

HRESULT KeywordRecorder::StartRecordingKeyword(IOrvWovApi& api) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 700, "StartRecordingKeyword entry");
    HRESULT hr = S_OK;
    {
        const ObjectLockGuard lock(m_Lock);
        if (!lock) {
            // Nothing is traced after this: the recording methods end a call
            // whose lock was not obtained without their exit statement.
            ORV_TRACE(TRACE_ERROR, kApiUnit, 701,
                      "StartRecordingKeyword: object lock not obtained (no exit statement)");
            return E_FAIL;
        }
        if (m_fRecording)
            ORV_TRACE(TRACE_INFO, kApiUnit, 702, "StartRecordingKeyword: already recording");
        else
            hr = StartRecording(api);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 709, "StartRecordingKeyword result 0x%08X", hr);
    return hr;
}

// Every failure leaves `library` to free the module again.
HRESULT KeywordRecorder::StartRecording(IOrvWovApi& api) noexcept
{
    unique_hmodule library;
    ORV_RETURN_IF_FAILED(LoadCaptureLibrary(&library));
    CaptureExports exports;
    ORV_RETURN_HR_IF_WIN32_FALSE_MSG(E_FAIL, kApiUnit, 706, "capture library lacks an export: %d",
                                     exports.Resolve(library.get()));
    unique_cotaskmem_string endpointId;
    const HRESULT hr = api.GetEndpointID(reinterpret_cast<unsigned short**>(endpointId.put()));
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 707, "StartRecordingKeyword: GetEndpointID failed 0x%08X", hr);

    m_hCaptureLib = std::move(library);
    m_pfnStartCaptureRAW16kStream = exports.pfnStart;
    m_pfnStopCaptureRAW16kStream = exports.pfnStop;
    m_pfnGetCaptureBuf = exports.pfnGetBuf;
    m_pfnGetCapturePeakValue = exports.pfnPeak;
    ORV_TRACE_S(TRACE_INFO, kApiUnit, 708, "recording from %s", endpointId.get());
    m_pfnStartCaptureRAW16kStream(endpointId.get());
    m_fRecording = 1;
    return hr;
}

HRESULT KeywordRecorder::StopRecordingKeyword(unsigned char** UserRecording, long* pcbSize) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 720, "StopRecordingKeyword entry");
    HRESULT hr;
    {
        const ObjectLockGuard lock(m_Lock);
        if (!lock) {
            ORV_TRACE(TRACE_ERROR, kApiUnit, 721, "StopRecordingKeyword: object lock not obtained (no exit statement)");
            return E_FAIL;
        }
        hr = StopRecording(UserRecording, pcbSize);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 727, "StopRecordingKeyword result 0x%08X", hr);
    return hr;
}

HRESULT KeywordRecorder::StopRecording(unsigned char** UserRecording, long* pcbSize) noexcept
{
    if (UserRecording == nullptr || pcbSize == nullptr) {
        // A recording in progress goes on, so that a corrected call still gets it.
        ORV_TRACE(TRACE_ERROR, kApiUnit, 722, "StopRecordingKeyword: null out-pointer");
        return E_INVALIDARG;
    }
    m_fRecording = 0;
    if (!m_hCaptureLib || m_pfnStopCaptureRAW16kStream == nullptr || m_pfnGetCaptureBuf == nullptr) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 723, "StopRecordingKeyword: no recording");
        return E_FAIL;
    }
    m_pfnStopCaptureRAW16kStream();
    // The capture has ended either way: the library goes, with the bytes when
    // they cannot be handed out.
    const HRESULT hr = CollectCapture(UserRecording, pcbSize);
    UnloadCaptureLibrary();
    return hr;
}

// The captured bytes, in a block the client frees.
HRESULT KeywordRecorder::CollectCapture(unsigned char** UserRecording, long* pcbSize) noexcept
{
    const ULONG_PTR cbCaptured = m_pfnGetCaptureBuf(nullptr);
    ORV_TRACE_P(TRACE_INFO, kApiUnit, 724, "captured %p bytes", reinterpret_cast<void*>(cbCaptured));
    if (cbCaptured > 0x7FFFFFFF) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 725, "capture too large for a recording");
        return E_OUTOFMEMORY;
    }
    BYTE* pBlock = static_cast<BYTE*>(::CoTaskMemAlloc(cbCaptured));
    ORV_RETURN_IF_NULL_ALLOC_MSG(kApiUnit, 726, "no memory for the recording", pBlock);
    // The library is given a copy of the block's address: one that moves the
    // pointer it is given (to the end of what it wrote, say) must not make the
    // client free an address that is not the block's.
    BYTE* pDestination = pBlock;
    m_pfnGetCaptureBuf(&pDestination);
    *UserRecording = pBlock;
    *pcbSize = static_cast<long>(cbCaptured);
    return S_OK;
}

void KeywordRecorder::StopRecordingOnRelease() noexcept
{
    if (!m_hCaptureLib)
        return;
    if (m_fRecording && m_pfnStopCaptureRAW16kStream != nullptr) {
        m_pfnStopCaptureRAW16kStream();
        ORV_TRACE(TRACE_INFO, kApiUnit, 740, "recording stopped at release, its bytes discarded");
    }
    m_fRecording = 0;
    UnloadCaptureLibrary();
}

void KeywordRecorder::UnloadCaptureLibrary() noexcept
{
    m_hCaptureLib.reset();
    m_pfnStartCaptureRAW16kStream = nullptr;
    m_pfnStopCaptureRAW16kStream = nullptr;
    m_pfnGetCaptureBuf = nullptr;
    m_pfnGetCapturePeakValue = nullptr;
}

} // namespace orv::settings
