#include "census.h"

#include <windows.h>
#include <objbase.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "api/import_patch.h"
#include "support/kernel_objects.h"
#include "support/platform.h"
#include "support/test_files.h"

namespace orv::test {
namespace {

ULONG CountThreads()
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    ULONG n = 0;
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self)
            ++n;
    ::CloseHandle(snapshot);
    return n;
}

// --- The activation watch -----------------------------------------------------------

std::atomic<size_t> g_unregisteredActivations{0};
std::mutex g_watchLock;
std::vector<std::unique_ptr<ImportPatch>>* g_patches = nullptr;
using CoCreateInstanceFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
CoCreateInstanceFn g_original = nullptr;

HRESULT WINAPI WatchedCoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* ppv)
{
    const HRESULT hr = g_original(clsid, outer, context, iid, ppv);
    if (hr == REGDB_E_CLASSNOTREG && (context & CLSCTX_LOCAL_SERVER))
        ++g_unregisteredActivations;
    return hr;
}

// --- The handle watch ------------------------------------------------------------------

constexpr int kWatchedModules = 2; // OrvWovApi.dll, OrvVirtualCodec.dll
const wchar_t* const kWatchedNames[kWatchedModules] = {L"OrvWovApi.dll", L"OrvVirtualCodec.dll"};
std::mutex g_madeLock;
std::map<HANDLE, int>* g_made = nullptr;
std::vector<std::unique_ptr<ImportPatch>>* g_handlePatches = nullptr;

// The maker of a handle: the module, and whether its static C++ runtime
// (winpthreads, which opens events and semaphores with the ANSI functions that
// the module's own code never calls) made it.
constexpr int kRuntime = 0x100;

void Made(HANDLE h, int maker)
{
    if (!h || h == INVALID_HANDLE_VALUE)
        return;
    std::lock_guard lock(g_madeLock);
    if (g_made)
        (*g_made)[h] = maker;
}

void Closed(HANDLE h)
{
    std::lock_guard lock(g_madeLock);
    if (g_made)
        g_made->erase(h);
}

// One set of wrappers per watched module; each calls the function the module
// imported before the patch.
template <int M>
struct Watched
{
    static inline void* original[16] = {};
    template <typename F>
    static F O(int i) { return reinterpret_cast<F>(original[i]); }

    static HANDLE WINAPI CreateEventW_(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL s, LPCWSTR n)
    {
        HANDLE h = O<decltype(&CreateEventW_)>(0)(a, m, s, n);
        Made(h, M);
        return h;
    }
    static HANDLE WINAPI CreateEventA_(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL s, LPCSTR n)
    {
        HANDLE h = O<decltype(&CreateEventA_)>(1)(a, m, s, n);
        Made(h, M | kRuntime);
        return h;
    }
    static HANDLE WINAPI CreateMutexW_(LPSECURITY_ATTRIBUTES a, BOOL o, LPCWSTR n)
    {
        HANDLE h = O<decltype(&CreateMutexW_)>(2)(a, o, n);
        Made(h, M);
        return h;
    }
    static HANDLE WINAPI CreateSemaphoreA_(LPSECURITY_ATTRIBUTES a, LONG i, LONG m, LPCSTR n)
    {
        HANDLE h = O<decltype(&CreateSemaphoreA_)>(3)(a, i, m, n);
        Made(h, M | kRuntime);
        return h;
    }
    static HANDLE WINAPI CreateThread_(LPSECURITY_ATTRIBUTES a, SIZE_T s, LPTHREAD_START_ROUTINE f, LPVOID p, DWORD c,
                                       LPDWORD id)
    {
        HANDLE h = O<decltype(&CreateThread_)>(4)(a, s, f, p, c, id);
        Made(h, M);
        return h;
    }
    static HANDLE WINAPI OpenEventW_(DWORD d, BOOL i, LPCWSTR n)
    {
        HANDLE h = O<decltype(&OpenEventW_)>(5)(d, i, n);
        Made(h, M);
        return h;
    }
    static HANDLE WINAPI OpenMutexW_(DWORD d, BOOL i, LPCWSTR n)
    {
        HANDLE h = O<decltype(&OpenMutexW_)>(6)(d, i, n);
        Made(h, M);
        return h;
    }
    static BOOL WINAPI DuplicateHandle_(HANDLE sp, HANDLE s, HANDLE tp, LPHANDLE t, DWORD d, BOOL i, DWORD o)
    {
        const BOOL ok = O<decltype(&DuplicateHandle_)>(7)(sp, s, tp, t, d, i, o);
        if (ok && t && tp == ::GetCurrentProcess())
            Made(*t, M);
        return ok;
    }
    static BOOL WINAPI OpenProcessToken_(HANDLE p, DWORD d, PHANDLE t)
    {
        const BOOL ok = O<decltype(&OpenProcessToken_)>(8)(p, d, t);
        if (ok && t)
            Made(*t, M);
        return ok;
    }
    static HANDLE WINAPI OpenProcess_(DWORD d, BOOL i, DWORD id)
    {
        HANDLE h = O<decltype(&OpenProcess_)>(9)(d, i, id);
        Made(h, M);
        return h;
    }
    static HANDLE WINAPI CreateFileW_(LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f, HANDLE t)
    {
        HANDLE h = O<decltype(&CreateFileW_)>(10)(n, a, s, sa, c, f, t);
        Made(h, M);
        return h;
    }
    static BOOL WINAPI CloseHandle_(HANDLE h)
    {
        Closed(h);
        return O<decltype(&CloseHandle_)>(11)(h);
    }

