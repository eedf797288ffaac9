// Per packet: GetBuffer + ReleaseBuffer through the API object (speech APO in
// pass-through mode) against IAudioCaptureClient GetBuffer + ReleaseBuffer
// plus a copy of the same client frames, on one virtual endpoint, in one run.
// Then the allocator calls of 10,000 packets on each path.
#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "OrvWovApi.h"
#include "platform/apo.h"
#include "platform/components.h"
#include "support/malloc_spy.h"
#include "stream/stream_machine.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr UINT32 kBatch = 40;      // packets queued per clock step; the buffer holds 50
constexpr UINT32 kPackets = 10000; // per path and round
constexpr int kRounds = 9;

// Counts every allocator call that OrvWovApi.dll makes, by patching its import
// table: heap, local/global, CRT and task-memory allocators.
namespace dllcount {

volatile LONG g_calls = 0;

#define ORV_COUNTED(name, ret, params, args)                                                      \
    using name##_t = ret(WINAPI*) params;                                                          \
    name##_t g_real_##name = nullptr;                                                              \
    ret WINAPI Counted_##name params                                                               \
    {                                                                                              \
        ::InterlockedIncrement(&g_calls);                                                          \
        return g_real_##name args;                                                                 \
    }
ORV_COUNTED(HeapAlloc, LPVOID, (HANDLE h, DWORD f, SIZE_T n), (h, f, n))
ORV_COUNTED(HeapReAlloc, LPVOID, (HANDLE h, DWORD f, LPVOID p, SIZE_T n), (h, f, p, n))
ORV_COUNTED(LocalAlloc, HLOCAL, (UINT f, SIZE_T n), (f, n))
ORV_COUNTED(GlobalAlloc, HGLOBAL, (UINT f, SIZE_T n), (f, n))
ORV_COUNTED(CoTaskMemAlloc, LPVOID, (SIZE_T n), (n))
ORV_COUNTED(CoTaskMemRealloc, LPVOID, (LPVOID p, SIZE_T n), (p, n))
#undef ORV_COUNTED
using malloc_t = void*(__cdecl*)(size_t);
using calloc_t = void*(__cdecl*)(size_t, size_t);
using realloc_t = void*(__cdecl*)(void*, size_t);
malloc_t g_real_malloc = nullptr;
calloc_t g_real_calloc = nullptr;
realloc_t g_real_realloc = nullptr;
void* __cdecl Counted_malloc(size_t n) { ::InterlockedIncrement(&g_calls); return g_real_malloc(n); }
void* __cdecl Counted_calloc(size_t c, size_t n) { ::InterlockedIncrement(&g_calls); return g_real_calloc(c, n); }
void* __cdecl Counted_realloc(void* p, size_t n) { ::InterlockedIncrement(&g_calls); return g_real_realloc(p, n); }

struct Hook
{
    const char* name;
    void* counted;
    void** real;
};

// Returns the number of import entries patched.
int Patch(HMODULE module)
{
    const Hook hooks[] = {
        {"HeapAlloc", reinterpret_cast<void*>(&Counted_HeapAlloc), reinterpret_cast<void**>(&g_real_HeapAlloc)},
        {"HeapReAlloc", reinterpret_cast<void*>(&Counted_HeapReAlloc), reinterpret_cast<void**>(&g_real_HeapReAlloc)},
        {"LocalAlloc", reinterpret_cast<void*>(&Counted_LocalAlloc), reinterpret_cast<void**>(&g_real_LocalAlloc)},
        {"GlobalAlloc", reinterpret_cast<void*>(&Counted_GlobalAlloc), reinterpret_cast<void**>(&g_real_GlobalAlloc)},
        {"CoTaskMemAlloc", reinterpret_cast<void*>(&Counted_CoTaskMemAlloc), reinterpret_cast<void**>(&g_real_CoTaskMemAlloc)},
        {"CoTaskMemRealloc", reinterpret_cast<void*>(&Counted_CoTaskMemRealloc), reinterpret_cast<void**>(&g_real_CoTaskMemRealloc)},
        {"malloc", reinterpret_cast<void*>(&Counted_malloc), reinterpret_cast<void**>(&g_real_malloc)},
        {"calloc", reinterpret_cast<void*>(&Counted_calloc), reinterpret_cast<void**>(&g_real_calloc)},
        {"realloc", reinterpret_cast<void*>(&Counted_realloc), reinterpret_cast<void**>(&g_real_realloc)},
    };
    auto* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return 0;
    int patched = 0;
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp)
    {
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (imp->OriginalFirstThunk ? imp->OriginalFirstThunk : imp->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots)
        {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const char* name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
            for (const Hook& hook : hooks)
            {
                if (std::strcmp(name, hook.name) != 0)
                    continue;
                DWORD old = 0;
                ::VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
                *hook.real = reinterpret_cast<void*>(slots->u1.Function);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook.counted);
                ::VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
                ++patched;
            }
        }
    }
    return patched;
}

} // namespace dllcount

