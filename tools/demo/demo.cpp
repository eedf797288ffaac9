// The demo of OrvWovApi.dll on the virtual codec: on the laptop machine the
// client arms, the virtual codec hears the keyword, the client is woken, reads
// the speech after the keyword into a WAV file until the utterance ends, and
// prints the timeline with the measured wake latency. Beside the WAV it writes
// an SVG of the timeline, the packets and the waveform on one axis of time.
//
// Usage: orvdemo [--machine FILE | --virtual-codec FILE] [--out-dir DIR] [--delay-ms N] [--hangover MS]
// --virtual-codec installs the virtual codec in the demo's own process and uses
// OrvWovApi.dll beside the demo without its registration, as a user without
// the hardware runs it on Windows; --machine uses what the prefix registered.
// Exit codes: 0 done, 1 a call failed, 2 usage, 3 the client was not woken,
// 4 no keyword endpoint, 6 a file could not be read or written.
#include <windows.h>
#include <objbase.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>

#include "codec_control.h"
#include "in_process_codec.h"
#include "files.h"
#include "hresult_names.h"
#include "number_text.h"
#include "timeline_svg.h"
#include "wav.h"
#include "wov_client.h"

using namespace orv::tools;

namespace {

constexpr unsigned kMaxDelayMs = 60000;
constexpr unsigned kMaxHangoverMs = 60000;

struct DemoArgs
{
    std::string machine = "sim\\machines\\laptop-kws.json";
    std::string outDir = "build\\demo";
    unsigned delayMs = 400; // between arming and the keyword
    unsigned hangoverMs = 500;
    std::string virtualCodec; // the machine, in this process; empty: the registered one
};

CLI::Validator Whole(unsigned max)
{
    return CLI::Validator([max](std::string& text) { return CheckWhole(text, 0, max); },
                          "MS 0 to " + std::to_string(max));
}

// 0 to run, else the exit code; help and mistakes are printed here.
int ParseArgs(int argc, wchar_t** argv, DemoArgs* a)
{
    CLI::App app{"orvdemo: one detection of OrvWovApi.dll on the virtual codec, with its timeline.\n"
                 "Exit codes: 0 done, 1 a call failed, 2 usage, 3 the client was not woken,\n"
                 "4 no keyword endpoint, 6 a file could not be read or written.",
                 "orvdemo"};
    // A path may begin with a slash; only dashes start options.
    app.allow_windows_style_options(false);
    CLI::Option* machine = app.add_option("--machine", a->machine,
                                          "the machine description to load (a Windows path) into the virtual "
                                          "codec that the Wine prefix registered")
                               ->capture_default_str();
    app.add_option("--virtual-codec", a->virtualCodec,
                   "the machine description to run on, with the virtual codec installed in this process and "
                   "OrvWovApi.dll beside the demo used without its registration (nothing registered)")
        ->type_name("MACHINE")
        ->excludes(machine);
    app.add_option("--out-dir", a->outDir, "the folder for speech.wav and timeline.svg")->capture_default_str();
    app.add_option("--delay-ms", a->delayMs, "milliseconds from arming to the keyword")
        ->capture_default_str()
        ->check(Whole(kMaxDelayMs));
    app.add_option("--hangover", a->hangoverMs, "milliseconds without speech after the utterance that end it")
        ->capture_default_str()
        ->check(Whole(kMaxHangoverMs));
    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i)
        args.push_back(Utf8(argv[i]));
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? -1 : 2; // -1: help was asked for, and printed
    }
    return 0;
}

int Fail(const char* what, HRESULT hr)
{
    std::printf("demo: %s failed: %s (%s)\n", what, FormatHResult(hr).c_str(), HResultMeaning(hr).c_str());
    return 1;
}

int FileFail(const std::wstring& path, const std::string& reason)
{
    std::printf("demo: %s: %s\n", Utf8(path.c_str()).c_str(), reason.c_str());
    return 6;
}

