// Watches the module's trace provider through the trace unit's seam: the ETW
// functions are replaced by fakes that record the registration and every
// emitted message. One capture at a time per process.
#pragma once

#include <windows.h>
#include <evntrace.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "trace/trace.h"
#include "trace/trace_seam.h"

namespace orv::test {

struct TraceRecord
{
    TRACEHANDLE logger = 0;
    ULONG messageFlags = 0;
    GUID unit{};
    USHORT number = 0;
    std::vector<std::vector<BYTE>> args; // each argument's bytes, in order
};

struct TraceRegistration
{
    int calls = 0;
    WMIDPREQUEST callback = nullptr;
    PVOID context = nullptr;
    GUID controlGuid{};
    ULONG guidCount = 0;
    GUID traceGuid{};
    bool imagePathNull = false;
    bool resourceNull = false;
    int unregisterCalls = 0;
    TRACEHANDLE unregisteredHandle = 0;
};

class TraceCapture
{
public:
    static constexpr TRACEHANDLE kRegistrationHandle = 0x5EED;
    static constexpr TRACEHANDLE kSessionHandle = 0xC0FFEE;

    // Starts the provider; enables it with level and flags unless level is 0.
    explicit TraceCapture(UCHAR level = 0, ULONG flags = 0)
    {
        State& s = state();
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.records.clear();
            s.registration = {};
            s.hook = nullptr;
            s.level = level;
            s.flags = flags;
        }
        m_saved = trace::g_traceSystemApi;
        trace::g_traceSystemApi = {FakeRegister, FakeUnregister, FakeLoggerHandle,
                                   FakeEnableLevel, FakeEnableFlags, FakeTraceMessage};
        trace::TraceStart();
        if (level != 0)
            Enable(level, flags);
    }
    ~TraceCapture()
    {
        trace::TraceStop();
        trace::g_traceSystemApi = m_saved;
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // What a controller's enable request does: control code 4.
    static ULONG Enable(UCHAR level, ULONG flags)
    {
        State& s = state();
        s.level = level;
        s.flags = flags;
        ULONG size = 123;
        WNODE_HEADER header = {};
        return trace::TraceControlCallback(WMI_ENABLE_EVENTS, &trace::ControlBlock(), &size, &header);
    }

    static std::vector<TraceRecord> Records()
    {
        std::lock_guard<std::mutex> guard(state().lock);
        return state().records;
    }
    static std::vector<USHORT> Numbers(const GUID& unit)
    {
        std::vector<USHORT> numbers;
        for (const TraceRecord& r : Records())
            if (IsEqualGUID(r.unit, unit))
                numbers.push_back(r.number);
        return numbers;
    }
    static bool Has(const GUID& unit, USHORT number)
    {
        for (USHORT n : Numbers(unit))
            if (n == number)
                return true;
        return false;
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> guard(state().lock);
        state().records.clear();
    }
    // Called on the emitting thread for every message, outside the lock.
    static void SetHook(std::function<void(const TraceRecord&)> hook)
    {
        std::lock_guard<std::mutex> guard(state().lock);
        state().hook = std::move(hook);
    }
    static TraceRegistration Registration()
    {
        std::lock_guard<std::mutex> guard(state().lock);
        return state().registration;
    }

private:
    struct State
    {
        std::mutex lock;
        std::vector<TraceRecord> records;
        TraceRegistration registration;
        std::function<void(const TraceRecord&)> hook;
        UCHAR level = 0;
        ULONG flags = 0;
    };
    static State& state()
    {
        static State s;
        return s;
    }

    static ULONG WINAPI FakeRegister(WMIDPREQUEST callback, PVOID context, LPCGUID control, ULONG count,
                                     PTRACE_GUID_REGISTRATION registrations, LPCWSTR imagePath, LPCWSTR resource,
                                     PTRACEHANDLE handle)
    {
        std::lock_guard<std::mutex> guard(state().lock);
        TraceRegistration& r = state().registration;
        ++r.calls;
        r.callback = callback;
        r.context = context;
        r.controlGuid = *control;
        r.guidCount = count;
        r.traceGuid = count ? *registrations[0].Guid : GUID{};
        r.imagePathNull = imagePath == nullptr;
        r.resourceNull = resource == nullptr;
        *handle = kRegistrationHandle;
        return ERROR_SUCCESS;
    }
    static ULONG WINAPI FakeUnregister(TRACEHANDLE handle)
    {
        std::lock_guard<std::mutex> guard(state().lock);
        ++state().registration.unregisterCalls;
        state().registration.unregisteredHandle = handle;
        return ERROR_SUCCESS;
    }
    static TRACEHANDLE WINAPI FakeLoggerHandle(PVOID) { return kSessionHandle; }
    static UCHAR WINAPI FakeEnableLevel(TRACEHANDLE) { return state().level; }
    static ULONG WINAPI FakeEnableFlags(TRACEHANDLE) { return state().flags; }
    static ULONG __cdecl FakeTraceMessage(TRACEHANDLE logger, ULONG flags, LPCGUID unit, USHORT number, ...)
    {
        TraceRecord record;
        record.logger = logger;
        record.messageFlags = flags;
        record.unit = *unit;
        record.number = number;
        va_list ap;
        va_start(ap, number);
        for (;;) {
            const void* p = va_arg(ap, const void*);
            if (!p)
                break;
            const size_t size = va_arg(ap, size_t);
            const auto* bytes = static_cast<const BYTE*>(p);
            record.args.emplace_back(bytes, bytes + size);
        }
        va_end(ap);
        std::function<void(const TraceRecord&)> hook;
        {
            std::lock_guard<std::mutex> guard(state().lock);
            state().records.push_back(record);
            hook = state().hook;
        }
        if (hook)
            hook(record);
        return ERROR_SUCCESS;
    }

    trace::TraceSystemApi m_saved{};
};

} // namespace orv::test
