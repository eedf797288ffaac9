/*
 * Turns the raw answers of the audio platform, kernel streaming, COM and the file system into
 * plain structs and names. Kernel-streaming reads share one path: Property fills the request
 * header, KsGet sends it through an IKsControl such as ActivateKs obtains, and the function that
 * asked decodes the bytes. Class and library lookups share the registry, path and version helpers.
 * Failures travel inside the results as HRESULTs, flags or empty values where they can, so that a
 * caller can report them and go on. Nothing is kept between calls, and COM must be initialised on
 * the thread before the functions that use it.
 */
#include "audio_probe.h"

#include <functiondiscoverykeys_devpkey.h>
#include <propvarutil.h>
#include <shlobj.h>

#include <cstring>

#include "platform/components.h"
#include "version.h"
#include "wov_client.h"

namespace orv::wovctl::probe {
namespace {

struct Named
{
    UINT value;
    const char* name;
};

// Each state is a single bit and is looked up whole: a mask with two bits set, such as active and
// unplugged together (1 | 8 = 9), matches no entry and gives null.
constexpr Named kStates[] = {{DEVICE_STATE_ACTIVE, "active"},
                             {DEVICE_STATE_DISABLED, "disabled"},
                             {DEVICE_STATE_NOTPRESENT, "notpresent"},
                             {DEVICE_STATE_UNPLUGGED, "unplugged"}};
constexpr Named kFormFactors[] = {
    {0, "remotenetworkdevice"}, {1, "speakers"}, {2, "linelevel"}, {3, "headphones"},
    {4, "microphone"},          {5, "headset"},  {6, "handset"},   {7, "unknowndigitalpassthrough"},
    {8, "spdif"},               {9, "digitalaudiodisplay"},        {10, "unknownformfactor"}};
constexpr Named kConnectorTypes[] = {{Unknown_Connector, "unknown_connector"}, {Physical_Internal, "physical_internal"},
                                     {Physical_External, "physical_external"}, {Software_IO, "software_io"},
                                     {Software_Fixed, "software_fixed"},       {Network, "network"}};

// The GUID text must be spelled as GuidText writes it, with braces and upper-case digits, because
// SubtypeName compares the strings exactly.
struct NamedGuid
{
    const char* name;
    const char* guid;
};

// The names a description may give a subtype, as the virtual codec reads them.
constexpr NamedGuid kSubtypes[] = {
    {"keyword_detector", "{3817E0B8-DF58-4375-B669-C49634331F9D}"},
    {"orv_keyword_detector", "{3C71F0B2-8E46-4A95-9D2B-61E4C8A07F53}"},
    {"capture", "{FBF6F530-07B9-11D2-A71E-0000F8004788}"},
    {"audio", "{6994AD04-93EF-11D0-A3CC-00A0C9223196}"},
    {"microphone", "{DFF21BE1-F70F-11D0-B917-00A0C9223196}"},
    {"speaker", "{DFF21CE1-F70F-11D0-B917-00A0C9223196}"},
    {"headphones", "{DFF21CE2-F70F-11D0-B917-00A0C9223196}"},
    {"volume", "{3A5ACC00-C557-11D0-8A2B-00A0C9255AC1}"},
    {"mute", "{02B223C0-C557-11D0-8A2B-00A0C9255AC1}"},
    {"adc", "{4D837FE0-C555-11D0-8A2B-00A0C9255AC1}"},
    {"dac", "{507AE360-C554-11D0-8A2B-00A0C9255AC1}"},
    {"sum", "{DA441A60-C556-11D0-8A2B-00A0C9255AC1}"},
    {"mux", "{2CEAF780-C556-11D0-8A2B-00A0C9255AC1}"},
};

// Returns null for a value the table does not hold, so a caller needs a fallback; the capture
// writes the bare number then.
template <size_t N>
const char* NameOf(const Named (&table)[N], UINT value)
{
    for (const auto& e : table)
        if (e.value == value)
            return e.name;
    return nullptr;
}

std::wstring RegistryText(HKEY root, const std::wstring& key, const wchar_t* value)
{
    // A value that does not fit in 2048 characters with its terminator makes the read fail, and
    // the caller sees the same empty string as for an absent value.
    wchar_t text[2048];
    DWORD size = sizeof(text);
    // RRF_RT_REG_SZ takes REG_EXPAND_SZ too and expands it, as COM does.
    if (::RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return {};
    return text;
}

bool FileExists(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// COM finds a server by its name alone through the DLL search path; a plain
// name is shown as found where the system would load it from.
std::wstring ResolvedServer(const std::wstring& file)
{
    std::wstring path = file;
    // One pair of enclosing quotes is taken off. The size check keeps a lone quote character from
    // counting as both the opening and the closing one.
    if (path.size() > 1 && path.front() == L'"' && path.back() == L'"')
        path = path.substr(1, path.size() - 2);
    if (path.find_first_of(L"\\/") != std::wstring::npos)
        return path;
    wchar_t found[MAX_PATH];
    // When the buffer is too small, SearchPathW returns the size it needs and leaves the path
    // unusable, so a result of MAX_PATH or more counts as not found and the plain name is
    // returned.
    const DWORD n = ::SearchPathW(nullptr, path.c_str(), nullptr, MAX_PATH, found, nullptr);
    return n && n < MAX_PATH ? std::wstring(found) : path;
}

std::wstring FolderOf(const std::wstring& path)
{
    // "C:\Apps\tool.exe" gives "C:\Apps" without the separator, which the caller adds again; a
    // path without a separator gives an empty string.
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

} // namespace

std::string GuidText(const GUID& guid)
{
    // The text form has 38 characters, so 40 leave room for the terminator.
    wchar_t text[40];
    ::StringFromGUID2(guid, text, 40);
    return orv::tools::Utf8(text);
}

bool ParseGuidText(const std::string& text, GUID* guid)
{
    return SUCCEEDED(::CLSIDFromString(orv::tools::Wide(text).c_str(), guid));
}

// Takes ownership: the string is freed here, so the caller must not use or free it afterwards.
std::string TakeString(LPWSTR text)
{
    std::string out = text ? orv::tools::Utf8(text) : std::string();
    ::CoTaskMemFree(text);
    return out;
}

const char* StateName(DWORD state) { return NameOf(kStates, state); }
const char* FormFactorName(UINT formFactor) { return NameOf(kFormFactors, formFactor); }
const char* ConnectorTypeName(ConnectorType type) { return NameOf(kConnectorTypes, static_cast<UINT>(type)); }

const char* SubtypeName(const GUID& subtype)
{
    const std::string text = GuidText(subtype);
    for (const auto& e : kSubtypes)
        if (text == e.guid)
            return e.name;
    return nullptr;
}

// Appends to the vector. A device the collection cannot hand out is skipped, while a failed ID or
// property read stays with its entry as a result code, so the entry is still listed.
HRESULT ListEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, DWORD states,
                      std::vector<EndpointInfo>* endpoints)
{
    ComPtr<IMMDeviceCollection> collection;
    HRESULT hr = enumerator->EnumAudioEndpoints(flow, states, &collection);
    if (FAILED(hr))
        return hr;
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr))
        return hr;
    for (UINT i = 0; i < count; ++i) {
        EndpointInfo e;
        e.flow = flow;
        if (FAILED(collection->Item(i, &e.device)))
            continue;
        LPWSTR id = nullptr;
        e.idResult = e.device->GetId(&id);
        if (SUCCEEDED(e.idResult))
            e.id = id;
        ::CoTaskMemFree(id);
        e.device->GetState(&e.state);
        ComPtr<IPropertyStore> store;
        e.formFactorResult = e.device->OpenPropertyStore(STGM_READ, &store);
        if (SUCCEEDED(e.formFactorResult)) {
            // One PROPVARIANT serves both reads, so it is cleared after each; otherwise the memory
            // of the first string would leak when the second read overwrites it.
            PROPVARIANT value;
            ::PropVariantInit(&value);
            if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR)
                e.name = orv::tools::Utf8(value.pwszVal);
            ::PropVariantClear(&value);
            // The DLL takes the 32-bit member whatever the type says.
            e.formFactorResult = store->GetValue(PKEY_AudioEndpoint_FormFactor, &value);
            if (SUCCEEDED(e.formFactorResult))
                e.formFactor = value.ulVal;
            ::PropVariantClear(&value);
        }
        endpoints->push_back(std::move(e));
    }
    return S_OK;
}

