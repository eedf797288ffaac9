// `wovctl doctor`: the chain OrvWovApi.dll depends on, link by link, read the
// way the DLL reads it (MMDevice, DeviceTopology, kernel-streaming GETs, the
// registry, the file system), then asked of the DLL itself. Every capture
// endpoint is reported with why the DLL would or would not bind it. Nothing is
// set, armed, registered or written, unless --listen or --report asks for it.
#include "doctor.h"

#include <audioclient.h>
#include <ks.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "audio_probe.h"
#include "exit_codes.h"
#include "files.h"
#include "hresult_names.h"
#include "platform/apo.h"
#include "platform/components.h"
#include "platform/endpoint_property_service.h"
#include "platform/keyword_adapter.h"
#include "version.h"
#include "wav.h"
#include "wov_client.h"

namespace orv::wovctl {
namespace {

using namespace orv::wovctl::probe;

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kTopologyLoop = HRESULT_FROM_WIN32(ERROR_CIRCULAR_DEPENDENCY);
constexpr HRESULT kInsufficientBuffer = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
constexpr GUID kOrvWovApiClsid = {0x3b7e2c41, 0x9d05, 0x4e6a, {0x8f, 0x12, 0xc0, 0xa4, 0xd7, 0xe9, 0x5b, 0x36}};
// The DLL reads the supported patterns into room for one GUID.
constexpr ULONG kDllPatternBuffer = 24;

enum Link : size_t
{
    kCaptureEndpoint,
    kTopology,
    kDetectorPin,
    kSoundDetector,
    kAdapterClsid,
    kKeywordAdapter,
    kSpeechApo,
    kPropertyService,
    kCaptureLibrary,
    kParamsEvent,
    kDllRegistration,
    kDllFile,
    kDll,
    kLinkCount
};
static_assert(std::size(kDoctorLinks) == kLinkCount, "one row per link");

std::string U8(const std::wstring& text) { return orv::tools::Utf8(text.c_str()); }

std::string HexId(UINT id)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", id);
    return text;
}

Json PartJson(IPart* part)
{
    Json j;
    LPWSTR name = nullptr;
    if (part && SUCCEEDED(part->GetName(&name)))
        j["name"] = TakeString(name);
    UINT id = 0;
    if (part && SUCCEEDED(part->GetLocalId(&id)))
        j["local_id"] = HexId(id);
    return j;
}

std::string PartText(const Json& part)
{
    std::string text = "\"" + part.value("name", std::string("?")) + "\"";
    if (part.contains("local_id"))
        text += " (" + part["local_id"].get<std::string>() + ")";
    return text;
}

Json CategoryJson(const GUID& category)
{
    Json j{{"guid", GuidText(category)}};
    if (IsEqualGUID(category, KSNODETYPE_OrvKeywordDetector))
        j["name"] = "the maker's keyword detector";
    else if (IsEqualGUID(category, KSNODETYPE_AUDIO_KEYWORDDETECTOR))
        j["name"] = "the standard keyword detector (KSNODETYPE_AUDIO_KEYWORDDETECTOR)";
    else if (const char* name = SubtypeName(category))
        j["name"] = name;
    return j;
}

// --- The topology walk, as the DLL walks it --------------------------------------

struct Walk
{
    HRESULT hr = S_OK;
    std::string problem;             // where it failed, in words
    Json path = Json::array();       // one entry per device after the endpoint
    std::vector<std::wstring> devices;
    std::wstring filterId;
    ComPtr<IMMDevice> filter;
    Json pins = Json::array();       // the filter's streaming pins of the endpoint's flow
    std::optional<UINT> makersPin;
    Json makersPinPart;
    bool standardPin = false;
    std::wstring makersPinElsewhere; // a device on the path, not the filter, with a maker's pin
};

// The first software connector the data reaches from a part, depth first:
// subunits are followed, connectors never passed; a subunit already searched
// without result is not searched again; meeting a subunit on the current
// branch again is a loop.
HRESULT SearchSoftwareConnector(IPart* start, DataFlow flow, ComPtr<IConnector>* found)
{
    struct Level
    {
        ComPtr<IPartsList> parts;
        UINT count, next;
        bool subunit;
        UINT64 key;
    };
    enum class Seen { OnPath, LeadsNone };
    std::vector<Level> levels;
    std::unordered_map<UINT64, Seen> subunits;
    std::vector<ComPtr<IUnknown>> identities;
    constexpr UINT64 kLocalIdKey = 1ull << 63;
    auto open = [&](IPart* part, bool subunit, UINT64 key) {
        ComPtr<IPartsList> parts;
        const HRESULT hr = flow == Out ? part->EnumPartsOutgoing(&parts) : part->EnumPartsIncoming(&parts);
        UINT count = 0;
        if (FAILED(hr) || !parts || FAILED(parts->GetCount(&count)) || count == 0)
            return false;
        levels.push_back(Level{parts, count, 0, subunit, key});
        return true;
    };
    auto close = [&] {
        if (levels.back().subunit)
            subunits[levels.back().key] = Seen::LeadsNone;
        levels.pop_back();
    };
    if (!open(start, false, 0))
        return S_FALSE;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.count) {
            close();
            continue;
        }
        ComPtr<IPart> part;
        PartType type;
        if (FAILED(level.parts->GetPart(level.next++, &part)) || FAILED(part->GetPartType(&type))) {
            close();
            continue;
        }
        if (type == Connector) {
            ComPtr<IConnector> connector;
            ConnectorType connectorType;
            if (FAILED(part.As(&connector)) || FAILED(connector->GetType(&connectorType))) {
                close();
                continue;
            }
            if (connectorType == Software_IO || connectorType == Software_Fixed) {
                *found = connector;
                return S_OK;
            }
            continue;
        }
        if (type != Subunit)
            continue;
        UINT64 key;
        UINT localId;
        if (SUCCEEDED(part->GetLocalId(&localId))) {
            key = kLocalIdKey | localId;
        } else {
            ComPtr<IUnknown> identity;
            if (FAILED(part.As(&identity))) {
                close();
                continue;
            }
            key = reinterpret_cast<UINT_PTR>(identity.Get());
            identities.push_back(identity);
        }
        if (auto known = subunits.find(key); known != subunits.end()) {
            if (known->second == Seen::OnPath)
                return kTopologyLoop;
            continue;
        }
        subunits.emplace(key, Seen::OnPath);
        if (!open(part.Get(), true, key))
            subunits[key] = Seen::LeadsNone;
    }
    return S_FALSE;
}