    static void Install(HMODULE module)
    {
        const std::pair<const char*, void*> functions[] = {
            {"CreateEventW", reinterpret_cast<void*>(&CreateEventW_)},
            {"CreateEventA", reinterpret_cast<void*>(&CreateEventA_)},
            {"CreateMutexW", reinterpret_cast<void*>(&CreateMutexW_)},
            {"CreateSemaphoreA", reinterpret_cast<void*>(&CreateSemaphoreA_)},
            {"CreateThread", reinterpret_cast<void*>(&CreateThread_)},
            {"OpenEventW", reinterpret_cast<void*>(&OpenEventW_)},
            {"OpenMutexW", reinterpret_cast<void*>(&OpenMutexW_)},
            {"DuplicateHandle", reinterpret_cast<void*>(&DuplicateHandle_)},
            {"OpenProcessToken", reinterpret_cast<void*>(&OpenProcessToken_)},
            {"OpenProcess", reinterpret_cast<void*>(&OpenProcess_)},
            {"CreateFileW", reinterpret_cast<void*>(&CreateFileW_)},
            {"CloseHandle", reinterpret_cast<void*>(&CloseHandle_)},
        };
        for (size_t i = 0; i < std::size(functions); ++i) {
            auto patch = std::make_unique<ImportPatch>(functions[i].first, functions[i].second, module);
            // Not imported by this module: its wrapper is never called.
            original[i] = patch->Applied() ? patch->Original<void*>() : nullptr;
            g_handlePatches->push_back(std::move(patch));
        }
    }
};

} // namespace

HandleWatch::HandleWatch()
{
    std::lock_guard lock(g_madeLock);
    g_made = new std::map<HANDLE, int>;
    g_handlePatches = new std::vector<std::unique_ptr<ImportPatch>>;
    if (HMODULE m = ::GetModuleHandleW(kWatchedNames[0]))
        Watched<0>::Install(m);
    if (HMODULE m = ::GetModuleHandleW(kWatchedNames[1]))
        Watched<1>::Install(m);
}

HandleWatch::~HandleWatch()
{
    std::lock_guard lock(g_madeLock);
    delete g_handlePatches;
    g_handlePatches = nullptr;
    delete g_made;
    g_made = nullptr;
}

std::string HandleWatch::MadeBy(HANDLE h) const
{
    std::lock_guard lock(g_madeLock);
    auto it = g_made->find(h);
    if (it == g_made->end())
        return "";
    const wchar_t* name = kWatchedNames[it->second & ~kRuntime];
    return std::string(name, name + wcslen(name)) + (it->second & kRuntime ? " runtime" : "");
}

Census TakeCensus()
{
    Census c;
    c.handles = ProcessHandles();
    c.threads = CountThreads();
    // Wine answers 0 for PrivateUsage; PagefileUsage carries the private
    // commit there, as it does on Windows.
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    if (::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                               sizeof(memory)))
        c.privateBytes = std::max(memory.PrivateUsage, memory.PagefileUsage);
    return c;
}