KSPROPERTY Property(const GUID& set, ULONG id, ULONG flags)
{
    KSPROPERTY p;
    std::memset(&p, 0, sizeof(p));
    p.Set = set;
    p.Id = id;
    p.Flags = flags;
    return p;
}

KsAnswer KsGet(IKsControl* ks, const void* request, ULONG cbRequest, ULONG cbValue)
{
    KsAnswer a;
    // The value has cbValue bytes whatever the driver returned, zeros where it wrote nothing. Its
    // size therefore says nothing about success; hr and returned do.
    a.value.assign(cbValue, 0);
    // KsProperty takes the request as writable memory; it is copied so that
    // the caller's stays as it was.
    std::vector<BYTE> copy(static_cast<const BYTE*>(request), static_cast<const BYTE*>(request) + cbRequest);
    a.hr = ks->KsProperty(reinterpret_cast<PKSPROPERTY>(copy.data()), cbRequest,
                          cbValue ? a.value.data() : nullptr, cbValue, &a.returned);
    return a;
}

// The answer is a KSMULTIPLE_ITEM header of 8 bytes followed by GUIDs of 16 bytes each. hr,
// returned and firstBytes describe the first read only; types and listed may come from the second.
PatternAnswer SupportedPatterns(IKsControl* ks, const GUID& set, ULONG cbBuffer)
{
    const KSPROPERTY request = Property(set, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, KSPROPERTY_TYPE_GET);
    PatternAnswer p;
    KsAnswer a = KsGet(ks, &request, sizeof(request), cbBuffer);
    p.hr = a.hr;
    p.returned = a.returned;
    // The first GUID ends at byte 8 + 16 = 24, so a smaller buffer cannot hold it and firstBytes
    // stays GUID_NULL.
    if (a.value.size() >= 24)
        std::memcpy(&p.firstBytes, a.value.data() + 8, sizeof(GUID));
    // The driver names the size for the second read, so it is capped at 1 MiB before memory is
    // allocated for it.
    constexpr ULONG kLargestList = 1 << 20;
    if ((a.hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) || a.hr == HRESULT_FROM_WIN32(ERROR_MORE_DATA)) &&
        a.returned > cbBuffer && a.returned <= kLargestList)
        a = KsGet(ks, &request, sizeof(request), a.returned);
    if (SUCCEEDED(a.hr) && a.value.size() >= sizeof(KSMULTIPLE_ITEM)) {
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, a.value.data(), sizeof(header));
        // The driver's count is held to what the buffer can carry: 1032 bytes give (1032 - 8) / 16
        // = 64 GUIDs, so a claimed count of 100 stops at 64.
        const size_t fit = (a.value.size() - sizeof(header)) / sizeof(GUID);
        for (size_t i = 0; i < header.Count && i < fit; ++i) {
            GUID g;
            std::memcpy(&g, a.value.data() + sizeof(header) + i * sizeof(GUID), sizeof(g));
            p.types.push_back(g);
        }
        p.listed = true;
    }
    return p;
}

