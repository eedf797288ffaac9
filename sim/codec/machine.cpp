// The machine: parsing a description, the current machine, and the accessors
// of machine.h.
#include "machine.h"

#include "components/sections.h"

#include "description_keys.h"
#include "prefix_machine.h"
#include "speech_source.h"
#include "vcodec/vcodec.h"
#include "text.h"

#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace vcodec {
namespace {

using nlohmann::json;

struct Named
{
    const char* name;
    UINT value;
};

constexpr Named kStates[] = {
    {"active", DEVICE_STATE_ACTIVE},
    {"disabled", DEVICE_STATE_DISABLED},
    {"notpresent", DEVICE_STATE_NOTPRESENT},
    {"unplugged", DEVICE_STATE_UNPLUGGED},
};
constexpr Named kFormFactors[] = {
    {"remotenetworkdevice", 0}, {"speakers", 1}, {"linelevel", 2}, {"headphones", 3},
    {"microphone", 4}, {"headset", 5}, {"handset", 6}, {"unknowndigitalpassthrough", 7},
    {"spdif", 8}, {"digitalaudiodisplay", 9}, {"unknownformfactor", 10},
};
constexpr Named kConnectorTypes[] = {
    {"unknown_connector", Unknown_Connector}, {"physical_internal", Physical_Internal},
    {"physical_external", Physical_External}, {"software_io", Software_IO},
    {"software_fixed", Software_Fixed},       {"network", Network},
};
constexpr Named kRoles[] = {{"console", eConsole}, {"multimedia", eMultimedia}, {"communications", eCommunications}};

struct NamedGuid
{
    const char* name;
    const char* guid;
};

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

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

template <size_t N>
UINT Lookup(const json& value, const Named (&table)[N], const char* what)
{
    if (value.is_number_integer())
        return value.get<UINT>();
    const std::string text = value.get<std::string>();
    for (const auto& entry : table)
        if (text == entry.name)
            return entry.value;
    Fail(std::string("unknown ") + what + " \"" + text + "\"");
}

GUID ParseGuidValue(const json& value, bool allowNames)
{
    const std::string text = value.get<std::string>();
    if (allowNames)
        for (const auto& entry : kSubtypes)
            if (text == entry.name)
                return ParseGuidValue(json(entry.guid), false);
    GUID guid;
    if (!ParseGuid(text, &guid))
        Fail("not a GUID: \"" + text + "\"");
    return guid;
}

template <typename T>
T Get(const json& object, const char* key, T fallback)
{
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? fallback : it->get<T>();
}

WAVEFORMATEXTENSIBLE ParseMixFormat(const json& j)
{
    const UINT rate = Get<UINT>(j, "rate", 48000);
    const UINT channels = Get<UINT>(j, "channels", 2);
    const bool isFloat = Get<bool>(j, "float", true);
    const UINT bits = Get<UINT>(j, "bits", isFloat ? 32 : 16);
    if (rate == 0 || channels == 0 || channels > 8 || (bits != 16 && bits != 24 && bits != 32) ||
        (isFloat && bits != 32))
        Fail("mixFormat: unsupported rate, channels or bits");
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = static_cast<WORD>(channels);
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = static_cast<WORD>(bits);
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
    f.dwChannelMask = Get<DWORD>(j, "channelMask", channels == 1 ? SPEAKER_FRONT_CENTER
                                                   : channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                                                   : 0);
    f.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

SpeechSource ParseSpeech(const json& j, const std::wstring& baseFolder)
{
    SpeechSource s;
    if (j.contains("wav")) {
        s.kind = SpeechSource::Kind::Wav;
        s.wavPath = Widen(j["wav"].get<std::string>());
        const bool absolute = s.wavPath.size() > 1 && (s.wavPath[1] == L':' || s.wavPath[0] == L'\\');
        if (!absolute && !baseFolder.empty())
            s.wavPath = baseFolder + L"\\" + s.wavPath;
    } else if (j.contains("silence")) {
        s.kind = SpeechSource::Kind::Silence;
        s.seconds = j["silence"].get<double>();
    } else {
        s.kind = SpeechSource::Kind::Tone;
        s.frequency = Get<double>(j, "tone", 440.0);
        s.seconds = Get<double>(j, "seconds", 1.0);
        s.amplitude = Get<double>(j, "amplitude", 0.25);
    }
    if (s.seconds < 0 || s.seconds > 600)
        Fail("speech: seconds out of range");
    if (j.contains("keywordEndSeconds")) {
        const json& end = j["keywordEndSeconds"];
        if (!end.is_number() || end.get<double>() < 0 || end.get<double>() > 600)
            Fail("speech: keywordEndSeconds must be a number of seconds from 0 to 600");
        s.keywordEndSeconds = end.get<double>();
    }
    if (j.contains("noiseDbfs")) {
        const json& level = j["noiseDbfs"];
        if (!level.is_number() || level.get<double>() < -120 || level.get<double>() > 0)
            Fail("speech: noiseDbfs must be a level from -120 to 0 dB relative to full scale");
        s.noiseDbfs = level.get<double>();
    }
    return s;
}

// "origin": where a captured description came from, for people; the virtual
// codec reads nothing of it. {"tool": "wovctl 1.0.0.10", "components": {the
// driver package's classes and files as the registry named them}, "notes":
// ["what the description could not hold"]}
bool CheckOriginSection(const json& section, std::string* error)
{
    bool ok = section.is_object();
    for (const auto& [key, value] : section.items()) {
        if (!ok)
            break;
        if (key == "tool")
            ok = ok && value.is_string();
        else if (key == "notes")
            ok = ok && value.is_array() &&
                 std::all_of(value.begin(), value.end(), [](const json& n) { return n.is_string(); });
        else if (key == "components")
            ok = ok && value.is_object();
        else
            ok = false;
    }
    if (!ok)
        *error = "origin must be an object of a \"tool\" text, a \"components\" object and \"notes\", a list "
                 "of texts";
    return ok;
}
[[maybe_unused]] const bool g_originChecked = RegisterSectionCheck("origin", &CheckOriginSection);

// The same noise for the same endpoint on every load.
UINT64 NoiseSeed(const std::wstring& id)
{
    UINT64 h = 0xCBF29CE484222325ull; // FNV-1a
    for (wchar_t c : id)
        h = (h ^ static_cast<UINT64>(c)) * 0x100000001B3ull;
    return h;
}

// An HRESULT as a number (negative, or the unsigned 32-bit value) or as
// "0x80070490" text.
HRESULT HResultValue(const json& value, const std::string& what)
{
    long long v = 0;
    if (value.is_number_integer()) {
        v = value.get<long long>();
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        v = std::strtoll(text.c_str(), &end, 0);
        if (text.empty() || *end)
            Fail(what + " must be an HRESULT: \"" + text + "\"");
    } else {
        Fail(what + " must be an HRESULT");
    }
    if (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        Fail(what + " must be a 32-bit HRESULT");
    return static_cast<HRESULT>(static_cast<UINT32>(v));
}

// A failure an answer stands for; a success code would make a failing read
// succeed, so it is refused.
HRESULT FailureResult(const json& value, const std::string& what)
{
    const HRESULT hr = HResultValue(value, what);
    if (SUCCEEDED(hr))
        Fail(what + " must be a failure HRESULT");
    return hr;
}

PartModel ParsePart(const json& j)
{
    PartModel p;
    p.key = j.at("key").get<std::string>();
    const std::string kind = Get<std::string>(j, "kind", "connector");
    if (kind != "connector" && kind != "subunit")
        Fail("part " + p.key + ": kind must be connector or subunit");
    p.isConnector = kind == "connector";
    if (p.isConnector) {
        p.localId = kConnectorLocalIdBase | (Get<UINT>(j, "pin", 0) & 0xFFFF);
        p.connectorType = static_cast<ConnectorType>(
            Lookup(j.contains("type") ? j["type"] : json("unknown_connector"), kConnectorTypes, "connector type"));
        const std::string flow = Get<std::string>(j, "flow", "in");
        if (flow != "in" && flow != "out")
            Fail("part " + p.key + ": flow must be in or out");
        p.flow = flow == "in" ? In : Out;
    } else {
        p.localId = kSubunitLocalIdBase | (Get<UINT>(j, "node", 0) & 0xFFFF);
    }
    if (j.contains("localId"))
        p.localId = j["localId"].get<UINT>();
    if (j.contains("subtype"))
        p.subtype = ParseGuidValue(j["subtype"], true);
    if (j.contains("listCount"))
        p.listCount = j["listCount"].get<UINT>();
    if (j.contains("outgoingResult"))
        p.outgoingResult = FailureResult(j["outgoingResult"], "part " + p.key + ": outgoingResult");
    if (j.contains("incomingResult"))
        p.incomingResult = FailureResult(j["incomingResult"], "part " + p.key + ": incomingResult");
    p.name = Widen(Get<std::string>(j, "name", p.key));
    return p;
}

std::shared_ptr<Device> ParseDevice(const json& j)
{
    auto d = std::make_shared<Device>();
    d->id = Widen(j.at("id").get<std::string>());
    if (d->id.empty())
        Fail("device without id");
    // Parts by key, so that a device of many parts loads in time linear in them.
    std::unordered_map<std::string, size_t> keys;
    for (const auto& part : Get<json>(j, "parts", json::array())) {
        PartModel p = ParsePart(part);
        if (!keys.emplace(p.key, d->parts.size()).second)
            Fail("device " + Narrow(d->id) + ": part key " + p.key + " twice");
        d->parts.push_back(std::move(p));
    }
    d->IndexConnectors();
    auto find = [&](const json& key) {
        auto it = keys.find(key.get<std::string>());
        return it == keys.end() ? Device::npos : it->second;
    };
    for (const auto& link : Get<json>(j, "links", json::array())) {
        const size_t a = find(link.at(0));
        const size_t b = find(link.at(1));
        if (a == Device::npos || b == Device::npos)
            Fail("device " + Narrow(d->id) + ": link names an unknown part");
        d->parts[a].outgoing.push_back(b);
        d->parts[b].incoming.push_back(a);
    }
    if (j.contains("detector")) {
        const json& dj = j["detector"];
        DetectorModel m;
        m.pin = Get<UINT>(dj, "pin", 0);
        for (const auto& t : Get<json>(dj, "patternTypes", json::array({VC_ADAPTER_CLSID_STRING})))
            m.patternTypes.push_back(ParseGuidValue(t, false));
        if (dj.contains("soundDetectorSets")) {
            m.makersSet = m.standardSet = false;
            for (const auto& set : dj["soundDetectorSets"]) {
                const std::string name = set.get<std::string>();
                if (name == "orv")
                    m.makersSet = true;
                else if (name == "standard")
                    m.standardSet = true;
                else
                    Fail("detector: soundDetectorSets are \"orv\" and \"standard\"");
            }
        }
        m.probeFails = Get<bool>(dj, "probeFails", false);
        if (dj.contains("probeResult"))
            m.probeResult = HResultValue(dj["probeResult"], "detector: probeResult");
        m.timestampLagMs = Get<LONGLONG>(dj, "timestampLagMs", 0);
        if (dj.contains("supportedPatternsResult"))
            m.supportedPatternsResult =
                FailureResult(dj["supportedPatternsResult"], "detector: supportedPatternsResult");
        d->detector = std::move(m);
        d->detectorState = std::make_shared<DetectorState>();
    }
    if (j.contains("connectorCount"))
        d->connectorCount = j["connectorCount"].get<UINT>();
    for (const auto& e : Get<json>(j, "audioEngines", json::array())) {
        AudioEngineModel m;
        m.node = e.at("node").get<UINT>();
        m.descriptor.nHostPinId = Get<UINT>(e, "hostPin", 0);
        m.descriptor.nOffloadPinId = Get<UINT>(e, "offloadPin", 0);
        m.descriptor.nLoopbackPinId = Get<UINT>(e, "loopbackPin", 0);
        d->engines.push_back(m);
    }
    return d;
}

// Endpoint devices are shared with the running machine when a description is
// added to it (VcAddEndpoints), so only the endpoints of the description
// itself may be connected by it.
PartRef ResolvePart(const Machine& m, const json& ref, const std::vector<std::shared_ptr<Endpoint>>& own)
{
    const std::wstring device = Widen(ref.at("device").get<std::string>());
    const std::string key = ref.at("part").get<std::string>();
    auto d = m.FindDevice(device);
    if (!d)
        Fail("connection names unknown device " + Narrow(device));
    if (d->isEndpoint &&
        std::none_of(own.begin(), own.end(), [&](const auto& e) { return e->device == d; }))
        Fail("connection names endpoint " + Narrow(device) + " of the running machine");
    const size_t part = d->FindPart(key);
    if (part == Device::npos || !d->parts[part].isConnector)
        Fail("connection names unknown connector " + key + " of " + Narrow(device));
    return PartRef{device, part};
}

void Connect(Machine& m, const PartRef& a, const PartRef& b)
{
    PartModel& pa = m.FindDevice(a.device)->parts[a.part];
    PartModel& pb = m.FindDevice(b.device)->parts[b.part];
    if (pa.connectedTo || pb.connectedTo)
        Fail("connector " + pa.key + " or " + pb.key + " connected twice");
    pa.connectedTo = b;
    pb.connectedTo = a;
}

std::shared_ptr<Endpoint> ParseEndpoint(const json& j, const std::wstring& baseFolder)
{
    auto e = std::make_shared<Endpoint>();
    e->id = Widen(j.at("id").get<std::string>());
    if (e->id.empty())
        Fail("endpoint without id");
    e->name = Widen(Get<std::string>(j, "name", Narrow(e->id)));
    const std::string flow = Get<std::string>(j, "flow", "capture");
    if (flow != "capture" && flow != "render")
        Fail("endpoint " + Narrow(e->id) + ": flow must be capture or render");
    e->flow = flow == "capture" ? eCapture : eRender;
    e->state = j.contains("state") ? Lookup(j["state"], kStates, "state") : DEVICE_STATE_ACTIVE;
    e->formFactor = j.contains("formFactor") ? Lookup(j["formFactor"], kFormFactors, "form factor")
                                             : (e->flow == eCapture ? 4u : 1u);
    e->mixFormat = ParseMixFormat(Get<json>(j, "mixFormat", json::object()));
    e->bufferFrames = Get<UINT32>(j, "bufferFrames", 0);
    e->packetFrames = Get<UINT32>(j, "packetFrames", e->mixFormat.Format.nSamplesPerSec / 100);
    if (e->packetFrames == 0)
        Fail("endpoint " + Narrow(e->id) + ": packetFrames must not be 0");
    e->speech = ParseSpeech(Get<json>(j, "speech", json::object()), baseFolder);
    std::string speechError;
    if (!RenderSpeech(e->speech, &e->speechSamples, &speechError))
        Fail("endpoint " + Narrow(e->id) + ": speech: " + speechError + " (" + Narrow(e->speech.wavPath) + ")");
    if (e->speech.keywordEndSeconds &&
        *e->speech.keywordEndSeconds * kSpeechRate > static_cast<double>(e->speechSamples.size()))
        Fail("endpoint " + Narrow(e->id) + ": speech: keywordEndSeconds lies beyond the end of the speech");
    if (e->speech.noiseDbfs) {
        e->noise.emplace(*e->speech.noiseDbfs, NoiseSeed(e->id));
        AddBackgroundNoise(&e->speechSamples, *e->noise);
    }
    const std::string signal = Get<std::string>(j, "captureSignal", "silence");
    if (signal != "silence" && signal != "speech")
        Fail("endpoint " + Narrow(e->id) + ": captureSignal must be silence or speech");
    e->captureSpeech = signal == "speech";

    auto d = std::make_shared<Device>();
    d->id = e->id;
    d->isEndpoint = true;
    PartModel c;
    c.key = "connector";
    c.isConnector = true;
    c.localId = kConnectorLocalIdBase;
    c.connectorType = Physical_Internal;
    c.flow = e->flow == eCapture ? Out : In;
    c.name = e->name;
    d->parts.push_back(std::move(c));
    d->IndexConnectors();
    if (j.contains("reportedId")) {
        d->reportedId = Widen(j["reportedId"].get<std::string>());
        d->hasReportedId = true;
    }
    e->device = std::move(d);
    return e;
}

std::wstring FolderOf(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The system's text for a failure, with its code: "Access denied. (0x80070005)".
std::string SystemMessage(HRESULT hr)
{
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message(text ? text : "", n);
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
    return (message.empty() ? std::string("error") : message) + " (" + code + ")";
}

} // namespace

// --- Device -----------------------------------------------------------------

size_t Device::FindPart(const std::string& key) const noexcept
{
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].key == key)
            return i;
    return npos;
}

void Device::IndexConnectors()
{
    connectorParts.clear();
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].isConnector)
            connectorParts.push_back(i);
}