void Line(double t, double origin, const char* text)
{
    std::printf("  %9.2f ms  %s\n", t - origin, text);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    DemoArgs args;
    if (const int parsed = ParseArgs(argc, argv, &args))
        return parsed < 0 ? 0 : parsed;
    const std::wstring machine = Wide(args.machine);
    const std::wstring outDir = Wide(args.outDir);

    // The files are made before arming, so that a folder that cannot be
    // written is found before the speech is read, not after.
    if (!::CreateDirectoryW(outDir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return FileFail(outDir, SystemErrorText(::GetLastError()));
    const std::wstring wavPath = outDir + L"\\speech.wav";
    const std::wstring svgPath = outDir + L"\\timeline.svg";
    OutputFile wavFile, svgFile;
    std::string error;
    if (!wavFile.Open(wavPath, &error))
        return FileFail(wavPath, error);
    if (!svgFile.Open(svgPath, &error))
        return FileFail(svgPath, error);

    // Declared before COM's scope: it takes back its registrations after the
    // object is gone.
    InProcessCodec inProcess;
    if (!args.virtualCodec.empty()) {
        const InProcessCodec::Failure failed = inProcess.Start(Wide(args.virtualCodec), false, &error);
        if (failed != InProcessCodec::Failure::None) {
            std::printf("demo: %s\n", error.c_str());
            return failed == InProcessCodec::Failure::File ? 6 : 1;
        }
        std::printf("demo: virtual codec loaded with %s, in this process (%s, not registered)\n",
                    args.virtualCodec.c_str(), Utf8(inProcess.dllPath().c_str()).c_str());
    } else {
        if (!orv::demo::LoadMachine(machine, &error)) {
            std::printf("demo: cannot load the machine description %s: %s\n", args.machine.c_str(), error.c_str());
            return 6;
        }
        std::printf("demo: virtual codec loaded with %s\n", args.machine.c_str());
    }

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
    options.timeoutMs = args.delayMs + 10000;
    options.packetTimeoutMs = 1000;
    options.maxSeconds = 20;
    options.hangoverMs = args.hangoverMs;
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
    const bool foundEnd = result.utteranceEnded && !t.packets.empty();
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
        std::printf("wake latency: %.3f ms (keyword heard to client woken), measured on the virtual codec\n",
                    t.wokenMs - heardMs);
    std::printf("speech read: %zu frames, %.2f s at %u Hz, %u channel(s); %s\n", result.samples.size(),
                result.samples.size() / 16000.0, result.sampleRate, result.channels, result.endReason.c_str());
    if (foundEnd)
        std::printf("the utterance ended %.2f s into the speech; its end was found %.2f s later (hang-over %u ms)\n",
                    result.utteranceEndFrame / 16000.0,
                    (result.framesRead - result.utteranceEndFrame) / 16000.0, args.hangoverMs);
    const std::wstring endpointId = Wide(endpoint);
    std::size_t keywordEnd = 0;
    const bool knowKeywordEnd = orv::demo::KeywordEndFrame(endpointId, &keywordEnd);
    if (knowKeywordEnd)
        std::printf("the keyword ends %.2f s into the speech (the virtual codec's speech source says so)\n",
                    keywordEnd / 16000.0);
    const unsigned unread = orv::demo::RemainingSpeechFrames(endpointId);
    std::printf("buffered speech the virtual codec still holds: %u frames%s\n", unread,
                unread == 0 ? " (all of it was read)" : "");

    if (!wavFile.Write(BuildFloatWav(result.samples), &error))
        return FileFail(wavPath, error);

    TimelinePicture picture;
    picture.title = "OrvWovApi: one detection on the virtual codec";
    char line[240];
    if (heardMs >= 0) {
        std::snprintf(line, sizeof(line),
                      "wake latency %.3f ms (keyword heard to client woken), woken to stream opened %.2f ms",
                      t.wokenMs - heardMs, t.openedMs - t.wokenMs);
        picture.notes.push_back(line);
    }
    picture.notes.push_back("Times measured on the virtual codec, which hears the keyword in the client's "
                            "process; on hardware the detector's and the driver's own delays come on top.");
    picture.marks.push_back({"armed", t.armedMs});
    if (heardMs >= 0)
        picture.marks.push_back({"keyword heard", heardMs});
    picture.marks.push_back({"client woken", t.wokenMs});
    picture.marks.push_back({"stream opened", t.openedMs});
    if (foundEnd)
        picture.marks.push_back({"end of utterance found", t.packets.back().tMs});
    picture.marks.push_back({"stream closed", t.closedMs});
    for (const auto& p : t.packets) {
        picture.packetMs.push_back(p.tMs);
        picture.packetFrames.push_back(p.frames);
    }
    picture.samples = result.samples;
    if (knowKeywordEnd)
        picture.speechMarks.push_back({"keyword ends", keywordEnd});
    if (result.utteranceEnded)
        picture.speechMarks.push_back({"utterance ends", result.utteranceEndFrame});
    const std::string svg = RenderTimelineSvg(picture);
    if (!svgFile.Write({reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()}, &error))
        return FileFail(svgPath, error);
    std::printf("\nwrote %s (the speech read, 16 kHz mono float)\n", Utf8(wavPath.c_str()).c_str());
    std::printf("wrote %s (the timeline, the packets and the waveform on one axis)\n", Utf8(svgPath.c_str()).c_str());
    return 0;
}