KsAnswer ProbeTimestamp(IKsControl* ks)
{
    KSP_PIN probe;
    std::memset(&probe, 0, sizeof(probe));
    probe.Property = Property(KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET);
    // Only the pin ID is set besides the property header; the rest of the request stays zero.
    probe.PinId = 0xFFFFFFFF;
    return KsGet(ks, &probe, sizeof(probe), sizeof(LONGLONG));
}

KsAnswer EngineDescriptor(IKsControl* ks, ULONG node)
{
    KSP_NODE request;
    std::memset(&request, 0, sizeof(request));
    request.Property = Property(KSPROPSETID_AudioEngine, KSPROPERTY_AUDIOENGINE_DESCRIPTOR,
                                KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY);
    // A full local ID may be passed: 0x20003 is cut to node 3.
    request.NodeId = node & 0xFFFF;
    return KsGet(ks, &request, sizeof(request), sizeof(KSAUDIOENGINE_DESCRIPTOR));
}

HRESULT ActivateKs(IMMDevice* device, ComPtr<IKsControl>* ks)
{
    return device->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr,
                            reinterpret_cast<void**>(ks->ReleaseAndGetAddressOf()));
}

AdapterAnswers AskAdapter(const GUID& clsid)
{
    AdapterAnswers a;
    // The name is set before each step, so that the early return below leaves it on the step that
    // failed. After a complete run it names GetCapabilities.
    a.call = "CoCreateInstance(the keyword adapter)";
    a.hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&a.adapter));
    if (SUCCEEDED(a.hr)) {
        a.call = "QueryInterface(IOrvKwsAdapterSettings)";
        a.hr = a.adapter.As(&a.settings);
    }
    if (SUCCEEDED(a.hr)) {
        a.call = "IOrvKwsAdapterSettings::Initialize(1)";
        a.hr = a.settings->Initialize(1);
    }
    if (SUCCEEDED(a.hr)) {
        a.call = "IOrvKwsAdapterSettings::GetEngineType";
        a.hr = a.settings->GetEngineType(&a.engine);
    }
    if (FAILED(a.hr))
        return a;
    BOOL userModels = FALSE;
    KEYWORDID* keywords = nullptr;
    LANGID* langs = nullptr;
    ULONG nKeywords = 0, nLangs = 0;
    IMFMediaType* type = nullptr;
    a.call = "IKeywordDetectorOemAdapter::GetCapabilities";
    a.hr = a.adapter->GetCapabilities(&userModels, &keywords, &nKeywords, &langs, &nLangs, &type);
    if (SUCCEEDED(a.hr)) {
        a.userModels = userModels != FALSE;
        // The lists are copied because the arrays belong to this caller and are freed below. A
        // null array with a count above zero is read as empty.
        for (ULONG i = 0; i < nKeywords && keywords; ++i)
            a.keywordIds.push_back(static_cast<UINT32>(keywords[i]));
        for (ULONG i = 0; i < nLangs && langs; ++i)
            a.langIds.push_back(langs[i]);
    }
    ::CoTaskMemFree(keywords);
    ::CoTaskMemFree(langs);
    // The media type is a COM object; only IUnknown of it is needed here.
    if (type)
        reinterpret_cast<IUnknown*>(type)->Release();
    return a;
}