double Seconds(LONGLONG ticks)
{
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(ticks) / static_cast<double>(f.QuadPart);
}

// The direct path: the endpoint's own audio client, opened as the stream opens it.
struct DirectClient
{
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    WAVEFORMATEX* mix = nullptr;
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<BYTE> copy = std::vector<BYTE>(64 * 1024);

    HRESULT Open()
    {
        ComPtr<IMMDeviceEnumerator> enumerator;
        ComPtr<IMMDevice> device;
        HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                        IID_PPV_ARGS(enumerator.GetAddressOf()));
        if (SUCCEEDED(hr))
            hr = enumerator->GetDevice(orv::test::kStreamEndpoint, device.GetAddressOf());
        if (SUCCEEDED(hr))
            hr = device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                                  reinterpret_cast<void**>(client.GetAddressOf()));
        if (SUCCEEDED(hr))
            hr = client->GetMixFormat(&mix);
        if (SUCCEEDED(hr))
            hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 5000000, 0, mix, nullptr);
        if (SUCCEEDED(hr))
            hr = client->SetEventHandle(event);
        if (SUCCEEDED(hr))
            hr = client->GetService(IID_PPV_ARGS(capture.GetAddressOf()));
        if (SUCCEEDED(hr))
            hr = client->Start();
        return hr;
    }
    // A pass-through speech APO of its own, locked as the stream locks its
    // APO: the second baseline runs each packet through it instead of a copy.
    HRESULT OpenApo(UINT32 maxFrames)
    {
        ComPtr<IUnknown> unknown;
        HRESULT hr = ::CoCreateInstance(CLSID_SpeechApo, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(unknown.GetAddressOf()));
        ComPtr<IAudioProcessingObject> apo;
        if (SUCCEEDED(hr))
            hr = unknown.As(&apo);
        if (SUCCEEDED(hr))
            hr = unknown.As(&apoConfig);
        if (SUCCEEDED(hr))
            hr = unknown.As(&apoRT);
        APOInitSystemEffects2 init{};
        init.APOInit.cbSize = sizeof(APOInitSystemEffects);
        init.APOInit.clsid = CLSID_SpeechApo;
        init.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        if (SUCCEEDED(hr))
            hr = apo->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init));
        WAVEFORMATEXTENSIBLE f{};
        f.Format = {WAVE_FORMAT_EXTENSIBLE, 1, 16000, 64000, 4, 32, 22};
        f.Samples.wValidBitsPerSample = 32;
        f.SubFormat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
        ComPtr<IAudioMediaType> type;
        if (SUCCEEDED(hr))
            hr = CreateAudioMediaType(&f.Format, sizeof(f), type.GetAddressOf());
        APO_CONNECTION_DESCRIPTOR d{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, type.Get(),
                                    APO_CONNECTION_DESCRIPTOR_SIGNATURE};
        APO_CONNECTION_DESCRIPTOR* pd = &d;
        if (SUCCEEDED(hr))
            hr = apoConfig->LockForProcess(1, &pd, 1, &pd);
        apoInput.assign(size_t{maxFrames} * 4, 0);
        apoOutput.assign(size_t{maxFrames} * 4, 0);
        return hr;
    }
    // One packet, and the client frames it stands for copied (or run through
    // the APO).
    HRESULT Packet()
    {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        HRESULT hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr))
            return hr;
        const UINT32 clientFrames = static_cast<UINT32>(UINT64{frames} * 16000 / mix->nSamplesPerSec);
        if (apoRT)
        {
            APO_CONNECTION_PROPERTY in{reinterpret_cast<UINT_PTR>(apoInput.data()), clientFrames, BUFFER_VALID,
                                       APO_CONNECTION_PROPERTY_SIGNATURE};
            APO_CONNECTION_PROPERTY out{reinterpret_cast<UINT_PTR>(apoOutput.data()), clientFrames, BUFFER_VALID,
                                        APO_CONNECTION_PROPERTY_SIGNATURE};
            APO_CONNECTION_PROPERTY* pin = &in;
            APO_CONNECTION_PROPERTY* pout = &out;
            apoRT->APOProcess(1, &pin, 1, &pout);
        }
        else
        {
            const size_t cb = std::min<size_t>(size_t{clientFrames} * 4, size_t{frames} * mix->nBlockAlign);
            std::memcpy(copy.data(), data, std::min(cb, copy.size()));
        }
        return capture->ReleaseBuffer(frames);
    }
    ComPtr<IAudioProcessingObjectConfiguration> apoConfig;
    ComPtr<IAudioProcessingObjectRT> apoRT;
    std::vector<BYTE> apoInput, apoOutput;
    ~DirectClient()
    {
        if (apoConfig)
            apoConfig->UnlockForProcess();
        if (client)
            client->Stop();
        ::CoTaskMemFree(mix);
        ::CloseHandle(event);
    }
};