#define WALK_STEP(expr, what)                                                                                         \
    do {                                                                                                               \
        const HRESULT hr_ = (expr);                                                                                    \
        if (FAILED(hr_)) {                                                                                             \
            w.hr = hr_;                                                                                                \
            w.problem = what;                                                                                          \
            return w;                                                                                                  \
        }                                                                                                              \
    } while (0)

Walk WalkEndpoint(IMMDeviceEnumerator* enumerator, const std::wstring& endpointId)
{
    Walk w;
    ComPtr<IMMDevice> endpoint;
    WALK_STEP(enumerator->GetDevice(endpointId.c_str(), &endpoint), "the endpoint cannot be opened (GetDevice)");
    w.devices.push_back(endpointId);
    ComPtr<IDeviceTopology> topology;
    WALK_STEP(endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(topology.GetAddressOf())),
              "the endpoint has no device topology (Activate IDeviceTopology)");
    ComPtr<IConnector> current;
    WALK_STEP(topology->GetConnector(0, &current), "the endpoint's connector cannot be read (GetConnector 0)");
    DataFlow endpointFlow;
    WALK_STEP(current->GetDataFlow(&endpointFlow), "the endpoint's data flow cannot be read");
    const DataFlow flow = endpointFlow == In ? In : Out;
    std::vector<std::pair<std::wstring, UINT>> entered;
    std::wstring where = endpointId;
    for (;;) {
        ComPtr<IPart> currentPart;
        current.As(&currentPart);
        const Json left = PartJson(currentPart.Get());
        BOOL connected = FALSE;
        WALK_STEP(current->IsConnected(&connected), "IsConnected fails on connector " + PartText(left));
        if (!connected) {
            ConnectorType type;
            WALK_STEP(current->GetType(&type), "the type of connector " + PartText(left) + " cannot be read");
            if (type == Software_IO) {
                if (!w.path.empty())
                    w.path.back()["streaming_pin"] = left;
                break;
            }
            const char* name = ConnectorTypeName(type);
            w.hr = E_FAIL;
            w.problem = "connector " + PartText(left) + " of " + U8(where) + " is connected to nothing and is not a " +
                        "streaming pin (its type is " + (name ? name : "unknown") + ")";
            return w;
        }
        LPWSTR nextId = nullptr;
        WALK_STEP(current->GetDeviceIdConnectedTo(&nextId),
                  "where connector " + PartText(left) + " of " + U8(where) + " leads cannot be read");
        const std::wstring next = nextId;
        ::CoTaskMemFree(nextId);
        ComPtr<IMMDevice> device;
        WALK_STEP(enumerator->GetDevice(next.c_str(), &device),
                  "device " + U8(next) + ", which connector " + PartText(left) + " leads to, cannot be opened");
        w.devices.push_back(next);
        ComPtr<IConnector> peer;
        WALK_STEP(current->GetConnectedTo(&peer), "GetConnectedTo fails on connector " + PartText(left));
        ComPtr<IPart> peerPart;
        WALK_STEP(peer.As(&peerPart), "the connector in " + U8(next) + " is no part");
        UINT peerId = 0;
        WALK_STEP(peerPart->GetLocalId(&peerId), "the local ID of the connector in " + U8(next) + " cannot be read");
        Json hop{{"device", U8(next)}, {"entered_at", PartJson(peerPart.Get())}};
        if (std::find(entered.begin(), entered.end(), std::make_pair(next, peerId)) != entered.end()) {
            w.hr = kTopologyLoop;
            w.problem = "the topology leads back into " + U8(next) + " through " +
                        PartText(hop["entered_at"]) + ": it loops";
            return w;
        }
        entered.emplace_back(next, peerId);
        ComPtr<IConnector> found;
        const HRESULT hr = SearchSoftwareConnector(peerPart.Get(), flow, &found);
        if (FAILED(hr)) {
            w.hr = hr;
            w.problem = "the parts of " + U8(next) + " lead back to a part already on the way: it loops";
            return w;
        }
        if (!found) {
            w.hr = kNotFound;
            w.problem = "from " + PartText(hop["entered_at"]) + " in " + U8(next) +
                        " no software connector is reachable";
            w.path.push_back(hop);
            return w;
        }
        ComPtr<IPart> foundPart;
        found.As(&foundPart);
        hop["left_by"] = PartJson(foundPart.Get());
        w.path.push_back(hop);
        current = found;
        where = next;
    }

    w.filterId = w.devices.back();
    WALK_STEP(enumerator->GetDevice(w.filterId.c_str(), &w.filter), "the filter device cannot be opened");
    ComPtr<IDeviceTopology> filterTopology;
    WALK_STEP(w.filter->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(filterTopology.GetAddressOf())),
              "the filter's device topology cannot be opened");
    UINT connectors = 0;
    WALK_STEP(filterTopology->GetConnectorCount(&connectors), "the filter's connectors cannot be counted");
    for (UINT i = 0; i < connectors; ++i) {
        const std::string which = "connector " + std::to_string(i) + " of the filter";
        ComPtr<IConnector> connector;
        WALK_STEP(filterTopology->GetConnector(i, &connector), which + " cannot be read");
        ConnectorType type;
        WALK_STEP(connector->GetType(&type), "the type of " + which + " cannot be read");
        if (type != Software_IO)
            continue;
        DataFlow connectorFlow;
        WALK_STEP(connector->GetDataFlow(&connectorFlow), "the data flow of " + which + " cannot be read");
        if (connectorFlow != flow)
            continue;
        ComPtr<IPart> part;
        WALK_STEP(connector.As(&part), which + " is no part");
        GUID category;
        WALK_STEP(part->GetSubType(&category), "the category of " + which + " cannot be read");
        UINT localId;
        WALK_STEP(part->GetLocalId(&localId), "the local ID of " + which + " cannot be read");
        Json pin = PartJson(part.Get());
        pin["pin"] = localId & 0xFFFF;
        pin["category"] = CategoryJson(category);
        w.pins.push_back(pin);
        if (flow == Out && IsEqualGUID(category, KSNODETYPE_OrvKeywordDetector)) {
            w.makersPin = localId & 0xFFFF;
            w.makersPinPart = pin;
        }
        if (flow == Out && IsEqualGUID(category, KSNODETYPE_AUDIO_KEYWORDDETECTOR))
            w.standardPin = true;
    }
    // Not what the DLL does: where else on the way a maker's pin sits, to
    // tell a driver that put it on the wrong filter.
    for (size_t d = 0; d + 1 < w.devices.size() && !w.makersPin; ++d) {
        ComPtr<IMMDevice> device;
        ComPtr<IDeviceTopology> t;
        UINT count = 0;
        if (FAILED(enumerator->GetDevice(w.devices[d].c_str(), &device)) ||
            FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(t.GetAddressOf()))) ||
            FAILED(t->GetConnectorCount(&count)))
            continue;
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IConnector> c;
            ComPtr<IPart> p;
            GUID category;
            if (SUCCEEDED(t->GetConnector(i, &c)) && SUCCEEDED(c.As(&p)) && SUCCEEDED(p->GetSubType(&category)) &&
                IsEqualGUID(category, KSNODETYPE_OrvKeywordDetector))
                w.makersPinElsewhere = w.devices[d];
        }
    }
    return w;
}

