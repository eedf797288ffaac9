// SetEventRecorder: a module's import entry of kernel32!SetEvent is pointed at
// a function that notes the handle and then sets the event.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "set_event_recorder.h"

namespace orv::test {
namespace {

using SetEventFn = BOOL(WINAPI*)(HANDLE);

std::mutex g_lock;
std::vector<HANDLE> g_calls;
SetEventFn g_realSetEvent = nullptr;

BOOL WINAPI RecordingSetEvent(HANDLE hEvent)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.push_back(hEvent);
    }
    return g_realSetEvent(hEvent);
}

// The import-address-table slot of kernel32!SetEvent in the module (this
// executable when null).
void** FindSetEventSlot(HMODULE module)
{
    auto* base = reinterpret_cast<BYTE*>(module ? module : ::GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
         ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), "kernel32.dll") != 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "SetEvent") == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

void WriteSlot(void** slot, void* value)
{
    DWORD protection;
    ::VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &protection);
    *slot = value;
    ::VirtualProtect(slot, sizeof(void*), protection, &protection);
}

} // namespace

SetEventRecorder::SetEventRecorder(HMODULE module) : m_module(module)
{
    void** slot = FindSetEventSlot(m_module);
    if (!slot)
        return;
    g_realSetEvent = reinterpret_cast<SetEventFn>(*slot);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.clear();
    }
    WriteSlot(slot, reinterpret_cast<void*>(&RecordingSetEvent));
    m_active = true;
}

SetEventRecorder::~SetEventRecorder()
{
    if (void** slot = FindSetEventSlot(m_module); m_active && slot)
        WriteSlot(slot, reinterpret_cast<void*>(g_realSetEvent));
}

void SetEventRecorder::Clear()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.clear();
}

std::vector<HANDLE> SetEventRecorder::Calls(const std::vector<HANDLE>& of) const
{
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<HANDLE> calls;
    for (HANDLE h : g_calls)
        for (HANDLE wanted : of)
            if (h == wanted)
                calls.push_back(h);
    return calls;
}

} // namespace orv::test