std::vector<HandleInfo> NewHandles(const Census& before, const Census& after)
{
    const std::set<HANDLE> known(before.handles.begin(), before.handles.end());
    std::vector<HandleInfo> added;
    for (HANDLE h : after.handles) {
        if (known.count(h))
            continue;
        HandleInfo info;
        info.handle = h;
        info.type = HandleTypeName(h);
        info.name = HandleObjectName(h);
        added.push_back(std::move(info));
    }
    return added;
}

bool IsWineActivationLeftover(const HandleInfo& handle)
{
    return handle.type == L"Key" && _wcsicmp(handle.name.c_str(), L"\\REGISTRY\\Machine\\Software\\Classes\\Wow6432Node") == 0;
}

size_t HandlesPerUnregisteredActivation()
{
    return RunningOnWine() ? kWineHandlesPerUnregisteredActivation : 0;
}

std::wstring CompareCensus(const Census& before, const Census& after, size_t wineActivations, SIZE_T slackBytes)
{
    const PlatformAllowance background = BackgroundAllowance();
    std::wstring text;
    size_t wineHandles = 0, leftOpen = 0;
    std::wstring listed;
    constexpr size_t kListed = 10;
    for (const HandleInfo& h : NewHandles(before, after)) {
        if (IsWineActivationLeftover(h) && RunningOnWine()) {
            ++wineHandles;
            continue;
        }
        if (++leftOpen > kListed)
            continue;
        wchar_t line[64];
        swprintf(line, 64, L"handle %p left open: ", h.handle);
        listed += line + h.type + L" " + h.name + L"\n";
    }
    if (leftOpen > background.handles) {
        text += listed;
        if (leftOpen > kListed)
            text += L"... " + std::to_wstring(leftOpen - kListed) + L" more handles left open\n";
    }
    const size_t expected = wineActivations * HandlesPerUnregisteredActivation();
    if (wineHandles != expected) {
        wchar_t line[128];
        swprintf(line, 128, L"%zu of Wine's activation handles where %zu failed activations leave %zu\n", wineHandles,
                 wineActivations, expected);
        text += line;
    }
    // A handle that was open before and is not now was closed by someone who
    // did not open it: the product must never close a handle of its client.
    const std::set<HANDLE> now(after.handles.begin(), after.handles.end());
    std::wstring closed;
    size_t closedCount = 0;
    for (HANDLE h : before.handles)
        if (!now.count(h)) {
            wchar_t line[64];
            swprintf(line, 64, L"handle %p of before was closed\n", h);
            closed += line;
            ++closedCount;
        }
    if (closedCount > background.handles)
        text += closed;
    // Under Wine exactly as many; on Windows the pool's threads come and go,
    // but a thread left per run grows past them.
    if (background.threads == 0 ? after.threads != before.threads
                                : after.threads > before.threads + background.threads) {
        wchar_t line[64];
        swprintf(line, 64, L"%lu threads where there were %lu\n", after.threads, before.threads);
        text += line;
    }
    if (after.privateBytes > before.privateBytes + slackBytes) {
        wchar_t line[96];
        swprintf(line, 96, L"private memory grew by %zu KB\n", (after.privateBytes - before.privateBytes) / 1024);
        text += line;
    }
    return text;
}

std::wstring CompareCensusByMaker(const Census& before, const Census& after, size_t wineActivations,
                                  const HandleWatch& watch, size_t* platformHandles, size_t* codecRuntimeHandles,
                                  SIZE_T slackBytes)
{
    Census kept = after;
    *platformHandles = 0;
    *codecRuntimeHandles = 0;
    std::set<HANDLE> platform;
    for (const HandleInfo& h : NewHandles(before, after)) {
        if (IsWineActivationLeftover(h))
            continue;
        const std::string maker = watch.MadeBy(h.handle);
        if (maker.empty())
            ++*platformHandles;
        else if (maker == "OrvVirtualCodec.dll runtime")
            ++*codecRuntimeHandles;
        else
            continue;
        platform.insert(h.handle);
    }
    std::erase_if(kept.handles, [&](HANDLE h) { return platform.count(h) != 0; });
    std::wstring text = CompareCensus(before, kept, wineActivations, slackBytes);
    std::map<std::string, size_t> byMaker;
    for (HANDLE h : kept.handles)
        if (!std::binary_search(before.handles.begin(), before.handles.end(), h))
            ++byMaker[watch.MadeBy(h)];
    for (const auto& [maker, n] : byMaker)
        if (!maker.empty())
            text += std::to_wstring(n) + L" of them made by " + std::wstring(maker.begin(), maker.end()) + L"\n";
    return text;
}