#undef WALK_STEP

// --- The report ---------------------------------------------------------------------

// "unplugged", or the number of a state the platform does not name.
std::string StateText(const Json& endpoint)
{
    const Json& state = endpoint["state"];
    return state.is_string() ? state.get<std::string>() : "state " + state.dump();
}

struct Examined
{
    EndpointInfo info;
    Json json;
    bool active = false;
    bool microphone = false;
    std::optional<Walk> walk;
    ComPtr<IKsControl> ks;
    std::optional<KsAnswer> probe;
};

class DoctorRun
{
public:
    DoctorRun(const Options& options, std::FILE* progress) : m_options(options), m_progress(progress)
    {
        for (size_t i = 0; i < kLinkCount; ++i)
            m_links.push_back(Json{{"link", kDoctorLinks[i].key}, {"title", kDoctorLinks[i].title},
                                   {"status", "skipped"}});
    }

    Json Run(orv::tools::WovObject* object)
    {
        CheckEndpoints();
        CheckAdapter();
        CheckClass(kSpeechApo, CLSID_SpeechApo, "the speech APO",
                   "without it OpenBufferedSpeechStream fails: install the driver package's speech APO");
        CheckClass(kPropertyService, CLSID_EndpointPropertyService, "the endpoint property service",
                   "without it OpenBufferedSpeechStream fails: install the driver package's endpoint property "
                   "service");
        CheckCaptureLibrary();
        CheckParamsEvent();
        if (CheckRegistration())
            CheckDll(object);
        Json r;
        r["endpoints"] = m_endpointReport;
        r["chosen_endpoint"] = m_chosen ? Json(U8(m_chosen->info.id)) : Json(nullptr);
        r["links"] = m_links;
        r["first_failure"] = nullptr;
        for (size_t i = 0; i < kLinkCount; ++i)
            if (m_links[i]["status"] == "failed") {
                r["first_failure"] = kDoctorLinks[i].key;
                m_exitCode = kDoctorLinks[i].exitCode;
                break;
            }
        return r;
    }

    int exitCode() const { return m_exitCode; }
    bool chainHealthy() const { return m_exitCode == 0; }

private:
    void Progress(const std::string& text)
    {
        if (m_progress && !m_options.quiet)
            std::fprintf(m_progress, "doctor: %s\n", text.c_str());
    }

    Json& L(Link link) { return m_links[link]; }
    bool Ok(Link link) { return m_links[link]["status"] == "ok"; }
    void Pass(Link link, Json found)
    {
        L(link)["status"] = "ok";
        L(link)["found"] = std::move(found);
    }
    void FailLink(Link link, Json found, const char* call, HRESULT hr, const std::string& problem,
                  const std::string& advice)
    {
        Json& l = L(link);
        l["status"] = "failed";
        if (!found.is_null())
            l["found"] = std::move(found);
        if (call)
            l["error"] = CallErrorJson(call, hr);
        l["problem"] = problem;
        l["advice"] = advice;
        Progress(std::string(kDoctorLinks[link].key) + ": " + problem);
    }
    void Skip(Link link, Link because)
    {
        L(link)["status"] = "skipped";
        L(link)["reason"] = std::string("needs ") + kDoctorLinks[because].key;
    }
    void SkipFrom(Link first, Link last, Link because)
    {
        for (size_t l = first; l <= last; ++l)
            Skip(static_cast<Link>(l), because);
    }

    // --- Endpoints, topology, detector pin, probe ------------------------------------

