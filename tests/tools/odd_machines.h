// Machines of the virtual codec with odd topologies, and machines broken at
// one link of the chain the DLL depends on, for the tests of `wovctl capture`
// and `wovctl doctor`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vcodec/machine_builder.h"

namespace orv::test {

using vcodec::MachineBuilder;

inline nlohmann::json& PartOf(MachineBuilder& m, const std::string& device, const std::string& key)
{
    for (auto& part : m.Device(device)["parts"])
        if (part["key"] == key)
            return part;
    throw std::out_of_range("no part " + key);
}

struct NamedMachine
{
    const char* name;
    std::function<MachineBuilder()> build;
};

// Topologies the DLL copes with that no shipped machine shows.
inline std::vector<NamedMachine> OddMachines()
{
    return {
        {"two keyword microphones, the first one's probe failing",
         [] {
             MachineBuilder m;
             auto first = m.AddKeywordMicrophone("front");
             m.AddKeywordMicrophone("rear", vcodec::MicOptions{.name = "Rear Microphone"});
             m.Device(first.wave)["detector"]["probeFails"] = true;
             m.AddRenderEndpoint();
             return m;
         }},
        {"a USB headset with a detector pin, enumerated before the keyword microphone",
         [] {
             MachineBuilder m;
             m.AddHeadset("headset", true);
             m.AddKeywordMicrophone("mic", vcodec::MicOptions{.audioEngine = true});
             return m;
         }},
        {"a diamond of subunits before the streaming and detector pins",
         [] {
             MachineBuilder m;
             auto mic = m.AddKeywordMicrophone("mic");
             auto& wave = m.Device(mic.wave);
             wave["parts"] = {
                 MachineBuilder::Connector("bridge", 0, "software_fixed", "in", "", "Wave Bridge"),
                 MachineBuilder::Subunit("adc", 0, "adc"),
                 MachineBuilder::Subunit("left", 1, "mux"),
                 MachineBuilder::Subunit("right", 2, "mux"),
                 MachineBuilder::Subunit("sum", 3, "sum"),
                 MachineBuilder::Connector("capture", 1, "software_io", "out", "capture", "Capture"),
                 MachineBuilder::Connector("keyword", 2, "software_io", "out", "orv_keyword_detector", "Keyword"),
             };
             // The keyword pin lists its incoming parts right before left,
             // against the parts' order; the speech stream asks the audio
             // engine of its first incoming part, so the order shows.
             wave["links"] = MachineBuilder::Links({{"bridge", "adc"},
                                                    {"adc", "left"},
                                                    {"adc", "right"},
                                                    {"right", "keyword"},
                                                    {"left", "keyword"},
                                                    {"left", "sum"},
                                                    {"right", "sum"},
                                                    {"sum", "capture"}});
             wave["audioEngines"] = {{{"node", 3}, {"hostPin", 5}, {"offloadPin", 1}, {"loopbackPin", 6}},
                                     {{"node", 2}, {"hostPin", 7}, {"offloadPin", 2}, {"loopbackPin", 8}}};
             return m;
         }},
        {"parts lists that fail or claim more parts than they hold",
         [] {
             MachineBuilder m;
             auto mic = m.AddKeywordMicrophone("mic");
             auto& wave = m.Device(mic.wave);
             wave["parts"].push_back(MachineBuilder::Subunit("dead end", 5, "volume"));
             wave["links"] = MachineBuilder::Links(
                 {{"bridge", "dead end"}, {"bridge", "adc"}, {"adc", "capture"}, {"adc", "keyword"}});
             PartOf(m, mic.wave, "dead end")["outgoingResult"] = "0x8007001F";
             PartOf(m, mic.wave, "adc")["listCount"] = 5;
             PartOf(m, mic.topology, "mute")["incomingResult"] = "0x80004005";
             return m;
         }},
    };
}

} // namespace orv::test
