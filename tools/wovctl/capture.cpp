// `wovctl capture`: every audio endpoint, every device topology reached from
// them, the kernel-streaming answers the DLL reads and the driver package's
// components, written as a machine description of the virtual codec. A read
// that fails is written as the failure it gave, so that the virtual codec
// answers it the same way; what the format cannot hold goes into the notes.
#include "capture.h"

#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>
#include <shlwapi.h>

#include <algorithm>
#include <deque>
#include <cmath>
#include <map>
#include <set>

#include "audio_probe.h"
#include "exit_codes.h"
#include "files.h"
#include "hresult_names.h"
#include "orv_version.h"
#include "platform/apo.h"
#include "platform/components.h"
#include "platform/endpoint_property_service.h"
#include "platform/keyword_adapter.h"
#include "wov_client.h"

namespace orv::wovctl {
namespace {

using namespace orv::wovctl::probe;

// The first code means that the property or node is unknown, the second that the whole property
// set is. ReadKs takes the second as "no detector here" and either one as "no audio engine here".
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr HRESULT kSetNotFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
// What an honest platform answers at the edge of a device's topology.
constexpr HRESULT kEdge = kNotFound;
// The virtual codec's adapter, which answers only under its own CLSID.
constexpr char kVirtualAdapter[] = "{16621791-7C0C-46D1-BAAB-4F3396618BAD}";
// The audio client's request, as the DLL makes it: 500 ms, event driven.
constexpr REFERENCE_TIME kBufferDuration = 5000000;

std::string Hex(HRESULT hr) { return orv::tools::HResultHex(hr); }

// One part of a device as its topology tells it.
struct CapturedPart
{
    // Held after AddPart because ReadPartLists enumerates the neighbours from it once all parts
    // are known.
    ComPtr<IPart> part;
    bool connector = true;
    // By the platform's usual numbering the high word tells the kind and the low word the index:
    // 0x10002 is pin 2 and 0x20002 is node 2.
    UINT localId = 0;
    std::string name;
    // Empty until NameParts has run; from then on unique in the device, which links and
    // connections rely on to name a part.
    std::string key;
    Json json;
    std::vector<UINT> outgoing, incoming; // local IDs, in list order
    // Where a connector leads: the peer's device and local ID.
    std::optional<std::pair<std::wstring, UINT>> peer;
};

// One opened device with its parts, connectors first and then subunits, each in the topology's
// order. It moves into m_devices when its description is complete.
struct CapturedDevice
{
    std::wstring id;
    ComPtr<IMMDevice> device;
    std::vector<CapturedPart> parts;
    // Set only when the topology claims more connectors than it hands out; otherwise the number of
    // connector parts says it.
    std::optional<UINT> connectorCount;
    Json json;

    // The pointer leads into parts and holds only as long as that vector is not changed. Null
    // means that the device has no such part.
    const CapturedPart* Find(UINT localId) const
    {
        for (const auto& p : parts)
            if (p.localId == localId)
                return &p;
        return nullptr;
    }
};

// Collects the machine in passes that build on each other: the endpoints, their default roles, the
// devices reached from them, then the document that joins all of it. The members gather results
// across the passes, so one object serves one Run.
class Capturer
{
public:
    Json Run()
    {
        // Without the enumerator there is nothing to walk, but a document with empty lists and the
        // note is still returned. Document sees the null pointer and leaves out the components
        // too.
        HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        IID_PPV_ARGS(&m_enumerator));
        if (FAILED(hr)) {
            Note("the audio device enumerator could not be created (" + orv::tools::FormatHResult(hr) +
                 "): no endpoints");
            return Document();
        }
        for (EDataFlow flow : {eCapture, eRender}) {
            std::vector<EndpointInfo> list;
            hr = ListEndpoints(m_enumerator.Get(), flow, DEVICE_STATEMASK_ALL, &list);
            if (FAILED(hr))
                Note(std::string("the ") + (flow == eCapture ? "capture" : "render") +
                     " endpoints could not be listed (" + orv::tools::FormatHResult(hr) + ")");
            for (auto& e : list)
                AddEndpoint(e);
        }
        // Runs after both flows are listed, because it looks the default IDs up among the
        // endpoints recorded so far.
        ReadDefaults();
        // The queue grows while it is worked through, as a connector may lead to a device not seen
        // yet. The loop goes by index because a push_back would invalidate iterators.
        for (size_t i = 0; i < m_queue.size(); ++i)
            CaptureDevice(m_queue[i]);
        return Document();
    }

private:
    void Note(std::string text) { m_notes.push_back(std::move(text)); }

    // --- Endpoints ---------------------------------------------------------------

    void AddEndpoint(EndpointInfo& e)
    {
        // The ID is what default roles and connections refer to, so an endpoint without one could
        // not be linked to anything.
        if (FAILED(e.idResult) || e.id.empty()) {
            Note("an endpoint without an ID (" + orv::tools::FormatHResult(e.idResult) + ") is left out");
            return;
        }
        Json j;
        j["id"] = orv::tools::Utf8(e.id.c_str());
        if (!e.name.empty())
            j["name"] = e.name;
        j["flow"] = e.flow == eCapture ? "capture" : "render";
        const char* state = StateName(e.state);
        // A state without a name, such as a combination of bits, is written as its number so that
        // the value is not lost.
        j["state"] = state ? Json(state) : Json(e.state);
        if (e.formFactor) {
            const char* ff = FormFactorName(*e.formFactor);
            j["formFactor"] = ff ? Json(ff) : Json(*e.formFactor);
        } else {
            Note("the form factor of " + j["id"].get<std::string>() + " could not be read (" +
                 orv::tools::FormatHResult(e.formFactorResult) + "); the virtual codec reads its default");
        }
        // Only an active endpoint can open a stream; asking the others would just add a failure
        // note for each.
        if (e.state == DEVICE_STATE_ACTIVE)
            ReadStream(e, j);
        // Must run before the entry is pushed: it records m_endpoints.size() as the index this
        // entry is about to get.
        ReadEndpointConnector(e, j);
        // The ID and the entry are pushed together, so that one index fits both vectors;
        // ReadDefaults depends on it.
        m_endpointIds.push_back(e.id);
        m_endpoints.push_back(std::move(j));
    }