struct Result
{
    double apiNs = 1e30, directNs = 1e30, directApoNs = 1e30;
    LONG apiTaskAllocs = 0, directTaskAllocs = 0, dllCalls = 0;
    bool ok = true;
};

Result Run(const orv::test::StreamMachine& machine)
{
    Result result;
    ::VcResetMachine();
    ::VcLoadMachine(orv::test::StreamMachineJson(machine).c_str());
    ::VcSetClockMode(VcClockStepped);
    ::VcSetApoMode(VcApoPassThrough);

    ComPtr<IOrvWovApi> api;
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    DirectClient direct, directApo;
    if (FAILED(::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(api.GetAddressOf()))) ||
        FAILED(api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames)) || FAILED(direct.Open()) ||
        FAILED(directApo.Open()) || FAILED(directApo.OpenApo(maxFrames)))
    {
        std::printf("set-up failed\n");
        result.ok = false;
        return result;
    }
    ::CoTaskMemFree(format);
    static bool patched = false;
    if (!patched)
    {
        patched = true;
        std::printf("allocator imports of OrvWovApi.dll patched: %d\n",
                    dllcount::Patch(::GetModuleHandleW(L"OrvWovApi.dll")));
    }
    // The counter counts: a reopen allocates (the format block, the stores,
    // the buffers).
    {
        const LONG before = dllcount::g_calls;
        api->CloseBufferedSpeechStream();
        if (FAILED(api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames)))
            result.ok = false;
        ::CoTaskMemFree(format);
        std::printf("allocator calls of OrvWovApi.dll for one reopen: %ld\n", dllcount::g_calls - before);
    }

    orv::test::MallocSpy spy;
    for (int round = 0; round < kRounds; ++round)
    {
        LONGLONG apiTicks = 0, directTicks = 0, directApoTicks = 0;
        const LONG spyBefore = spy.Count();
        LONG spyApi = 0;
        const LONG dllBefore = dllcount::g_calls;
        for (UINT32 done = 0; done < kPackets; done += kBatch)
        {
            // Every started client gets kBatch packets. The call log of the
            // virtual codec is emptied outside the timed loops.
            ::VcClearLogs();
            ::VcAdvanceClock(kBatch);
            // The three paths take turns at going first after the clock step,
            // which touched every client's buffer from the clock thread.
            const UINT32 turn = (done / kBatch) % 3;
            for (UINT32 k = 0; k < 3; ++k)
            {
                const UINT32 path = (turn + k) % 3;
                LARGE_INTEGER t0, t1;
                const LONG s0 = spy.Count();
                ::QueryPerformanceCounter(&t0);
                for (UINT32 i = 0; i < kBatch; ++i)
                {
                    HRESULT hr = S_OK;
                    if (path == 0)
                    {
                        unsigned char* data = nullptr;
                        unsigned int frames = 0;
                        hr = api->GetBuffer(&data, &frames);
                        if (SUCCEEDED(hr))
                            hr = api->ReleaseBuffer(frames);
                    }
                    else
                    {
                        hr = (path == 1 ? direct : directApo).Packet();
                    }
                    if (FAILED(hr))
                        result.ok = false;
                }
                ::QueryPerformanceCounter(&t1);
                const LONGLONG ticks = t1.QuadPart - t0.QuadPart;
                (path == 0 ? apiTicks : path == 1 ? directTicks : directApoTicks) += ticks;
                if (path == 0)
                    spyApi += spy.Count() - s0;
            }
        }
        result.apiNs = std::min(result.apiNs, Seconds(apiTicks) * 1e9 / kPackets);
        result.directNs = std::min(result.directNs, Seconds(directTicks) * 1e9 / kPackets);
        result.directApoNs = std::min(result.directApoNs, Seconds(directApoTicks) * 1e9 / kPackets);
        if (round == 0)
        {
            result.apiTaskAllocs = spyApi;
            result.directTaskAllocs = (spy.Count() - spyBefore) - spyApi;
            result.dllCalls = dllcount::g_calls - dllBefore;
        }
    }
    api->CloseBufferedSpeechStream();
    api.Reset();
    ::CloseHandle(dataReady);
    return result;
}

} // namespace

