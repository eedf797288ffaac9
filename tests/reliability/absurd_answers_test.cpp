// Absurd platform answers, as a table, through COM: kernel-streaming replies
// with wrong or zero byte counts and wrapped item counts, mix formats with
// zero or huge rates, channels, bits, block align or cbSize, capture packets
// of 0x7FFFFFFF and 0xFFFFFFFF frames whose data is one frame before a
// no-access page, an empty and a 32,767-character endpoint ID, huge fan-out,
// dead ends and lying counts in a topology, and a buffer of 0xFFFFFFFF frames. Each row runs
// the full client run and must give a clean error or a sound result, never a
// crash, hang or read out of bounds, and leave nothing behind.
#include <windows.h>
#include <audioclient.h>
#include <ks.h>
#include <mmreg.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/apo.h"
#include "platform/ks_audio.h"
#include "sweep_fixture.h"

namespace orv::test {
namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const GUID kAdapterClsid = {0x16621791, 0x7c0c, 0x46d1, {0xba, 0xab, 0x4f, 0x33, 0x96, 0x61, 0x8b, 0xad}};
const GUID kFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

Outcome* Find(std::vector<Outcome>& e, const char* name, int packet = 0)
{
    for (Outcome& o : e)
        if (o.name == name && o.packet == packet)
            return &o;
    return nullptr;
}

void DropPackets(std::vector<Outcome>& e)
{
    std::erase_if(e, [](const Outcome& o) {
        return o.step == Step::NextPacketSize || o.step == Step::GetBuffer || o.step == Step::ReleaseBuffer;
    });
}

// No keyword endpoint is found: nothing to arm, nothing to open.
void NoKeywordEndpoint(std::vector<Outcome>& e)
{
    Find(e, "IsKwsSupported")->value = 0;
    Find(e, "ArmKeywordSpotter")->hr = E_FAIL;
    Find(e, "Detection")->hr = S_FALSE;
    Outcome* open = Find(e, "OpenBufferedSpeechStream");
    open->hr = E_INVALIDARG;
    open->value = 0;
    DropPackets(e);
}

void OpenFails(std::vector<Outcome>& e, HRESULT hr)
{
    Outcome* open = Find(e, "OpenBufferedSpeechStream");
    open->hr = hr;
    open->value = 0;
    DropPackets(e);
}

// Every packet: its size converted, and what GetBuffer hands out.
void Packets(std::vector<Outcome>& e, long next, long buffer)
{
    for (int p = 1; p <= kPackets; ++p) {
        Find(e, "GetNextPacketSize", p)->value = next;
        Find(e, "GetBuffer", p)->value = buffer;
    }
}

HRESULT SupportedPatternsReply(ULONG size, ULONG count, const GUID& type, ULONG cbReturned, bool writeValue = true)
{
    BYTE value[24] = {};
    std::memcpy(value, &size, 4);
    std::memcpy(value + 4, &count, 4);
    std::memcpy(value + 8, &type, 16);
    const VcKsReply reply{S_OK, cbReturned, writeValue ? value : nullptr, writeValue ? 24u : 0u};
    HRESULT hr = VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, &reply);
    if (SUCCEEDED(hr))
        hr = VcSetKsReply(&KSPROPSETID_SoundDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, &reply);
    return hr;
}

HRESULT MixFormat(WORD channels, DWORD rate, WORD bits, WORD blockAlign, WORD cbSize)
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nAvgBytesPerSec = rate * blockAlign;
    f.Format.nBlockAlign = blockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = cbSize;
    f.Samples.wValidBitsPerSample = bits;
    f.SubFormat = kFloat;
    return VcSetMixFormat(RunEndpointId().c_str(), &f.Format);
}

struct Row
{
    const char* name;
    std::function<void(vcodec::MachineBuilder&)> machine; // changes to the run's machine
    std::function<HRESULT()> platform;                   // answers set after the load
    std::function<void(std::vector<Outcome>&)> expect;   // the clean run's results, changed
};

std::string KsDevice(const char* tag, const char* part)
{
    return "{2}.\\\\?\\VCODEC#" + std::string(tag) + "#" + part;
}

// The keyword microphone's topology filter, rebuilt: its jack leads to n
// subunits; the first `deadEnds` of them lead nowhere, the others to the bridge.
void FanOut(vcodec::MachineBuilder& m, int n, int deadEnds)
{
    nlohmann::json& topology = m.Device(KsDevice("kws", "TOPOLOGY"));
    nlohmann::json parts = nlohmann::json::array();
    nlohmann::json links = nlohmann::json::array();
    parts.push_back(vcodec::MachineBuilder::Connector("jack", 0, "physical_external", "in", "microphone", "Jack"));
    for (int i = 0; i < n; ++i) {
        const std::string key = "node" + std::to_string(i);
        parts.push_back(vcodec::MachineBuilder::Subunit(key, static_cast<unsigned>(i), "volume"));
        links.push_back({"jack", key});
        if (i >= deadEnds)
            links.push_back({key, "bridge"});
    }
    parts.push_back(vcodec::MachineBuilder::Connector("bridge", 1, "software_fixed", "out", "", "Bridge"));
    topology["parts"] = parts;
    topology["links"] = links;
}

