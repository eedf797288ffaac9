// Concurrency torture, through COM on the virtual codec: eight threads call
// random methods (support check, arming, event registration, the endpoint ID,
// stream cycles, settings, training) on one object, then on four, for a bounded
// time, while another thread makes the virtual codec hear the keyword, remove
// and add the keyword microphone, change its state and the default devices,
// and the objects are replaced, so that the last reference of one goes while
// other threads' calls on it return. Nothing may crash or hang, every result
// must be one its method may give, every method must succeed at least once in
// each phase, and nothing is left at the end. Prints the calls per second.
// ORV_TORTURE_SECONDS sets the time of each of the two phases (8 s by
// default).
#include <windows.h>
#include <audioclient.h>

#include <wrl/client.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "knobs.h"
#include "sweep_fixture.h"

using Microsoft::WRL::ComPtr;

namespace orv::test {
namespace {

constexpr int kThreads = 8;
constexpr unsigned long long kCallsBetweenChanges = 16;
constexpr DWORD kJoinLimitMs = 60000; // a thread not done by then hangs

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// What each method may answer besides S_OK while endpoints come and go under
// it, from its contract: the object lock not obtained within its wait (E_FAIL,
// for every method that takes it), no keyword detector (E_FAIL from arming,
// 0x80070490 from GetEndpointID), no keyword endpoint known (E_INVALIDARG from
// an open), an endpoint that went away before the object heard of it
// (0x80070490 from the device lookup, AUDCLNT_E_DEVICE_INVALIDATED from its
// audio client), an empty capture buffer, and no adapter CLSID known while the
// endpoint is gone (the empty CLSID is registered nowhere).
struct MethodResults
{
    const char* method;
    std::vector<HRESULT> allowed;
};

const MethodResults kMethods[] = {
    {"IsKwsSupported", {E_FAIL}},
    {"ArmKeywordSpotter", {E_FAIL}},
    {"RegisterKeywordDetectedEvent", {}},
    {"UnregisterKeywordDetectedEvent", {}},
    {"RegisterDeviecStatusChangeEvent", {}},
    {"UnregisterDeviecStatusChangeEvent", {}},
    {"GetEndpointID", {E_FAIL, kNotFound}},
    {"OpenBufferedSpeechStream", {E_FAIL, E_INVALIDARG, kNotFound, AUDCLNT_E_DEVICE_INVALIDATED}},
    {"GetNextPacketSize", {AUDCLNT_E_DEVICE_INVALIDATED}},
    {"GetBuffer", {AUDCLNT_S_BUFFER_EMPTY, AUDCLNT_E_DEVICE_INVALIDATED}},
    {"ReleaseBuffer", {AUDCLNT_E_DEVICE_INVALIDATED}},
    {"CloseBufferedSpeechStream", {E_FAIL}},
    {"SetDefaultKeywordEnable", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"GetWakeupCortana", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"SetWakeupCortana", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"GetKeywordEnableSettings", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"SwitchDefaultKeyword", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"VerifyUserKeyword", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"GetCapabilities", {}},
    {"IsTrainedUser", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"GenerateUserKeywordModel", {E_FAIL, REGDB_E_CLASSNOTREG}},
    {"DeleteUserKeywordModel", {E_FAIL, REGDB_E_CLASSNOTREG}},
};
constexpr size_t kMethodCount = std::size(kMethods);

// The row of a method, or kMethodCount for a check that is no method.
size_t MethodIndex(const char* method)
{
    for (size_t i = 0; i < kMethodCount; ++i)
        if (std::strcmp(kMethods[i].method, method) == 0)
            return i;
    return kMethodCount;
}

bool Allowed(size_t index, HRESULT hr)
{
    if (index == kMethodCount)
        return false;
    const auto& allowed = kMethods[index].allowed;
    return std::find(allowed.begin(), allowed.end(), hr) != allowed.end();
}

struct Slot
{
    std::mutex lock;       // guards api
    ComPtr<IOrvWovApi> api;
    std::mutex streaming;  // one stream cycle at a time on an object, as its clients must
};

class Torture : public SweepFixture
{
protected:
    void SetUp() override
    {
        m_keywordEvents.resize(kThreads);
        for (HANDLE& h : m_keywordEvents)
            h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        SweepFixture::SetUp();
    }
    void TearDown() override
    {
        StopPool();
        for (HANDLE h : m_keywordEvents)
            ::CloseHandle(h);
        SweepFixture::TearDown();
    }

    static ComPtr<IOrvWovApi> NewObject()
    {
        ComPtr<IOrvWovApi> api;
        ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(api.GetAddressOf()));
        return api;
    }

