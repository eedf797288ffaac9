// Idle: the process's CPU time over 5 seconds with the detector armed and no
// detection, against the same 5 seconds with no API object at all. The object
// waits on kernel events only, so both should be (close to) zero.
#include <windows.h>

#include <wrl/client.h>

#include <cstdio>

#include "OrvWovApi.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr DWORD kWindowMs = 5000;

double ProcessCpuMs()
{
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}

// CPU milliseconds the process uses while this thread waits out the window.
double CpuOverWindow()
{
    HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const double before = ProcessCpuMs();
    ::WaitForSingleObject(never, kWindowMs);
    const double used = ProcessCpuMs() - before;
    ::CloseHandle(never);
    return used;
}

} // namespace

int main()
{
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    VcResetMachine();
    vcodec::MachineBuilder machine;
    machine.AddKeywordMicrophone("mic");
    if (FAILED(machine.Load())) {
        std::printf("machine rejected: %s\n", VcLastError());
        return 1;
    }
    const double baseline = CpuOverWindow();

    ComPtr<IOrvWovApi> api;
    if (FAILED(::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                  reinterpret_cast<void**>(api.GetAddressOf()))) ||
        FAILED(api->ArmKeywordSpotter())) {
        std::printf("no armed keyword detector\n");
        return 1;
    }
    HANDLE client = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    api->RegisterKeywordDetectedEvent(client);
    const double armed = CpuOverWindow();
    const bool quiet = ::WaitForSingleObject(client, 0) == WAIT_TIMEOUT;
    api->UnregisterKeywordDetectedEvent(client);
    ::CloseHandle(client);
    api.Reset();
    VcResetMachine();

    std::printf("%-34s %10s\n", "5 s window", "CPU ms");
    std::printf("%-34s %10.1f\n", "no API object", baseline);
    std::printf("%-34s %10.1f\n", "armed, no detection", armed);
    std::printf("ratios: armed/no-object CPU %.2f (%.1f ms vs %.1f ms over %lu ms)%s\n",
                baseline > 0 ? armed / baseline : (armed > 0 ? 1e9 : 1.0), armed, baseline, kWindowMs,
                quiet ? "" : "; a client event was set without a detection");
    ::CoUninitialize();
    return 0;
}
