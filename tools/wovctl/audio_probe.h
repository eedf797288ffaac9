// Reading the audio platform and the driver package the way OrvWovApi.dll
// does, for `doctor` and `capture`: property reads, kernel-streaming GETs,
// class registrations and the capture library's places. Nothing here changes
// the machine: no property SET, no registration, no file written.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>
#include <devicetopology.h>
#include <wrl/client.h>

#include <ks.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/keyword_adapter.h"
#include "platform/ks_audio.h"

namespace orv::wovctl::probe {

using Microsoft::WRL::ComPtr;

// "{16621791-7C0C-46D1-BAAB-4F3396618BAD}"
std::string GuidText(const GUID& guid);
bool ParseGuidText(const std::string& text, GUID* guid);

// A COM string (CoTaskMem) as UTF-8; empty for null.
std::string TakeString(LPWSTR text);

// The names the virtual codec's descriptions give to these values.
const char* StateName(DWORD state);          // "active", ... or null
const char* FormFactorName(UINT formFactor); // "microphone", ... or null
const char* ConnectorTypeName(ConnectorType type);
// A pin category or node type by its description name ("orv_keyword_detector"),
// or null for one the descriptions do not name.
const char* SubtypeName(const GUID& subtype);

inline constexpr UINT kFormFactorMicrophone = 4;
inline constexpr UINT kFormFactorHeadset = 5;

// An endpoint as the enumerator and its property store tell it.
struct EndpointInfo
{
    ComPtr<IMMDevice> device;
    std::wstring id;
    HRESULT idResult = S_OK;
    std::string name;
    DWORD state = 0;
    EDataFlow flow = eCapture;
    std::optional<UINT> formFactor; // none: the store could not tell it
    HRESULT formFactorResult = S_OK;
};

// The endpoints of a flow in the enumerator's order, in the given states.
HRESULT ListEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, DWORD states,
                      std::vector<EndpointInfo>* endpoints);

// One kernel-streaming GET through IKsControl::KsProperty.
struct KsAnswer
{
    HRESULT hr = E_FAIL;
    ULONG returned = 0;
    std::vector<BYTE> value;
};

KsAnswer KsGet(IKsControl* ks, const void* request, ULONG cbRequest, ULONG cbValue);
KSPROPERTY Property(const GUID& set, ULONG id, ULONG flags);

// The supported pattern types of a sound-detector set, read with the byte
// count given (the DLL reads 24), and when that is too small read again
// with the size the driver asks for, so that the answer can be shown.
struct PatternAnswer
{
    HRESULT hr = E_FAIL;          // of the read with the given size
    ULONG returned = 0;
    std::vector<GUID> types;      // as listed, also when the given size was too small
    bool listed = false;          // types holds the driver's list
    GUID firstBytes = GUID_NULL;  // bytes 8 to 23 of the given-size buffer, as the DLL takes them
};
PatternAnswer SupportedPatterns(IKsControl* ks, const GUID& set, ULONG cbBuffer);

// The binding probe: GET of the private time stamp with pin 0xFFFFFFFF.
KsAnswer ProbeTimestamp(IKsControl* ks);

// The audio-engine descriptor of a node (KSP_NODE with the topology flag).
KsAnswer EngineDescriptor(IKsControl* ks, ULONG node);

// IKsControl of a device.
HRESULT ActivateKs(IMMDevice* device, ComPtr<IKsControl>* ks);

// The keyword adapter asked as the DLL's refresh asks it: created from the
// CLSID, its settings interface, Initialize(1), the engine type and the
// capabilities. On a failure `call` names the step and hr is its result.
struct AdapterAnswers
{
    HRESULT hr = E_FAIL;
    const char* call = nullptr;
    ComPtr<IKeywordDetectorOemAdapter> adapter;
    ComPtr<IOrvKwsAdapterSettings> settings;
    int engine = -1;
    bool userModels = false;
    std::vector<UINT32> keywordIds;
    std::vector<UINT16> langIds;
};
AdapterAnswers AskAdapter(const GUID& clsid);

// Where the registry says a class lives.
struct ClassRegistration
{
    bool registered = false;
    std::string scope;         // "machine" or "user"
    std::string file;          // InprocServer32's default value, expanded
    bool fileExists = false;
    std::string threadingModel;
    std::string version; // of the file, from its version resource
};
ClassRegistration FindClass(const GUID& clsid);

// The capture library where the DLL looks for it: the application's folder
// and the system folder, then %ProgramFiles%\Orvane\Audio\HDA.
struct LibraryPlace
{
    std::string place;  // "application folder", "system folder", "program files"
    std::string path;
    bool exists = false;
};
struct CaptureLibraryInfo
{
    std::vector<LibraryPlace> places;
    std::string found;                   // the file the DLL would load; empty if none
    std::string version;                 // of that file
    std::vector<std::string> missingExports;
    HRESULT loadResult = S_OK;           // of loading the found file
};
CaptureLibraryInfo FindCaptureLibrary();

// Whether this process runs under Wine.
bool UnderWine();

} // namespace orv::wovctl::probe
