/*
 * Plays a fixed sequence of client calls on one API object and turns the answers into text and
 * numbers that can be compared between runs. RunClientScenario fills the JSON results as it goes,
 * keyed by call, and after releasing the object has KsLog format the requests the virtual codec
 * logged meanwhile. The log and the clock are the virtual codec's own state, so the function
 * clears the one and switches the other to stepped before the first call.
 */
#include "client_scenario.h"

#include <objbase.h>
#include <wrl/client.h>

#include <cstdio>
#include <cstring>

#include "OrvWovApi.h"
#include "platform/ks_audio.h"
#include "vcodec/vcodec.h"

namespace orv::test {
namespace {

using Microsoft::WRL::ComPtr;

std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// A null pointer gives "-" and a length of 0 gives an empty string, so a missing value and an
// empty one stay apart in the log. The bytes 0x0A 0xFF give 0AFF.
std::string Bytes(const BYTE* p, ULONG n)
{
    if (!p)
        return "-";
    std::string text;
    char byte[4];
    for (ULONG i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof(byte), "%02X", p[i]);
        text += byte;
    }
    return text;
}

// Keeps the low byte of each UTF-16 unit, which is exact for ASCII text such as GUIDs; a null
// pointer gives an empty string.
std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += static_cast<char>(*text);
    return out;
}

std::string GuidText(const GUID& g)
{
    wchar_t text[40];
    ::StringFromGUID2(g, text, 40);
    return Narrow(text);
}

std::vector<std::string> KsLog()
{
    std::vector<std::string> lines;
    for (UINT32 i = 0; i < ::VcKsRequestCount(); ++i) {
        VcKsRequest r{};
        if (FAILED(::VcGetKsRequest(i, &r)))
            continue;
        const bool privateSet = IsEqualGUID(r.Set, KSPROPSETID_OrvWovDetector);
        // The time stamp is the clock's and the event a handle of this run.
        const bool variableOut = privateSet && r.Id == KSPROPERTY_ORVWOV_TIMESTAMP;
        // For these two requests the value is masked in both directions, while the time stamp
        // masks only what came out.
        const bool variableIn = privateSet && (r.Id == KSPROPERTY_ORVWOV_REGISTER_EVENT ||
                                               r.Id == KSPROPERTY_ORVWOV_UNREGISTER_EVENT);
        char head[160];
        std::snprintf(head, sizeof(head), " id %lu flags 0x%lX pin/node %lu request %lu value %lu returned %lu ",
                      r.Id, r.Flags, r.PinOrNodeId, r.cbProperty, r.cbValue, r.cbReturned);
        lines.push_back(Narrow(r.pwszDeviceId) + " " + GuidText(r.Set) + head + Hex(r.hr) + " in " +
                        (variableIn ? "(handle)" : Bytes(r.pValueIn, r.cbValue)) + " out " +
                        (variableIn || variableOut ? "(varies)" : Bytes(r.pValueOut, r.cbValue)));
    }
    return lines;
}

} // namespace