    // The mix format and the sizes a stream of the DLL's kind gets; the
    // stream is initialised, never started.
    void ReadStream(EndpointInfo& e, Json& j)
    {
        const std::string id = j["id"];
        ComPtr<IAudioClient> client;
        HRESULT hr = e.device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                                        reinterpret_cast<void**>(client.GetAddressOf()));
        WAVEFORMATEX* mix = nullptr;
        if (SUCCEEDED(hr))
            hr = client->GetMixFormat(&mix);
        // A failure here ends the stream part, since everything below needs the mix format. The
        // endpoint itself is still written, without its stream fields.
        if (FAILED(hr)) {
            Note("the mix format of " + id + " could not be read (" + orv::tools::FormatHResult(hr) + ")");
            return;
        }
        Json format;
        // WAVEFORMATEXTENSIBLE adds 22 bytes to WAVEFORMATEX. A smaller cbSize means that those
        // fields are not there, whatever the tag says.
        const bool extensible = mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22;
        // The cast alone proves nothing; ext may be read only where extensible holds, or it would
        // reach past the allocation.
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
        const bool isFloat = mix->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                             (extensible && IsEqualGUID(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
        format["rate"] = mix->nSamplesPerSec;
        format["channels"] = mix->nChannels;
        format["bits"] = mix->wBitsPerSample;
        format["float"] = isFloat;
        if (extensible)
            format["channelMask"] = ext->dwChannelMask;
        // Integer samples may have 16, 24 or 32 bits, float samples only 32. A 64-bit float format
        // fails the list of sizes, and a 16-bit float format passes the list but fails the last
        // condition.
        const bool representable = mix->nSamplesPerSec > 0 && mix->nChannels > 0 && mix->nChannels <= 8 &&
                                   (mix->wBitsPerSample == 16 || mix->wBitsPerSample == 24 ||
                                    mix->wBitsPerSample == 32) &&
                                   (!isFloat || mix->wBitsPerSample == 32);
        if (representable)
            j["mixFormat"] = format;
        else
            Note("the mix format of " + id + " (" + format.dump() + ") is not one the virtual codec serves");
        // Kept in a local because mix is freed before the packet size is computed from the rate.
        const UINT32 rate = mix->nSamplesPerSec;
        // The period argument is 0, as shared mode requires. The buffer size can be asked only
        // after this call has succeeded, so a failure here is what the note below reports.
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0, mix,
                                nullptr);
        ::CoTaskMemFree(mix);
        UINT32 bufferFrames = 0;
        if (SUCCEEDED(hr))
            hr = client->GetBufferSize(&bufferFrames);
        if (SUCCEEDED(hr))
            j["bufferFrames"] = bufferFrames;
        else
            Note("the buffer of a stream of " + id + " could not be read (" + orv::tools::FormatHResult(hr) + ")");
        // A shared-mode capture packet is one period of the engine.
        REFERENCE_TIME period = 0;
        if (SUCCEEDED(client->GetDevicePeriod(&period, nullptr)) && period > 0 && rate > 0) {
            // The period counts units of 100 ns: 100000 at 48000 Hz gives 480 frames. Rounding
            // matters at 44100 Hz, where 101587 units give 447.9987 and truncation would lose a
            // frame of the 448.
            const auto frames = static_cast<UINT32>(std::llround(static_cast<double>(period) * rate / 1e7));
            if (frames > 0)
                j["packetFrames"] = frames;
        }
    }

    void ReadEndpointConnector(EndpointInfo& e, Json& j)
    {
        const std::string id = j["id"];
        ComPtr<IDeviceTopology> topology;
        HRESULT hr = e.device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                        reinterpret_cast<void**>(topology.GetAddressOf()));
        ComPtr<IConnector> connector;
        // An endpoint's own topology has a single connector, number 0, which leads to the adapter
        // device behind it.
        if (SUCCEEDED(hr))
            hr = topology->GetConnector(0, &connector);
        if (FAILED(hr)) {
            Note("the device topology of " + id + " could not be read (" + orv::tools::FormatHResult(hr) + ")");
            return;
        }
        BOOL connected = FALSE;
        // An endpoint that leads nowhere is an ordinary case: no note is made and connectedTo
        // stays absent.
        if (FAILED(connector->IsConnected(&connected)) || !connected)
            return;
        LPWSTR peerDevice = nullptr;
        ComPtr<IConnector> peer;
        ComPtr<IPart> peerPart;
        UINT peerId = 0;
        // The calls run as a chain in which the first failure skips the rest, so hr holds the
        // result of the step that broke.
        hr = connector->GetDeviceIdConnectedTo(&peerDevice);
        if (SUCCEEDED(hr))
            hr = connector->GetConnectedTo(&peer);
        if (SUCCEEDED(hr))
            hr = peer.As(&peerPart);
        if (SUCCEEDED(hr))
            hr = peerPart->GetLocalId(&peerId);
        // The ID is copied before the COM string is freed. The string may be set although a later
        // step failed, so it is freed on both paths.
        const std::wstring device = peerDevice ? peerDevice : L"";
        ::CoTaskMemFree(peerDevice);
        if (FAILED(hr)) {
            Note("where the connector of " + id + " leads could not be read (" + orv::tools::FormatHResult(hr) + ")");
            return;
        }
        // Only the device and local ID are kept, because the peer's key does not exist until its
        // device is captured. Document turns the pair into a key.
        m_endpointLinks.emplace_back(m_endpoints.size(), std::make_pair(device, peerId));
        Queue(device);
    }

