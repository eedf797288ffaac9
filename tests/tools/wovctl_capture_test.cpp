// `wovctl capture` on the virtual codec, run in this process (the machine is
// the process's): for every shipped machine and every odd topology, load it,
// capture it, load the capture and capture again. The two captures are the
// same file, vcodec-params accepts them, and a client's scenario gives the
// same results and the same kernel-streaming request log on the original and
// on its capture.
#include "capture.h"
#include "client_scenario.h"
#include "commands.h"
#include "exit_codes.h"
#include "files.h"
#include "odd_machines.h"
#include "vcodec_fixture.h"
#include "wovctl_runner.h"

#include <functional>
#include <map>

using namespace orv::wovctl;
using namespace orv::test;

namespace {

std::string ReadText(const std::wstring& path)
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(orv::tools::ReadFileBytes(path, &bytes, &error)) << error;
    return std::string(bytes.begin(), bytes.end());
}

class CaptureRoundTrip : public WovctlOnVirtualCodec
{
protected:
    // Captures the machine of this process into a new file; its path.
    std::wstring CaptureTo(const std::wstring& name)
    {
        Options o = Make(Command::Capture);
        const std::wstring path = TempPath(name);
        o.out = orv::tools::Utf8(path.c_str());
        const CommandResult r = RunCommand(o, nullptr);
        EXPECT_EQ(kExitOk, r.exitCode) << r.result.dump(2);
        EXPECT_EQ(o.out, r.result["file"]);
        return path;
    }

    // The whole round trip of one machine, which load() loads.
    void RoundTrip(const std::string& what, const std::function<void()>& load)
    {
        SCOPED_TRACE(what);
        const std::vector<float> speech = Speech();
        ASSERT_NO_FATAL_FAILURE(load());
        const ScenarioRecord original = RunClientScenario(speech);
        // A fresh load: the scenario's own arming and reading are no part of
        // the machine that is captured.
        ASSERT_NO_FATAL_FAILURE(load());
        const std::wstring first = CaptureTo(L"first.json");
        ASSERT_EQ(S_OK, ::VcLoadMachineFile(first.c_str())) << ::VcLastError();
        const ScenarioRecord captured = RunClientScenario(speech);
        m_original = original;
        ASSERT_HR(S_OK, ::VcLoadMachineFile(first.c_str()));
        const std::wstring second = CaptureTo(L"second.json");

        const std::string a = ReadText(first), b = ReadText(second);
        EXPECT_EQ(a, b) << "the capture of the capture differs";
        EXPECT_EQ(original.results.dump(2), captured.results.dump(2));
        EXPECT_EQ(original.ksLog.size(), captured.ksLog.size());
        for (size_t i = 0; i < std::min(original.ksLog.size(), captured.ksLog.size()); ++i)
            EXPECT_EQ(original.ksLog[i], captured.ksLog[i]) << "request " << i;
        const WovctlRun check = RunProgram(L"vcodec-params.exe", {L"check", first});
        EXPECT_EQ(0, check.exitCode) << check.out << check.err;
        m_capture = nlohmann::json::parse(a);
        ::DeleteFileW(first.c_str());
        ::DeleteFileW(second.c_str());
    }

    void RoundTrip(const std::string& what, const std::string& json)
    {
        RoundTrip(what, [&] { ASSERT_EQ(S_OK, ::VcLoadMachine(json.c_str())) << ::VcLastError(); });
    }

    nlohmann::json m_capture;
    ScenarioRecord m_original;
};

TEST_F(CaptureRoundTrip, EveryShippedMachineComesBackAsItWas)
{
    for (const char* name : {"laptop-kws.json", "no-kws.json", "two-detectors.json", "usb-headset.json"}) {
        RoundTrip(name, [&] { Load(name); });
        // The scenario went the whole way where there is keyword hardware.
        const auto& r = m_original.results;
        const bool keyword = std::string(name) != "no-kws.json";
        EXPECT_EQ(keyword ? 1 : 0, r["IsKwsSupported"][1]) << name << ": " << r.dump(2);
        EXPECT_EQ(keyword, r["woken"].get<bool>()) << name;
        if (keyword) {
            ASSERT_EQ(6u, r["packets"].size()) << r.dump(2);
            EXPECT_EQ(160, r["packets"][0][1]) << r.dump(2);
            EXPECT_LT(10u, m_original.ksLog.size());
        }
    }
}

TEST_F(CaptureRoundTrip, OddTopologiesComeBackAsTheyWere)
{
    for (const auto& m : OddMachines())
        RoundTrip(m.name, m.build().Json());
}

TEST_F(CaptureRoundTrip, WhatCannotBeReadIsWrittenAsTheFailureItGave)
{
    const auto odd = OddMachines();
    RoundTrip(odd[3].name, odd[3].build().Json());
    const nlohmann::json* wave = nullptr;
    for (const auto& d : m_capture["devices"])
        if (d["id"].get<std::string>().find("#WAVE") != std::string::npos)
            wave = &d;
    ASSERT_NE(nullptr, wave) << m_capture.dump(2);
    std::map<std::string, nlohmann::json> parts;
    for (const auto& p : (*wave)["parts"])
        parts[p["key"]] = p;
    EXPECT_EQ("0x8007001F", parts["dead end"]["outgoingResult"]) << wave->dump(2);
    EXPECT_EQ(5, parts["adc"]["listCount"]) << wave->dump(2);

    // A detector whose supported patterns and probe fail, a filter without
    // the audio engine's answers, and components the driver package lacks.
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    auto& detector = m.Device(mic.wave)["detector"];
    detector["supportedPatternsResult"] = "0x80070032";
    detector["probeFails"] = true;
    detector["probeResult"] = "0x8007001F";
    m.Section("apo") = {{"registered", false}};
    m.Section("propertyService") = {{"registered", false}};
    RoundTrip("failing reads", m.Json());
    for (const auto& d : m_capture["devices"])
        if (d.contains("detector")) {
            EXPECT_EQ("0x80070032", d["detector"]["supportedPatternsResult"]) << d.dump(2);
            EXPECT_EQ(true, d["detector"]["probeFails"]);
            EXPECT_EQ("0x8007001F", d["detector"]["probeResult"]);
            EXPECT_FALSE(d["detector"].contains("patternTypes"));
        }
    EXPECT_EQ(false, m_capture["apo"]["registered"]) << m_capture.dump(2);
    EXPECT_EQ(false, m_capture["propertyService"]["registered"]);
}

