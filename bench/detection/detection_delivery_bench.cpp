// Detection delivery: from the driver side setting the keyword event (the
// handle the object gave the virtual detector) to a client thread waking on
// its registered event, against a bare two-hop relay (a thread that waits on
// one event and sets another) measured in the same run, in alternating
// batches. Also with 64 registered events, the client waiting on the last.
#include <windows.h>

#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OrvWovApi.h"
#include "platform/ks_audio.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr int kBatches = 20;
constexpr int kPerBatch = 250;

LONGLONG Counter()
{
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    return c.QuadPart;
}

// A client thread: waits on its event, notes the time, reports back.
struct Client
{
    HANDLE wake = nullptr;
    HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    volatile LONGLONG woke = 0;
    HANDLE thread = nullptr;

    static DWORD WINAPI Run(LPVOID p)
    {
        auto* self = static_cast<Client*>(p);
        HANDLE waits[2] = {self->quit, self->wake};
        while (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            self->woke = Counter();
            ::SetEvent(self->done);
        }
        return 0;
    }
    void Start(HANDLE h)
    {
        wake = h;
        thread = ::CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    void Stop()
    {
        ::SetEvent(quit);
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
        ::CloseHandle(done);
        ::CloseHandle(quit);
    }
};

// The baseline relay: waits on `in` and sets every event of `out`.
struct Relay
{
    HANDLE in = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE quit = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> out;
    HANDLE thread = nullptr;

    static DWORD WINAPI Run(LPVOID p)
    {
        auto* self = static_cast<Relay*>(p);
        HANDLE waits[2] = {self->quit, self->in};
        while (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            for (HANDLE h : self->out)
                ::SetEvent(h);
        return 0;
    }
    void Start() { thread = ::CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    void Stop()
    {
        ::SetEvent(quit);
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
        ::CloseHandle(in);
        ::CloseHandle(quit);
    }
};

// One path: set `trigger`, wait until the client reports; latencies in us.
void Measure(HANDLE trigger, Client& client, int n, std::vector<double>& out, double ticksPerUs)
{
    for (int i = 0; i < n; ++i) {
        const LONGLONG t0 = Counter();
        ::SetEvent(trigger);
        ::WaitForSingleObject(client.done, INFINITE);
        out.push_back(static_cast<double>(client.woke - t0) / ticksPerUs);
    }
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

std::vector<HANDLE> NewEvents(size_t n)
{
    std::vector<HANDLE> events;
    for (size_t i = 0; i < n; ++i)
        events.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return events;
}

// The keyword event the object handed to the driver, from the request log.
HANDLE KeywordEventOf()
{
    for (UINT32 i = 0; i < VcKsRequestCount(); ++i) {
        VcKsRequest r{};
        VcGetKsRequest(i, &r);
        if (r.Set == KSPROPSETID_OrvWovDetector && r.Id == 5 && r.cbValue == sizeof(HANDLE) && r.pValueIn) {
            HANDLE h;
            std::memcpy(&h, r.pValueIn, sizeof(h));
            return h;
        }
    }
    return nullptr;
}

struct Row
{
    const char* name;
    double median;
    double p99;
};

} // namespace

int main()
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double ticksPerUs = static_cast<double>(frequency.QuadPart) / 1e6;

    VcResetMachine();
    vcodec::MachineBuilder machine;
    machine.AddKeywordMicrophone("mic");
    if (FAILED(machine.Load())) {
        std::printf("machine rejected: %s\n", VcLastError());
        return 1;
    }
    ComPtr<IOrvWovApi> api;
    if (FAILED(::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                  reinterpret_cast<void**>(api.GetAddressOf())))) {
        std::printf("OrvWovApi not creatable\n");
        return 1;
    }
    HANDLE keywordEvent = KeywordEventOf();
    if (!keywordEvent || FAILED(api->ArmKeywordSpotter())) {
        std::printf("no keyword detector\n");
        return 1;
    }

    std::vector<Row> rows;
    for (size_t registered : {size_t{1}, size_t{64}}) {
        std::vector<HANDLE> clientEvents = NewEvents(registered);
        for (HANDLE h : clientEvents)
            api->RegisterKeywordDetectedEvent(h);
        Client product, baseline, baselineWide;
        product.Start(clientEvents.back());
        Relay relay, relayWide;
        std::vector<HANDLE> relayOut = NewEvents(1), relayWideOut = NewEvents(registered);
        relay.out = relayOut;
        relayWide.out = relayWideOut;
        relay.Start();
        relayWide.Start();
        baseline.Start(relayOut.back());
        baselineWide.Start(relayWideOut.back());

        std::vector<double> p, b, w;
        Measure(keywordEvent, product, 200, p, ticksPerUs); // warm-up
        Measure(relay.in, baseline, 200, b, ticksPerUs);
        Measure(relayWide.in, baselineWide, 200, w, ticksPerUs);
        p.clear();
        b.clear();
        w.clear();
        for (int batch = 0; batch < kBatches; ++batch) {
            Measure(keywordEvent, product, kPerBatch, p, ticksPerUs);
            Measure(relay.in, baseline, kPerBatch, b, ticksPerUs);
            Measure(relayWide.in, baselineWide, kPerBatch, w, ticksPerUs);
        }
        rows.push_back({registered == 1 ? "product, 1 event" : "product, 64 events", Percentile(p, 0.5),
                        Percentile(p, 0.99)});
        rows.push_back({registered == 1 ? "two-hop relay" : "two-hop relay (again)", Percentile(b, 0.5),
                        Percentile(b, 0.99)});
        rows.push_back({registered == 1 ? "relay setting 1 event" : "relay setting 64 events", Percentile(w, 0.5),
                        Percentile(w, 0.99)});

        product.Stop();
        baseline.Stop();
        baselineWide.Stop();
        relay.Stop();
        relayWide.Stop();
        for (HANDLE h : clientEvents) {
            api->UnregisterKeywordDetectedEvent(h);
            ::CloseHandle(h);
        }
        for (HANDLE h : relayOut)
            ::CloseHandle(h);
        for (HANDLE h : relayWideOut)
            ::CloseHandle(h);
    }
    api.Reset();
    VcResetMachine();

    std::printf("%-26s %12s %12s\n", "path", "median us", "p99 us");
    for (const Row& r : rows)
        std::printf("%-26s %12.1f %12.1f\n", r.name, r.median, r.p99);
    std::printf("ratios: 1 event median %.2f p99 %.2f; 64 events median %.2f p99 %.2f "
                "(vs the two-hop relay of the same batch); 64 events vs a relay setting 64: median %.2f\n",
                rows[0].median / rows[1].median, rows[0].p99 / rows[1].p99, rows[3].median / rows[4].median,
                rows[3].p99 / rows[4].p99, rows[3].median / rows[5].median);
    ::CoUninitialize();
    return 0;
}