size_t Device::ConnectorCount() const noexcept
{
    return connectorParts.size();
}

size_t Device::ConnectorPart(size_t index) const noexcept
{
    return index < connectorParts.size() ? connectorParts[index] : npos;
}

size_t Device::SubunitCount() const noexcept { return parts.size() - ConnectorCount(); }

size_t Device::SubunitPart(size_t index) const noexcept
{
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parts[i].isConnector && index-- == 0)
            return i;
    return npos;
}

// --- Machine ----------------------------------------------------------------

std::shared_ptr<Endpoint> Machine::FindEndpoint(const std::wstring& id) const noexcept
{
    for (const auto& e : endpoints)
        if (e->id == id)
            return e;
    return nullptr;
}

std::shared_ptr<Device> Machine::FindDevice(const std::wstring& id) const noexcept
{
    for (const auto& d : devices)
        if (d->id == id)
            return d;
    return nullptr;
}

namespace {

std::mutex g_machineMutex;
std::shared_ptr<Machine> g_machine;
std::atomic<unsigned> g_generation{0};

// Lock order: g_defaultMutex before g_machineMutex. Settled once the prefix's
// default machine was loaded (or found absent) or a machine was set by hand.
std::mutex g_defaultMutex;
std::atomic<bool> g_defaultSettled{false};
std::string* g_defaultError = new std::string;

std::shared_ptr<Machine> LoadDefaultMachine(const std::wstring& path, std::string* error)
{
    std::string why;
    auto machine = LoadMachineFile(path, &why);
    if (!machine)
        *error = "default machine " + Narrow(path) + ": " + why;
    return machine;
}

void SettleDefaultMachine() noexcept
{
    if (g_defaultSettled.load())
        return;
    std::lock_guard lock(g_defaultMutex);
    if (g_defaultSettled.load())
        return;
    std::shared_ptr<Machine> machine;
    std::wstring path;
    HKEY root = nullptr;
    DWORD changes = 0;
    try {
        path = DefaultMachinePath(&root);
        if (!path.empty())
            machine = LoadDefaultMachine(path, g_defaultError);
        if (machine)
            changes = ApplyRecordedChanges(*machine, root);
    } catch (...) {
        // Out of memory: the empty machine, as when the value is absent.
        machine.reset();
    }
    bool installed = false;
    {
        std::lock_guard machineLock(g_machineMutex);
        // Nobody has seen a machine yet, so installing it is no change for the
        // OnMachineChanged hooks; a machine set by hand meanwhile wins.
        if (!g_machine && machine) {
            g_machine = std::move(machine);
            installed = true;
        }
        g_defaultSettled = true;
    }
    if (installed) {
        HearOutsideKeywordNow();
        FollowPrefixChanges(path, root, changes);
    }
}

constexpr size_t kMaxHooks = 16;
void (*g_hooks[kMaxHooks])() = {};
std::atomic<size_t> g_hookCount{0};

} // namespace