    void CheckEndpoints()
    {
        HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        IID_PPV_ARGS(&m_enumerator));
        if (FAILED(hr)) {
            FailLink(kCaptureEndpoint, nullptr, "CoCreateInstance(CLSID_MMDeviceEnumerator)", hr,
                     "the system's audio device enumerator cannot be created",
                     "the Windows audio service (Audiosrv) must run; restart it or the machine");
            SkipFrom(kTopology, kAdapterClsid, kCaptureEndpoint);
            return;
        }
        std::vector<EndpointInfo> all, active;
        hr = ListEndpoints(m_enumerator.Get(), eCapture, DEVICE_STATEMASK_ALL, &all);
        if (SUCCEEDED(hr))
            hr = ListEndpoints(m_enumerator.Get(), eCapture, DEVICE_STATE_ACTIVE, &active);
        if (FAILED(hr)) {
            FailLink(kCaptureEndpoint, nullptr, "EnumAudioEndpoints(eCapture)", hr,
                     "the capture endpoints cannot be listed", "the Windows audio service must run; restart it");
            SkipFrom(kTopology, kAdapterClsid, kCaptureEndpoint);
            return;
        }
        // Reported in the order of all endpoints; examined in the order of the
        // active ones, which is the DLL's.
        for (auto& e : all) {
            Examined x;
            x.info = e;
            x.active = e.state == DEVICE_STATE_ACTIVE &&
                       std::any_of(active.begin(), active.end(), [&](const auto& a) { return a.id == e.id; });
            x.microphone = e.formFactor && *e.formFactor == kFormFactorMicrophone;
            x.json = Json{{"id", U8(e.id)}, {"name", e.name}};
            const char* state = StateName(e.state);
            x.json["state"] = state ? Json(state) : Json(e.state);
            if (e.formFactor) {
                const char* ff = FormFactorName(*e.formFactor);
                x.json["form_factor"] = Json{{"value", *e.formFactor}, {"name", ff ? Json(ff) : Json(nullptr)}};
            } else {
                x.json["form_factor"] = nullptr;
                x.json["form_factor_error"] = CallErrorJson("IPropertyStore::GetValue(PKEY_AudioEndpoint_FormFactor)",
                                                            e.formFactorResult);
            }
            m_examined.push_back(std::move(x));
        }
        std::vector<Examined*> order;
        for (const auto& a : active)
            for (auto& x : m_examined)
                if (x.info.id == a.id && x.active)
                    order.push_back(&x);
        for (Examined* x : order)
            Examine(*x);
        Judge(order);
    }

    void Examine(Examined& x)
    {
        if (!x.microphone)
            return;
        Progress("walking the topology of " + U8(x.info.id));
        x.walk = WalkEndpoint(m_enumerator.Get(), x.info.id);
        Walk& w = *x.walk;
        Json topology{{"path", w.path}};
        if (FAILED(w.hr)) {
            topology["error"] = CallErrorJson("the topology walk", w.hr);
            topology["problem"] = w.problem;
        } else {
            topology["filter"] = U8(w.filterId);
            topology["streaming_pins"] = w.pins;
        }
        x.json["topology"] = topology;
        if (FAILED(w.hr) || !w.makersPin)
            return;
        x.json["detector_pin"] = w.makersPinPart;
        HRESULT hr = ActivateKs(w.filter.Get(), &x.ks);
        if (FAILED(hr)) {
            KsAnswer failed;
            failed.hr = hr;
            x.probe = failed;
            x.json["probe"] = CallErrorJson("Activate(IKsControl) on the filter", hr);
            return;
        }
        x.probe = ProbeTimestamp(x.ks.Get());
        x.json["probe"] = SUCCEEDED(x.probe->hr) ? HResultJson(x.probe->hr)
                                                  : CallErrorJson("GET of the detector's time stamp (property 4)",
                                                                  x.probe->hr);
    }

    static bool Qualifies(const Examined& x)
    {
        return x.walk && SUCCEEDED(x.walk->hr) && x.walk->makersPin && x.probe && SUCCEEDED(x.probe->hr);
    }

    std::string WhyNot(const Examined& x)
    {
        if (!x.active)
            return "not active (" + StateText(x.json) + "): the DLL looks only at active capture endpoints";
        if (!x.microphone) {
            const std::string ff = x.json["form_factor"].is_object() ? x.json["form_factor"]["name"].is_string()
                                                                            ? x.json["form_factor"]["name"].get<std::string>()
                                                                            : x.json["form_factor"]["value"].dump()
                                                                      : std::string("unknown");
            return "form factor " + ff + ", not microphone: the DLL binds microphones only";
        }
        const Walk& w = *x.walk;
        if (FAILED(w.hr))
            return "its device topology does not lead to a filter: " + w.problem;
        if (!w.makersPin) {
            if (!w.makersPinElsewhere.empty())
                return "its filter " + U8(w.filterId) + " has no detector pin of the maker's category; one is on " +
                       U8(w.makersPinElsewhere) + ", which is not the filter of its streaming pin";
            if (w.standardPin)
                return "its filter " + U8(w.filterId) +
                       " has a keyword-detector pin of the standard category only, not of the maker's";
            return "its filter " + U8(w.filterId) + " has no keyword-detector pin";
        }
        return "the detector's probe (GET of the private time stamp, property 4) fails: " +
               orv::tools::FormatHResult(x.probe->hr) + "; the DLL goes on to the next endpoint";
    }

    void Judge(const std::vector<Examined*>& order)
    {
        for (Examined* x : order)
            if (Qualifies(*x)) {
                m_chosen = x;
                break;
            }
        for (auto& x : m_examined) {
            x.json["chosen"] = &x == m_chosen;
            if (&x == m_chosen)
                x.json["why"] = "the first active microphone whose filter has the maker's detector pin and answers "
                                "its probe: the DLL binds it";
            else if (Qualifies(x))
                x.json["why"] = "it qualifies too, but " + U8(m_chosen->info.id) +
                                " comes first in the enumeration, and the DLL binds the first";
            else
                x.json["why"] = WhyNot(x);
            m_endpointReport.push_back(x.json);
        }
        JudgeLinks(order);
    }

    void JudgeLinks(const std::vector<Examined*>& order)
    {
        // 1: an active microphone.
        std::vector<Examined*> microphones;
        for (Examined* x : order)
            if (x->microphone)
                microphones.push_back(x);
        Json ids = Json::array();
        for (Examined* x : microphones)
            ids.push_back(U8(x->info.id));
        if (microphones.empty()) {
            FailNoMicrophone(order);
            SkipFrom(kTopology, kAdapterClsid, kCaptureEndpoint);
            return;
        }
        Pass(kCaptureEndpoint, Json{{"microphones", ids}});

        // 2: a walk that reaches a filter.
        Examined* walked = nullptr;
        for (Examined* x : microphones)
            if (SUCCEEDED(x->walk->hr)) {
                walked = x;
                break;
            }
        if (!walked) {
            const Walk& w = *microphones.front()->walk;
            const bool noTopology = w.hr == E_NOINTERFACE;
            FailLink(kTopology, Json{{"endpoint", U8(microphones.front()->info.id)}, {"path", w.path}},
                     "the topology walk", w.hr, w.problem,
                     noTopology ? "this audio stack gives no device topologies (Wine's own audio gives none): the "
                                  "keyword detector needs the codec's own driver"
                                : "the driver's device topology does not lead from the microphone to its capture "
                                  "filter: reinstall or update the codec's audio driver");
            SkipFrom(kDetectorPin, kAdapterClsid, kTopology);
            return;
        }
        Pass(kTopology, Json{{"endpoint", U8(walked->info.id)}, {"path", walked->walk->path},
                             {"filter", U8(walked->walk->filterId)}});

        // 3: the maker's pin on the filter.
        std::vector<Examined*> withPin;
        for (Examined* x : microphones)
            if (SUCCEEDED(x->walk->hr) && x->walk->makersPin)
                withPin.push_back(x);
        if (withPin.empty()) {
            const Walk& w = *walked->walk;
            Json found{{"endpoint", U8(walked->info.id)}, {"filter", U8(w.filterId)}, {"streaming_pins", w.pins}};
            if (!w.makersPinElsewhere.empty())
                FailLink(kDetectorPin, found, nullptr, S_OK,
                         "the maker's keyword-detector pin is on " + U8(w.makersPinElsewhere) +
                             ", not on the filter that carries the endpoint's streaming pin (" + U8(w.filterId) + ")",
                         "the driver puts the detector on another filter than the capture pin; the DLL looks on "
                         "the capture pin's filter only: update the codec's driver package");
            else if (w.standardPin)
                FailLink(kDetectorPin, found, nullptr, S_OK,
                         "the filter has a keyword-detector pin of the standard category "
                         "(KSNODETYPE_AUDIO_KEYWORDDETECTOR) only; the DLL drives the maker's detector, category " +
                             GuidText(KSNODETYPE_OrvKeywordDetector),
                         "install the codec maker's driver package, whose filter carries the maker's detector pin");
            else
                FailLink(kDetectorPin, found, nullptr, S_OK, "the filter has no keyword-detector pin",
                         "this microphone has no keyword-spotting hardware, or its driver does not show it: install "
                         "the codec maker's driver package");
            SkipFrom(kSoundDetector, kAdapterClsid, kDetectorPin);
            return;
        }

        // 4: the probe, then the supported patterns of the bound detector.
        if (!m_chosen) {
            const Examined& x = *withPin.front();
            L(kDetectorPin)["status"] = "ok";
            L(kDetectorPin)["found"] = Json{{"endpoint", U8(x.info.id)}, {"pin", x.walk->makersPinPart}};
            FailLink(kSoundDetector, Json{{"endpoint", U8(x.info.id)}, {"filter", U8(x.walk->filterId)}},
                     "GET of the detector's time stamp (property 4)", x.probe->hr,
                     "the detector's binding probe fails on every filter with a detector pin, so the DLL binds none",
                     "the driver does not answer the maker's detector properties: update the codec's driver");
            SkipFrom(kAdapterClsid, kAdapterClsid, kSoundDetector);
            return;
        }
        const Walk& w = *m_chosen->walk;
        Pass(kDetectorPin, Json{{"endpoint", U8(m_chosen->info.id)}, {"filter", U8(w.filterId)},
                                {"pin", w.makersPinPart}});
        const PatternAnswer p = SupportedPatterns(m_chosen->ks.Get(), KSNODETYPE_OrvKeywordDetector, kDllPatternBuffer);
        Json types = Json::array();
        for (const GUID& g : p.types)
            types.push_back(GuidText(g));
        Json found{{"endpoint", U8(m_chosen->info.id)}, {"probe", "answered"}};
        if (p.listed)
            found["pattern_types"] = types;
        if (FAILED(p.hr)) {
            if (p.hr == kInsufficientBuffer && p.listed)
                FailLink(kSoundDetector, found, "GET of the supported patterns (24 bytes)", p.hr,
                         "the detector lists " + std::to_string(p.types.size()) +
                             " pattern types; the DLL reads room for one and fails",
                         "the driver package must list its keyword adapter's pattern type alone: update it");
            else
                FailLink(kSoundDetector, found, "GET of the supported patterns", p.hr,
                         "the detector's supported-patterns property fails",
                         "the driver does not answer the sound-detector properties: update the codec's driver");
            Skip(kAdapterClsid, kSoundDetector);
            return;
        }
        Pass(kSoundDetector, found);

        // 5: the CLSID the DLL takes from the answer.
        m_adapterClsid = p.firstBytes;
        if (IsEqualGUID(m_adapterClsid, GUID_NULL)) {
            FailLink(kAdapterClsid, Json{{"pattern_types", types}}, nullptr, S_OK,
                     "the detector names no pattern type, so there is no keyword adapter CLSID",
                     "the driver must list its keyword adapter's CLSID as its first supported pattern type: "
                     "reinstall the driver package");
            return;
        }
        Pass(kAdapterClsid, Json{{"clsid", GuidText(m_adapterClsid)}});
    }

    void FailNoMicrophone(const std::vector<Examined*>& order)
    {
        if (m_examined.empty()) {
            FailLink(kCaptureEndpoint, Json{{"capture_endpoints", 0}}, nullptr, S_OK,
                     "the system knows no capture endpoint",
                     "connect a microphone, or install the codec's audio driver (Device Manager, Sound settings)");
            return;
        }
        if (order.empty()) {
            std::string states;
            for (const auto& x : m_examined)
                states += (states.empty() ? "" : ", ") + U8(x.info.id) + " is " + StateText(x.json);
            FailLink(kCaptureEndpoint, nullptr, nullptr, S_OK, "no capture endpoint is active: " + states,
                     "plug the microphone in or enable it (Sound settings, Recording devices)");
            return;
        }
        std::string kinds;
        for (const Examined* x : order) {
            const Json& ff = x->json["form_factor"];
            kinds += (kinds.empty() ? ": " : ", ") + U8(x->info.id) + " is " +
                     (ff.is_object() && ff["name"].is_string() ? ff["name"].get<std::string>() : std::string("?"));
        }
        FailLink(kCaptureEndpoint, nullptr, nullptr, S_OK,
                 "no active capture endpoint has the microphone form factor" + kinds,
                 "the DLL binds only microphones (form factor 4); a headset's or a line input's endpoint never "
                 "carries the keyword detector: enable the built-in microphone array");
    }

    // --- The driver package ---------------------------------------------------------

    void CheckAdapter()
    {
        if (!Ok(kAdapterClsid)) {
            Skip(kKeywordAdapter, kAdapterClsid);
            return;
        }
        const ClassRegistration r = FindClass(m_adapterClsid);
        Json found{{"clsid", GuidText(m_adapterClsid)}, {"registered", r.registered}};
        if (r.registered) {
            found["scope"] = r.scope;
            found["file"] = r.file;
            found["file_exists"] = r.fileExists;
            found["threading_model"] = r.threadingModel;
            found["version"] = r.version;
        }
        const AdapterAnswers a = AskAdapter(m_adapterClsid);
        if (FAILED(a.hr) && !a.adapter) {
            FailLink(kKeywordAdapter, found, a.call, a.hr,
                     a.hr == REGDB_E_CLASSNOTREG ? "no class is registered as the keyword adapter " +
                                                       GuidText(m_adapterClsid)
                                                 : "the keyword adapter cannot be created",
                     "install the driver package's keyword adapter (it registers " + GuidText(m_adapterClsid) +
                         "); without it the DLL reports no keyword support");
            return;
        }
        if (FAILED(a.hr)) {
            FailLink(kKeywordAdapter, found, a.call, a.hr, "the keyword adapter does not answer what the DLL asks of it",
                     "the keyword adapter does not belong to this DLL's driver package, or is damaged: reinstall the "
                     "driver package");
            return;
        }
        m_engine = a.engine;
        found["engine"] = Json{{"type", a.engine},
                               {"provider", a.engine == KwsEngineCyberon   ? "Cyberon"
                                            : a.engine == KwsEngineSensory ? "Sensory"
                                                                           : "Unknown"}};
        found["supports_user_models"] = a.userModels;
        found["keyword_ids"] = a.keywordIds;
        found["lang_ids"] = a.langIds;
        Pass(kKeywordAdapter, found);
    }

    void CheckClass(Link link, const GUID& clsid, const std::string& what, const std::string& advice)
    {
        const ClassRegistration r = FindClass(clsid);
        Json found{{"clsid", GuidText(clsid)}, {"registered", r.registered}};
        if (r.registered) {
            found["file"] = r.file;
            found["file_exists"] = r.fileExists;
            found["version"] = r.version;
        }
        ComPtr<IUnknown> object;
        HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object));
        const char* call = "CoCreateInstance";
        if (SUCCEEDED(hr) && link == kSpeechApo) {
            ComPtr<IAudioProcessingObject> apo;
            ComPtr<IAudioProcessingObjectConfiguration> config;
            ComPtr<IAudioProcessingObjectRT> rt;
            call = "QueryInterface(IAudioProcessingObject...)";
            hr = object.As(&apo);
            if (SUCCEEDED(hr))
                hr = object.As(&config);
            if (SUCCEEDED(hr))
                hr = object.As(&rt);
        } else if (SUCCEEDED(hr)) {
            ComPtr<IEndpointPropertyService> service;
            call = "QueryInterface(IEndpointPropertyService)";
            hr = object.As(&service);
        }
        if (FAILED(hr)) {
            FailLink(link, found, call, hr,
                     hr == REGDB_E_CLASSNOTREG ? what + " is not registered (" + GuidText(clsid) + ")"
                                               : what + " cannot be created",
                     advice);
            return;
        }
        Pass(link, found);
    }

    void CheckCaptureLibrary()
    {
        const CaptureLibraryInfo info = FindCaptureLibrary();
        Json places = Json::array();
        for (const auto& p : info.places)
            places.push_back(Json{{"place", p.place}, {"path", p.path}, {"exists", p.exists}});
        Json found{{"looked_in", places}, {"file", info.found.empty() ? Json(nullptr) : Json(info.found)}};
        if (!info.found.empty())
            found["version"] = info.version;
        const char* advice = "install the driver package's capture library into %ProgramFiles%\\Orvane\\Audio\\HDA "
                             "(or beside the application); without it StartRecordingKeyword fails";
        if (info.found.empty()) {
            FailLink(kCaptureLibrary, found, nullptr, S_OK,
                     "VoxCapLib64.dll is neither beside this program, nor in the system folder, nor in "
                     "%ProgramFiles%\\Orvane\\Audio\\HDA",
                     advice);
        } else if (FAILED(info.loadResult)) {
            FailLink(kCaptureLibrary, found, "LoadLibraryExW", info.loadResult, "the capture library does not load",
                     advice);
        } else if (!info.missingExports.empty()) {
            found["missing_exports"] = info.missingExports;
            FailLink(kCaptureLibrary, found, nullptr, S_OK,
                     "the capture library lacks " + info.missingExports.front() + ", which the DLL requires",
                     "the file is not the driver package's capture library, or an old one: reinstall it");
        } else {
            Pass(kCaptureLibrary, found);
        }
        if (info.found.empty() || FAILED(info.loadResult))
            return;
        L(kCaptureLibrary)["note"] = "a client application also finds it in its own folder";
    }

    void CheckParamsEvent()
    {
        const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME);
        const DWORD error = ::GetLastError();
        Json found{{"name", U8(ORV_PARAMS_CHANGED_EVENT_NAME)}, {"present", event != nullptr}};
        if (event) {
            ::CloseHandle(event);
            Pass(kParamsEvent, found);
            return;
        }
        L(kParamsEvent)["status"] = "absent";
        L(kParamsEvent)["found"] = found;
        L(kParamsEvent)["error"] = CallErrorJson("OpenEventW", HRESULT_FROM_WIN32(error));
        L(kParamsEvent)["problem"] = "no process publishes the parameters-changed event now";
        L(kParamsEvent)["advice"] = "nothing to do: the DLL works without it, and a parameter change made by "
                                    "another process then reaches the detector at the next arming only";
    }

    // --- The DLL ----------------------------------------------------------------------

    bool CheckRegistration()
    {
        const ClassRegistration r = FindClass(kOrvWovApiClsid);
        Json found{{"clsid", GuidText(kOrvWovApiClsid)}, {"registered", r.registered}};
        if (!m_options.virtualCodec.empty())
            return CheckInProcessRoute(r, std::move(found));
        if (!r.registered) {
            FailLink(kDllRegistration, found, nullptr, S_OK, "OrvWovApi is not registered",
                     "register it: wovctl register (machine-wide), or regsvr32 OrvWovApi.dll");
            Skip(kDllFile, kDllRegistration);
            Skip(kDll, kDllRegistration);
            return false;
        }
        found["scope"] = r.scope;
        found["file"] = r.file;
        found["threading_model"] = r.threadingModel;
        if (r.scope == "user" && UnderWine()) {
            FailLink(kDllRegistration, found, nullptr, S_OK, "OrvWovApi is registered per user only",
                     "Wine does not activate classes registered per user: register it machine-wide (wovctl "
                     "register)");
            Skip(kDllFile, kDllRegistration);
            Skip(kDll, kDllRegistration);
            return false;
        }
        Pass(kDllRegistration, found);
        Json file{{"file", r.file}, {"exists", r.fileExists}};
        if (r.fileExists)
            file["version"] = r.version;
        if (!r.fileExists) {
            FailLink(kDllFile, file, nullptr, S_OK, "the registered file " + r.file + " does not exist",
                     "the DLL was moved or deleted: register it where it is now (wovctl register --dll PATH)");
            Skip(kDll, kDllFile);
            return false;
        }
        Pass(kDllFile, file);
        return true;
    }

    // With --virtual-codec the object comes from OrvWovApi.dll beside wovctl
    // through that file's own DllGetClassObject, not through the registry:
    // the two links report that route and the file it loaded, with the
    // registration (if any) beside, since a client of this machine would
    // still need it.
    bool CheckInProcessRoute(const ClassRegistration& r, Json found)
    {
        found["route"] = "OrvWovApi.dll beside wovctl, without its registration (--virtual-codec)";
        if (r.registered) {
            found["scope"] = r.scope;
            found["file"] = r.file;
        }
        Pass(kDllRegistration, found);
        wchar_t path[MAX_PATH] = L"";
        HMODULE dll = ::GetModuleHandleW(L"OrvWovApi.dll");
        const DWORD n = dll ? ::GetModuleFileNameW(dll, path, MAX_PATH) : 0;
        if (n == 0 || n >= MAX_PATH) {
            FailLink(kDllFile, nullptr, "GetModuleFileNameW", HRESULT_FROM_WIN32(::GetLastError()),
                     "the OrvWovApi.dll of this process cannot be named",
                     "run wovctl --virtual-codec again from the folder of OrvWovApi.dll");
            Skip(kDll, kDllFile);
            return false;
        }
        const std::wstring file(path, n);
        Pass(kDllFile, Json{{"file", U8(file)}, {"exists", true}, {"version", FileVersion(file)}});
        return true;
    }

    void CheckDll(orv::tools::WovObject* object)
    {
        orv::tools::CallFailure failure;
        HRESULT hr = object->Create(&failure);
        if (FAILED(hr)) {
            FailLink(kDll, nullptr, failure.call, hr, "the OrvWovApi object cannot be created",
                     "the registered file is not a working OrvWovApi.dll, or one of the libraries it needs is "
                     "missing: reinstall it");
            return;
        }
        Json found;
        long supported = 0;
        hr = object->api->IsKwsSupported(&supported);
        if (FAILED(hr)) {
            FailLink(kDll, found, "IsKwsSupported", hr, "IsKwsSupported fails", "see the HRESULT's meaning");
            return;
        }
        found["supported"] = supported != 0;
        std::string id;
        hr = orv::tools::GetEndpointIdUtf8(object->api.Get(), &id);
        found["endpoint_id"] = SUCCEEDED(hr) ? Json(id) : Json(nullptr);
        if (FAILED(hr))
            found["endpoint_id_error"] = CallErrorJson("GetEndpointID", hr);
        eKwsProvider provider = eKwsProvider_Unknown;
        const HRESULT capabilities = object->training->GetCapabilities(&provider);
        found["engine_provider"] = provider == eKwsProvider_Cyberon   ? "Cyberon"
                                   : provider == eKwsProvider_Sensory ? "Sensory"
                                                                      : "Unknown";
        const bool chain = Ok(kKeywordAdapter);
        if (supported && FAILED(hr)) {
            FailLink(kDll, found, "GetEndpointID", hr, "the DLL reports keyword support but no endpoint",
                     "see the HRESULT's meaning");
            return;
        }
        if (supported) {
            Json settings;
            long value = 0;
            const std::pair<HRESULT (STDMETHODCALLTYPE IOrvWovSettings::*)(long*), const char*> reads[] = {
                {&IOrvWovSettings::GetDefaultKeywordEnable, "default_keyword"},
                {&IOrvWovSettings::GetUserKeywordEnable, "user_keyword"},
                {&IOrvWovSettings::GetWakeupCortana, "wakeup_cortana"},
                {&IOrvWovSettings::GetAutoLogon, "auto_logon"}};
            const char* failedRead = nullptr;
            HRESULT readHr = S_OK;
            for (const auto& [method, key] : reads) {
                const HRESULT r = (object->settings.Get()->*method)(&value);
                settings[key] = SUCCEEDED(r) ? Json(value) : Json(nullptr);
                if (FAILED(r) && !failedRead) {
                    failedRead = key;
                    readHr = r;
                }
            }
            unsigned int defaults = 0, users = 0;
            const HRESULT counts = object->settings2->GetKeywordEnableSettings(&defaults, &users);
            settings["enabled_counts"] = SUCCEEDED(counts) ? Json{{"default", defaults}, {"user", users}}
                                                           : Json(nullptr);
            long trained = 0;
            const HRESULT t = object->training->IsTrainedUser(&trained);
            settings["trained_user"] = SUCCEEDED(t) ? Json(trained != 0) : Json(nullptr);
            found["settings"] = settings;
            if (failedRead) {
                FailLink(kDll, found, failedRead, readHr, "a setting cannot be read through the DLL",
                         "the keyword adapter refuses the DLL's reads: reinstall the driver package");
                return;
            }
        }
        if (FAILED(capabilities)) {
            FailLink(kDll, found, "GetCapabilities", capabilities, "GetCapabilities fails",
                     "see the HRESULT's meaning");
            return;
        }
        if (chain && !supported) {
            FailLink(kDll, found, nullptr, S_OK,
                     "every link up to the keyword adapter holds, yet the DLL reports no keyword support",
                     "the driver refused the DLL's detection event (a property SET that doctor never sends), or "
                     "the machine changed meanwhile: run doctor again, then update the codec's driver");
            return;
        }
        if (chain && m_chosen && id != U8(m_chosen->info.id)) {
            FailLink(kDll, found, nullptr, S_OK,
                     "the DLL bound " + id + ", not " + U8(m_chosen->info.id) + ", which doctor found first",
                     "the endpoints changed while doctor ran: run it again");
            return;
        }
        const eKwsProvider expected = m_engine == KwsEngineCyberon   ? eKwsProvider_Cyberon
                                      : m_engine == KwsEngineSensory ? eKwsProvider_Sensory
                                                                     : eKwsProvider_Unknown;
        if (chain && provider != expected) {
            FailLink(kDll, found, nullptr, S_OK,
                     "the DLL reports another engine provider than the keyword adapter's engine type says",
                     "the DLL and the driver package do not belong together: install matching versions");
            return;
        }
        if (!chain && supported) {
            FailLink(kDll, found, nullptr, S_OK,
                     "the DLL reports keyword support although a link before it failed",
                     "the machine changed while doctor ran: run it again");
            return;
        }
        Pass(kDll, found);
    }

    const Options& m_options;
    std::FILE* m_progress;
    std::vector<Json> m_links;
    ComPtr<IMMDeviceEnumerator> m_enumerator;
    std::vector<Examined> m_examined;
    Json m_endpointReport = Json::array();
    Examined* m_chosen = nullptr;
    GUID m_adapterClsid = GUID_NULL;
    int m_engine = -1;
    int m_exitCode = 0;
};

