// Builds machine descriptions of the virtual codec in code (header only; needs
// nlohmann-json). The JSON format is described in vcodec.h.
//
//     vcodec::MachineBuilder m;
//     auto mic = m.AddKeywordMicrophone("mic");
//     m.Endpoint(mic.endpoint)["packetFrames"] = 160;
//     ASSERT_EQ(S_OK, m.Load());
//
// The common shapes:
// - AddKeywordMicrophone: a capture endpoint (form factor microphone) connected
//   to a topology filter (jack -> volume -> mute -> bridge) whose bridge leads
//   to a wave filter (bridge -> adc -> streaming Software_IO pin 1) that also
//   has a keyword-detector pin 2 of category KSNODETYPE_OrvKeywordDetector.
// - AddMicrophone: the same without the detector pin.
// - AddRenderEndpoint: speakers behind one filter (Software_IO pin -> volume
//   -> speaker jack).
// - AddHeadset: a USB headset: a capture endpoint (form factor headset) and a
//   render endpoint (headphones), each behind a filter of its own.
#pragma once

#include "vcodec/vcodec.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace vcodec {

// IDs of what one shape added. Empty where the shape has no such part.
struct Shape
{
    std::string endpoint;     // endpoint ID
    std::string topology;     // topology filter device ID
    std::string wave;         // filter device with the streaming pin (and the detector)
    std::string renderEndpoint; // headsets: the render endpoint

    std::wstring EndpointId() const { return Wide(endpoint); }
    std::wstring WaveId() const { return Wide(wave); }
    std::wstring TopologyId() const { return Wide(topology); }
    std::wstring RenderEndpointId() const { return Wide(renderEndpoint); }

    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
};

// Options of the microphone shapes.
struct MicOptions
{
    std::string name = "Microphone Array (Orvane High Definition Audio)";
    std::string formFactor = "microphone";
    std::string state = "active";
    bool detector = true;
    // Adds an audio-engine node whose offload pin is the streaming pin, so that
    // the streaming pin is the final Software_IO connector of the walk.
    bool audioEngine = false;
    std::string patternType = VC_ADAPTER_CLSID_STRING;
};

class MachineBuilder
{
public:
    MachineBuilder()
        : m_doc{{"endpoints", nlohmann::json::array()},
                {"devices", nlohmann::json::array()},
                {"connections", nlohmann::json::array()}}
    {
    }

    // --- Plain building blocks ---------------------------------------------------

    nlohmann::json& AddEndpoint(nlohmann::json endpoint)
    {
        m_doc["endpoints"].push_back(std::move(endpoint));
        return m_doc["endpoints"].back();
    }
    nlohmann::json& AddDevice(nlohmann::json device)
    {
        m_doc["devices"].push_back(std::move(device));
        return m_doc["devices"].back();
    }
    void Connect(const std::string& fromDevice, const std::string& fromPart, const std::string& toDevice,
                 const std::string& toPart)
    {
        m_doc["connections"].push_back({{"from", {{"device", fromDevice}, {"part", fromPart}}},
                                        {"to", {{"device", toDevice}, {"part", toPart}}}});
    }
    // The endpoint or device with this ID, to change it after a shape made it.
    nlohmann::json& Endpoint(const std::string& id) { return Find("endpoints", id); }
    nlohmann::json& Device(const std::string& id) { return Find("devices", id); }
    // A top-level section ("adapter", "apo", "capture").
    nlohmann::json& Section(const std::string& name) { return m_doc[name]; }

    // --- Common shapes ------------------------------------------------------------

    Shape AddKeywordMicrophone(const std::string& tag = "mic", MicOptions options = {})
    {
        Shape s;
        s.endpoint = EndpointIdFor(tag);
        s.topology = "{2}.\\\\?\\VCODEC#" + tag + "#TOPOLOGY";
        s.wave = "{2}.\\\\?\\VCODEC#" + tag + "#WAVE";

        AddEndpoint({{"id", s.endpoint},
                     {"name", options.name},
                     {"flow", "capture"},
                     {"state", options.state},
                     {"formFactor", options.formFactor},
                     {"connectedTo", {{"device", s.topology}, {"part", "jack"}}}});
        AddDevice({{"id", s.topology},
                   {"parts",
                    {Connector("jack", 0, "physical_external", "in", "microphone", "Microphone Jack"),
                     Subunit("volume", 0, "volume"), Subunit("mute", 1, "mute"),
                     Connector("bridge", 1, "software_fixed", "out", "", "Topology Bridge")}},
                   {"links", Links({{"jack", "volume"}, {"volume", "mute"}, {"mute", "bridge"}})}});
        nlohmann::json waveParts = {Connector("bridge", 0, "software_fixed", "in", "", "Wave Bridge"),
                                    Subunit("adc", 0, "adc"),
                                    Connector("capture", 1, "software_io", "out", "capture", "Capture")};
        nlohmann::json& wave = AddDevice({{"id", s.wave},
                                          {"parts", waveParts},
                                          {"links", Links({{"bridge", "adc"}, {"adc", "capture"}})}});
        if (options.detector) {
            wave["parts"].push_back(
                Connector("keyword", 2, "software_io", "out", "orv_keyword_detector", "Keyword Detector"));
            wave["detector"] = {{"pin", 2}, {"patternTypes", {options.patternType}}};
        }
        if (options.audioEngine)
            wave["audioEngines"] = {{{"node", 0}, {"hostPin", 3}, {"offloadPin", 1}, {"loopbackPin", 4}}};
        Connect(s.topology, "bridge", s.wave, "bridge");
        return s;
    }