TEST_F(CaptureRoundTrip, TheCaptureDescribesWhatTheDllReads)
{
    Load("usb-headset.json");
    const Json machine = CaptureMachine();
    ASSERT_EQ(4u, machine["endpoints"].size()) << machine.dump(2);
    // Capture endpoints first, in the enumeration's order, then render ones.
    EXPECT_EQ("headset", machine["endpoints"][0]["formFactor"]);
    EXPECT_EQ("microphone", machine["endpoints"][1]["formFactor"]);
    EXPECT_EQ("render", machine["endpoints"][2]["flow"]);
    const Json& mic = machine["endpoints"][1];
    EXPECT_EQ(orv::tools::Utf8(kLaptopMic), mic["id"]);
    EXPECT_EQ(Json::array({"console", "multimedia", "communications"}), mic["default"]);
    EXPECT_EQ(24000, mic["bufferFrames"]);
    EXPECT_EQ(480, mic["packetFrames"]);
    EXPECT_EQ(48000, mic["mixFormat"]["rate"]);
    EXPECT_EQ("active", mic["state"]);
    ASSERT_TRUE(mic.contains("connectedTo")) << mic.dump(2);
    EXPECT_EQ("Microphone", mic["connectedTo"]["part"]);
    size_t detectors = 0;
    for (const auto& d : machine["devices"])
        if (d.contains("detector")) {
            ++detectors;
            EXPECT_EQ(2, d["detector"]["pin"]);
            EXPECT_EQ(Json::array({VC_ADAPTER_CLSID_STRING}), d["detector"]["patternTypes"]);
            EXPECT_EQ(1u, d["audioEngines"].size());
        }
    EXPECT_EQ(1u, detectors);
    EXPECT_EQ(2u, machine["connections"].size());
    EXPECT_EQ("cyberon", machine["adapter"]["engine"]);
    EXPECT_EQ(100, machine["adapter"]["patternBytes"]);
    EXPECT_TRUE(machine["origin"]["tool"].get<std::string>().starts_with("wovctl ")) << machine["origin"].dump(2);
    EXPECT_EQ(VC_ADAPTER_CLSID_STRING, machine["origin"]["components"]["keywordAdapter"]["clsid"]);
}

TEST_F(CaptureRoundTrip, ADriverPackagesOwnAdapterIsPlayedByTheVirtualOne)
{
    // The virtual codec's adapter registered under a second CLSID stands for
    // a driver package's own adapter: the capture names the virtual one, and
    // the DLL finds an adapter on the capture as on the machine.
    MachineBuilder m;
    m.AddKeywordMicrophone("mic", vcodec::MicOptions{.patternType = VC_ADAPTER_MAIN_STA_CLSID_STRING});
    ASSERT_EQ(S_OK, ::VcLoadMachine(m.Json().c_str())) << ::VcLastError();
    const ScenarioRecord original = RunClientScenario(Speech());
    ASSERT_EQ(S_OK, ::VcLoadMachine(m.Json().c_str()));
    const Json machine = CaptureMachine();
    const Json& detector = machine["devices"][1]["detector"];
    EXPECT_EQ(Json::array({VC_ADAPTER_CLSID_STRING}), detector["patternTypes"]) << machine.dump(2);
    EXPECT_EQ(VC_ADAPTER_MAIN_STA_CLSID_STRING, machine["origin"]["components"]["keywordAdapter"]["clsid"]);
    ASSERT_EQ(S_OK, ::VcLoadMachine(machine.dump().c_str())) << ::VcLastError();
    const ScenarioRecord captured = RunClientScenario(Speech());
    EXPECT_EQ(1, original.results["IsKwsSupported"][1]) << original.results.dump(2);
    for (const char* step : {"IsKwsSupported", "ArmKeywordSpotter", "hear", "woken", "OpenBufferedSpeechStream",
                             "packets", "GetDefaultKeywordEnable", "GetCapabilities"})
        EXPECT_EQ(original.results[step], captured.results[step]) << step;
}

TEST_F(CaptureRoundTrip, AnEmptyMachineIsCapturedAsOne)
{
    RoundTrip("the empty machine", "{}");
    EXPECT_TRUE(m_capture["endpoints"].empty());
    EXPECT_TRUE(m_capture["devices"].empty());
}

TEST_F(CaptureRoundTrip, AFileThatCannotBeWrittenIsExitSix)
{
    Options o = Make(Command::Capture);
    o.out = orv::tools::Utf8(TempPath(L"no-such-folder\\machine.json").c_str());
    const CommandResult r = RunCommand(o, nullptr);
    EXPECT_EQ(kExitFile, r.exitCode) << r.result.dump(2);
    EXPECT_EQ(o.out, r.result["error"]["file"]);
}

} // namespace