// --- Text ------------------------------------------------------------------------------

std::string ErrorText(const Json& e)
{
    std::string text = e.value("call", std::string()) + " failed: " + e.value("hresult", std::string());
    if (e.contains("name"))
        text += " " + e["name"].get<std::string>();
    if (e.contains("meaning"))
        text += " (" + e["meaning"].get<std::string>() + ")";
    return text;
}

std::string DoctorText(const Json& r)
{
    std::string t = "capture endpoints (" + std::to_string(r["endpoints"].size()) + "):\n";
    for (const auto& e : r["endpoints"]) {
        t += std::string(e["chosen"] == true ? "  * " : "  - ") + e["id"].get<std::string>();
        if (!e["name"].get<std::string>().empty())
            t += " \"" + e["name"].get<std::string>() + "\"";
        t += "\n      " + e["why"].get<std::string>() + "\n";
        if (e.contains("topology") && e["topology"].contains("filter")) {
            t += "      path: the endpoint";
            for (const auto& hop : e["topology"]["path"]) {
                t += " -> " + hop["device"].get<std::string>();
                if (hop.contains("streaming_pin"))
                    t += " (streaming pin " + PartText(hop["streaming_pin"]) + ")";
            }
            t += "\n";
        }
        if (e.contains("detector_pin"))
            t += "      detector pin " + std::to_string(e["detector_pin"]["pin"].get<UINT>()) + " " +
                 PartText(e["detector_pin"]) + "\n";
    }
    t += "links, in the DLL's order:\n";
    for (const auto& l : r["links"]) {
        const std::string status = l["status"];
        std::string mark = status == "ok" ? "[ok]     " : status == "failed" ? "[FAILED] " : status == "absent"
                                                                                         ? "[absent] "
                                                                                         : "[skipped]";
        t += "  " + mark + " " + l["link"].get<std::string>() + ": " + l["title"].get<std::string>() + "\n";
        if (l.contains("reason"))
            t += "             " + l["reason"].get<std::string>() + "\n";
        if (l.contains("problem"))
            t += "             " + l["problem"].get<std::string>() + "\n";
        if (l.contains("error"))
            t += "             " + ErrorText(l["error"]) + "\n";
        if (l.contains("advice"))
            t += "             what to do: " + l["advice"].get<std::string>() + "\n";
    }
    if (r.contains("listen")) {
        const Json& s = r["listen"];
        t += "listen: " + s.value("outcome", std::string()) + "\n";
        for (const auto& [key, value] : s.items())
            if (key != "outcome")
                t += "  " + key + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
    }
    if (r["first_failure"].is_null())
        t += "every link holds\n";
    else
        t += "first failure: " + r["first_failure"].get<std::string>() + " (exit code " +
             std::to_string(r["exit_code_of_link"].get<int>()) + ")\n";
    return t;
}

