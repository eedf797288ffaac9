// CLSIDs of the driver package's components that the module creates, and the
// names of the kernel objects and the library it shares with them.
#pragma once

#include <windows.h>

EXTERN_C const CLSID CLSID_SpeechApo;               // {5A3C7E19-B2D4-4F61-8C0E-93A7D1F54B28}
EXTERN_C const CLSID CLSID_EndpointPropertyService; // {E4B82D17-6C3A-4F95-A1D8-2C5E07B9F3A6}

#define ORV_ARMING_MUTEX_NAME L"Global\\{C93F1A06-2B7D-4E58-A4C9-D5E260B83F17}"
#define ORV_PARAMS_CHANGED_EVENT_NAME L"Global\\{7A2E5D9B-C148-4F63-9D0A-3B86E1F4C528}"

#define ORV_CAPTURE_LIBRARY_NAME "VoxCapLib64.dll"
#define ORV_CAPTURE_LIBRARY_SUBPATH L"\\Orvane\\Audio\\HDA\\VoxCapLib64.dll"

// Exports of the capture library, as the module calls them.
typedef ULONG_PTR(WINAPI* PFN_StartCaptureRAW16kStream)(LPCWSTR pwszEndpointId);
typedef ULONG_PTR(WINAPI* PFN_StopCaptureRAW16kStream)();
typedef ULONG_PTR(WINAPI* PFN_GetCaptureBuf)(BYTE** ppDestination);
typedef ULONG_PTR(WINAPI* PFN_GetCapturePeakValue)();