ClassRegistration FindClass(const GUID& clsid)
{
    ClassRegistration r;
    const std::wstring key = L"Software\\Classes\\CLSID\\" + orv::tools::Wide(GuidText(clsid)) + L"\\InprocServer32";
    for (auto [root, scope] : {std::pair{HKEY_LOCAL_MACHINE, "machine"}, std::pair{HKEY_CURRENT_USER, "user"}}) {
        HKEY opened;
        // The key is opened only to see whether it exists; RegistryText reads the values by path
        // afterwards. The first root that has the key ends the search, even when its default value
        // is empty.
        if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
            continue;
        ::RegCloseKey(opened);
        r.registered = true;
        r.scope = scope;
        // A null value name asks for the key's default value, which holds the server's file.
        const std::wstring file = RegistryText(root, key, nullptr);
        const std::wstring resolved = ResolvedServer(file);
        r.file = orv::tools::Utf8(resolved.c_str());
        r.fileExists = !resolved.empty() && FileExists(resolved);
        r.threadingModel = orv::tools::Utf8(RegistryText(root, key, L"ThreadingModel").c_str());
        if (r.fileExists)
            r.version = FileVersion(resolved);
        break;
    }
    return r;
}

CaptureLibraryInfo FindCaptureLibrary()
{
    CaptureLibraryInfo info;
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t system[MAX_PATH];
    const UINT s = ::GetSystemDirectoryW(system, MAX_PATH);
    wchar_t programFiles[MAX_PATH] = {};
    const bool pf = SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES | CSIDL_FLAG_DONT_VERIFY, nullptr,
                                                 SHGFP_TYPE_CURRENT, programFiles));
    const std::wstring name = L"VoxCapLib64.dll";
    // The order of this list is the search order, since the first existing file wins. A place
    // whose base folder could not be read is left out of the list altogether.
    std::vector<std::pair<const char*, std::wstring>> places;
    if (n && n < MAX_PATH)
        places.emplace_back("application folder", FolderOf(self) + L"\\" + name);
    if (s && s < MAX_PATH)
        places.emplace_back("system folder", std::wstring(system) + L"\\" + name);
    if (pf)
        places.emplace_back("program files", std::wstring(programFiles) + ORV_CAPTURE_LIBRARY_SUBPATH);
    std::wstring found;
    for (const auto& [place, path] : places) {
        const bool exists = FileExists(path);
        // Every place is recorded, also after a match, so that a report can show further copies.
        info.places.push_back(LibraryPlace{place, orv::tools::Utf8(path.c_str()), exists});
        if (exists && found.empty())
            found = path;
    }
    if (found.empty())
        return info;
    info.found = orv::tools::Utf8(found.c_str());
    info.version = FileVersion(found);
    // Loaded as the DLL loads it, so that its exports are those it would see.
    HMODULE module = ::LoadLibraryExW(found.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        // GetLastError is read at once, before another call can replace the loader's error.
        info.loadResult = HRESULT_FROM_WIN32(::GetLastError());
        return info;
    }
    for (const char* e : {"StartCaptureRAW16kStream", "StopCaptureRAW16kStream", "GetCaptureBuf", "GetCapturePeakValue"})
        if (!::GetProcAddress(module, e))
            info.missingExports.push_back(e);
    ::FreeLibrary(module);
    return info;
}

bool UnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports wine_get_version and that of Windows does not, so the presence of the
    // export answers the question without calling it.
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

} // namespace orv::wovctl::probe