// The one test a person with the hardware needs: arm, speak, read.
Json Listen(const Options& options, orv::tools::WovObject& object, orv::tools::OutputFile& out, std::FILE* progress,
            int* exitCode)
{
    orv::tools::ListenOptions lo;
    lo.timeoutMs = options.timeoutSeconds > 0 ? static_cast<DWORD>(options.timeoutSeconds * 1000) : INFINITE;
    lo.maxSeconds = options.maxSeconds;
    lo.packetTimeoutMs = options.packetTimeoutMs;
    lo.hangoverMs = options.hangoverMs;
    lo.stop = static_cast<HANDLE>(options.interrupt);
    lo.onArmed = [&] {
        if (progress && !options.quiet) {
            std::fputs("doctor: armed; say the keyword now\n", progress);
            std::fflush(progress);
        }
    };
    orv::tools::ListenResult lr;
    orv::tools::WaitForKeyword(object.api.Get(), lo, &lr);
    Json s;
    switch (lr.outcome) {
    case orv::tools::ListenOutcome::TimedOut:
        s["outcome"] = "timeout";
        *exitCode = kExitTimeout;
        return s;
    case orv::tools::ListenOutcome::Unsupported:
        s["outcome"] = "unsupported";
        *exitCode = kExitUnsupported;
        return s;
    case orv::tools::ListenOutcome::Failed:
        s["outcome"] = "failed";
        s["error"] = CallErrorJson(lr.failure.call, lr.failure.hr);
        *exitCode = kExitFailed;
        return s;
    case orv::tools::ListenOutcome::Interrupted:
        s["outcome"] = "interrupted";
        *exitCode = kExitInterrupted;
        return s;
    case orv::tools::ListenOutcome::Done: break;
    }
    s["outcome"] = "detected";
    s["detected_after_ms"] = RoundTo(lr.timeline.wokenMs - lr.timeline.armedMs, 1);
    orv::tools::ReadBufferedSpeech(object.api.Get(), lo, &lr);
    s["opened_after_ms"] = RoundTo(lr.timeline.openedMs - lr.timeline.wokenMs, 1);
    s["packets"] = lr.timeline.packets.size();
    s["frames"] = lr.samples.size();
    s["seconds"] = RoundTo(lr.samples.size() / 16000.0, 3);
    s["utterance_ended"] = lr.utteranceEnded;
    if (lr.utteranceEnded)
        s["utterance_end_ms"] = RoundTo(lr.utteranceEndFrame / 16.0, 1);
    if (!lr.endReason.empty())
        s["end"] = lr.endReason;
    if (lr.outcome == orv::tools::ListenOutcome::Failed) {
        s["outcome"] = "failed";
        s["error"] = CallErrorJson(lr.failure.call, lr.failure.hr);
        *exitCode = kExitFailed;
        return s;
    }
    std::string reason;
    if (!out.Write(orv::tools::BuildFloatWav(lr.samples), &reason)) {
        s["error"] = Json{{"file", options.out}, {"reason", reason}};
        *exitCode = kExitFile;
        return s;
    }
    s["wav"] = options.out;
    // Ctrl-C while reading: the speech read until then is in the file.
    if (lr.interrupted) {
        s["outcome"] = "interrupted";
        *exitCode = kExitInterrupted;
    }
    return s;
}

} // namespace