ActivationWatch::ActivationWatch()
{
    std::lock_guard lock(g_watchLock);
    g_unregisteredActivations = 0;
    g_patches = new std::vector<std::unique_ptr<ImportPatch>>;
    g_original = reinterpret_cast<CoCreateInstanceFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ole32.dll"), "CoCreateInstance")));
    HMODULE modules[] = {::GetModuleHandleW(L"OrvWovApi.dll"), ::GetModuleHandleW(nullptr)};
    for (HMODULE m : modules)
        if (m)
            g_patches->push_back(std::make_unique<ImportPatch>(
                "CoCreateInstance", reinterpret_cast<void*>(&WatchedCoCreateInstance), m));
}

ActivationWatch::~ActivationWatch()
{
    std::lock_guard lock(g_watchLock);
    delete g_patches;
    g_patches = nullptr;
}

size_t ActivationWatch::UnregisteredActivations() const
{
    return g_unregisteredActivations.load();
}

void ActivationWatch::Reset()
{
    g_unregisteredActivations = 0;
}

namespace {

std::vector<std::unique_ptr<ImportPatch>>* g_renamePatches = nullptr;
using CreateMutexFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR);
using OpenMutexFn = HANDLE(WINAPI*)(DWORD, BOOL, LPCWSTR);
CreateMutexFn g_createMutex = nullptr;
OpenMutexFn g_openMutex = nullptr;

LPCWSTR Renamed(LPCWSTR name)
{
    return name && std::wcscmp(name, kArmingMutexName) == 0 ? OwnArmingMutex::Name().c_str() : name;
}
HANDLE WINAPI RenamingCreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCWSTR name)
{
    return g_createMutex(attributes, owned, Renamed(name));
}
HANDLE WINAPI RenamingOpenMutexW(DWORD access, BOOL inherit, LPCWSTR name)
{
    return g_openMutex(access, inherit, Renamed(name));
}

} // namespace

OwnArmingMutex::OwnArmingMutex()
{
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    g_createMutex = reinterpret_cast<CreateMutexFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "CreateMutexW")));
    g_openMutex = reinterpret_cast<OpenMutexFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "OpenMutexW")));
    g_renamePatches = new std::vector<std::unique_ptr<ImportPatch>>;
    HMODULE modules[] = {::LoadLibraryW(BesideTestProgram(L"OrvWovApi.dll").c_str()), ::GetModuleHandleW(nullptr)};
    for (HMODULE m : modules) {
        if (!m)
            continue;
        g_renamePatches->push_back(
            std::make_unique<ImportPatch>("CreateMutexW", reinterpret_cast<void*>(&RenamingCreateMutexW), m));
        g_renamePatches->push_back(
            std::make_unique<ImportPatch>("OpenMutexW", reinterpret_cast<void*>(&RenamingOpenMutexW), m));
    }
}

OwnArmingMutex::~OwnArmingMutex()
{
    delete g_renamePatches;
    g_renamePatches = nullptr;
}

const std::wstring& OwnArmingMutex::Name()
{
    static const std::wstring name =
        std::wstring(kArmingMutexName) + L"-sweep-" + std::to_wstring(::GetCurrentProcessId());
    return name;
}

bool ArmingMutexFree()
{
    // Opened through the kernel, not this executable's patched import.
    const OpenMutexFn open = g_openMutex ? g_openMutex : &::OpenMutexW;
    HANDLE h = open(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, g_renamePatches ? OwnArmingMutex::Name().c_str()
                                                                               : kArmingMutexName);
    if (!h)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    const bool free = MutexFree(h);
    ::CloseHandle(h);
    return free;
}

} // namespace orv::test
