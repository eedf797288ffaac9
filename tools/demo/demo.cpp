// The demo of OrvWovApi.dll on the virtual codec: on the laptop machine the
// client arms, the virtual codec hears the keyword, the client is woken, reads
// the speech after the keyword into a WAV file, and prints the timeline with
// the measured wake latency. Beside the WAV it writes an SVG of the timeline
// above the waveform of the speech read.
//
// Usage: orvdemo [--machine FILE] [--out-dir DIR] [--delay-ms N]
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

#include "codec_control.h"
#include "hresult_names.h"
#include "timeline_svg.h"
#include "wav.h"
#include "wov_client.h"

using namespace orv::tools;

namespace {

struct DemoArgs
{
    std::wstring machine = L"sim\\machines\\laptop-kws.json";
    std::wstring outDir = L"build\\demo";
    DWORD delayMs = 400; // between arming and the keyword
};

bool ParseArgs(int argc, wchar_t** argv, DemoArgs* a)
{
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (i + 1 < argc && arg == L"--machine")
            a->machine = argv[++i];
        else if (i + 1 < argc && arg == L"--out-dir")
            a->outDir = argv[++i];
        else if (i + 1 < argc && arg == L"--delay-ms")
            a->delayMs = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
        else
            return false;
    }
    return true;
}

int Fail(const char* what, HRESULT hr)
{
    std::printf("demo: %s failed: %s\n", what, FormatHResult(hr).c_str());
    return 1;
}