const Row kRows[] = {
    // Kernel-streaming replies.
    {"supported patterns: success, 0 bytes returned, nothing written", nullptr,
     [] { return SupportedPatternsReply(0, 0, GUID_NULL, 0, false); }, NoKeywordEndpoint},
    {"supported patterns: size and count 0xFFFFFFFF, 0xFFFFFFFF bytes returned", nullptr,
     [] { return SupportedPatternsReply(0xFFFFFFFF, 0xFFFFFFFF, kAdapterClsid, 0xFFFFFFFF); }, [](auto&) {}},
    // A GUID behind a count of 0 is not a pattern type the driver supports.
    {"supported patterns: a count of 0 with a pattern type behind it", nullptr,
     [] { return SupportedPatternsReply(8, 0, kAdapterClsid, 8); }, NoKeywordEndpoint},
    {"supported patterns: a pattern type registered nowhere", nullptr,
     [] {
         const GUID nowhere = {0x0badc0de, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
         return SupportedPatternsReply(24, 1, nowhere, 24);
     },
     NoKeywordEndpoint},
    {"binding probe: success with 0 bytes returned", nullptr,
     [] {
         const VcKsReply reply{S_OK, 0, nullptr, 0};
         return VcSetKsReply(&KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_TIMESTAMP, &reply);
     },
     [](auto&) {}},
    {"audio-engine descriptor: success with 0 bytes returned, nothing written", nullptr,
     [] {
         const VcKsReply reply{S_OK, 0, nullptr, 0};
         return VcSetKsReply(&KSPROPSETID_AudioEngine, KSPROPERTY_AUDIOENGINE_DESCRIPTOR, &reply);
     },
     [](auto&) {}},
    {"audio-engine descriptor: pins 0xFFFFFFFF, 0xFFFFFFFF bytes returned", nullptr,
     [] {
         const BYTE pins[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
         const VcKsReply reply{S_OK, 0xFFFFFFFF, pins, sizeof(pins)};
         return VcSetKsReply(&KSPROPSETID_AudioEngine, KSPROPERTY_AUDIOENGINE_DESCRIPTOR, &reply);
     },
     [](auto&) {}},
    // Mix formats.
    {"mix format: rate 0", nullptr, [] { return MixFormat(2, 0, 32, 8, 22); },
     [](auto& e) { OpenFails(e, AUDCLNT_E_UNSUPPORTED_FORMAT); }},
    {"mix format: rate 1 Hz, so that the 24000-frame buffer holds 24000 s", nullptr,
     [] { return MixFormat(2, 1, 32, 8, 22); }, [](auto& e) { OpenFails(e, AUDCLNT_E_BUFFER_SIZE_ERROR); }},
    {"mix format: rate 0xFFFFFFFF, so that the buffer holds no client frame", nullptr,
     [] { return MixFormat(2, 0xFFFFFFFF, 32, 8, 22); },
     [](auto& e) { OpenFails(e, APOERR_INVALID_OUTPUT_MAXFRAMECOUNT); }},
    {"mix format: 0 channels", nullptr, [] { return MixFormat(0, 48000, 32, 0, 22); },
     [](auto& e) { OpenFails(e, AUDCLNT_E_UNSUPPORTED_FORMAT); }},
    {"mix format: 65535 channels", nullptr, [] { return MixFormat(0xFFFF, 48000, 32, 0xFFFC, 22); },
     [](auto& e) { OpenFails(e, AUDCLNT_E_UNSUPPORTED_FORMAT); }},
    {"mix format: 0 bits", nullptr, [] { return MixFormat(2, 48000, 0, 8, 22); },
     [](auto& e) { OpenFails(e, AUDCLNT_E_UNSUPPORTED_FORMAT); }},
    {"mix format: 65535 bits", nullptr, [] { return MixFormat(2, 48000, 0xFFFF, 8, 22); },
     [](auto& e) { OpenFails(e, AUDCLNT_E_UNSUPPORTED_FORMAT); }},
    {"mix format: block align 0", nullptr, [] { return MixFormat(2, 48000, 32, 0, 22); },
     [](auto& e) { OpenFails(e, AUDCLNT_E_UNSUPPORTED_FORMAT); }},
    {"mix format: block align 65535", nullptr, [] { return MixFormat(2, 48000, 32, 0xFFFF, 22); },
     [](auto& e) { OpenFails(e, AUDCLNT_E_UNSUPPORTED_FORMAT); }},
    {"mix format: cbSize 65535 on a 40-byte block", nullptr, [] { return MixFormat(2, 48000, 32, 8, 0xFFFF); },
     [](auto&) {}},
    // Audio-client sizes and capture packets.
    {"buffer of 0xFFFFFFFF frames", [](auto& m) { m.Endpoint(m.EndpointIdFor("kws"))["bufferFrames"] = 0xFFFFFFFFu; },
     nullptr, [](auto& e) { OpenFails(e, AUDCLNT_E_BUFFER_SIZE_ERROR); }},
    {"capture packets of 0x7FFFFFFF frames, data one frame before a no-access page",
     [](auto& m) { m.Endpoint(m.EndpointIdFor("kws"))["packetFrames"] = 0x7FFFFFFFu; }, nullptr,
     // Each is handed out clamped to the buffer's 8000 client frames; the
     // speech is then read in 8000-frame steps.
     [](auto& e) { Packets(e, 715827882, -1000 - 8000); }},
    {"capture packets of 0xFFFFFFFF frames, data one frame before a no-access page",
     [](auto& m) { m.Endpoint(m.EndpointIdFor("kws"))["packetFrames"] = 0xFFFFFFFFu; }, nullptr,
     [](auto& e) { Packets(e, 1431655765, -1000 - 8000); }},
    // Endpoint IDs.
    {"the keyword endpoint reports an empty ID",
     [](auto& m) { m.Endpoint(m.EndpointIdFor("kws"))["reportedId"] = ""; }, nullptr, NoKeywordEndpoint},
    {"a 32,767-character endpoint ID", nullptr, nullptr, [](auto&) {}},
    // Topologies.
    {"a topology filter with a fan-out of 4000 subunits", [](auto& m) { FanOut(m, 4000, 0); }, nullptr,
     [](auto&) {}},
    {"4000 dead ends before the one path on", [](auto& m) { FanOut(m, 4001, 4000); }, nullptr, [](auto&) {}},
    {"nothing but dead ends", [](auto& m) { FanOut(m, 4000, 4000); }, nullptr, NoKeywordEndpoint},
    {"parts lists that claim 0xFFFFFFFF parts",
     [](auto& m) {
         for (auto& part : m.Device(KsDevice("kws", "TOPOLOGY"))["parts"])
             part["listCount"] = 0xFFFFFFFFu;
         for (auto& part : m.Device(KsDevice("kws", "WAVE"))["parts"])
             part["listCount"] = 0xFFFFFFFFu;
     },
     nullptr, [](auto&) {}},
    // The detector's filter is scanned connector by connector, and a
    // connector that cannot be had fails the walk: no keyword endpoint.
    {"the detector's filter claims 0xFFFFFFFF connectors",
     [](auto& m) { m.Device(KsDevice("kws", "WAVE"))["connectorCount"] = 0xFFFFFFFFu; }, nullptr,
     NoKeywordEndpoint},
    {"the topology filter claims 0xFFFFFFFF connectors",
     [](auto& m) { m.Device(KsDevice("kws", "TOPOLOGY"))["connectorCount"] = 0xFFFFFFFFu; }, nullptr,
     [](auto&) {}},
};

class AbsurdAnswers : public SweepFixture
{
};

TEST_F(AbsurdAnswers, EveryRowGivesACleanErrorOrASoundResult)
{
    ASSERT_NO_FATAL_FAILURE(LoadRunMachine());
    const std::vector<Outcome> clean = RunClient(Host()).outcomes;
    unsigned wrong = 0;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        std::vector<Outcome> expected = clean;
        row.expect(expected);
        const std::string problems = WithCensus([&] {
            std::string problems;
            vcodec::MachineBuilder m = RunMachine();
            if (row.machine)
                row.machine(m);
            if (std::strstr(row.name, "32,767")) {
                // The same machine with the keyword microphone's ID that long.
                std::string json = m.Json();
                const std::string id = vcodec::MachineBuilder::EndpointIdFor("kws");
                const std::string longId = id + std::string(32767 - id.size(), 'x');
                for (size_t at = json.find(id); at != std::string::npos; at = json.find(id, at + longId.size()))
                    json.replace(at, id.size(), longId);
                if (FAILED(VcLoadMachine(json.c_str())))
                    return std::string("\nthe machine was refused: ") + VcLastError();
            } else if (FAILED(m.Load())) {
                return std::string("\nthe machine was refused: ") + VcLastError();
            }
            VcSetClockMode(VcClockStepped);
            if (row.platform && FAILED(row.platform()))
                return std::string("\nthe answer could not be set");
            const LONG liveBefore = VcLiveObjects();
            const RunReport run = RunClient(Host());
            if (expected != run.outcomes)
                problems += "\nexpected:\n" + Describe(expected) + "got:\n" + Describe(run.outcomes);
            problems += AfterRelease(liveBefore, 0);
            return problems;
        });
        if (!problems.empty()) {
            ++wrong;
            ADD_FAILURE() << row.name << problems;
        }
    }
    std::printf("absurd answers: %zu rows, each a full client run; %u wrong\n", std::size(kRows), wrong);
}

} // namespace
} // namespace orv::test