std::shared_ptr<Machine> CurrentMachine() noexcept
{
    SettleDefaultMachine();
    std::lock_guard lock(g_machineMutex);
    if (!g_machine) {
        // An empty machine needs no allocation beyond the object itself; if even
        // that fails the caller sees no endpoints.
        try {
            g_machine = std::make_shared<Machine>();
        } catch (...) {
            static Machine empty;
            return std::shared_ptr<Machine>(&empty, [](Machine*) {});
        }
    }
    return g_machine;
}

void ReplaceMachine(std::shared_ptr<Machine> machine, bool reset) noexcept
{
    {
        std::lock_guard lock(g_machineMutex);
        g_machine = std::move(machine);
        g_defaultSettled = true;
    }
    if (!reset)
        return;
    ++g_generation;
    const size_t n = g_hookCount.load();
    for (size_t i = 0; i < n; ++i)
        g_hooks[i]();
}

std::shared_ptr<Machine> CopyMachine(const Machine& m)
{
    auto copy = std::make_shared<Machine>();
    copy->endpoints = m.endpoints;
    for (const auto& d : m.devices)
        copy->devices.push_back(d->isEndpoint ? d : std::make_shared<Device>(*d));
    copy->sections = m.sections;
    copy->defaults = m.defaults;
    return copy;
}