    void Check(const char* method, HRESULT hr)
    {
        m_calls.fetch_add(1, std::memory_order_relaxed);
        const size_t index = MethodIndex(method);
        if (SUCCEEDED(hr) && index < kMethodCount)
            m_succeeded[index].fetch_add(1, std::memory_order_relaxed);
        if (hr == S_OK && index < kMethodCount)
            return;
        std::lock_guard lock(m_resultsLock);
        ++(Allowed(index, hr) ? m_failures : m_unexpected)[std::string(method) + " " + Hex(hr)];
    }

    // One stream cycle: open, a few packets, close.
    void StreamCycle(IOrvWovApi* api, HANDLE dataReady)
    {
        OrvWaveFormatEx* format = nullptr;
        unsigned int maxFrames = 0;
        const HRESULT hr = api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames);
        Check("OpenBufferedSpeechStream", hr);
        ::CoTaskMemFree(format);
        if (SUCCEEDED(hr)) {
            VcAdvanceClock(2);
            for (int i = 0; i < 3; ++i) {
                unsigned int next = 0;
                Check("GetNextPacketSize", api->GetNextPacketSize(&next));
                unsigned char* data = nullptr;
                unsigned int frames = 0;
                const HRESULT got = api->GetBuffer(&data, &frames);
                Check("GetBuffer", got);
                if (FAILED(got))
                    break;
                if (frames > maxFrames)
                    Check("GetBuffer frames above the maximum", E_UNEXPECTED);
                Check("ReleaseBuffer", api->ReleaseBuffer(frames));
            }
        }
        Check("CloseBufferedSpeechStream", api->CloseBufferedSpeechStream());
    }

    void RandomCall(std::mt19937& random, IOrvWovApi* api, Slot& slot, HANDLE keywordEvent, HANDLE dataReady)
    {
        switch (random() % 14) {
        case 0: {
            long f = 0;
            Check("IsKwsSupported", api->IsKwsSupported(&f));
            break;
        }
        case 1:
            Check("ArmKeywordSpotter", api->ArmKeywordSpotter());
            break;
        case 2:
            Check("RegisterKeywordDetectedEvent", api->RegisterKeywordDetectedEvent(keywordEvent));
            break;
        case 3:
            Check("UnregisterKeywordDetectedEvent", api->UnregisterKeywordDetectedEvent(keywordEvent));
            break;
        case 4:
            Check("RegisterDeviecStatusChangeEvent", api->RegisterDeviecStatusChangeEvent(keywordEvent));
            Check("UnregisterDeviecStatusChangeEvent", api->UnregisterDeviecStatusChangeEvent(keywordEvent));
            break;
        case 5: {
            unsigned short* id = nullptr;
            Check("GetEndpointID", api->GetEndpointID(&id));
            ::CoTaskMemFree(id);
            break;
        }
        case 6:
        case 7:
            if (slot.streaming.try_lock()) {
                StreamCycle(api, dataReady);
                slot.streaming.unlock();
            }
            break;
        case 8: {
            ComPtr<IOrvWovSettings> settings;
            api->QueryInterface(IID_PPV_ARGS(settings.GetAddressOf()));
            int error = 0;
            long f = 0;
            Check("SetDefaultKeywordEnable", settings->SetDefaultKeywordEnable(1, &error));
            Check("GetWakeupCortana", settings->GetWakeupCortana(&f));
            Check("SetWakeupCortana", settings->SetWakeupCortana(static_cast<long>(random() % 2), &error));
            break;
        }
        case 9: {
            ComPtr<IOrvWovSettings2> settings;
            api->QueryInterface(IID_PPV_ARGS(settings.GetAddressOf()));
            unsigned d = 0, u = 0;
            Check("GetKeywordEnableSettings", settings->GetKeywordEnableSettings(&d, &u));
            Check("SwitchDefaultKeyword", settings->SwitchDefaultKeyword(random() % 2));
            break;
        }
        case 10: {
            ComPtr<IOrvWovTraining> training;
            api->QueryInterface(IID_PPV_ARGS(training.GetAddressOf()));
            std::vector<float> samples(1600);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = 0.5f * std::sin(0.1f * static_cast<float>(i));
            int result = 0;
            Check("VerifyUserKeyword",
                  training->VerifyUserKeyword(reinterpret_cast<unsigned char*>(samples.data()),
                                              static_cast<long>(samples.size() * sizeof(float)), &result));
            eKwsProvider provider = eKwsProvider_Unknown;
            Check("GetCapabilities", training->GetCapabilities(&provider));
            long trained = 0;
            Check("IsTrainedUser", training->IsTrainedUser(&trained));
            break;
        }
        case 11: {
            ComPtr<IOrvWovTraining> training;
            api->QueryInterface(IID_PPV_ARGS(training.GetAddressOf()));
            std::vector<float> samples(1600, 0.25f);
            auto* bytes = reinterpret_cast<unsigned char*>(samples.data());
            unsigned char* recordings[3] = {bytes, bytes, bytes};
            long sizes[3];
            for (long& s : sizes)
                s = static_cast<long>(samples.size() * sizeof(float));
            int result = 0;
            Check("GenerateUserKeywordModel", training->GenerateUserKeywordModel(3, recordings, sizes, &result));
            Check("DeleteUserKeywordModel", training->DeleteUserKeywordModel());
            break;
        }
        case 12: {
            // The keyword may wake this thread's object.
            ::WaitForSingleObject(keywordEvent, 0);
            break;
        }
        default: {
            // The object goes: the slot's reference is dropped while other
            // threads may still be calling it, and a new one takes its place.
            ComPtr<IOrvWovApi> fresh = NewObject();
            if (!fresh) {
                Check("CoCreateInstance", E_UNEXPECTED);
                break;
            }
            std::lock_guard lock(slot.lock);
            slot.api.Swap(fresh);
            break;
        }
        }
    }