    Shape AddMicrophone(const std::string& tag = "mic2", MicOptions options = {})
    {
        options.detector = false;
        if (options.name == MicOptions{}.name)
            options.name = "Microphone (USB Audio Device)";
        return AddKeywordMicrophone(tag, options);
    }

    Shape AddRenderEndpoint(const std::string& tag = "speakers", const std::string& formFactor = "speakers")
    {
        Shape s;
        s.endpoint = "{0.0.0.00000000}.{vcodec-" + tag + "}";
        s.wave = "{2}.\\\\?\\VCODEC#" + tag + "#RENDER";
        AddEndpoint({{"id", s.endpoint},
                     {"name", "Speakers (" + tag + ")"},
                     {"flow", "render"},
                     {"formFactor", formFactor},
                     {"connectedTo", {{"device", s.wave}, {"part", "speaker"}}}});
        AddDevice({{"id", s.wave},
                   {"parts",
                    {Connector("playback", 0, "software_io", "in", "audio", "Playback"),
                     Subunit("volume", 0, "volume"),
                     Connector("speaker", 1, "physical_external", "out", "speaker", "Speaker Jack")}},
                   {"links", Links({{"playback", "volume"}, {"volume", "speaker"}})}});
        return s;
    }

    // A USB headset; with detector, its capture filter also has a keyword pin.
    Shape AddHeadset(const std::string& tag = "headset", bool detector = false)
    {
        Shape s;
        s.endpoint = EndpointIdFor(tag);
        s.wave = "{2}.\\\\?\\USB#VCODEC_" + tag + "#CAPTURE";
        AddEndpoint({{"id", s.endpoint},
                     {"name", "Headset Microphone (" + tag + ")"},
                     {"flow", "capture"},
                     {"formFactor", "headset"},
                     {"connectedTo", {{"device", s.wave}, {"part", "mic"}}}});
        nlohmann::json& capture =
            AddDevice({{"id", s.wave},
                       {"parts",
                        {Connector("mic", 0, "physical_external", "in", "microphone", "Headset Microphone"),
                         Subunit("volume", 0, "volume"),
                         Connector("capture", 1, "software_io", "out", "capture", "Capture")}},
                       {"links", Links({{"mic", "volume"}, {"volume", "capture"}})}});
        if (detector) {
            capture["parts"].push_back(
                Connector("keyword", 2, "software_io", "out", "orv_keyword_detector", "Keyword Detector"));
            capture["detector"] = {{"pin", 2}};
        }
        s.renderEndpoint = AddRenderEndpoint(tag + "-out", "headphones").endpoint;
        return s;
    }

    // --- Output -------------------------------------------------------------------

    const nlohmann::json& Doc() const { return m_doc; }
    std::string Json() const { return m_doc.dump(2); }
    HRESULT Load() const { return VcLoadMachine(Json().c_str()); }
    // For VcAddEndpoints: the same description, added to the running machine.
    HRESULT AddToMachine() const { return VcAddEndpoints(Json().c_str()); }

    static std::string EndpointIdFor(const std::string& tag) { return "{0.0.1.00000000}.{vcodec-" + tag + "}"; }

    static nlohmann::json Connector(const std::string& key, unsigned pin, const std::string& type,
                                    const std::string& flow, const std::string& subtype, const std::string& name)
    {
        nlohmann::json c = {{"key", key}, {"kind", "connector"}, {"pin", pin},
                            {"type", type}, {"flow", flow},      {"name", name}};
        if (!subtype.empty())
            c["subtype"] = subtype;
        return c;
    }
    // [[a, b], ...]: b is outgoing of a. (A braced list of string pairs alone
    // would read as a JSON object.)
    static nlohmann::json Links(std::initializer_list<std::pair<const char*, const char*>> links)
    {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& [a, b] : links)
            out.push_back(nlohmann::json::array({a, b}));
        return out;
    }
    static nlohmann::json Subunit(const std::string& key, unsigned node, const std::string& subtype)
    {
        return {{"key", key}, {"kind", "subunit"}, {"node", node}, {"subtype", subtype}, {"name", key}};
    }

private:
    nlohmann::json& Find(const char* list, const std::string& id)
    {
        for (auto& item : m_doc[list])
            if (item["id"] == id)
                return item;
        throw std::out_of_range("machine builder: no " + std::string(list) + " entry " + id);
    }
    nlohmann::json m_doc;
};

} // namespace vcodec