int main()
{
    orv::test::ComScope com;
    struct Case
    {
        const char* name;
        orv::test::StreamMachine machine;
    };
    const Case cases[] = {
        {"48 kHz stereo float, 480-frame packets", {.rate = 48000, .channels = 2, .bufferFrames = 24000, .packetFrames = 480}},
        {"16 kHz mono float, 160-frame packets", {.rate = 16000, .channels = 1, .bufferFrames = 8000, .packetFrames = 160}},
    };
    std::printf("%-40s %10s %10s %10s %8s %8s %10s %10s %10s\n", "endpoint", "api ns", "copy ns", "apo ns",
                "api/copy", "api/apo", "api CoTM", "base CoTM", "dll allocs");
    double worstCopy = 0, worstApo = 0;
    bool ok = true;
    for (const Case& c : cases)
    {
        const Result r = Run(c.machine);
        ok = ok && r.ok;
        const double ratioCopy = r.apiNs / r.directNs;
        const double ratioApo = r.apiNs / r.directApoNs;
        worstCopy = std::max(worstCopy, ratioCopy);
        worstApo = std::max(worstApo, ratioApo);
        std::printf("%-40s %10.0f %10.0f %10.0f %8.3f %8.3f %10ld %10ld %10ld\n", c.name, r.apiNs, r.directNs,
                    r.directApoNs, ratioCopy, ratioApo, r.apiTaskAllocs, r.directTaskAllocs, r.dllCalls);
    }
    ::VcResetMachine();
    ::VcSetApoMode(VcApoSpeech);
    std::printf("ratios: api/(capture+copy) worst %.3f, api/(capture+APOProcess) worst %.3f (goal <= 1.2); "
                "allocator calls over %u packets per path as listed%s\n",
                worstCopy, worstApo, kPackets, ok ? "" : " (SOME CALLS FAILED)");
    return ok ? 0 : 1;
}
