#include "wov_client.h"

#include <objbase.h>
#include <mmreg.h>
#include <audioclient.h>

#include <algorithm>
#include <cstring>

#include "utterance_end.h"

namespace orv::tools {

double NowMs()
{
    static const LARGE_INTEGER start = [] {
        LARGE_INTEGER t;
        ::QueryPerformanceCounter(&t);
        return t;
    }();
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

std::string Utf8(const wchar_t* text)
{
    if (!text || !*text)
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

HRESULT WovObject::Create(CallFailure* failure)
{
    HRESULT hr = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                    reinterpret_cast<void**>(api.ReleaseAndGetAddressOf()));
    const char* call = "CoCreateInstance(CLSID_OrvWovApi)";
    if (SUCCEEDED(hr)) {
        call = "QueryInterface(IOrvWovSettings)";
        hr = api.As(&settings);
    }
    if (SUCCEEDED(hr)) {
        call = "QueryInterface(IOrvWovSettings2)";
        hr = api.As(&settings2);
    }
    if (SUCCEEDED(hr)) {
        call = "QueryInterface(IOrvWovTraining)";
        hr = api.As(&training);
    }
    if (FAILED(hr) && failure)
        *failure = {call, hr};
    return hr;
}

HRESULT GetEndpointIdUtf8(IOrvWovApi* api, std::string* id)
{
    unsigned short* raw = nullptr;
    const HRESULT hr = api->GetEndpointID(&raw);
    if (SUCCEEDED(hr))
        *id = Utf8(reinterpret_cast<const wchar_t*>(raw));
    ::CoTaskMemFree(raw);
    return hr;
}

namespace {

bool Fail(ListenResult* result, const char* call, HRESULT hr)
{
    result->outcome = ListenOutcome::Failed;
    result->failure = {call, hr};
    return false;
}

// The registration of a client event for the length of a scope.
class EventRegistration
{
public:
    using Method = HRESULT (STDMETHODCALLTYPE IOrvWovApi::*)(void*);
    EventRegistration(IOrvWovApi* api, Method reg, Method unreg, HANDLE h)
        : m_api(api), m_unreg(unreg), m_h(h), m_hr((api->*reg)(h))
    {
    }
    ~EventRegistration()
    {
        if (SUCCEEDED(m_hr))
            (m_api->*m_unreg)(m_h);
    }
    EventRegistration(const EventRegistration&) = delete;
    EventRegistration& operator=(const EventRegistration&) = delete;
    HRESULT hr() const { return m_hr; }

private:
    IOrvWovApi* m_api;
    Method m_unreg;
    HANDLE m_h;
    HRESULT m_hr;
};

constexpr DWORD kTickMs = 250;

} // namespace

void WaitForKeyword(IOrvWovApi* api, const ListenOptions& options, ListenResult* result)
{
    long supported = 0;
    HRESULT hr = api->IsKwsSupported(&supported);
    if (FAILED(hr)) {
        Fail(result, "IsKwsSupported", hr);
        return;
    }
    if (!supported) {
        result->outcome = ListenOutcome::Unsupported;
        return;
    }
    ClientEvent detected, statusChanged;
    if (!detected.get() || !statusChanged.get()) {
        Fail(result, "CreateEventW", HRESULT_FROM_WIN32(::GetLastError()));
        return;
    }
    EventRegistration keyword(api, &IOrvWovApi::RegisterKeywordDetectedEvent,
                              &IOrvWovApi::UnregisterKeywordDetectedEvent, detected.get());
    if (FAILED(keyword.hr())) {
        Fail(result, "RegisterKeywordDetectedEvent", keyword.hr());
        return;
    }
    EventRegistration status(api, &IOrvWovApi::RegisterDeviecStatusChangeEvent,
                             &IOrvWovApi::UnregisterDeviecStatusChangeEvent, statusChanged.get());
    if (FAILED(status.hr())) {
        Fail(result, "RegisterDeviecStatusChangeEvent", status.hr());
        return;
    }
    if (options.arm) {
        hr = api->ArmKeywordSpotter();
        result->timeline.armedMs = NowMs();
        if (FAILED(hr)) {
            Fail(result, "ArmKeywordSpotter", hr);
            return;
        }
    } else {
        result->timeline.armedMs = NowMs();
    }
    if (options.onArmed)
        options.onArmed();

    const double start = NowMs();
    const HANDLE handles[] = {detected.get(), statusChanged.get(), options.stop};
    const DWORD count = options.stop ? 3 : 2;
    for (;;) {
        const double elapsed = NowMs() - start;
        DWORD slice = kTickMs;
        if (options.timeoutMs != INFINITE) {
            if (elapsed >= options.timeoutMs) {
                result->outcome = ListenOutcome::TimedOut;
                return;
            }
            slice = std::min<DWORD>(slice, static_cast<DWORD>(options.timeoutMs - elapsed) + 1);
        }
        const DWORD wait = ::WaitForMultipleObjects(count, handles, FALSE, slice);
        if (wait == WAIT_OBJECT_0 + 2) {
            result->outcome = ListenOutcome::Interrupted;
            return;
        }
        if (wait == WAIT_OBJECT_0) {
            result->timeline.wokenMs = NowMs();
            result->outcome = ListenOutcome::Done;
            return;
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            // The keyword endpoint came or went; only its loss ends the wait.
            hr = api->IsKwsSupported(&supported);
            if (SUCCEEDED(hr) && !supported) {
                result->outcome = ListenOutcome::Unsupported;
                return;
            }
            continue;
        }
        if (wait != WAIT_TIMEOUT) {
            Fail(result, "WaitForMultipleObjects", HRESULT_FROM_WIN32(::GetLastError()));
            return;
        }
        if (options.progress)
            options.progress(NowMs() - start, 0);
    }
}

void ReadBufferedSpeech(IOrvWovApi* api, const ListenOptions& options, ListenResult* result)
{
    ClientEvent dataReady;
    if (!dataReady.get()) {
        Fail(result, "CreateEventW", HRESULT_FROM_WIN32(::GetLastError()));
        return;
    }
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    HRESULT hr = api->OpenBufferedSpeechStream(dataReady.get(), &format, &maxFrames);
    result->timeline.openedMs = NowMs();
    if (format) {
        // The block is a WAVEFORMATEXTENSIBLE; its first fields are the record's.
        result->sampleRate = format->nSamplesPerSec;
        result->channels = format->nChannels;
        ::CoTaskMemFree(format);
    }
    if (FAILED(hr)) {
        Fail(result, "OpenBufferedSpeechStream", hr);
        return;
    }
    result->maxFramesToRead = maxFrames;
    const std::size_t maxSamples = static_cast<std::size_t>(options.maxSeconds * 16000.0);
    UtteranceEnd::Settings settings;
    settings.hangoverMs = options.hangoverMs;
    UtteranceEnd utterance(settings);
    bool ok = true;
    for (;;) {
        if (result->samples.size() >= maxSamples) {
            result->endReason = "the most speech to read was read";
            break;
        }
        const HANDLE handles[] = {dataReady.get(), options.stop};
        const DWORD wait = ::WaitForMultipleObjects(options.stop ? 2 : 1, handles, FALSE, options.packetTimeoutMs);
        if (wait == WAIT_TIMEOUT) {
            result->endReason = "no packet within the packet time-out";
            break;
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            result->interrupted = true;
            result->endReason = "interrupted";
            break;
        }
        if (wait != WAIT_OBJECT_0) {
            ok = Fail(result, "WaitForSingleObject", HRESULT_FROM_WIN32(::GetLastError()));
            break;
        }
        unsigned char* data = nullptr;
        unsigned int frames = 0;
        hr = api->GetBuffer(&data, &frames);
        const double when = NowMs();
        if (FAILED(hr)) {
            ok = Fail(result, "GetBuffer", hr);
            break;
        }
        if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) {
            if (!result->samples.empty()) {
                result->endReason = "an empty packet after the speech";
                break;
            }
            continue;
        }
        result->timeline.packets.push_back({when, frames});
        const auto* samples = reinterpret_cast<const float*>(data);
        result->samples.insert(result->samples.end(), samples, samples + frames);
        hr = api->ReleaseBuffer(frames);
        if (FAILED(hr)) {
            ok = Fail(result, "ReleaseBuffer", hr);
            break;
        }
        if (options.progress)
            options.progress(-1, result->samples.size());
        if (utterance.Feed(samples, frames)) {
            result->utteranceEnded = true;
            result->utteranceEndFrame = utterance.SpeechEnd();
            result->endReason = "the end of the utterance";
            break;
        }
    }
    result->framesRead = result->samples.size();
    if (result->utteranceEnded)
        result->samples.resize(result->utteranceEndFrame);
    hr = api->CloseBufferedSpeechStream();
    result->timeline.closedMs = NowMs();
    if (ok && FAILED(hr))
        ok = Fail(result, "CloseBufferedSpeechStream", hr);
    if (ok)
        result->outcome = ListenOutcome::Done;
}

} // namespace orv::tools