void Line(double t, double origin, const char* text)
{
    std::printf("  %9.2f ms  %s\n", t - origin, text);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    DemoArgs args;
    if (!ParseArgs(argc, argv, &args)) {
        std::printf("usage: orvdemo [--machine FILE] [--out-dir DIR] [--delay-ms N]\n");
        return 2;
    }
    std::string error;
    if (!orv::demo::LoadMachine(args.machine, &error)) {
        std::printf("demo: cannot load the machine description %s: %s\n", Utf8(args.machine.c_str()).c_str(),
                    error.c_str());
        return 1;
    }
    std::printf("demo: virtual codec loaded with %s\n", Utf8(args.machine.c_str()).c_str());

    ComApartment com;
    if (FAILED(com.hr()))
        return Fail("CoInitializeEx", com.hr());
    WovObject object;
    CallFailure failure;
    if (FAILED(object.Create(&failure)))
        return Fail(failure.call, failure.hr);
    std::string endpoint;
    long supported = 0;
    HRESULT hr = object.api->IsKwsSupported(&supported);
    if (FAILED(hr))
        return Fail("IsKwsSupported", hr);
    if (!supported) {
        std::printf("demo: the machine has no keyword-spotting endpoint\n");
        return 4;
    }
    if (SUCCEEDED(GetEndpointIdUtf8(object.api.Get(), &endpoint)))
        std::printf("demo: keyword endpoint %s\n", endpoint.c_str());

    // The keyword is heard from another thread a little after arming, as a
    // person would speak while the client waits.
    double heardMs = -1;
    std::string hearError;
    std::thread speaker;
    ListenOptions options;
    options.timeoutMs = 10000;
    options.packetTimeoutMs = 1000;
    options.maxSeconds = 20;
    options.silenceMs = 500;
    options.onArmed = [&] {
        speaker = std::thread([&] {
            ::Sleep(args.delayMs);
            heardMs = NowMs();
            if (!orv::demo::HearKeyword(&hearError))
                heardMs = -1;
        });
    };
    ListenResult result;
    WaitForKeyword(object.api.Get(), options, &result);
    if (speaker.joinable())
        speaker.join();
    if (!hearError.empty())
        std::printf("demo: the virtual codec could not hear the keyword: %s\n", hearError.c_str());
    if (result.outcome == ListenOutcome::Failed)
        return Fail(result.failure.call, result.failure.hr);
    if (result.outcome != ListenOutcome::Done) {
        std::printf("demo: the client was not woken (%s)\n",
                    result.outcome == ListenOutcome::TimedOut ? "time-out" : "keyword endpoint lost");
        return 3;
    }
    ReadBufferedSpeech(object.api.Get(), options, &result);
    if (result.outcome == ListenOutcome::Failed)
        return Fail(result.failure.call, result.failure.hr);

    const ListenTimeline& t = result.timeline;
    const double origin = t.armedMs;
    std::printf("\ntimeline (ms after arming):\n");
    Line(t.armedMs, origin, "armed (ArmKeywordSpotter returned)");
    if (heardMs >= 0)
        Line(heardMs, origin, "keyword heard by the virtual codec");
    Line(t.wokenMs, origin, "client woken (keyword-detected event)");
    Line(t.openedMs, origin, "stream opened (OpenBufferedSpeechStream returned)");
    if (!t.packets.empty()) {
        char text[96];
        std::snprintf(text, sizeof(text), "first packet (%u frames)", t.packets.front().frames);
        Line(t.packets.front().tMs, origin, text);
        std::snprintf(text, sizeof(text), "last packet, %zu packets in all", t.packets.size());
        Line(t.packets.back().tMs, origin, text);
    }
    Line(t.closedMs, origin, "stream closed");
    if (heardMs >= 0)
        std::printf("wake latency: %.3f ms (keyword heard to client woken)\n", t.wokenMs - heardMs);
    std::printf("speech read: %zu frames, %.2f s at %u Hz, %u channel(s); %s\n", result.samples.size(),
                result.samples.size() / 16000.0, result.sampleRate, result.channels, result.endReason.c_str());
    const unsigned unread = orv::demo::RemainingSpeechFrames(Wide(endpoint));
    std::printf("buffered speech the virtual codec still holds: %u frames%s\n", unread,
                unread == 0 ? " (all of it was read)" : "");

    ::CreateDirectoryW(args.outDir.c_str(), nullptr);
    const std::wstring wavPath = args.outDir + L"\\speech.wav";
    const std::wstring svgPath = args.outDir + L"\\timeline.svg";
    if (!WriteFileBytes(wavPath, BuildFloatWav(result.samples), &error)) {
        std::printf("demo: %s: %s\n", Utf8(wavPath.c_str()).c_str(), error.c_str());
        return 6;
    }
    TimelinePicture picture;
    char title[160];
    if (heardMs >= 0)
        std::snprintf(title, sizeof(title), "OrvWovApi on the virtual codec: wake latency %.3f ms", t.wokenMs - heardMs);
    else
        std::snprintf(title, sizeof(title), "OrvWovApi on the virtual codec");
    picture.title = title;
    if (heardMs >= 0) {
        char subtitle[200];
        std::snprintf(subtitle, sizeof(subtitle),
                      "heard to woken %.3f ms, woken to stream opened %.2f ms, %zu packets read", t.wokenMs - heardMs,
                      t.openedMs - t.wokenMs, t.packets.size());
        picture.subtitle = subtitle;
    }
    picture.marks.push_back({"armed", t.armedMs - origin});
    if (heardMs >= 0)
        picture.marks.push_back({"keyword heard", heardMs - origin});
    picture.marks.push_back({"client woken", t.wokenMs - origin});
    picture.marks.push_back({"stream opened", t.openedMs - origin});
    picture.marks.push_back({"stream closed", t.closedMs - origin});
    for (const auto& p : t.packets) {
        picture.packetMs.push_back(p.tMs - origin);
        picture.packetFrames.push_back(p.frames);
    }
    picture.samples = result.samples;
    const std::string svg = RenderTimelineSvg(picture);
    if (!WriteFileBytes(svgPath, {reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()}, &error)) {
        std::printf("demo: %s: %s\n", Utf8(svgPath.c_str()).c_str(), error.c_str());
        return 6;
    }
    std::printf("\nwrote %s (the speech read, 16 kHz mono float)\n", Utf8(wavPath.c_str()).c_str());
    std::printf("wrote %s (the timeline above the waveform)\n", Utf8(svgPath.c_str()).c_str());
    return 0;
}
