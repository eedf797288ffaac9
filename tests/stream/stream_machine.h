// Machines of the virtual codec for the stream tests: one capture endpoint
// whose filter has an audio engine and a Software_IO connector, with the mix
// format and the audio-client sizes a test asks for.
#pragma once

#include <windows.h>

#include <string>

#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"
#include "support/test_support.h"
#include "support/virtual_codec_test.h"

namespace orv::test {

inline constexpr wchar_t kStreamEndpoint[] = L"{0.0.1.00000000}.{7d3e0c51-5a1b-4c2e-9f40-0e6a2b9c1d01}";
inline constexpr wchar_t kStreamFilter[] = L"{2}.\\\\?\\hdaudio#func_01&ven_orv#stream_filter";

struct StreamMachine
{
    UINT32 rate = 48000;
    UINT32 channels = 2;
    UINT32 bufferFrames = 24000;
    UINT32 packetFrames = 480;
    bool withDetector = true;
};

// The filter: bridge pin 0 (to the endpoint) -> audio engine node 5 ->
// Software_IO pin 3 (capture, the engine's offload pin) and the keyword
// detector's Software_IO pin 2.
inline std::string StreamMachineJson(const StreamMachine& m)
{
    std::string json = R"json({
  "endpoints": [ {
    "id": "{0.0.1.00000000}.{7d3e0c51-5a1b-4c2e-9f40-0e6a2b9c1d01}",
    "name": "Microphone Array (Orvane)",
    "flow": "capture", "formFactor": "microphone",
    "connectedTo": { "device": "{2}.\\\\?\\hdaudio#func_01&ven_orv#stream_filter", "part": "bridge" },
    "mixFormat": { "rate": RATE, "channels": CHANNELS, "bits": 32, "float": true, "channelMask": 0 },
    "bufferFrames": BUFFER, "packetFrames": PACKET
  } ],
  "devices": [ {
    "id": "{2}.\\\\?\\hdaudio#func_01&ven_orv#stream_filter",
    "parts": [
      { "key": "bridge", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
      { "key": "kwd", "kind": "connector", "pin": 2, "type": "software_io", "flow": "out",
        "subtype": "orv_keyword_detector" },
      { "key": "engine", "kind": "subunit", "node": 5 },
      { "key": "swio", "kind": "connector", "pin": 3, "type": "software_io", "flow": "out",
        "subtype": "capture" }
    ],
    "links": [ ["bridge", "engine"], ["engine", "swio"], ["engine", "kwd"] ],
    DETECTOR
    "audioEngines": [ { "node": 5, "hostPin": 1, "offloadPin": 3, "loopbackPin": 4 } ]
  } ]
})json";
    auto replace = [&json](const std::string& what, const std::string& with) {
        json.replace(json.find(what), what.size(), with);
    };
    replace("RATE", std::to_string(m.rate));
    replace("CHANNELS", std::to_string(m.channels));
    replace("BUFFER", std::to_string(m.bufferFrames));
    replace("PACKET", std::to_string(m.packetFrames));
    replace("DETECTOR", m.withDetector ? R"("detector": { "pin": 2 },)" : "");
    return json;
}

// The virtual-codec fixture with a stream machine loaded on the stepped clock.
class VirtualCodecFixture : public VirtualCodecTest
{
protected:
    void Load(const StreamMachine& m)
    {
        ASSERT_EQ(S_OK, ::VcLoadMachine(StreamMachineJson(m).c_str())) << ::VcLastError();
        ASSERT_HR(S_OK, ::VcSetClockMode(VcClockStepped));
    }
};

} // namespace orv::test