ScenarioRecord RunClientScenario(const std::vector<float>& speech)
{
    ScenarioRecord rec;
    auto& r = rec.results;
    ::VcClearLogs();
    ::VcSetClockMode(VcClockStepped);
    {
        ComPtr<IOrvWovApi> api;
        HRESULT hr = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                        reinterpret_cast<void**>(api.GetAddressOf()));
        r["create"] = Hex(hr);
        if (FAILED(hr))
            return rec;
        long supported = -1;
        // Elements of a braced list are evaluated from left to right, so the call has written
        // supported before the second element reads it. The rows below rely on the same order. The
        // -1 stays visible when a call writes nothing.
        r["IsKwsSupported"] = {Hex(api->IsKwsSupported(&supported)), supported};
        unsigned short* id = nullptr;
        hr = api->GetEndpointID(&id);
        r["GetEndpointID"] = {Hex(hr), Narrow(reinterpret_cast<wchar_t*>(id))};
        ::CoTaskMemFree(id);

        const HANDLE detected = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        r["RegisterKeywordDetectedEvent"] = Hex(api->RegisterKeywordDetectedEvent(detected));
        r["ArmKeywordSpotter"] = Hex(api->ArmKeywordSpotter());
        BOOL signalled = FALSE;
        r["hear"] = {Hex(::VcHearKeyword(nullptr, speech.data(), static_cast<UINT32>(speech.size()), &signalled)),
                     signalled != FALSE};
        // The wait is skipped when nothing was signalled, so speech that wakes nobody records
        // false at once instead of after 10 seconds.
        r["woken"] = signalled && ::WaitForSingleObject(detected, 10000) == WAIT_OBJECT_0;
        api->UnregisterKeywordDetectedEvent(detected);
        ::CloseHandle(detected);

        const HANDLE ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        OrvWaveFormatEx* format = nullptr;
        unsigned int maxFrames = 0;
        hr = api->OpenBufferedSpeechStream(ready, &format, &maxFrames);
        r["OpenBufferedSpeechStream"] = {Hex(hr), maxFrames,
                                         format ? Bytes(reinterpret_cast<BYTE*>(format), 40) : std::string("-")};
        ::CoTaskMemFree(format);
        if (SUCCEEDED(hr)) {
            nlohmann::ordered_json packets = nlohmann::ordered_json::array();
            for (int i = 0; i < 6; ++i) {
                ::VcAdvanceClock(1);
                unsigned char* data = nullptr;
                unsigned int frames = 0;
                const HRESULT got = api->GetBuffer(&data, &frames);
                // 32-bit FNV-1a over the packet, taken before ReleaseBuffer gives the data back. A
                // frame counts as 4 bytes, so 160 frames hash 640 bytes; with no data the hash
                // stays at its start value 2166136261.
                UINT32 hash = 2166136261u;
                for (unsigned int k = 0; data && k < frames * 4; ++k)
                    hash = (hash ^ data[k]) * 16777619u;
                packets.push_back({Hex(got), frames, hash, Hex(api->ReleaseBuffer(frames))});
            }
            r["packets"] = packets;
        }
        r["CloseBufferedSpeechStream"] = Hex(api->CloseBufferedSpeechStream());
        ::CloseHandle(ready);

        ComPtr<IOrvWovSettings> settings;
        ComPtr<IOrvWovSettings2> settings2;
        ComPtr<IOrvWovTraining> training;
        api.As(&settings);
        api.As(&settings2);
        api.As(&training);
        long value = -1;
        r["GetDefaultKeywordEnable"] = {Hex(settings->GetDefaultKeywordEnable(&value)), value};
        value = -1;
        r["GetUserKeywordEnable"] = {Hex(settings->GetUserKeywordEnable(&value)), value};
        value = -1;
        r["GetWakeupCortana"] = {Hex(settings->GetWakeupCortana(&value)), value};
        value = -1;
        r["GetAutoLogon"] = {Hex(settings->GetAutoLogon(&value)), value};
        unsigned int defaults = 0, users = 0;
        r["GetKeywordEnableSettings"] = {Hex(settings2->GetKeywordEnableSettings(&defaults, &users)), defaults,
                                         users};
        eKwsProvider provider = eKwsProvider_Unknown;
        r["GetCapabilities"] = {Hex(training->GetCapabilities(&provider)), static_cast<int>(provider)};
        value = -1;
        r["IsTrainedUser"] = {Hex(training->IsTrainedUser(&value)), value};
    }
    // The inner block has ended, so the ComPtrs have released their references before the objects
    // are counted and the log is read; requests made during the release are in the log too.
    r["live_objects_after_release"] = ::VcLiveObjects();
    rec.ksLog = KsLog();
    ::VcSetClockMode(VcClockRealTime);
    return rec;
}

} // namespace orv::test
