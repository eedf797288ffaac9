// The frame of the sweeps: COM, a census of the process taken once what COM,
// Wine and the virtual codec set up at their first use is in place, and the
// checks that follow every run: nothing of the virtual codec alive, no adapter
// instance, no notification registration, the module free to unload, and
// (after the machine is reset, which drops what the virtual driver holds) the
// census as before, up to Wine's own handles.
#pragma once

#include <windows.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "census.h"
#include "client_run.h"
#include "support/test_support.h"
#include "support/virtual_codec_test.h"
#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"

namespace orv::test {

class SweepFixture : public VirtualCodecTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VirtualCodecTest::SetUp());
        ASSERT_TRUE(HandleProbeIsComplete());
        for (int i = 0; i < 2; ++i) {
            ASSERT_NO_FATAL_FAILURE(LoadRunMachine());
            RunClient(Host());
        }
        VcResetMachine();
        // A reported failure goes to the debugger output too, whose mutex the
        // process then keeps open: opened here, before the census.
        ::OutputDebugStringA("");
        // After the warm-up: the module is loaded now, so its imports can be
        // watched.
        m_watch.emplace();
        m_baseline = TakeCensus();
    }

    virtual RunHost Host() { return ComHost(); }
    // Whether the module holds no object and no lock.
    virtual HRESULT ModuleUnloadable() { return ModuleCanUnloadNow(); }

    static void LoadRunMachine(bool withDetector = true)
    {
        ASSERT_EQ(S_OK, RunMachine(withDetector).Load()) << VcLastError();
        ASSERT_HR(S_OK, VcSetClockMode(VcClockStepped));
    }

    // Takes back a registration that the platform refused to drop, through an
    // enumerator of the test's own: it only compares the pointer.
    static void DropStaleRegistration(IMMNotificationClient* client)
    {
        IMMDeviceEnumerator* enumerator = nullptr;
        if (SUCCEEDED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                         IID_PPV_ARGS(&enumerator)))) {
            enumerator->UnregisterEndpointNotificationCallback(client);
            enumerator->Release();
        }
    }

    // What must hold after a run's release; "" when it does.
    std::string AfterRelease(LONG liveBefore, UINT32 registrations)
    {
        std::string text;
        if (VcLiveObjects() != liveBefore)
            text += " virtual-codec objects alive: " + std::to_string(VcLiveObjects() - liveBefore) + ";";
        if (VcAdapterInstances() != 0)
            text += " adapter instances alive: " + std::to_string(VcAdapterInstances()) + ";";
        if (VcNotificationClientCount() != registrations)
            text += " notification registrations: " + std::to_string(VcNotificationClientCount()) + ";";
        if (ModuleUnloadable() != S_OK)
            text += " the module is still locked;";
        if (!ArmingMutexFree())
            text += " the arming mutex is held;";
        return text;
    }

    // The census after the machine's reset against the one of SetUp.
    std::string CensusAfterReset(size_t wineActivations)
    {
        VcResetMachine();
        const std::wstring text = CompareCensus(m_baseline, TakeCensus(), wineActivations);
        return std::string(text.begin(), text.end());
    }

    // The same for a long run, which cannot be repeated to tell a handle made
    // once at a first use: each leftover handle is charged by its maker
    // (CompareCensusByMaker), and what the platform and the virtual codec's
    // runtime keep is only printed.
    std::string LongRunCensusAfterReset(const char* title, const HandleWatch& makers)
    {
        VcResetMachine();
        size_t platform = 0, runtime = 0;
        const std::wstring text = CompareCensusByMaker(m_baseline, TakeCensus(), m_watch->UnregisteredActivations(),
                                                       makers, &platform, &runtime);
        std::printf("%s: afterwards the same handles, threads and memory as before, but for what Wine keeps "
                    "(%zu registry keys of %zu failed activations of a class registered nowhere, %zu other handles "
                    "of its COM and RPC layers) and %zu events of the virtual codec's runtime\n",
                    title, m_watch->UnregisteredActivations() * kWineHandlesPerUnregisteredActivation,
                    m_watch->UnregisteredActivations(), platform, runtime);
        return std::string(text.begin(), text.end());
    }

    // Runs an iteration (runs that end with the machine's reset; it answers
    // what went wrong, "" if nothing) and then compares the census. A handle
    // that the same iteration does not leave open again on a second try was
    // made once, at a first use (a runtime's lazily created event for a
    // contended lock), and is not charged to the iteration.
    template <typename Iteration>
    std::string WithCensus(Iteration iteration)
    {
        m_watch->Reset();
        std::string problems = iteration();
        std::string census = CensusAfterReset(m_watch->UnregisteredActivations());
        if (census.empty())
            return problems;
        m_baseline = TakeCensus();
        m_watch->Reset();
        iteration();
        census = CensusAfterReset(m_watch->UnregisteredActivations());
        if (!census.empty()) {
            problems += "\n" + census + "(again on a second try)";
            m_baseline = TakeCensus(); // reported once, not by every iteration after it
        }
        return problems;
    }

    // The sweep of a full client run: the run once clean, then once per
    // virtual-codec call it makes with that call failing (E_FAIL, then
    // E_OUTOFMEMORY), each followed by a clean run on the same machine.
    void SweepClientRunCalls(const char* title)
    {
        ASSERT_NO_FATAL_FAILURE(LoadRunMachine());
        const RunReport clean = RunClient(Host());
        const std::vector<std::string> calls = CallNames();
        ASSERT_GT(calls.size(), 0u);
        for (const Outcome& o : clean.outcomes)
            ASSERT_TRUE(SUCCEEDED(o.hr)) << "the clean run failed at " << o.name << ": " << Hex(o.hr);
        // Every call must come from the client's own thread, so that the calls
        // before the failing one are the same in every run.
        for (UINT32 i = 0; i < calls.size(); ++i) {
            VcCall call{};
            ASSERT_HR(S_OK, VcGetCall(i, &call));
            ASSERT_EQ(::GetCurrentThreadId(), call.ThreadId) << "call " << i << " " << calls[i];
        }

        const auto start = std::chrono::steady_clock::now();
        unsigned runs = 0, failures = 0, passedOn = 0, kept = 0;
        const size_t releases = LoggedReleases(calls);
        for (HRESULT injected : {E_FAIL, E_OUTOFMEMORY}) {
            for (UINT32 i = 0; i < calls.size(); ++i) {
                if (IsLoggedRelease(calls[i]))
                    continue;
                const std::string where = "call " + std::to_string(i) + " " + calls[i] + " (in " +
                                          StepOfCall(clean.outcomes, i) + ") failing with " + Hex(injected);
                SCOPED_TRACE(where);
                bool keptRegistration = false;
                const std::vector<Outcome> expected =
                    ExpectedClientRun(clean.outcomes, calls, i, injected, &keptRegistration);
                passedOn += expected != clean.outcomes;
                kept += keptRegistration;
                std::string iface, method;
                UINT32 nth = 0;
                Split(calls, i, &iface, &method, &nth);
                ++runs;
                const std::string problems = WithCensus([&] {
                    std::string problems;
                    LoadRunMachine();
                    VcInjectFault(iface.c_str(), method.c_str(), nth, injected);
                    const LONG liveBefore = VcLiveObjects();
                    const RunReport run = RunClient(Host());
                    if (expected != run.outcomes)
                        problems += "\nexpected:\n" + Describe(expected) + "got:\n" + Describe(run.outcomes);
                    if (!run.armingMutexFreeAfterArm)
                        problems += "\nthe arming mutex was held after ArmKeywordSpotter returned";
                    VcClearFaults();
                    const std::string after = AfterRelease(liveBefore, keptRegistration ? 1u : 0u);
                    if (!after.empty())
                        problems += "\nafter the release:" + after;
                    if (keptRegistration)
                        DropStaleRegistration(run.notificationClient);
                    return problems + NextRunProblems(clean.outcomes);
                });
                if (!Reported(where, problems, &failures))
                    return;
            }
        }
        std::printf("%s: %zu virtual-codec calls in a full client run (and %zu releases it logs); %u runs with "
                    "one failing (E_FAIL and E_OUTOFMEMORY), %u of them failing a step, %u keeping the registration "
                    "the platform refused to drop; %u wrong; %.1f s (%.1f ms a run and its clean follower)\n",
                    title, calls.size() - releases, releases, runs, passedOn, kept, failures, SecondsSince(start),
                    1000.0 * SecondsSince(start) / (runs ? runs : 1));
    }

    // The next client on the same machine must find it working: "" when a
    // clean run right after gives the clean results.
    std::string NextRunProblems(const std::vector<Outcome>& clean)
    {
        const RunReport next = RunClient(Host());
        return next.outcomes == clean ? "" : "\nthe run after it:\n" + Describe(next.outcomes);
    }

    // Reports what went wrong in a run; false once so many runs went wrong
    // that the sweep stops.
    static bool Reported(const std::string& where, const std::string& problems, unsigned* failures)
    {
        if (problems.empty())
            return true;
        ADD_FAILURE() << where << problems;
        if (++*failures < 20)
            return true;
        ADD_FAILURE() << "too many failing runs; stopped";
        return false;
    }

    // " Create 27 Open 14" for the figures.
    static std::string PerStep(const std::map<std::string, unsigned>& perStep)
    {
        std::string text;
        for (const auto& [name, n] : perStep)
            text += " " + name + " " + std::to_string(n);
        return text;
    }

    // The virtual codec logs the Release of a few objects, whose order a
    // client must get right; a Release never fails.
    static bool IsLoggedRelease(const std::string& call)
    {
        return call.size() > 9 && call.compare(call.size() - 9, 9, "::Release") == 0;
    }
    static size_t LoggedReleases(const std::vector<std::string>& calls)
    {
        size_t n = 0;
        for (const std::string& c : calls)
            n += IsLoggedRelease(c);
        return n;
    }

    static std::string StepOfCall(const std::vector<Outcome>& outcomes, UINT32 call)
    {
        for (const Outcome& o : outcomes)
            if (o.firstCall <= call && call < o.endCall)
                return o.name;
        return "no step";
    }

    // "IAudioClient::Initialize" as its two halves, and the number of the
    // call among the calls of that method up to it (1 = the first).
    static void Split(const std::vector<std::string>& calls, UINT32 index, std::string* iface, std::string* method,
                      UINT32* nth)
    {
        const std::string& name = calls[index];
        const size_t colon = name.find("::");
        *iface = name.substr(0, colon);
        *method = name.substr(colon + 2);
        *nth = 0;
        for (UINT32 i = 0; i <= index; ++i)
            if (calls[i] == name)
                ++*nth;
    }

    static double SecondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    Census m_baseline;
    std::optional<ActivationWatch> m_watch;
    // Before any object is created: the arming mutex of the runs is the
    // sweep's own.
    OwnArmingMutex m_armingMutex;
};

} // namespace orv::test