    void ReadDefaults()
    {
        const std::pair<ERole, const char*> roles[] = {
            {eConsole, "console"}, {eMultimedia, "multimedia"}, {eCommunications, "communications"}};
        for (EDataFlow flow : {eCapture, eRender})
            for (const auto& [role, name] : roles) {
                ComPtr<IMMDevice> device;
                LPWSTR id = nullptr;
                // A role without a default endpoint simply gets no mark.
                if (FAILED(m_enumerator->GetDefaultAudioEndpoint(flow, role, &device)) ||
                    FAILED(device->GetId(&id)))
                    continue;
                for (size_t i = 0; i < m_endpointIds.size(); ++i)
                    if (m_endpointIds[i] == id)
                        m_endpoints[i]["default"].push_back(name);
                ::CoTaskMemFree(id);
            }
    }

    // --- Devices -----------------------------------------------------------------

    void Queue(const std::wstring& id)
    {
        // Endpoints recorded so far have their own entries and are not captured as devices.
        if (std::find(m_endpointIds.begin(), m_endpointIds.end(), id) != m_endpointIds.end())
            return;
        // The queue is never shortened, so it also serves as the list of devices already seen.
        // That ends the walk when two devices lead to each other.
        if (std::find(m_queue.begin(), m_queue.end(), id) == m_queue.end())
            m_queue.push_back(id);
    }