std::span<const DoctorLink> DoctorLinks() noexcept { return kDoctorLinks; }

CommandResult Doctor(const Options& options, std::FILE* progress)
{
    Json r;
    std::string reason;
    // Files asked for are opened first: a path that cannot be written is found
    // before anything else runs.
    orv::tools::OutputFile report, wav;
    if (!options.report.empty() && !report.Open(orv::tools::Wide(options.report), &reason)) {
        r["error"] = Json{{"file", options.report}, {"reason", reason}};
        return {kExitFile, std::move(r)};
    }
    if (options.listen && !wav.Open(orv::tools::Wide(options.out), &reason)) {
        r["error"] = Json{{"file", options.out}, {"reason", reason}};
        return {kExitFile, std::move(r)};
    }
    orv::tools::ComApartment com;
    if (FAILED(com.hr())) {
        r["error"] = CallErrorJson("CoInitializeEx", com.hr());
        return {kExitFailed, std::move(r)};
    }
    int exitCode = kExitOk;
    {
        orv::tools::WovObject object;
        DoctorRun run(options, progress);
        r = run.Run(&object);
        exitCode = run.exitCode();
        r["exit_code_of_link"] = exitCode;
        if (options.listen) {
            if (run.chainHealthy()) {
                r["listen"] = Listen(options, object, wav, progress, &exitCode);
            } else {
                r["listen"] = Json{{"outcome", "skipped"}, {"reason", "a link failed"}};
            }
        }
    }
    if (!options.report.empty()) {
        Json whole{{"command", "doctor"}};
        whole.update(r);
        whole["exit_code"] = exitCode;
        const std::string text = whole.dump(2) + "\n";
        if (!report.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), &reason)) {
            r["error"] = Json{{"file", options.report}, {"reason", reason}};
            return {kExitFile, std::move(r)};
        }
        r["report"] = options.report;
    }
    std::string text = DoctorText(r);
    return {exitCode, std::move(r), std::move(text)};
}

} // namespace orv::wovctl
