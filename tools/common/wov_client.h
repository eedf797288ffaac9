// A COM client of OrvWovApi.dll, shared by wovctl and the demo: creation of the
// object with its four interfaces, and the listening sequence of one
// detection (register, arm, wait, open, read, close).
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "OrvWovApi.h"

namespace orv::tools {

using Microsoft::WRL::ComPtr;

// Milliseconds on the performance counter since the first call in the process.
double NowMs();

// COM on the calling thread, multithreaded apartment, for one scope.
class ComApartment
{
public:
    ComApartment() : m_hr(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment()
    {
        if (SUCCEEDED(m_hr))
            ::CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    HRESULT hr() const { return m_hr; }

private:
    HRESULT m_hr;
};

// An event handle owned by the client, as the registration methods want it.
class ClientEvent
{
public:
    ClientEvent() : m_h(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~ClientEvent()
    {
        if (m_h)
            ::CloseHandle(m_h);
    }
    ClientEvent(const ClientEvent&) = delete;
    ClientEvent& operator=(const ClientEvent&) = delete;
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

// The name of the call that failed and its HRESULT.
struct CallFailure
{
    const char* call = nullptr;
    HRESULT hr = S_OK;
};

// The API object with the interfaces a client uses.
struct WovObject
{
    ComPtr<IOrvWovApi> api;
    ComPtr<IOrvWovSettings> settings;
    ComPtr<IOrvWovSettings2> settings2;
    ComPtr<IOrvWovTraining> training;

    // CoCreateInstance and the queries; on failure *failure names the call.
    HRESULT Create(CallFailure* failure);
};

// The keyword endpoint's ID (GetEndpointID), as UTF-8.
HRESULT GetEndpointIdUtf8(IOrvWovApi* api, std::string* id);

std::string Utf8(const wchar_t* text);
std::wstring Wide(const std::string& text);

// One captured packet, as the client read it.
struct PacketRecord
{
    double tMs = 0;          // when GetBuffer returned
    std::uint32_t frames = 0;
};

// What happened, in milliseconds on NowMs().
struct ListenTimeline
{
    double armedMs = -1;    // ArmKeywordSpotter returned
    double wokenMs = -1;    // the keyword-detected event woke the client
    double openedMs = -1;   // OpenBufferedSpeechStream returned
    double closedMs = -1;   // CloseBufferedSpeechStream returned
    std::vector<PacketRecord> packets;
};

enum class ListenOutcome
{
    Done,           // the calls succeeded (and the keyword was heard, where waited for)
    TimedOut,       // no detection within the time-out
    Unsupported,    // no keyword endpoint, or it went away while waiting
    Failed,         // a call failed; see failure
    Interrupted,    // the stop event was set while waiting for the keyword
};

struct ListenOptions
{
    bool arm = true;                 // ArmKeywordSpotter before waiting
    DWORD timeoutMs = INFINITE;      // for the detection
    DWORD packetTimeoutMs = 1000;    // no data-ready signal in this long ends the reading
    double maxSeconds = 30;          // most speech to read
    // This long without speech after the utterance ends the reading (the end
    // of the utterance, UtteranceEnd); what was read after its last speech is
    // not kept. 0: never.
    DWORD hangoverMs = 500;
    // Called once right after arming, on the calling thread (the demo makes
    // the virtual codec hear the keyword from here).
    std::function<void()> onArmed;
    // Called about every 250 ms while waiting (elapsed ms), and once per packet
    // while reading (frames read so far, with elapsed < 0).
    std::function<void(double elapsedMs, std::size_t framesRead)> progress;
    // Set (by Ctrl-C, for instance) to stop waiting or reading at once; what
    // was read is kept. Null: never.
    HANDLE stop = nullptr;
};

struct ListenResult
{
    ListenOutcome outcome = ListenOutcome::Failed;
    CallFailure failure;
    ListenTimeline timeline;
    std::vector<float> samples;      // 16 kHz mono float, as read
    std::uint32_t maxFramesToRead = 0;
    std::uint32_t sampleRate = 0;    // from the format block that Open returned
    std::uint16_t channels = 0;
    std::string endReason;           // why the reading stopped
    bool utteranceEnded = false;     // the reading stopped at the end of the utterance
    std::size_t utteranceEndFrame = 0; // where the utterance ended in the speech read
    std::size_t framesRead = 0;      // read in all, the dropped tail included
    bool interrupted = false;        // the reading stopped on the stop event
};

// Registers a keyword-detected event, arms (unless told not to) and waits for
// a detection; the event is unregistered again before returning.
void WaitForKeyword(IOrvWovApi* api, const ListenOptions& options, ListenResult* result);

// Opens the buffered speech stream, reads packets until the speech ends (the end
// of the utterance, no signal within packetTimeoutMs, an empty packet after
// data, maxSeconds, or the stop event) and closes the stream.
void ReadBufferedSpeech(IOrvWovApi* api, const ListenOptions& options, ListenResult* result);

} // namespace orv::tools