    void CaptureDevice(const std::wstring& id)
    {
        const std::string text = orv::tools::Utf8(id.c_str());
        // The parameter refers into m_queue, which ReadParts may enlarge and so move. It is
        // therefore read only up to the opening of the device; later steps use the copies in d.id
        // and text.
        CapturedDevice d;
        d.id = id;
        ComPtr<IDeviceTopology> topology;
        HRESULT hr = m_enumerator->GetDevice(id.c_str(), &d.device);
        if (SUCCEEDED(hr))
            hr = d.device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(topology.GetAddressOf()));
        // The device does not enter m_devices then, so KeyOf finds no part of it, and connections
        // to it are noted and dropped.
        if (FAILED(hr)) {
            Note("device " + text + " could not be opened (" + orv::tools::FormatHResult(hr) +
                 "); what leads to it is left unconnected");
            return;
        }
        // The steps build on each other: unique keys need the names of all parts, and the links
        // need both the keys and the parts lists.
        ReadParts(topology.Get(), d);
        NameParts(d);
        for (auto& p : d.parts)
            ReadPartLists(d, p);
        d.json["id"] = text;
        Json parts = Json::array();
        for (const auto& p : d.parts)
            parts.push_back(p.json);
        d.json["parts"] = parts;
        d.json["links"] = Links(d);
        if (d.connectorCount)
            d.json["connectorCount"] = *d.connectorCount;
        // Comes after the parts, since it takes the detector's pin from their descriptions and the
        // engine nodes from their local IDs.
        ReadKs(d);
        m_devices.push_back(std::move(d));
    }

    void ReadParts(IDeviceTopology* topology, CapturedDevice& d)
    {
        UINT count = 0;
        if (SUCCEEDED(topology->GetConnectorCount(&count))) {
            for (UINT i = 0; i < count; ++i) {
                ComPtr<IConnector> connector;
                ComPtr<IPart> part;
                if (FAILED(topology->GetConnector(i, &connector)) || FAILED(connector.As(&part))) {
                    // A count larger than the connectors it has: the count is
                    // what the topology claims.
                    d.connectorCount = count;
                    // Reading stops at the first gap, so parts holds only the connectors before it
                    // while the claimed count is kept beside them.
                    break;
                }
                AddPart(d, part, true);
            }
        }
        // Reset so that a failed call cannot leave the connector count standing for the subunits.
        count = 0;
        if (SUCCEEDED(topology->GetSubunitCount(&count)))
            for (UINT i = 0; i < count; ++i) {
                ComPtr<ISubUnit> subunit;
                ComPtr<IPart> part;
                if (FAILED(topology->GetSubunit(i, &subunit)) || FAILED(subunit.As(&part)))
                    break;
                AddPart(d, part, false);
            }
    }

    void AddPart(CapturedDevice& d, const ComPtr<IPart>& part, bool connector)
    {
        CapturedPart p;
        p.part = part;
        p.connector = connector;
        part->GetLocalId(&p.localId);
        LPWSTR name = nullptr;
        if (SUCCEEDED(part->GetName(&name)))
            p.name = TakeString(name);
        Json& j = p.json;
        j["key"] = nullptr; // named once every part is known
        j["kind"] = connector ? "connector" : "subunit";
        const UINT base = connector ? 0x10000 : 0x20000;
        // A local ID that follows the usual numbering is written as its index: connector 0x10003
        // becomes "pin": 3. Any other, such as 0x30003, is written whole, so that the number
        // survives.
        if ((p.localId & ~0xFFFFu) == base)
            j[connector ? "pin" : "node"] = p.localId & 0xFFFF;
        else
            j["localId"] = p.localId;
        if (connector) {
            ComPtr<IConnector> c;
            part.As(&c);
            ConnectorType type = Unknown_Connector;
            DataFlow flow = In;
            // A type or direction that cannot be read is left out instead of being written as the
            // initial value, which would look like a real answer.
            if (c && SUCCEEDED(c->GetType(&type))) {
                const char* t = ConnectorTypeName(type);
                j["type"] = t ? Json(t) : Json(static_cast<int>(type));
            }
            if (c && SUCCEEDED(c->GetDataFlow(&flow)))
                j["flow"] = flow == In ? "in" : "out";
            // Also queues the device on the other side, which is how the walk gets from one device
            // to the next.
            ReadPeer(c.Get(), p);
        }
        GUID subtype = GUID_NULL;
        // A part without a subtype may fail or answer GUID_NULL; neither is written.
        if (SUCCEEDED(part->GetSubType(&subtype)) && !IsEqualGUID(subtype, GUID_NULL)) {
            const char* s = SubtypeName(subtype);
            j["subtype"] = s ? std::string(s) : GuidText(subtype);
        }
        d.parts.push_back(std::move(p));
    }

    void ReadPeer(IConnector* c, CapturedPart& p)
    {
        BOOL connected = FALSE;
        // An unconnected connector is no failure: peer stays empty and Connections passes over it.
        if (!c || FAILED(c->IsConnected(&connected)) || !connected)
            return;
        LPWSTR device = nullptr;
        ComPtr<IConnector> peer;
        ComPtr<IPart> peerPart;
        UINT peerId = 0;
        HRESULT hr = c->GetDeviceIdConnectedTo(&device);
        if (SUCCEEDED(hr))
            hr = c->GetConnectedTo(&peer);
        if (SUCCEEDED(hr))
            hr = peer.As(&peerPart);
        if (SUCCEEDED(hr))
            hr = peerPart->GetLocalId(&peerId);
        const std::wstring id = device ? device : L"";
        ::CoTaskMemFree(device);
        // The failure is noted and peer stays unset, so the part itself remains in the
        // description.
        if (FAILED(hr)) {
            Note("where connector \"" + p.name + "\" leads could not be read (" + orv::tools::FormatHResult(hr) +
                 ")");
            return;
        }
        p.peer = std::make_pair(id, peerId);
        Queue(id);
    }

    // A part's key is its name where that is unique in the device, so that a
    // person reads the links; otherwise its kind and index.
    static void NameParts(CapturedDevice& d)
    {
        std::map<std::string, int> uses;
        // All names are counted first, since whether one is unique is known only after the last
        // part.
        for (const auto& p : d.parts)
            ++uses[p.name];
        size_t connectors = 0, subunits = 0;
        for (auto& p : d.parts) {
            // The index counts every part of its kind, named or not. Connectors called "Pin",
            // "Pin" and "Mic" get the keys "connector 0", "connector 1" and "Mic".
            const size_t index = p.connector ? connectors++ : subunits++;
            p.key = !p.name.empty() && uses[p.name] == 1
                        ? p.name
                        : std::string(p.connector ? "connector " : "subunit ") + std::to_string(index);
            p.json["key"] = p.key;
            // The name is written only where the key does not already show it, so that no platform
            // name is lost.
            if (p.name != p.key)
                p.json["name"] = p.name;
        }
        // A generated key could meet a name; numbering again keeps them apart.
        std::set<std::string> keys;
        for (auto& p : d.parts) {
            std::string key = p.key;
            // The insert fails while the key is taken, and the number goes up until one is free.
            // If a subunit is really named "connector 0" and a connector got that key by
            // numbering, the subunit becomes "connector 0 (2)".
            for (int n = 2; !keys.insert(key).second; ++n)
                key = p.key + " (" + std::to_string(n) + ")";
            if (key != p.key) {
                p.key = key;
                p.json["key"] = key;
                p.json["name"] = p.name;
            }
        }
    }

    // The local IDs a parts list holds, in its order; a list that cannot be
    // listed to its claimed count keeps that count.
    HRESULT ReadList(IPart* part, bool outgoing, std::vector<UINT>* ids, std::optional<UINT>* claimed)
    {
        // Only a failure to get the list itself is returned. A list that breaks off gives S_OK
        // with the IDs read so far and the claimed count.
        ComPtr<IPartsList> list;
        HRESULT hr = outgoing ? part->EnumPartsOutgoing(&list) : part->EnumPartsIncoming(&list);
        if (FAILED(hr))
            return hr;
        UINT count = 0;
        if (FAILED(list->GetCount(&count)))
            return S_OK;
        for (UINT k = 0; k < count; ++k) {
            ComPtr<IPart> next;
            UINT id = 0;
            if (FAILED(list->GetPart(k, &next)) || FAILED(next->GetLocalId(&id))) {
                *claimed = count;
                break;
            }
            ids->push_back(id);
        }
        return S_OK;
    }

    void ReadPartLists(CapturedDevice& d, CapturedPart& p)
    {
        std::optional<UINT> claimed;
        const HRESULT out = ReadList(p.part.Get(), true, &p.outgoing, &claimed);
        // The last part in the signal's direction has no outgoing list and answers kEdge, which is
        // expected and not written; any other failure is kept for the virtual codec to repeat.
        if (FAILED(out) && out != kEdge)
            p.json["outgoingResult"] = Hex(out);
        const HRESULT in = ReadList(p.part.Get(), false, &p.incoming, &claimed);
        // The incoming lists follow from the outgoing ones; only one that
        // fails otherwise than at the edge says something of its own.
        if (FAILED(in) && (in != kEdge || HasIncoming(d, p.localId)))
            p.json["incomingResult"] = Hex(in);
        if (claimed)
            p.json["listCount"] = *claimed;
    }

    static bool HasIncoming(const CapturedDevice& d, UINT localId)
    {
        for (const auto& p : d.parts)
            if (std::find(p.outgoing.begin(), p.outgoing.end(), localId) != p.outgoing.end())
                return true;
        return false;
    }

    // The links in an order that gives every part its outgoing parts and its
    // incoming parts in the order the platform listed them: each step takes a
    // link that comes next in both lists.
    Json Links(const CapturedDevice& d)
    {
        const size_t n = d.parts.size();
        // Returns n, one past the last index, for an ID that no part of the device has.
        auto indexOf = [&](UINT id) {
            for (size_t i = 0; i < n; ++i)
                if (d.parts[i].localId == id)
                    return i;
            return n;
        };
        // Outgoing links per part as (from, to) part indexes, and per part the
        // sources of its incoming links in their listed order.
        std::vector<std::deque<size_t>> out(n), in(n);
        for (size_t a = 0; a < n; ++a)
            for (UINT id : d.parts[a].outgoing) {
                const size_t b = indexOf(id);
                if (b == n)
                    Note("a part of " + orv::tools::Utf8(d.id.c_str()) + " lists a part it does not have");
                else
                    out[a].push_back(b);
            }
        for (size_t b = 0; b < n; ++b) {
            std::vector<size_t> sources;
            // Collects the sources of b from the outgoing side, once per link, so that two
            // parallel links from a to b count twice.
            for (size_t a = 0; a < n; ++a)
                sources.insert(sources.end(), std::count(out[a].begin(), out[a].end(), b), a);
            // Puts those sources into the order of the incoming list. An entry without a matching
            // outgoing link is ignored, because the outgoing lists decide which links exist.
            for (UINT id : d.parts[b].incoming) {
                auto it = std::find(sources.begin(), sources.end(), indexOf(id));
                if (it != sources.end()) {
                    in[b].push_back(*it);
                    sources.erase(it);
                }
            }
            // Sources the incoming list did not mention go to the end. With them in[b] holds a
            // exactly as often as out[a] holds b, which the front and find calls below rely on.
            in[b].insert(in[b].end(), sources.begin(), sources.end());
        }
        Json links = Json::array();
        // Moves one link from both lists to the result. The entry erased from in[b] need not be
        // the first one when the orders disagree, hence the search.
        auto place = [&](size_t a) {
            const size_t b = out[a].front();
            out[a].pop_front();
            in[b].erase(std::find(in[b].begin(), in[b].end(), a));
            links.push_back(Json::array({d.parts[a].key, d.parts[b].key}));
        };
        // Every pass places one link or ends, so the loop finishes. With A leading to X and Y, B
        // leading to X, and X listing B before A, A must wait at first: the result is B-X, A-X,
        // A-Y.
        for (;;) {
            bool placed = false, left = false;
            for (size_t a = 0; a < n; ++a) {
                if (out[a].empty())
                    continue;
                left = true;
                // The link is next for its source by being at the front of out[a]; this asks
                // whether it is also next for its target.
                if (in[out[a].front()].front() == a) {
                    place(a);
                    placed = true;
                    break;
                }
            }
            if (!left)
                break;
            if (placed)
                continue;
            // The two orders disagree, as no platform lists them: the
            // outgoing order is kept.
            Note("the parts lists of " + orv::tools::Utf8(d.id.c_str()) + " disagree on the order of their links");
            // Placing any remaining link breaks the deadlock, and the search for matching links
            // goes on from there. An example is A listing X, Y and B listing Y, X, while X lists B
            // first and Y lists A first.
            for (size_t a = 0; a < n; ++a)
                if (!out[a].empty()) {
                    place(a);
                    break;
                }
        }
        return links;
    }

    // --- Kernel streaming ----------------------------------------------------------

    void ReadKs(CapturedDevice& d)
    {
        ComPtr<IKsControl> ks;
        // A device without IKsControl has no kernel-streaming answers to record; it is written
        // with its parts alone.
        if (FAILED(ActivateKs(d.device.Get(), &ks)))
            return;
        const std::string text = orv::tools::Utf8(d.id.c_str());
        // 1032 bytes hold the 8-byte header and 64 GUIDs, so the second read in SupportedPatterns
        // is needed only for longer lists.
        const PatternAnswer makers = SupportedPatterns(ks.Get(), KSNODETYPE_OrvKeywordDetector, 1032);
        const PatternAnswer standard = SupportedPatterns(ks.Get(), KSPROPSETID_SoundDetector, 1032);
        const KsAnswer probe = ProbeTimestamp(ks.Get());
        // One known set out of the three is enough for a detector entry. A set that exists but
        // fails counts as well, since its failure is part of what has to be reproduced.
        if (makers.hr != kSetNotFound || standard.hr != kSetNotFound || probe.hr != kSetNotFound) {
            Json detector;
            if (auto pin = DetectorPin(d))
                detector["pin"] = *pin;
            // The maker's set is preferred whenever the driver knows it, even when it fails and
            // the standard one lists types.
            const PatternAnswer& answer = makers.hr != kSetNotFound ? makers : standard;
            if (answer.listed) {
                Json types = Json::array();
                for (const GUID& g : answer.types)
                    types.push_back(GuidText(g));
                detector["patternTypes"] = types;
            } else {
                detector["supportedPatternsResult"] = Hex(answer.hr);
            }
            // The lists are compared in order, so the same types in another sequence also count as
            // a difference.
            if (makers.hr != kSetNotFound && standard.hr != kSetNotFound &&
                (makers.types != standard.types || makers.listed != standard.listed))
                Note("the two sound-detector sets of " + text + " answer differently; the maker's set is kept");
            // Written only when at least one set is unknown: a driver with just the maker's set
            // gives ["orv"], and one that answers only the probe gives an empty array.
            if (makers.hr == kSetNotFound || standard.hr == kSetNotFound) {
                Json sets = Json::array();
                if (makers.hr != kSetNotFound)
                    sets.push_back("orv");
                if (standard.hr != kSetNotFound)
                    sets.push_back("standard");
                detector["soundDetectorSets"] = sets;
            }
            if (probe.hr == kSetNotFound)
                Note("the detector of " + text + " has no private property set; the virtual detector has one");
            if (FAILED(probe.hr) && probe.hr != kSetNotFound) {
                detector["probeFails"] = true;
                detector["probeResult"] = Hex(probe.hr);
            } else if (SUCCEEDED(probe.hr) && probe.value.size() == sizeof(LONGLONG)) {
                LONGLONG stamp = 0;
                std::memcpy(&stamp, probe.value.data(), sizeof(stamp));
                // Read right after the probe, so that the difference is mostly the age of the
                // stamp. The stamp is taken as a performance-counter value: with 10000000 ticks a
                // second, 250000 ticks of difference give a lag of 25 ms.
                LARGE_INTEGER now{}, frequency{};
                ::QueryPerformanceCounter(&now);
                ::QueryPerformanceFrequency(&frequency);
                if (frequency.QuadPart > 0) {
                    const auto lag = std::llround(static_cast<double>(now.QuadPart - stamp) * 1000.0 /
                                                  static_cast<double>(frequency.QuadPart));
                    // A difference under half a millisecond rounds to 0 and is left out.
                    if (lag != 0)
                        detector["timestampLagMs"] = lag;
                }
            }
            d.json["detector"] = detector;
        }
        Json engines = Json::array();
        std::set<UINT> asked;
        for (const auto& p : d.parts) {
            // Connector 0x10002 and subunit 0x20002 share the low word 2, and the request carries
            // only that word, so the set keeps the same node from being asked twice.
            const UINT node = p.localId & 0xFFFF;
            if (!asked.insert(node).second)
                continue;
            const KsAnswer a = EngineDescriptor(ks.Get(), node);
            if (SUCCEEDED(a.hr) && a.value.size() == sizeof(KSAUDIOENGINE_DESCRIPTOR)) {
                KSAUDIOENGINE_DESCRIPTOR e;
                std::memcpy(&e, a.value.data(), sizeof(e));
                engines.push_back(Json{{"node", node},
                                       {"hostPin", e.nHostPinId},
                                       {"offloadPin", e.nOffloadPinId},
                                       {"loopbackPin", e.nLoopbackPinId}});
            } else if (FAILED(a.hr) && a.hr != kNotFound && a.hr != kSetNotFound) {
                Note("the audio-engine descriptor of node " + std::to_string(node) + " of " + text + " fails (" +
                     orv::tools::FormatHResult(a.hr) + "); the virtual codec answers it as absent");
            }
        }
        if (!engines.empty())
            d.json["audioEngines"] = engines;
    }

    // The pin the DLL would address: the last streaming output pin of the
    // maker's category, else of the standard one.
    static std::optional<UINT> DetectorPin(const CapturedDevice& d)
    {
        for (const char* category : {"orv_keyword_detector", "keyword_detector"}) {
            // Starts empty for each category, so a match in the first one returns before the
            // second is looked at. The comparison uses the names that AddPart wrote from the
            // probe's subtype table, so a name changed there must be changed here too.
            std::optional<UINT> pin;
            for (const auto& p : d.parts)
                if (p.connector && p.json.value("type", "") == "software_io" && p.json.value("flow", "") == "out" &&
                    p.json.value("subtype", "") == category)
                    pin = p.localId & 0xFFFF;
            if (pin)
                return pin;
        }
        return std::nullopt;
    }

    // --- The description -----------------------------------------------------------

    std::string KeyOf(const std::wstring& device, UINT localId)
    {
        // An empty result means that the part was not captured. It cannot be mistaken for a key,
        // since NameParts gives even a nameless part a generated one.
        for (const auto& d : m_devices)
            if (d.id == device)
                if (const CapturedPart* p = d.Find(localId))
                    return p->key;
        return {};
    }

    Json Connections()
    {
        Json list = Json::array();
        // Holds both ends of every connection written. A link is seen from each of its two
        // devices, and this keeps the second sight from writing it again in reverse.
        std::set<std::pair<std::wstring, UINT>> done;
        for (const auto& d : m_devices)
            for (const auto& p : d.parts) {
                if (!p.peer || done.count({d.id, p.localId}))
                    continue;
                const auto& [peerDevice, peerId] = *p.peer;
                if (std::find(m_endpointIds.begin(), m_endpointIds.end(), peerDevice) != m_endpointIds.end())
                    continue; // the endpoint's own connectedTo says it
                const std::string key = KeyOf(peerDevice, peerId);
                // A peer that already belongs to another connection is treated like one that was
                // not captured, so no part appears in two connections.
                if (key.empty() || done.count(*p.peer)) {
                    Note("connector \"" + p.key + "\" of " + orv::tools::Utf8(d.id.c_str()) +
                         " leads to a part that was not captured; it is left unconnected");
                    continue;
                }
                done.insert({d.id, p.localId});
                done.insert(*p.peer);
                list.push_back(Json{{"from", {{"device", orv::tools::Utf8(d.id.c_str())}, {"part", p.key}}},
                                    {"to", {{"device", orv::tools::Utf8(peerDevice.c_str())}, {"part", key}}}});
            }
        return list;
    }

    // The driver package's components: the keyword adapter's answers where the
    // detector names one that is registered, and the components that are not.
    void Components(Json& doc, Json& origin)
    {
        Json registry;
        std::optional<GUID> adapter;
        // The first detector whose first pattern type parses as a GUID decides the adapter;
        // further detectors are not asked for theirs.
        for (const auto& d : m_devices) {
            if (!d.json.contains("detector") || !d.json["detector"].contains("patternTypes") ||
                d.json["detector"]["patternTypes"].empty())
                continue;
            GUID clsid;
            if (ParseGuidText(d.json["detector"]["patternTypes"][0], &clsid)) {
                adapter = clsid;
                break;
            }
        }
        if (adapter) {
            const ClassRegistration r = FindClass(*adapter);
            registry["keywordAdapter"] = Json{{"clsid", GuidText(*adapter)},
                                              {"file", r.registered ? Json(r.file) : Json(nullptr)}};
            // A driver package's own adapter that answers is played by the
            // virtual codec's, which answers only as its own CLSID: the
            // detectors name that one instead, so that the DLL finds an
            // adapter on the capture as it did on the machine.
            const std::string clsid = GuidText(*adapter);
            // ReadAdapter runs first and fills the adapter section. If the adapter does not
            // answer, nothing is replaced and the detectors keep the CLSID they gave.
            if (ReadAdapter(*adapter, doc) && clsid != kVirtualAdapter) {
                // Changes the copies in doc, so doc["devices"] must be filled before this method
                // is called; m_devices keeps what the machine said. Detectors that begin with
                // another type are left alone.
                for (auto& d : doc["devices"])
                    if (d.contains("detector") && d["detector"].contains("patternTypes") &&
                        !d["detector"]["patternTypes"].empty() && d["detector"]["patternTypes"][0] == clsid)
                        d["detector"]["patternTypes"][0] = kVirtualAdapter;
                Note("the keyword adapter " + clsid + " is the driver package's own; the detectors name the virtual "
                     "codec's adapter " + kVirtualAdapter + " in its place");
            }
        }
        const std::pair<const GUID*, const char*> classes[] = {{&CLSID_SpeechApo, "apo"},
                                                              {&CLSID_EndpointPropertyService, "propertyService"}};
        for (const auto& [clsid, section] : classes) {
            const ClassRegistration r = FindClass(*clsid);
            registry[std::string(section) == "apo" ? "speechApo" : "endpointPropertyService"] =
                Json{{"clsid", GuidText(*clsid)}, {"file", r.registered ? Json(r.file) : Json(nullptr)}};
            ComPtr<IUnknown> object;
            // Creating the object is the test, as a registered class may still fail to load. The
            // object is released at once, at the end of the pass.
            const HRESULT hr = ::CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object));
            if (FAILED(hr)) {
                doc[section] = Json{{"registered", false}};
                if (hr != REGDB_E_CLASSNOTREG)
                    Note(std::string("creating the ") + section + " fails with " + orv::tools::FormatHResult(hr) +
                         "; the virtual codec answers REGDB_E_CLASSNOTREG");
            }
        }
        // The library is described under origin only; no section of the description itself depends
        // on it.
        const CaptureLibraryInfo library = FindCaptureLibrary();
        registry["captureLibrary"] = Json{{"file", library.found.empty() ? Json(nullptr) : Json(library.found)}};
        origin["components"] = registry;
        if (library.found.empty())
            Note("no capture library VoxCapLib64.dll where the DLL looks for it; the virtual codec's is found "
                 "wherever it is installed");
    }

    // The adapter's answers that the DLL reads, as the adapter section's
    // starting values.
    bool ReadAdapter(const GUID& clsid, Json& doc)
    {
        const AdapterAnswers answers = AskAdapter(clsid);
        // Returns before anything is written, so a failing adapter leaves no adapter section
        // behind.
        if (FAILED(answers.hr))
            return false;
        IKeywordDetectorOemAdapter* adapter = answers.adapter.Get();
        IOrvKwsAdapterSettings* settings = answers.settings.Get();
        Json a;
        const int engine = answers.engine;
        // An engine that is neither of the two known ones is written as its number.
        a["engine"] = engine == KwsEngineCyberon   ? Json("cyberon")
                      : engine == KwsEngineSensory ? Json("sensory")
                                                   : Json(engine);
        a["supportsUserModels"] = answers.userModels;
        a["keywordIds"] = answers.keywordIds;
        a["langIds"] = answers.langIds;
        LONG value = 0, trained = 0;
        // Asked before the keyword settings, because an enabled user keyword matters only together
        // with a trained model.
        const bool hasModel = SUCCEEDED(settings->IsTrainedUser(&trained)) && trained;
        // Each setting is read on its own, and one that fails is left out without affecting the
        // others. The same variable is reused, so it may be looked at only after its call has
        // succeeded.
        if (SUCCEEDED(settings->GetKeywordEnable(KwsKeywordDefault, &value)))
            a["defaultKeyword"] = value != 0;
        if (SUCCEEDED(settings->GetKeywordEnable(KwsKeywordUser, &value)) && value && hasModel)
            Note("the user keyword is trained and enabled; a user model cannot be captured, so it starts disabled");
        if (SUCCEEDED(settings->GetAutoLogon(&value)))
            a["autoLogon"] = value != 0;
        if (SUCCEEDED(settings->GetWakeupCortana(&value)))
            a["wakeupCortana"] = value != 0;
        // The size of the pattern an arming sends; the adapter builds it and
        // keeps nothing of it.
        ComPtr<IStream> stream;
        *stream.ReleaseAndGetAddressOf() = ::SHCreateMemStream(nullptr, 0);
        KEYWORDSELECTOR selector{KwHeyCortana, 0x0409};
        SOUNDDETECTOR_PATTERNHEADER* pattern = nullptr;
        if (stream && SUCCEEDED(adapter->BuildArmingPatternData(stream.Get(), &selector, 1, &pattern)) && pattern &&
            pattern->Size >= 56 && pattern->Size <= 65536)
            a["patternBytes"] = pattern->Size;
        ::CoTaskMemFree(pattern);
        doc["adapter"] = a;
        return true;
    }

    Json Document()
    {
        Json doc;
        // The links can be resolved only now, because the devices they lead to were captured after
        // the endpoints were read.
        for (auto& [index, peer] : m_endpointLinks) {
            const std::string key = KeyOf(peer.first, peer.second);
            if (key.empty()) {
                Note("the connector of " + m_endpoints[index]["id"].get<std::string>() +
                     " leads to a part that was not captured; it is left unconnected");
                continue;
            }
            m_endpoints[index]["connectedTo"] =
                Json{{"device", orv::tools::Utf8(peer.first.c_str())}, {"part", key}};
        }
        // The keys in the order the format's reference gives them.
        for (auto& e : m_endpoints) {
            // Only the keys in this list survive the copy. A field newly written in AddEndpoint or
            // ReadStream must be added here as well, or it disappears from the description.
            Json ordered;
            for (const char* k : {"id", "name", "flow", "state", "formFactor", "default", "connectedTo", "mixFormat",
                                  "bufferFrames", "packetFrames"})
                if (e.contains(k))
                    ordered[k] = e[k];
            e = std::move(ordered);
        }
        doc["endpoints"] = m_endpoints;
        Json devices = Json::array();
        for (const auto& d : m_devices)
            devices.push_back(d.json);
        // Has to be in place before Components, which rewrites pattern types inside it.
        doc["devices"] = devices;
        doc["connections"] = Connections();
        Json origin{{"tool", "wovctl " ORV_VERSION_STRING}};
        if (m_enumerator)
            Components(doc, origin);
        // Set last, because Connections and Components above still add notes of their own.
        origin["notes"] = m_notes;
        doc["origin"] = origin;
        return doc;
    }

    ComPtr<IMMDeviceEnumerator> m_enumerator;
    std::vector<Json> m_endpoints;
    // Runs parallel to m_endpoints, with one ID for each entry at the same index.
    std::vector<std::wstring> m_endpointIds;
    // The index of an endpoint in m_endpoints, with the device ID and local ID of the part its
    // connector leads to.
    std::vector<std::pair<size_t, std::pair<std::wstring, UINT>>> m_endpointLinks;
    // Device IDs in the order they were found, finished ones included.
    std::vector<std::wstring> m_queue;
    // Only devices that could be opened, each complete when it is added.
    std::vector<CapturedDevice> m_devices;
    std::vector<std::string> m_notes;
};

} // namespace

