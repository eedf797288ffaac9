// The fault sweep of the settings, training and recording methods through COM:
// on an object set up cleanly, every method once, then the same again once per
// virtual-codec call those methods make, with that call failing. Each method
// must answer the failure where it passes it on and its own success where it
// ignores it (follow-ups, the capture library's answers), and afterwards
// nothing is left behind and the same methods work again. The capture library
// is placed in the system folder for the case.
#include "capture_library.h"
#include "sweep_fixture.h"

namespace orv::test {
namespace {

class SettingsSweep : public SweepFixture
{
protected:
    void SetUp() override
    {
        m_placed.Library(CaptureLibrary::Complete, SystemFolder());
        ORV_SKIP_IF_REFUSED(m_placed);
        SweepFixture::SetUp();
    }
    void TearDown() override
    {
        SweepFixture::TearDown();
        EXPECT_EQ("", m_placed.Remove()) << "the placed capture library could not be removed";
    }

    CaptureLibraryPlacement m_placed;

    struct Run
    {
        SettingsReport report;
        std::string problems;
    };
    // Creates the object cleanly, then runs the methods with the fault
    // armed by `arm`, and releases the object.
    Run RunOnce(const std::function<void()>& arm)
    {
        Run run;
        IOrvWovApi* api = nullptr;
        const HRESULT hr = Host().create(&api);
        if (FAILED(hr)) {
            run.problems = "creation failed: " + Hex(hr);
            return run;
        }
        VcClearLogs();
        arm();
        run.report = RunSettings(api, true);
        VcClearFaults();
        if (api->Release() != 0)
            run.problems += "\nthe object was not released";
        if (CaptureLibraryLoaded())
            run.problems += "\nthe capture library is still loaded";
        return run;
    }
};

TEST_F(SettingsSweep, EveryCallOfTheSettingsTrainingAndRecordingMethodsFailingInTurn)
{
    ASSERT_NO_FATAL_FAILURE(LoadRunMachine());
    const Run clean = RunOnce([] {});
    ASSERT_EQ("", clean.problems);
    const std::vector<std::string> calls = CallNames();
    ASSERT_GT(calls.size(), 0u);
    for (const Outcome& o : clean.report.outcomes)
        ASSERT_EQ(S_OK, o.hr) << o.name << " failed in the clean run: " << Hex(o.hr);
    for (UINT32 i = 0; i < calls.size(); ++i) {
        VcCall call{};
        ASSERT_HR(S_OK, VcGetCall(i, &call));
        ASSERT_EQ(::GetCurrentThreadId(), call.ThreadId) << "call " << i << " " << calls[i];
    }

    const auto start = std::chrono::steady_clock::now();
    unsigned runs = 0, failures = 0, passedOn = 0;
    const size_t releases = LoggedReleases(calls);
    for (HRESULT injected : {E_FAIL, E_OUTOFMEMORY}) {
        for (UINT32 i = 0; i < calls.size(); ++i) {
            if (IsLoggedRelease(calls[i]))
                continue;
            const std::string where = "call " + std::to_string(i) + " " + calls[i] + " (in " +
                                      StepOfCall(clean.report.outcomes, i) + ") failing with " + Hex(injected);
            SCOPED_TRACE(where);
            const std::vector<Outcome> expected = ExpectedSettingsRun(clean.report.outcomes, calls, i, injected);
            passedOn += expected != clean.report.outcomes;
            std::string iface, method;
            UINT32 nth = 0;
            Split(calls, i, &iface, &method, &nth);
            ++runs;
            const std::string problems = WithCensus([&] {
                LoadRunMachine();
                const LONG liveBefore = VcLiveObjects();
                Run run = RunOnce([&] { VcInjectFault(iface.c_str(), method.c_str(), nth, injected); });
                if (expected != run.report.outcomes)
                    run.problems += "\nexpected:\n" + Describe(expected) + "got:\n" + Describe(run.report.outcomes);
                const std::string after = AfterRelease(liveBefore, 0);
                if (!after.empty())
                    run.problems += "\nafter the release:" + after;
                const Run next = RunOnce([] {});
                if (next.report.outcomes != clean.report.outcomes || !next.problems.empty())
                    run.problems += "\nthe run after it:\n" + Describe(next.report.outcomes) + next.problems;
                return run.problems;
            });
            if (!Reported(where, problems, &failures))
                return;
        }
    }
    std::printf("settings sweep: %zu virtual-codec calls in %zu settings, training and recording methods (and %zu "
                "releases they log); %u runs with one failing (E_FAIL and E_OUTOFMEMORY), %u of them failing a "
                "method; %u wrong; %.1f s\n",
                calls.size() - releases, clean.report.outcomes.size(), releases, runs, passedOn, failures,
                SecondsSince(start));
}

} // namespace
} // namespace orv::test