    // A caller until the deadline of the phase.
    void CallerPhase(int index, HANDLE dataReady)
    {
        std::mt19937 random(1000 + index + 97 * m_phase);
        std::vector<Slot>& slots = *m_slots;
        while (std::chrono::steady_clock::now() < m_deadline) {
            Slot& slot = slots[random() % slots.size()];
            ComPtr<IOrvWovApi> api;
            {
                std::lock_guard lock(slot.lock);
                api = slot.api;
            }
            RandomCall(random, api.Get(), slot, m_keywordEvents[index], dataReady);
            m_lastCall[index] = m_calls.load();
        }
    }

    // The platform until the deadline: detections, the keyword microphone
    // removed and added back, disabled and enabled again, default and
    // property changes. The microphone is away only between two changes, and
    // a change comes only after the callers have made some calls since the
    // last one, so that the objects work on a present endpoint most of the
    // time.
    void PlatformPhase()
    {
        unsigned long long callsAtLastChange = 0;
        std::mt19937 random(77 + m_phase);
        const std::wstring endpoint = RunEndpointId();
        const std::string endpointJson =
            nlohmann::json{{"endpoints", {RunMachine().Endpoint(vcodec::MachineBuilder::EndpointIdFor("kws"))}}}.dump();
        const PROPERTYKEY formFactor = {{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
        while (std::chrono::steady_clock::now() < m_deadline) {
            if (m_calls.load() < callsAtLastChange + kCallsBetweenChanges) {
                std::this_thread::yield();
                continue;
            }
            callsAtLastChange = m_calls.load();
            ++m_changes;
            switch (random() % 6) {
            case 0:
            case 1:
                VcHearKeyword(nullptr, nullptr, 0, nullptr);
                break;
            case 2:
                VcRemoveEndpoint(endpoint.c_str());
                VcAddEndpoints(endpointJson.c_str());
                break;
            case 3:
                VcSetEndpointState(endpoint.c_str(), random() % 2 ? DEVICE_STATE_DISABLED : DEVICE_STATE_UNPLUGGED);
                VcSetEndpointState(endpoint.c_str(), DEVICE_STATE_ACTIVE);
                break;
            case 4:
                VcFireDefaultDeviceChanged(eCapture, static_cast<ERole>(random() % 3),
                                           random() % 2 ? endpoint.c_str() : nullptr);
                break;
            default:
                VcFirePropertyValueChanged(endpoint.c_str(), &formFactor);
                break;
            }
            // What the virtual codec logs grows with every call.
            if (m_changes % 64 == 0) {
                VcClearLogs();
                VcClearAdapterCalls();
                VcClearApoRecords();
            }
            std::this_thread::yield();
        }
    }

    static DWORD WINAPI PoolThread(void* p)
    {
        auto* start = static_cast<std::pair<Torture*, int>*>(p);
        Torture* self = start->first;
        const int index = start->second;
        ComScope com;
        HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        for (;;) {
            HANDLE wake[] = {self->m_quit, self->m_go[index]};
            if (::WaitForMultipleObjects(2, wake, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
                break;
            if (index == kThreads)
                self->PlatformPhase();
            else
                self->CallerPhase(index, dataReady);
            ::SetEvent(self->m_done[index]);
        }
        ::CloseHandle(dataReady);
        return 0;
    }

    // The threads live from the first phase to the end of the test, so that
    // what Wine keeps for a thread that has used COM is there before the
    // census is taken.
    void StartPool()
    {
        m_quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_starts.reserve(kThreads + 1);
        for (int i = 0; i <= kThreads; ++i) {
            m_go.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
            m_done.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
            m_starts.emplace_back(this, i);
        }
        for (int i = 0; i <= kThreads; ++i)
            m_threads.push_back(::CreateThread(nullptr, 0, PoolThread, &m_starts[i], 0, nullptr));
    }
    void StopPool()
    {
        if (!m_quit)
            return;
        ::SetEvent(m_quit);
        ::WaitForMultipleObjects(static_cast<DWORD>(m_threads.size()), m_threads.data(), TRUE, INFINITE);
        for (HANDLE h : m_threads)
            ::CloseHandle(h);
        for (HANDLE h : m_go)
            ::CloseHandle(h);
        for (HANDLE h : m_done)
            ::CloseHandle(h);
        ::CloseHandle(m_quit);
    }

    // One phase: the pool on `objects` objects for `seconds`.
    void Phase(size_t objects, unsigned seconds, bool report = true)
    {
        ASSERT_NO_FATAL_FAILURE(LoadRunMachine());
        const LONG liveBefore = VcLiveObjects();
        std::vector<Slot> slots(objects);
        for (Slot& s : slots) {
            s.api = NewObject();
            ASSERT_TRUE(s.api);
        }
        m_slots = &slots;
        m_calls = 0;
        m_changes = 0;
        for (auto& n : m_succeeded)
            n = 0;
        ++m_phase;
        const auto start = std::chrono::steady_clock::now();
        m_deadline = start + std::chrono::seconds(seconds);
        for (HANDLE go : m_go)
            ::SetEvent(go);
        // The threads end the phase at its deadline; one that is not done
        // long after it hangs.
        const DWORD joined =
            ::WaitForMultipleObjects(static_cast<DWORD>(m_done.size()), m_done.data(), TRUE, seconds * 1000 + kJoinLimitMs);
        if (joined != WAIT_OBJECT_0) {
            std::string where;
            for (int i = 0; i < kThreads; ++i)
                where += " " + std::to_string(m_lastCall[i].load());
            // The threads still run on the objects: nothing can be checked or
            // freed safely any more.
            std::printf("torture: threads hang (calls made when each was last seen:%s)\n", where.c_str());
            std::fflush(stdout);
            ::TerminateProcess(::GetCurrentProcess(), 3);
        }
        const double elapsed = SecondsSince(start);
        const unsigned long long calls = m_calls.load();
        slots.clear();
        m_slots = nullptr;
        if (report)
            std::printf("torture: %d threads on %zu object(s) for %.1f s: %llu calls (%.0f a second), %u platform "
                        "changes and detections\n",
                        kThreads, objects, elapsed, calls, calls / elapsed, m_changes.load());
        EXPECT_GT(calls, 0u);
        // A method that failed every time would pass the result check alone.
        // The warm-up only brings the process to its steady state.
        if (report) {
            for (size_t i = 0; i < kMethodCount; ++i) {
                EXPECT_GT(m_succeeded[i].load(), 0u)
                    << kMethods[i].method << " never succeeded on " << objects << " object(s)";
            }
        }
        EXPECT_EQ("", AfterRelease(liveBefore, 0));
    }

    std::vector<HANDLE> m_keywordEvents;
    HANDLE m_quit = nullptr;
    std::vector<HANDLE> m_go, m_done, m_threads;
    std::vector<std::pair<Torture*, int>> m_starts;
    std::vector<Slot>* m_slots = nullptr;
    int m_phase = 0;
    std::atomic<unsigned> m_changes{0};
    std::chrono::steady_clock::time_point m_deadline;
    std::atomic<unsigned long long> m_calls{0};
    std::atomic<unsigned long long> m_lastCall[kThreads] = {};
    std::atomic<unsigned> m_succeeded[kMethodCount] = {}; // successes of each method in this phase
    std::mutex m_resultsLock;
    std::map<std::string, unsigned> m_failures;   // allowed results other than S_OK
    std::map<std::string, unsigned> m_unexpected;
};

TEST_F(Torture, ThreadsOnOneObjectThenOnFourWhileEndpointsComeAndGo)
{
    const unsigned seconds = Knob("ORV_TORTURE_SECONDS", 8);
    StartPool();
    ASSERT_NO_FATAL_FAILURE(Phase(1, 1, false));
    VcResetMachine();
    m_watch->Reset();
    HandleWatch makers;
    m_baseline = TakeCensus();
    ASSERT_NO_FATAL_FAILURE(Phase(1, seconds));
    ASSERT_NO_FATAL_FAILURE(Phase(4, seconds));
    for (const auto& [what, n] : m_failures)
        std::printf("torture: %6u x %s\n", n, what.c_str());
    for (const auto& [what, n] : m_unexpected)
        ADD_FAILURE() << n << " x " << what << ": a result the method may not give";
    EXPECT_EQ("", LongRunCensusAfterReset("torture", makers));
}

} // namespace
} // namespace orv::test