const char* DefaultMachineError() noexcept
{
    SettleDefaultMachine();
    return g_defaultError->c_str();
}

std::wstring DefaultMachinePath(HKEY* root)
{
    // Per user first: a standard user can name a machine of their own, where
    // the machine-wide value needs an administrator.
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t path[MAX_PATH];
        DWORD size = sizeof(path);
        if (::RegGetValueW(hive, VC_MACHINE_KEY, VC_MACHINE_VALUE, RRF_RT_REG_SZ, nullptr, path, &size) ==
            ERROR_SUCCESS) {
            if (root)
                *root = hive;
            return path;
        }
    }
    return std::wstring();
}

std::shared_ptr<Machine> LoadMachineFile(const std::wstring& path, std::string* error, HRESULT* result)
{
    HRESULT ignored;
    HRESULT& hr = result ? *result : ignored;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        hr = E_INVALIDARG;
        *error = "a folder, not a description file";
        return nullptr;
    }
    std::string text;
    std::wstring fullPath;
    hr = ReadMachineFile(path.c_str(), &text, &fullPath);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
        *error = "no such file";
        return nullptr;
    }
    if (FAILED(hr)) {
        *error = "cannot read the file: " + SystemMessage(hr);
        return nullptr;
    }
    auto machine = std::make_shared<Machine>();
    hr = ParseMachine(text, machine.get(), error, nullptr, fullPath);
    if (FAILED(hr))
        return nullptr;
    return machine;
}