// COM must be initialised on the calling thread. The Capturer is a temporary, so its COM pointers
// are released before this returns.
Json CaptureMachine()
{
    return Capturer().Run();
}

CommandResult Capture(const Options& options)
{
    Json r;
    orv::tools::OutputFile out;
    std::string reason;
    // The file is opened before the machine is read, so that a path that cannot be written fails
    // at once and not after all the work.
    if (!out.Open(orv::tools::Wide(options.out), &reason)) {
        r["error"] = Json{{"file", options.out}, {"reason", reason}};
        return {kExitFile, std::move(r)};
    }
    // Lives until the function ends and so outlasts the COM objects that CaptureMachine uses.
    orv::tools::ComApartment com;
    if (FAILED(com.hr())) {
        r["error"] = CallErrorJson("CoInitializeEx", com.hr());
        return {kExitFailed, std::move(r)};
    }
    const Json machine = CaptureMachine();
    const std::string text = machine.dump(2) + "\n";
    if (!out.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), &reason)) {
        r["error"] = Json{{"file", options.out}, {"reason", reason}};
        return {kExitFile, std::move(r)};
    }
    r["file"] = options.out;
    // The keys read here and below are ones Document writes in every case, also without an
    // enumerator; reading an absent key from a const Json is not allowed.
    r["endpoints"] = machine["endpoints"].size();
    r["devices"] = machine["devices"].size();
    r["detectors"] = std::count_if(machine["devices"].begin(), machine["devices"].end(),
                                   [](const Json& d) { return d.contains("detector"); });
    // Handed to the caller as well, so that what the description could not hold shows in the
    // command's own result.
    r["notes"] = machine["origin"]["notes"];
    return {kExitOk, std::move(r)};
}

} // namespace orv::wovctl