HRESULT ReadMachineFile(const wchar_t* path, std::string* text, std::wstring* fullPath)
{
    HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return HRESULT_FROM_WIN32(::GetLastError());
    try {
        char buffer[4096];
        DWORD read = 0;
        while (::ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
            text->append(buffer, read);
        ::CloseHandle(file);
    } catch (...) {
        ::CloseHandle(file);
        throw;
    }
    wchar_t full[MAX_PATH];
    const DWORD n = ::GetFullPathNameW(path, MAX_PATH, full, nullptr);
    *fullPath = n && n < MAX_PATH ? std::wstring(full) : std::wstring(path);
    return S_OK;
}

unsigned MachineGeneration() noexcept { return g_generation.load(); }

void OnMachineChanged(void (*fn)()) noexcept
{
    static std::mutex hookMutex;
    std::lock_guard lock(hookMutex);
    const size_t n = g_hookCount.load();
    for (size_t i = 0; i < n; ++i)
        if (g_hooks[i] == fn)
            return;
    if (n < kMaxHooks) {
        g_hooks[n] = fn;
        g_hookCount = n + 1;
    }
}

HRESULT ParseMachine(const std::string& text, Machine* m, std::string* error,
                     std::vector<std::shared_ptr<Endpoint>>* added, const std::wstring& sourcePath) noexcept
{
    try {
        if (std::string where; !JsonNestingWithin(text, kMaxJsonNesting, &where))
            Fail("nested deeper than " + std::to_string(kMaxJsonNesting) + " levels at " + where);
        const json j = json::parse(text);
        if (!j.is_object())
            Fail("a machine description is a JSON object");
        std::string unknownKey;
        if (!CheckDescriptionKeys(j, &unknownKey))
            Fail(unknownKey);
        const std::wstring base = FolderOf(sourcePath);
        std::vector<std::shared_ptr<Endpoint>> endpoints;
        for (const auto& dj : Get<json>(j, "devices", json::array())) {
            auto d = ParseDevice(dj);
            if (m->FindDevice(d->id))
                Fail("device " + Narrow(d->id) + " twice");
            m->devices.push_back(std::move(d));
        }
        std::vector<std::pair<std::shared_ptr<Endpoint>, json>> pending;
        for (const auto& ej : Get<json>(j, "endpoints", json::array())) {
            auto e = ParseEndpoint(ej, base);
            if (m->FindEndpoint(e->id) || m->FindDevice(e->id))
                Fail("endpoint " + Narrow(e->id) + " twice");
            m->devices.push_back(e->device);
            m->endpoints.push_back(e);
            endpoints.push_back(e);
            if (ej.contains("connectedTo"))
                pending.emplace_back(e, ej["connectedTo"]);
            for (const auto& role : Get<json>(ej, "default", json::array()))
                m->defaults[e->flow][Lookup(role, kRoles, "role")] = e->id;
        }
        for (const auto& [e, ref] : pending)
            Connect(*m, PartRef{e->id, 0}, ResolvePart(*m, ref, endpoints));
        for (const auto& c : Get<json>(j, "connections", json::array()))
            Connect(*m, ResolvePart(*m, c.at("from"), endpoints), ResolvePart(*m, c.at("to"), endpoints));
        for (const auto& [key, value] : j.items()) {
            if (key != "endpoints" && key != "devices" && key != "connections") {
                std::string why;
                if (!CheckSection(key, value, &why))
                    Fail(why);
                m->sections[key] = value;
            }
        }
        if (added)
            *added = std::move(endpoints);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        try {
            *error = e.what();
        } catch (...) {
        }
        return E_INVALIDARG;
    }
}

std::shared_ptr<Device> FindDetectorDevice(const Machine& m, const wchar_t* name) noexcept
{
    try {
        if (!name) {
            for (const auto& d : m.devices)
                if (d->detector)
                    return d;
            return nullptr;
        }
        if (auto d = m.FindDevice(name); d && d->detector)
            return d;
        // An endpoint: follow its connections, device by device, breadth first.
        auto start = m.FindEndpoint(name);
        if (!start)
            return nullptr;
        std::vector<std::shared_ptr<Device>> queue{start->device};
        for (size_t i = 0; i < queue.size(); ++i) {
            if (queue[i]->detector)
                return queue[i];
            for (const auto& p : queue[i]->parts) {
                if (!p.connectedTo)
                    continue;
                auto next = m.FindDevice(p.connectedTo->device);
                if (next && std::find(queue.begin(), queue.end(), next) == queue.end())
                    queue.push_back(next);
            }
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Endpoint> EndpointOfDevice(const Machine& m, const Device& device) noexcept
{
    for (const auto& e : m.endpoints) {
        auto d = FindDetectorDevice(m, e->id.c_str());
        if (d.get() == &device)
            return e;
    }
    return nullptr;
}

// --- Components -------------------------------------------------------------

nlohmann::json MachineSection(const std::string& name)
{
    auto m = CurrentMachine();
    auto it = m->sections.find(name);
    return it == m->sections.end() ? nlohmann::json() : *it;
}

std::vector<std::wstring> EndpointIds()
{
    std::vector<std::wstring> ids;
    for (const auto& e : CurrentMachine()->endpoints)
        ids.push_back(e->id);
    return ids;
}

size_t BufferedSpeechFrames(const std::wstring& endpointId)
{
    auto e = CurrentMachine()->FindEndpoint(endpointId);
    if (!e)
        return 0;
    std::lock_guard lock(e->speechMutex);
    return e->buffered.size() - e->readPos;
}

size_t ReadBufferedSpeech(const std::wstring& endpointId, float* out, size_t frames)
{
    auto e = CurrentMachine()->FindEndpoint(endpointId);
    if (!e || !out)
        return 0;
    std::lock_guard lock(e->speechMutex);
    const size_t n = std::min(frames, e->buffered.size() - e->readPos);
    std::copy_n(e->buffered.begin() + static_cast<ptrdiff_t>(e->readPos), n, out);
    e->readPos += n;
    return n;
}

std::vector<float> SpeechSourceSamples(const std::wstring& endpointId)
{
    auto e = CurrentMachine()->FindEndpoint(endpointId);
    if (!e)
        return {};
    return e->speechSamples;
}

bool FillBackgroundNoise(const std::wstring& endpointId, float* out, size_t frames)
{
    auto e = CurrentMachine()->FindEndpoint(endpointId);
    if (!e)
        return false;
    std::lock_guard lock(e->speechMutex);
    if (!e->noise)
        return false;
    for (size_t i = 0; i < frames; ++i)
        out[i] = e->noise->Next();
    return true;
}

} // namespace vcodec
